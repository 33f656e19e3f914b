#include "tools/limbridge/WakePipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace limbridge {

WakePipe::WakePipe() {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        read_ = fds[0];
        write_ = fds[1];
    }
}

WakePipe::~WakePipe() {
    if (read_ >= 0) {
        close(read_);
        close(write_);
    }
}

void WakePipe::Wake() {
    if (!pending_.exchange(true)) {
        char c = 'w';
        ssize_t ignored = write(write_, &c, 1);
        (void)ignored;
    }
}

void WakePipe::Clear() {
    // Emptied first, then reopened: a Wake that came between the two found
    // the flag still set and wrote nothing, but its work is in place before
    // the caller looks. The other order let a Wake's byte be read away with
    // the flag left set, and from then on no Wake wrote and the broker
    // thread slept out every poll's time-out with frames waiting.
    char drain[256];
    while (read(read_, drain, sizeof drain) > 0) {
    }
    pending_.exchange(false);
}

} // namespace limbridge
