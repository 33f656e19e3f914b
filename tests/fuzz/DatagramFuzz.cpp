// The multicast receive path: each piece is one datagram appended to what the
// window holds; frames are cut out and the rest is carried over.
#include <cstring>

#include "FuzzInput.h"
#include "core/LimFrame.h"
#include "gearscout/CdpBasicZb.h"

namespace {

class Transport : public CdpBasicZb {
public:
    Transport() : CdpBasicZb("237.1.1.200", 2111) {}
    ~Transport() override { Stop(); }
};

constexpr int32_t kWindow = 5120;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Transport* transport = new Transport();
    static uint8_t buffer[kWindow];
    limfuzz::FuzzInput input(data, size);
    int32_t fill = 0;
    while (!input.Done()) {
        std::vector<uint8_t> datagram = input.NextPiece();
        if (datagram.empty() || datagram.size() > static_cast<size_t>(kWindow - fill)) {
            fill = 0; // a read error: the next socket starts empty
            continue;
        }
        std::memcpy(buffer + fill, datagram.data(), datagram.size());
        fill += static_cast<int32_t>(datagram.size());
        limfuzz::ExactCopy held(buffer, static_cast<size_t>(fill));
        int32_t m = transport->OnReceivedBytes(held.get(), fill);
        if (m < 0 || m > fill) {
            __builtin_trap();
        }
        if (m > 0) {
            std::memmove(buffer, buffer + m, static_cast<size_t>(fill - m));
            fill -= m;
        }
        // A window left full could take no further datagram: whatever the
        // bytes, the transport always frees it.
        if (fill == kWindow) {
            __builtin_trap();
        }
        uint8_t* frame = nullptr;
        while (transport->Inbox().Pop(&frame)) {
            limfuzz::CheckFrame(frame, static_cast<uint32_t>(kWindow));
            lim::DeleteFrame(frame);
        }
    }
    return 0;
}
