#include "tools/limsim/SimOptions.h"

#include "tools/common/ToolArgs.h"

const char kSimUsage[] =
    "Usage: limsim [options]\n"
    "\n"
    "Plays one or more LIM devices on TCP ports, and optionally answers discovery.\n"
    "\n"
    "devices:\n"
    "  --address A           listen address, dotted IPv4 (default 127.0.0.1)\n"
    "  --port P              first port; devices take P, P+1, ... (default 0: the system\n"
    "                        picks a free port for each device)\n"
    "  --devices N           number of devices, 1..10000 (default 1), all in this one\n"
    "                        process (each takes a descriptor, and one per link)\n"
    "  --port-file FILE      write the devices' ports there, one a line, once listening\n"
    "  --duration S          end after S seconds (default: run until Ctrl-C)\n"
    "  --quiet               no line per frame\n"
    "traffic:\n"
    "  --echo                send every data frame back as it came\n"
    "  --send-rate HZ        send frames of its own, HZ a second on each link (up to\n"
    "                        10000000; a host that reads less gets what it reads)\n"
    "  --flood               send frames of its own as fast as the host reads them\n"
    "  --send-size BYTES     their size, header included, 40..65536 (default 64)\n"
    "  --send-type T         their type (default 3000); the first parameter of each\n"
    "                        counts them from 0 on each link, so a host can count gaps\n"
    "  --stamp               the second and third parameters of each carry the time it\n"
    "                        was made, microseconds since 1970 UTC (low word, high\n"
    "                        word), so that a reader on this machine can time them\n"
    "faults:\n"
    "  --no-keepalive-reply  never answer keep-alives\n"
    "  --reply-delay MS      answer keep-alives MS milliseconds late\n"
    "  --silence-for S       send nothing at all for S seconds on each link ...\n"
    "  --silence-after S     ... starting S seconds after it was accepted (default 0)\n"
    "  --drop-after S        close each link S seconds after accepting it\n"
    "  --drop-after-frames N close each link once N frames came in on it\n"
    "  --drop-limit N        drop at most N links in all (default: no limit)\n"
    "  --refuse-for S        refuse connections for S seconds: at start and after\n"
    "                        each link the simulator drops\n"
    "  --split BYTES         write in pieces of BYTES bytes, 2 ms apart\n"
    "  --garbage BYTES       write BYTES bytes of garbage before every frame\n"
    "  --bad-check-every N   every Nth frame written has a wrong check word\n"
    "  --short-length-every N every Nth frame written claims a totalLength of 24\n"
    "discovery:\n"
    "  --discovery LOCAL     join 237.1.1.200:2111 on the local address LOCAL, answer\n"
    "                        each discovery request (type 100) and log configuration\n"
    "                        frames (type 116). Sends multicast: use it only on a\n"
    "                        network meant for it.\n"
    "\n"
    "other:\n"
    "  --version             the version of limsim\n"
    "  -h, --help            this text\n"
    "\n"
    "Exit status: 0 after Ctrl-C or --duration, 1 when a socket cannot be set up,\n"
    "2 for bad arguments.\n";

namespace {

bool Fail(std::string* error, const std::string& text) {
    *error = text;
    return false;
}

} // namespace

bool ParseSimOptions(int argc, char** argv, SimOptions* o, bool* help, bool* version,
                     std::string* error) {
    using namespace limtool;
    *help = false;
    *version = false;
    ParseDottedIPv4(o->address, &o->addressNet);
    OptionReader reader(argc, argv, 1);
    const double kMaxSeconds = 86400.0;
    const double kMaxRate = 1e7;
    const uint64_t kMaxDevices = 10000;
    while (!reader.Done()) {
        std::string name;
        std::string positional;
        if (!reader.Next(&name, &positional)) {
            return Fail(error, "unexpected argument '" + positional + "'");
        }
        if (name == "-h" || name == "--help") {
            *help = true;
            return true;
        }
        if (name == "--version") {
            *version = true;
            return true;
        }
        if (name == "--echo") {
            o->echo = true;
            continue;
        }
        if (name == "--quiet") {
            o->quiet = true;
            continue;
        }
        if (name == "--flood") {
            o->flood = true;
            continue;
        }
        if (name == "--stamp") {
            o->stamp = true;
            continue;
        }
        if (name == "--no-keepalive-reply") {
            o->noKeepAliveReply = true;
            continue;
        }
        if (!IsOneOf(name, {"--address",
                            "--port",
                            "--devices",
                            "--port-file",
                            "--duration",
                            "--send-rate",
                            "--send-size",
                            "--send-type",
                            "--reply-delay",
                            "--silence-for",
                            "--silence-after",
                            "--drop-after",
                            "--refuse-for",
                            "--drop-after-frames",
                            "--drop-limit",
                            "--bad-check-every",
                            "--short-length-every",
                            "--split",
                            "--garbage",
                            "--discovery"})) {
            return Fail(error, "unknown option " + name);
        }
        std::string v;
        if (!reader.Value(&v)) {
            return Fail(error, "option " + name + " needs a value");
        }
        uint64_t n = 0;
        double d = 0;
        if (name == "--address") {
            if (!ParseDottedIPv4(v, &o->addressNet)) {
                return Fail(error, "--address: '" + v + "' is not a dotted IPv4 address");
            }
            o->address = FormatIPv4(o->addressNet);
        } else if (name == "--port") {
            if (v == "0") {
                o->firstPort = 0;
            } else if (!ParsePort(v, &o->firstPort)) {
                return Fail(error, "--port: '" + v + "' is not a port from 0 to 65535");
            }
        } else if (name == "--devices") {
            if (!ParseUnsigned(v, kMaxDevices, &n) || n == 0) {
                return Fail(error, "--devices: '" + v + "' is not a number from 1 to " +
                                       std::to_string(kMaxDevices));
            }
            o->devices = static_cast<int>(n);
        } else if (name == "--port-file") {
            o->portFile = v;
        } else if (name == "--duration") {
            if (!ParseDecimal(v, kMaxSeconds, &o->durationS)) {
                return Fail(error, "--duration: '" + v + "' is not a number of seconds");
            }
        } else if (name == "--send-rate") {
            if (!ParseDecimal(v, kMaxRate, &o->sendRate)) {
                return Fail(error, "--send-rate: '" + v + "' is not a rate from 0 to 10000000");
            }
        } else if (name == "--send-size") {
            if (!ParseUnsigned(v, 65536, &n) || n < 40) {
                return Fail(error, "--send-size: '" + v + "' is not a size from 40 to 65536");
            }
            o->sendSize = static_cast<uint32_t>(n);
        } else if (name == "--send-type") {
            if (!ParseUnsigned(v, 0xFFFFFFFFu, &n)) {
                return Fail(error, "--send-type: '" + v + "' is not a 32-bit number");
            }
            o->sendType = static_cast<uint32_t>(n);
        } else if (name == "--reply-delay") {
            if (!ParseUnsigned(v, 600000, &n)) {
                return Fail(error, "--reply-delay: '" + v + "' is not milliseconds up to 600000");
            }
            o->replyDelayMs = static_cast<int>(n);
        } else if (name == "--silence-for" || name == "--silence-after" || name == "--drop-after" ||
                   name == "--refuse-for") {
            if (!ParseDecimal(v, kMaxSeconds, &d)) {
                return Fail(error, name + ": '" + v + "' is not a number of seconds");
            }
            (name == "--silence-for"     ? o->silenceForS
             : name == "--silence-after" ? o->silenceAfterS
             : name == "--drop-after"    ? o->dropAfterS
                                         : o->refuseForS) = d;
        } else if (name == "--drop-after-frames" || name == "--drop-limit" ||
                   name == "--bad-check-every" || name == "--short-length-every") {
            if (!ParseUnsigned(v, 1000000000, &n) || n == 0) {
                return Fail(error, name + ": '" + v + "' is not a count from 1 up");
            }
            (name == "--drop-after-frames" ? o->dropAfterFrames
             : name == "--drop-limit"      ? o->dropLimit
             : name == "--bad-check-every" ? o->badCheckEvery
                                           : o->shortLengthEvery) = n;
        } else if (name == "--split" || name == "--garbage") {
            if (!ParseUnsigned(v, 65536, &n) || n == 0) {
                return Fail(error, name + ": '" + v + "' is not a byte count from 1 to 65536");
            }
            (name == "--split" ? o->splitBytes : o->garbageBytes) = static_cast<uint32_t>(n);
        } else if (name == "--discovery") {
            if (!ParseDottedIPv4(v, &o->discoveryLocalNet)) {
                return Fail(error, "--discovery: '" + v + "' is not a dotted IPv4 address");
            }
            o->discoveryLocal = v;
        } else {
            return Fail(error, "unknown option " + name);
        }
    }
    if (o->flood && o->sendRate > 0) {
        return Fail(error, "--flood and --send-rate exclude each other");
    }
    if (o->firstPort != 0 && o->firstPort + o->devices - 1 > 65535) {
        return Fail(error, "--port: the devices' ports would run past 65535");
    }
    return true;
}
