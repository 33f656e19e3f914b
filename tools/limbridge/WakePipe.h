// How the libraries' callback threads wake the broker thread out of its
// poll: a non-blocking pipe, written at most once between two looks of the
// broker thread at what there is to do, so that a burst of frames costs one
// write, not one a frame.
//
// Threads: Wake from any thread (WriteFd also from a signal handler); Clear
// only from the thread that polls ReadFd.
#pragma once

#include <atomic>

namespace limbridge {

class WakePipe {
public:
    WakePipe();
    ~WakePipe();
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    bool Ok() const { return read_ >= 0; }
    int ReadFd() const { return read_; }
    int WriteFd() const { return write_; }

    // Call after making the work visible (a push into the queue, a flag).
    void Wake();
    // Call when ReadFd polled readable, before looking at the work: every
    // Wake after it writes again, and every one before it is seen.
    void Clear();

private:
    int read_ = -1, write_ = -1;
    std::atomic<bool> pending_{false};
};

} // namespace limbridge
