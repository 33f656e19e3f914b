#include "tools/limctl/DeviceTarget.h"

#include <cstring>

#include "tools/common/ToolArgs.h"
#include "tools/limctl/Console.h"

namespace devicetarget {

bool Parse(const char* command, const char* usage, const std::vector<std::string>& positional,
           Target* target) {
    using namespace limtool;
    if (positional.size() != 3) {
        console::Error("%s: needs ID ADDRESS PORT (got %zu arguments)\n%s", command,
                       positional.size(), usage);
        return false;
    }
    uint64_t id = 0;
    if (!ParseUnsigned(positional[0], 65535, &id)) {
        console::Error("%s: device id '%s' is not a number from 0 to 65535", command,
                       positional[0].c_str());
        return false;
    }
    if (!ParseDottedIPv4(positional[1], &target->addressNet)) {
        console::Error("%s: '%s' is not a dotted IPv4 address such as 192.0.2.10", command,
                       positional[1].c_str());
        return false;
    }
    if (!ParsePort(positional[2], &target->port)) {
        console::Error("%s: port '%s' is not a number from 1 to 65535", command,
                       positional[2].c_str());
        return false;
    }
    target->id = static_cast<int32_t>(id);
    std::memset(target->address, 0, sizeof target->address);
    std::strncpy(target->address, FormatIPv4(target->addressNet).c_str(),
                 sizeof target->address - 1);
    return true;
}

} // namespace devicetarget
