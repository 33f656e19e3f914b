/*
 * Turns command-line text into checked values and steps through argv. The number parsers work in a
 * local and store it only once the whole text has passed; ParsePort builds on ParseUnsigned.
 * OptionReader keeps its position between calls: Next takes an argument and sets aside any text
 * behind '=', which Value then hands out before it turns to argv.
 */
#include "tools/common/ToolArgs.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "platform/platform.h"

namespace limtool {

bool ParseDottedIPv4(const std::string& text, uint32_t* netOrder) {
    // An embedded NUL would end the text early for the C parser.
    return text.find('\0') == std::string::npos && plat::ParseIPv4(text.c_str(), netOrder);
}

std::string FormatIPv4(uint32_t netOrder) {
    char text[16];
    plat::FormatIPv4(netOrder, text);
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
    // strtod alone would also take signs, leading spaces, exponents, hex, "inf" and "nan".
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || c == '.')) {
            return false;
        }
    }
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    // The end check refuses "1.2.3", where strtod stops at the second dot, and ".", where it
    // converts nothing.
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

// Call only while Done() is false: argv_ is read without a bounds check.
bool OptionReader::Next(std::string* name, std::string* positional) {
    // Drops an inline value nobody fetched, so a later option cannot receive it.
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
    // The next argument is taken even if it starts with '-'.
    if (next_ >= argc_) {
        return false;
    }
    *value = argv_[next_++];
    return true;
}

} // namespace limtool
