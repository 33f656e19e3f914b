// limbridge: LIM devices to an MQTT broker, on the public Gearlink and
// Gearscout API as any host application is.
#include <mosquitto.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gearlink.h"
#include "gearscout.h"

#include "tools/common/ToolArgs.h"
#include "tools/limbridge/Bridge.h"
#include "tools/limbridge/BridgeConfig.h"
#include "tools/limbridge/SparkplugPayload.h"

namespace {

// Goes to stdout when help is asked for and to stderr after a bad command line. It is printed
// through %s or fputs, never as a format, so a percent sign in it needs no doubling. The topics,
// keys and exit statuses it names describe behaviour that lives elsewhere and must be changed
// along with it.
const char kUsage[] =
    "Usage: limbridge --config FILE [--check]\n"
    "\n"
    "Bridges the LIM devices named in FILE (TOML) to an MQTT broker: each device's\n"
    "frames to PREFIX/DEVICE/rx, frames from PREFIX/DEVICE/tx to the device, its link\n"
    "status (retained) to PREFIX/DEVICE/status, counters to PREFIX/DEVICE/stats, the\n"
    "bridge's own state (retained, with a last will) to PREFIX/bridge/status.\n"
    "\n"
    "  --config FILE   the configuration; an example with every key is\n"
    "                  /usr/share/doc/limbridge/examples/limbridge.toml\n"
    "  --check         read and check the configuration, then exit\n"
    "  --version       the bridge's and the libraries' versions\n"
    "\n"
    "Broker credentials come from the configuration only, never from the command\n"
    "line; keep the file readable by the bridge's user alone. A password needs TLS\n"
    "(ca_file or ca_path) unless allow_password_without_tls = true. Retained\n"
    "messages on a tx topic are dropped, never sent: commands go without retain.\n"
    "SIGTERM, SIGHUP or Ctrl-C stops the bridge cleanly (statuses and offline\n"
    "published, devices closed); the configuration is read at start only.\n"
    "\n"
    "A broker cluster: brokers = [\"HOST:PORT\", ...] in [broker] names its nodes\n"
    "(in place of host and port; one TLS setting and login for all). The bridge\n"
    "is connected to one node; when that node is lost or an attempt fails it\n"
    "tries the next at once, backing off only after every node has failed in a\n"
    "row, and publishes every status again on each connection. With\n"
    "persistent_session = true (and rx_qos = 1, tx_qos = 1) the broker keeps the\n"
    "bridge's session while it is away: commands published meanwhile reach the\n"
    "devices when it is back, within the broker's own queue bounds.\n"
    "tx_subscription = \"wildcard\" in [bridge] subscribes to PREFIX/+/tx once in\n"
    "place of each device's tx topic: for many devices on a broker that pays for\n"
    "every subscription (nats-server makes a JetStream consumer of each at QoS 1);\n"
    "commands to topics of no configured device are counted (tx_off_topic).\n"
    "\n"
    "Sparkplug B: payload = \"sparkplug\" in [bridge], with group_id (and\n"
    "edge_node_id, the client id unless set) in [sparkplug], makes the bridge an\n"
    "edge node under spBv1.0/GROUP/KIND/NODE[/DEVICE] in place of the rx, tx and\n"
    "status topics: NBIRTH on each connection and NDEATH as its last will (one\n"
    "bdSeq), DBIRTH and DDEATH as a device's link comes and goes, each frame as\n"
    "DDATA (metrics 'frame', bytes, and 'type'), seq 0 to 255 on all but NDEATH;\n"
    "a DCMD's 'frame' metrics go to the device, an NCMD 'Node Control/Rebirth'\n"
    "makes the births again. Needs a clean session (persistent_session = false).\n"
    "\n"
    "Exit status: 0 after a clean stop or a good --check, 1 when the bridge cannot\n"
    "start (a library call failed), 2 for bad arguments or a wrong configuration\n"
    "(told with its file, line and reason).\n";

} // namespace

// Reads the arguments, loads the configuration, then either reports on it (--check) or runs the
// bridge until it stops. Problems with the arguments or the configuration return before any signal
// handler is installed or libmosquitto is initialized, so those paths have nothing to undo.
int main(int argc, char** argv) {
    // Line buffering, so that each line appears as soon as it is complete even when stdout is a
    // pipe or a file, where full buffering is the usual default.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string configPath;
    bool check = false;
    limtool::OptionReader reader(argc, argv, 1);
    while (!reader.Done()) {
        std::string name, positional;
        if (!reader.Next(&name, &positional)) {
            std::fprintf(stderr, "limbridge: unexpected argument '%s'\n%s", positional.c_str(),
                         kUsage);
            return limtool::kExitUsage;
        }
        // Help and version act as soon as they are reached, so order matters: "--version --bogus"
        // prints the version and succeeds, while "--bogus --version" fails on the unknown option.
        if (name == "-h" || name == "--help") {
            std::fputs(kUsage, stdout);
            return limtool::kExitOk;
        }
        if (name == "--version") {
            int major = 0, minor = 0, revision = 0;
            // Asks the library loaded at run time, which may be a different version from the
            // headers the bridge was built with.
            mosquitto_lib_version(&major, &minor, &revision);
            // LIM_BRIDGE_VERSION is joined into the format string itself, so it has to be a string
            // literal without a percent sign.
            std::printf("limbridge " LIM_BRIDGE_VERSION
                        " (Gearlink %d, Gearscout %d, libmosquitto %d.%d.%d%s)\n",
                        GetGearlinkVersion(), GetGearscoutVersion(), major, minor, revision,
                        limbridge::SparkplugPayloadBuiltIn() ? ", Sparkplug B" : "");
            return limtool::kExitOk;
        }
        if (name == "--check") {
            // Only noted here and acted on after loading, so --check may stand before or after
            // --config.
            check = true;
        } else if (name == "--config") {
            if (!reader.Value(&configPath)) {
                std::fprintf(stderr, "limbridge: --config needs a file\n");
                return limtool::kExitUsage;
            }
        } else {
            std::fprintf(stderr, "limbridge: unknown option %s\n%s", name.c_str(), kUsage);
            return limtool::kExitUsage;
        }
    }
    // An empty path is treated like a missing option.
    if (configPath.empty()) {
        std::fprintf(stderr, "limbridge: --config FILE is needed\n%s", kUsage);
        return limtool::kExitUsage;
    }
    limbridge::BridgeConfig config;
    std::string error;
    std::vector<std::string> warnings;
    bool loaded = limbridge::LoadBridgeConfig(configPath, &config, &error, &warnings);
    // Printed before the result is looked at, so that warnings gathered ahead of an error are
    // shown with it.
    for (const std::string& w : warnings) {
        std::fprintf(stderr, "limbridge: warning: %s\n", w.c_str());
    }
    if (!loaded) {
        // The usage text is left out: the command line was fine, and the message about the file
        // would be lost beneath it.
        std::fprintf(stderr, "limbridge: %s\n", error.c_str());
        return limtool::kExitUsage;
    }
    // Ends before a Bridge is built, so a check reports what was loaded without running the
    // bridge.
    if (check) {
        std::string brokers;
        for (const limbridge::BrokerAddress& b : config.brokers) {
            // The separator goes before each entry but the first: hosts a and b on port 1883 give
            // "a:1883, b:1883".
            brokers += (brokers.empty() ? "" : ", ") + b.host + ":" + std::to_string(b.port);
        }
        std::string sparkplug;
        if (config.payload == limbridge::BridgeConfig::Payload::kSparkplug) {
            sparkplug =
                ", Sparkplug B edge node " + config.sparkplugGroup + "/" + config.sparkplugNode;
        }
        // The optional parts are empty strings when they do not apply. Two devices and one TLS
        // broker might read "x.toml: 2 device(s), broker a:8883 (TLS), queue 100 messages / 65536
        // bytes".
        std::printf("%s: %zu device(s), broker%s %s%s%s, queue %zu messages / %zu bytes%s%s\n",
                    configPath.c_str(), config.devices.size(), config.brokers.size() > 1 ? "s" : "",
                    brokers.c_str(), config.Tls() ? " (TLS)" : "",
                    config.persistentSession ? " (persistent session)" : "", config.queueMessages,
                    config.queueBytes, sparkplug.c_str(),
                    config.txWildcard ? ", tx by one wildcard subscription" : "");
        return limtool::kExitOk;
    }
    // Installed before the bridge is constructed, so that the handlers are already in place while
    // it starts up.
    limbridge::InstallStopSignals();
    // libmosquitto requires this before its other client calls, hence before the Bridge exists.
    mosquitto_lib_init();
    int status;
    {
        // The inner block ends the bridge's life before mosquitto_lib_cleanup: its destructor must
        // not run after the library has been shut down. `status` is declared outside so that it
        // outlives the block.
        limbridge::Bridge bridge(config);
        status = bridge.Run();
    }
    mosquitto_lib_cleanup();
    // The result of Run becomes the exit status unchanged.
    return status;
}
