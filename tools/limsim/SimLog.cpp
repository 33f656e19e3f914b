#include "tools/limsim/SimLog.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "tools/common/Clock.h"
#include "tools/common/FrameText.h"

namespace simlog {

void Line(const char* format, ...) {
    // Sized to the line: the ready line of thousands of devices lists every port.
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, again);
    va_end(again);
    std::printf("%s %s\n", limtool::TimeOfDay().c_str(), text.c_str());
}

void Frame(const char* who, const char* direction, const uint8_t* frame, uint32_t length) {
    using namespace limtool;
    uint32_t type = FrameWord(frame, 3);
    const char* name = TypeName(type);
    std::string label = *name ? std::string(" (") + name + ")" : std::string();
    Line("%s %s type %u%s len %u route %u  %s", who, direction, type, label.c_str(), length,
         FrameWord(frame, 2), HexDump(frame, length, 40).c_str());
}

} // namespace simlog
