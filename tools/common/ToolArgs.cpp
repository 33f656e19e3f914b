#include "tools/common/ToolArgs.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace limtool {

bool ParseDottedIPv4(const std::string& text, uint32_t* netOrder) {
    uint32_t host = 0;
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') {
                return false;
            }
            ++pos;
        }
        size_t start = pos;
        uint32_t octet = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            octet = octet * 10 + static_cast<uint32_t>(text[pos] - '0');
            ++pos;
        }
        size_t digits = pos - start;
        // A leading zero would read as octal to many other programs; refuse it
        // rather than guess.
        if (digits == 0 || octet > 255 || (digits > 1 && text[start] == '0')) {
            return false;
        }
        host = (host << 8) | octet;
    }
    if (pos != text.size()) {
        return false;
    }
    *netOrder = htonl(host);
    return true;
}

std::string FormatIPv4(uint32_t netOrder) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = netOrder;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
    if (text.empty() || text.size() > 20) {
        return false;
    }
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (v > (max - digit) / 10) {
            return false;
        }
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

bool ParsePort(const std::string& text, int* port) {
    uint64_t v = 0;
    if (!ParseUnsigned(text, 65535, &v) || v == 0) {
        return false;
    }
    *port = static_cast<int>(v);
    return true;
}

bool ParseDecimal(const std::string& text, double max, double* value) {
    if (text.empty() || text.size() > 32) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || c == '.')) {
            return false;
        }
    }
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v) || v < 0 || v > max) {
        return false;
    }
    *value = v;
    return true;
}

bool IsOneOf(const std::string& name, std::initializer_list<const char*> names) {
    for (const char* n : names) {
        if (name == n) {
            return true;
        }
    }
    return false;
}

bool OptionReader::Next(std::string* name, std::string* positional) {
    hasInline_ = false;
    std::string arg = argv_[next_++];
    // "-1" is a (bad) number, not an option: let the positional check say so.
    if (arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9')) {
        *positional = arg;
        return false;
    }
    size_t eq = arg.find('=');
    if (eq != std::string::npos && arg.compare(0, 2, "--") == 0) {
        hasInline_ = true;
        inline_ = arg.substr(eq + 1);
        arg.resize(eq);
    }
    *name = arg;
    return true;
}

bool OptionReader::Value(std::string* value) {
    if (hasInline_) {
        hasInline_ = false;
        *value = inline_;
        return true;
    }
    if (next_ >= argc_) {
        return false;
    }
    *value = argv_[next_++];
    return true;
}

} // namespace limtool
