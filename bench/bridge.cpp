// The MQTT bridge: frames/s from 1 and from 100 devices (--devices N,M)
// through limbridge and Debian's mosquitto on loopback to one subscriber,
// beside libmosquitto alone publishing frames of the same sizes through the
// same broker to the same subscriber, in the same run; then a paced load
// that the path carries, with the time each frame takes.
//
// The devices send as fast as their links take frames, far more than any
// broker carries; what the path cannot carry is dropped on the way (by the
// library for a host that falls behind, and by the bridge's queue, oldest
// first), so "frames/s received" is what the whole path carries and "not
// delivered" the overload. The
// publisher alone keeps at most 1000 frames ahead of what the subscriber has
// counted, so that it measures the broker and the client library, not a
// backlog in the broker. Where limbridge has Sparkplug B, each row of it
// comes again with payload = "sparkplug", the subscriber decoding each DDATA
// to find the frame in it, as a Sparkplug consumer does.
#include <mosquitto.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/kit/DeviceFarm.h"
#include "bench/kit/Kit.h"
#include "tools/limbridge/SparkplugPayload.h"

using namespace bench;

namespace {

constexpr uint32_t kWindow = 1000;

pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        if (!std::freopen(log.c_str(), "a", stderr) || !std::freopen(log.c_str(), "a", stdout)) {
            _exit(127);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void Stop(pid_t pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

uint16_t FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

bool WaitFor(const std::function<bool()>& done, int64_t ns) {
    int64_t until = NowNs() + ns;
    while (!done()) {
        if (NowNs() > until) {
            return false;
        }
        SleepMs(10);
    }
    return true;
}

// One libmosquitto client with its own network thread.
struct Client {
    mosquitto* m = nullptr;
    std::atomic<bool> connected{false};

    explicit Client(uint16_t port, void* user = nullptr) {
        m = mosquitto_new(nullptr, true, user ? user : this);
        mosquitto_connect_callback_set(m, [](mosquitto*, void* self, int rc) {
            static_cast<Client*>(self)->connected = rc == 0;
        });
        if (mosquitto_connect(m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "bridge bench: cannot reach the broker on port %u\n", port);
            std::exit(1);
        }
        WaitFor([&] { return connected.load(); }, 5 * kSec);
    }
    ~Client() {
        mosquitto_disconnect(m);
        mosquitto_loop_stop(m, false);
        mosquitto_destroy(m);
    }
};

// The one subscriber: counts the benchmark frames of the bridge's topics and
// of the publisher's apart, and the devices the bridge reports connected.
struct Subscriber : Client {
    Tally bridged, direct;
    std::atomic<int> connectedStatuses{0};

    explicit Subscriber(uint16_t port) : Client(port) {
        mosquitto_message_callback_set(m, [](mosquitto*, void* self, const mosquitto_message* msg) {
            auto* s = static_cast<Subscriber*>(self);
            const auto* p = static_cast<const uint8_t*>(msg->payload);
            auto n = static_cast<uint32_t>(msg->payloadlen);
            if (std::strncmp(msg->topic, "direct/", 7) == 0) {
                s->direct.Count(p, n);
            } else if (std::strncmp(msg->topic, "spBv1.0/bench/DDATA/", 20) == 0) {
                limbridge::SparkplugPayloadIn in;
                if (limbridge::UnpackSparkplug(p, n, &in) && !in.metrics.empty()) {
                    const std::vector<uint8_t>& frame = in.metrics[0].data;
                    s->bridged.Count(frame.data(), static_cast<uint32_t>(frame.size()));
                }
            } else if (std::strncmp(msg->topic, "spBv1.0/bench/DBIRTH/", 21) == 0) {
                s->connectedStatuses += 1;
            } else if (std::strstr(msg->topic, "/rx")) {
                s->bridged.Count(p, n);
            } else if (std::strstr(msg->topic, "/status") && n > 0 &&
                       std::strstr(std::string(static_cast<const char*>(msg->payload), n).c_str(),
                                   "\"state\":\"connected\"")) {
                s->connectedStatuses += 1;
            }
        });
        for (const char* t : {"bench/+/rx", "bench/+/status", "direct/+/rx",
                              "spBv1.0/bench/DDATA/+/+", "spBv1.0/bench/DBIRTH/+/+"}) {
            mosquitto_subscribe(m, nullptr, t, 0);
        }
        SleepMs(200);
    }
};

struct Result {
    uint64_t sent = 0, received = 0;
    double framesPerSec = 0;
    LatencyLog::Summary latency{0, 0, 0, 0};
};

// Full speed (rate 0) or paced at `rate` frames/s per device or topic; the
// paced runs log each frame's time from its making to the subscriber.
struct Load {
    uint32_t size;
    double rate;
};

Result Measure(Tally& tally, int64_t start, const std::function<uint64_t()>& sent) {
    Result r;
    r.sent = sent();
    Drain([&] { return tally.frames.load(); }, UINT64_MAX, kSec / 2, NowNs() + 5 * kSec);
    Snapshot s = Take(tally);
    r.received = s.frames;
    if (s.lastNs > start) {
        r.framesPerSec =
            static_cast<double>(s.frames) / (static_cast<double>(s.lastNs - start) / kSec);
    }
    return r;
}

Result ThroughBridge(const std::string& limbridge, uint16_t brokerPort, int devices, Load load,
                     int64_t phase, const std::string& dir, bool sparkplug) {
    DeviceFarm farm(devices, 2);
    farm.Run();
    std::string config = dir + "/bridge.toml";
    {
        std::ofstream f(config);
        f << "[broker]\nport = " << brokerPort << "\n[bridge]\nprefix = \"bench\"\n"
          << "stats_interval = 60\n";
        if (sparkplug) {
            f << "payload = \"sparkplug\"\n[sparkplug]\ngroup_id = \"bench\"\n";
        }
        for (int i = 0; i < devices; ++i) {
            f << "[[device]]\nid = " << i + 1
              << "\naddress = \"127.0.0.1\"\nport = " << farm.Port(i) << "\n";
        }
    }
    chmod(config.c_str(), 0600);
    Subscriber sub(brokerPort);
    pid_t bridge = Spawn({limbridge, "--config", config}, dir + "/bridge.log");
    if (!WaitFor([&] { return sub.connectedStatuses.load() >= devices; }, 30 * kSec)) {
        std::fprintf(stderr, "bridge bench: only %d of %d devices connected (see %s/bridge.log)\n",
                     sub.connectedStatuses.load(), devices, dir.c_str());
    }
    LatencyLog log(load.rate > 0 ? static_cast<size_t>(load.rate * devices * phase / kSec) + 1000
                                 : 1);
    if (load.rate > 0) {
        sub.bridged.latency = &log;
    }
    const int64_t start = NowNs();
    const uint32_t count =
        load.rate > 0 ? static_cast<uint32_t>(load.rate * phase / kSec) : UINT32_MAX;
    for (int i = 0; i < devices; ++i) {
        farm.Send(i, Stream{count, load.size, load.rate, start + phase});
    }
    SleepUntilNs(start + phase);
    Result r = Measure(sub.bridged, start, [&] {
        uint64_t n = 0;
        for (int i = 0; i < devices; ++i) {
            n += farm.Sent(i);
        }
        return n;
    });
    Stop(bridge);
    sub.bridged.latency = nullptr;
    r.latency = log.Summarize();
    return r;
}

Result LibraryAlone(uint16_t brokerPort, int topics, Load load, int64_t phase) {
    Subscriber sub(brokerPort);
    Client pub(brokerPort);
    std::vector<std::string> names;
    for (int i = 0; i < topics; ++i) {
        names.push_back("direct/" + std::to_string(i + 1) + "/rx");
    }
    std::vector<uint8_t> frame = BenchFrame(load.size);
    auto send = [&](uint32_t seq) {
        Stamp(frame.data(), seq, NowNs());
        mosquitto_publish(pub.m, nullptr, names[seq % names.size()].c_str(),
                          static_cast<int>(frame.size()), frame.data(), 0, false);
    };
    const double rate = load.rate * topics;
    LatencyLog log(rate > 0 ? static_cast<size_t>(rate * phase / kSec) + 1000 : 1);
    if (rate > 0) {
        sub.direct.latency = &log;
    }
    const int64_t start = NowNs();
    uint32_t sent =
        rate > 0 ? PacedSend(static_cast<uint32_t>(rate * phase / kSec), rate, start + phase, send)
                 : WindowedSend(
                       UINT32_MAX, start + phase, kWindow, [&] { return sub.direct.frames.load(); },
                       send);
    Result r = Measure(sub.direct, start, [&] { return uint64_t{sent}; });
    sub.direct.latency = nullptr;
    r.latency = log.Summarize();
    return r;
}

std::string NextTo(const char* exe, const char* relative) {
    std::string self(exe);
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        self.assign(buf, static_cast<size_t>(n));
    }
    return self.substr(0, self.find_last_of('/')) + "/" + relative;
}

} // namespace

int main(int argc, char** argv) {
    Options o = ParseOptions(argc, argv);
    std::vector<int> counts = o.devices.empty() ? std::vector<int>{1, 100} : o.devices;
    const int64_t phase = o.quick ? kSec : 3 * kSec;
    RaiseFileLimit();
    signal(SIGPIPE, SIG_IGN);
    const char* env = std::getenv("LIMBRIDGE");
    std::string limbridge = env ? env : NextTo(argv[0], "../tools/limbridge/limbridge");
    if (access(limbridge.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "bridge bench: no limbridge at %s\n", limbridge.c_str());
        return 1;
    }

    char dirTemplate[] = "/tmp/limbridge-bench-XXXXXX";
    std::string dir = mkdtemp(dirTemplate);
    uint16_t port = FreePort();
    {
        std::ofstream f(dir + "/mosquitto.conf");
        if (geteuid() == 0) {
            f << "user root\n";
        }
        f << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
          << "max_queued_messages 100000\n";
    }
    mosquitto_lib_init();
    pid_t broker = Spawn({"mosquitto", "-c", dir + "/mosquitto.conf"}, dir + "/mosquitto.log");
    if (!WaitFor(
            [&] {
                int s = ConnectLoopback(port);
                if (s >= 0) {
                    close(s);
                }
                return s >= 0;
            },
            10 * kSec)) {
        std::fprintf(stderr, "bridge bench: mosquitto did not start (see %s)\n", dir.c_str());
        return 1;
    }

    Table t(Format("frames/s through limbridge and mosquitto on loopback to one subscriber, "
                   "devices sending as fast as their links take frames, %g s a row; beside "
                   "libmosquitto alone publishing as many topics (QoS 0 both)",
                   static_cast<double>(phase) / kSec),
            {"path", "devices/topics", "bytes", "frames sent", "frames/s received", "not delivered",
             "ratio"});
    auto lost = [](const Result& r) {
        return Format(
            "%llu", static_cast<unsigned long long>(r.sent > r.received ? r.sent - r.received : 0));
    };
    const bool sparkplug = limbridge::SparkplugPayloadBuiltIn();
    for (uint32_t size : {80u, 1024u}) {
        for (int devices : counts) {
            Result b = ThroughBridge(limbridge, port, devices, {size, 0}, phase, dir, false);
            Result s = sparkplug
                           ? ThroughBridge(limbridge, port, devices, {size, 0}, phase, dir, true)
                           : Result{};
            Result a = LibraryAlone(port, devices, {size, 0}, phase);
            auto row = [&](const char* name, const Result& r, const std::string& ratio) {
                t.Row({name, Format("%d", devices), Format("%u", size),
                       Format("%llu", static_cast<unsigned long long>(r.sent)),
                       Format("%.0f", r.framesPerSec), lost(r), ratio});
            };
            row("limbridge", b, Ratio(b.framesPerSec, a.framesPerSec));
            if (sparkplug) {
                row("limbridge, Sparkplug B", s, Ratio(s.framesPerSec, a.framesPerSec));
            }
            row("libmosquitto alone", a, "");
        }
    }
    t.Print();

    // A load the path carries: what it costs in time from device to
    // subscriber, beside the broker and client library alone.
    const double kPacedRate = 200;
    Table p(Format("%.0f frames/s of 80 bytes per device (or topic) for %g s: time from the "
                   "frame's making to the subscriber",
                   kPacedRate, static_cast<double>(phase) / kSec),
            {"path", "devices/topics", "frames sent", "lost", "p50 µs", "p99 µs", "max µs"});
    for (int devices : counts) {
        Result b = ThroughBridge(limbridge, port, devices, {80, kPacedRate}, phase, dir, false);
        Result s = sparkplug
                       ? ThroughBridge(limbridge, port, devices, {80, kPacedRate}, phase, dir, true)
                       : Result{};
        Result a = LibraryAlone(port, devices, {80, kPacedRate}, phase);
        auto row = [&](const char* name, const Result& r) {
            p.Row({name, Format("%d", devices),
                   Format("%llu", static_cast<unsigned long long>(r.sent)), lost(r),
                   Format("%.0f", r.latency.p50Us), Format("%.0f", r.latency.p99Us),
                   Format("%.0f", r.latency.maxUs)});
        };
        row("limbridge", b);
        if (sparkplug) {
            row("limbridge, Sparkplug B", s);
        }
        row("libmosquitto alone", a);
    }
    p.Print();
    Stop(broker);
    mosquitto_lib_cleanup();
    std::string rm = "rm -rf " + dir;
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
