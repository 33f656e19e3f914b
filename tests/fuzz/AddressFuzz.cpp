// The address text a host hands to OpenGearlink, as the connection reads it:
// copied into the slot's 16-byte field, then parsed. Whatever the parser
// accepts must be exactly four dotted decimal numbers of 0 to 255 (leading
// zeros read as decimal), and must print back as the same text once those
// zeros are gone.
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "tcp/AddressText.h"

namespace {

// Four groups of digits, each at most 255 read in decimal, joined by single
// dots; nothing before, between or after. Also gives the text without
// leading zeros.
bool ReferenceParse(const char* text, uint32_t* netOrder, std::string* canonical = nullptr) {
    uint8_t octets[4];
    const char* p = text;
    for (int group = 0; group < 4; ++group) {
        if (group > 0) {
            if (*p != '.') {
                return false;
            }
            ++p;
        }
        int digits = 0;
        unsigned value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            if (value > 255) {
                return false;
            }
            ++digits;
            ++p;
        }
        if (digits == 0) {
            return false;
        }
        octets[group] = static_cast<uint8_t>(value);
        if (canonical != nullptr) {
            *canonical += (group > 0 ? "." : "") + std::to_string(value);
        }
    }
    if (*p != '\0') {
        return false;
    }
    std::memcpy(netOrder, octets, 4);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The host's buffer: any bytes, NUL-terminated or not within 16.
    char host[16];
    std::memset(host, 'x', sizeof host);
    std::memcpy(host, data, size < sizeof host ? size : sizeof host);
    if (size < sizeof host) {
        host[size] = '\0';
    }
    char field[16];
    limtcp::CopyText(field, sizeof field, host);
    if (field[15] != '\0') {
        __builtin_trap();
    }
    uint32_t parsed = 0xA5A5A5A5u;
    const bool ok = plat::ParseIPv4(field, &parsed);
    uint32_t expected = 0;
    std::string canonical;
    if (ok != ReferenceParse(field, &expected, &canonical) || (ok && parsed != expected)) {
        __builtin_trap();
    }
    if (ok) {
        char printed[16];
        plat::FormatIPv4(parsed, printed);
        if (canonical != printed) {
            __builtin_trap();
        }
    }
    // The whole input as one text too, for lengths no field could hold.
    const std::string whole(reinterpret_cast<const char*>(data), size);
    uint32_t any = 0;
    if (plat::ParseIPv4(whole.c_str(), &any) != ReferenceParse(whole.c_str(), &expected)) {
        __builtin_trap();
    }
    return 0;
}
