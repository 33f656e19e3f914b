// The multicast receive path: each piece is one datagram, cut into frames on
// its own. Every frame handed on is a copy of bytes of its datagram, behind
// the frame before it, and the datagram counts as malformed exactly when its
// frames leave some of its bytes over; nothing is carried to the next one.
#include <algorithm>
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

constexpr size_t kWindow = static_cast<size_t>(CdpBasicZb::kReadWindow);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Transport* transport = new Transport();
    limfuzz::FuzzInput input(data, size);
    while (!input.Done()) {
        std::vector<uint8_t> datagram = input.NextPiece();
        if (datagram.size() > kWindow) {
            continue; // the read drops it before any byte is looked at
        }
        limfuzz::ExactCopy held(datagram.data(), datagram.size());
        const uint64_t malformedBefore = transport->Stats().malformed.Count();
        transport->TakeDatagram(held.get(), static_cast<int32_t>(datagram.size()));
        const uint64_t malformed = transport->Stats().malformed.Count() - malformedBefore;

        auto next = datagram.begin();
        size_t covered = 0;
        uint8_t* frame = nullptr;
        while (transport->Inbox().Pop(&frame)) {
            limfuzz::CheckFrame(frame, static_cast<uint32_t>(datagram.size()));
            const uint32_t total = lim::TotalLength(frame);
            auto at = std::search(next, datagram.end(), frame, frame + total);
            if (at == datagram.end()) {
                __builtin_trap();
            }
            next = at + total;
            covered += total;
            lim::DeleteFrame(frame);
        }
        if (malformed > 1 || (malformed == 1) != (covered != datagram.size())) {
            __builtin_trap();
        }
    }
    return 0;
}
