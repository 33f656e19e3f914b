// The TCP receive path: pieces arrive into a fixed receive buffer, the session
// cuts frames out of it and the rest is carried over, as the socket table does.
#include <cstring>

#include "FuzzInput.h"
#include "core/LimFrame.h"
#include "tcp/CDP_TCP.h"

namespace {

constexpr int kCapacity = 4096;

// A session that is never started: the test drives its receive path. Its
// scanner is bounded by the receive buffer, as ConfigureConnection bounds it.
class Session : public CDP_TCP {
public:
    Session() : CDP_TCP(3, nullptr) { Analyzer().SetMaxFrameLength(kCapacity); }
    ~Session() override { Stop(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Session* session = new Session();
    static uint8_t buffer[kCapacity];
    limfuzz::FuzzInput input(data, size);
    int fill = 0;
    while (!input.Done()) {
        std::vector<uint8_t> piece = input.NextPiece();
        size_t at = 0;
        while (at < piece.size()) {
            int n = static_cast<int>(std::min(piece.size() - at, size_t{kCapacity} - fill));
            std::memcpy(buffer + fill, piece.data() + at, static_cast<size_t>(n));
            at += static_cast<size_t>(n);
            fill += n;
            limfuzz::ExactCopy held(buffer, static_cast<size_t>(fill));
            int r = session->OnConnectionBytes(1, held.get(), fill);
            if (r < 0 || r > fill) {
                __builtin_trap();
            }
            if (r > 0) {
                std::memmove(buffer, buffer + r, static_cast<size_t>(fill - r));
                fill -= r;
            }
            // A full buffer that the session cannot consume would stall the
            // stream for good: whatever the bytes, that never happens.
            if (fill == kCapacity) {
                __builtin_trap();
            }
            uint8_t* frame = nullptr;
            while (session->Inbox().Pop(&frame)) {
                limfuzz::CheckFrame(frame, static_cast<uint32_t>(kCapacity));
                if (lim::Route(frame) != 1) {
                    __builtin_trap();
                }
                lim::DeleteFrame(frame);
            }
        }
    }
    return 0;
}
