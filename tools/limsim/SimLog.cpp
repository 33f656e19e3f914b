#include "tools/limsim/SimLog.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "tools/common/Clock.h"
#include "tools/common/FrameText.h"

namespace simlog {

void Line(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::printf("%s %s\n", limtool::TimeOfDay().c_str(), text);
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
