#include "tools/common/Announcement.h"

#include <cstring>

namespace limtool {

Bytes BuildAnnouncement(const Announcement& a) {
    Bytes f = MakeFrame(kTypeAnnouncement, kHeaderBytes, 0);
    std::memcpy(f.data() + 16, &a.addressNet, 4);
    SetFrameWord(f.data(), 5, a.port);
    SetFrameWord(f.data(), 6, a.index);
    SetFrameWord(f.data(), 7, a.count);
    SetFrameWord(f.data(), 9, HeaderCheckWord(f.data()));
    return f;
}

bool ParseAnnouncement(const uint8_t* frame, size_t length, Announcement* a) {
    if (length != kHeaderBytes || FrameWord(frame, 3) != kTypeAnnouncement ||
        FrameWord(frame, 8) != kHeaderBytes) {
        return false;
    }
    uint32_t port = FrameWord(frame, 5);
    uint32_t index = FrameWord(frame, 6);
    uint32_t count = FrameWord(frame, 7);
    if (port == 0 || port > 65535 || count == 0 || index >= count) {
        return false;
    }
    std::memcpy(&a->addressNet, frame + 16, 4);
    a->port = static_cast<uint16_t>(port);
    a->index = index;
    a->count = count;
    return true;
}

} // namespace limtool
