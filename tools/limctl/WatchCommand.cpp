// limctl watch: several devices through Gearlink at once, shown as a table
// that refreshes in place on a terminal (or is printed anew each interval
// when the output is not one).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gearlink.h"
#include "tools/common/Clock.h"
#include "tools/common/FrameText.h"
#include "tools/common/ToolArgs.h"
#include "tools/limctl/Commands.h"
#include "tools/limctl/Console.h"
#include "tools/limctl/FrameSource.h"
#include "tools/limctl/StopSignal.h"

const char kWatchUsage[] =
    "usage: limctl watch DEVICE... [options]\n"
    "Opens every DEVICE through Gearlink and shows their links in a live table: state,\n"
    "frames and bytes each way, keep-alives answered and missed, reconnects, time-outs\n"
    "and the last event. DEVICE is ADDRESS:PORT or ID=ADDRESS:PORT (ids default to\n"
    "1, 2, ...). Ends on Ctrl-C.\n"
    "  --make TYPE:SIZE  send frames of this type and size to every connected device ...\n"
    "  --rate HZ         ... HZ a second each (default 1 when --make is given)\n"
    "  --seconds S       end after S seconds\n"
    "  --interval S      refresh every S seconds (default 0.5)\n"
    "  --plain           print the table anew each interval, without terminal control\n";

namespace {

constexpr size_t kMaxDevices = 64;

struct WatchedDevice {
    int32_t id = 0;
    std::string address;
    int port = 0;
    std::atomic<int> state{0}; // 0 connecting, 1 up, 2 down
    std::atomic<uint64_t> connects{0};
    std::atomic<uint64_t> rxFrames{0};
    std::atomic<uint64_t> rxBytes{0};
    std::atomic<uint64_t> kaAnswered{0};
    std::atomic<uint64_t> kaMissed{0};
    std::atomic<uint64_t> timeouts{0};
    std::atomic<int> lastCode{0};
    std::atomic<int64_t> lastEventMs{0};
    uint64_t txFrames = 0; // main thread only
    uint64_t txBytes = 0;
};

// Built before GearlinkInit and only read afterwards, so the dispatcher
// thread may look devices up without a lock.
struct WatchState {
    std::vector<std::unique_ptr<WatchedDevice>> devices;
    std::map<int32_t, WatchedDevice*> byId;
};

WatchedDevice* Find(void* user, int32_t id) {
    auto* s = static_cast<WatchState*>(user);
    auto it = s->byId.find(id);
    return it == s->byId.end() ? nullptr : it->second;
}

void LIM_CALL OnData(int32_t deviceId, uint32_t, const uint8_t*, uint32_t length, void* user) {
    if (WatchedDevice* d = Find(user, deviceId)) {
        d->rxFrames.fetch_add(1, std::memory_order_relaxed);
        d->rxBytes.fetch_add(length, std::memory_order_relaxed);
    }
}

void LIM_CALL OnStatus(int32_t deviceId, int32_t code, const char*, int32_t, void* user) {
    WatchedDevice* d = Find(user, deviceId);
    if (d == nullptr) {
        return;
    }
    switch (code) {
        case GEARLINK_CONNECTED:
            d->state = 1;
            d->connects.fetch_add(1, std::memory_order_relaxed);
            break;
        case GEARLINK_CLOSING:
            d->state = 2;
            break;
        case GEARLINK_RECEIVE_TIMEOUT:
            d->timeouts.fetch_add(1, std::memory_order_relaxed);
            break;
        case GEARLINK_KEEPALIVE_ANSWERED:
            d->kaAnswered.fetch_add(1, std::memory_order_relaxed);
            break;
        case GEARLINK_KEEPALIVE_UNANSWERED:
            d->kaMissed.fetch_add(1, std::memory_order_relaxed);
            break;
        default:
            break;
    }
    d->lastCode = code;
    d->lastEventMs = limtool::MonotonicMs();
}

bool ParseDevice(const std::string& text, int32_t defaultId, WatchedDevice* d, std::string* error) {
    std::string rest = text;
    d->id = defaultId;
    size_t eq = rest.find('=');
    if (eq != std::string::npos) {
        uint64_t id = 0;
        if (!limtool::ParseUnsigned(rest.substr(0, eq), 65535, &id)) {
            *error = "device id in '" + text + "' is not a number from 0 to 65535";
            return false;
        }
        d->id = static_cast<int32_t>(id);
        rest = rest.substr(eq + 1);
    }
    size_t colon = rest.rfind(':');
    uint32_t net = 0;
    if (colon == std::string::npos) {
        *error = "'" + text + "' is not ADDRESS:PORT";
        return false;
    }
    d->address = rest.substr(0, colon);
    if (!limtool::ParseDottedIPv4(d->address, &net)) {
        *error = "'" + d->address + "' in '" + text + "' is not a dotted IPv4 address";
        return false;
    }
    d->address = limtool::FormatIPv4(net);
    if (!limtool::ParsePort(rest.substr(colon + 1), &d->port)) {
        *error = "port in '" + text + "' is not a number from 1 to 65535";
        return false;
    }
    return true;
}

std::string Table(const WatchState& s, int64_t now, int64_t start) {
    static const char* const kStates[] = {"connecting", "up", "down"};
    std::string out;
    char line[320];
    std::snprintf(
        line, sizeof line, "limctl watch  %s  %zu device(s), running %.0f s  (Ctrl-C ends)\n",
        limtool::TimeOfDay().substr(0, 8).c_str(), s.devices.size(), (now - start) / 1000.0);
    out += line;
    std::snprintf(line, sizeof line,
                  "%6s  %-21s  %-10s  %9s  %11s  %9s  %11s  %5s  %7s  %6s  %4s  %s\n", "id",
                  "address:port", "state", "rx frames", "rx bytes", "tx frames", "tx bytes",
                  "ka ok", "ka miss", "reconn", "t/o", "last event");
    out += line;
    for (const auto& d : s.devices) {
        uint64_t connects = d->connects.load();
        std::string last = "-";
        int code = d->lastCode.load();
        if (code != 0) {
            char ago[96];
            std::snprintf(ago, sizeof ago, "%s, %.1f s ago", console::NotificationName(code),
                          (now - d->lastEventMs.load()) / 1000.0);
            last = ago;
        }
        std::string where = d->address + ":" + std::to_string(d->port);
        std::snprintf(
            line, sizeof line,
            "%6d  %-21s  %-10s  %9llu  %11llu  %9llu  %11llu  %5llu  %7llu  %6llu  %4llu  "
            "%s\n",
            d->id, where.c_str(), kStates[d->state.load()],
            static_cast<unsigned long long>(d->rxFrames.load()),
            static_cast<unsigned long long>(d->rxBytes.load()),
            static_cast<unsigned long long>(d->txFrames),
            static_cast<unsigned long long>(d->txBytes),
            static_cast<unsigned long long>(d->kaAnswered.load()),
            static_cast<unsigned long long>(d->kaMissed.load()),
            static_cast<unsigned long long>(connects > 0 ? connects - 1 : 0),
            static_cast<unsigned long long>(d->timeouts.load()), last.c_str());
        out += line;
    }
    return out;
}

// On a terminal the libraries' trace lines would scroll the table away; they
// are caught on a pipe instead and the last few are shown under it.
class TraceCatcher {
public:
    bool Start() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            return false;
        }
        std::fflush(stdout);
        terminal_ = dup(STDOUT_FILENO);
        if (terminal_ < 0 || dup2(fds[1], STDOUT_FILENO) < 0) {
            close(fds[0]);
            close(fds[1]);
            return false;
        }
        close(fds[1]);
        readEnd_ = fds[0];
        return true;
    }
    void Stop() {
        if (terminal_ < 0) {
            return;
        }
        std::fflush(stdout);
        dup2(terminal_, STDOUT_FILENO);
        close(terminal_);
        close(readEnd_);
        terminal_ = -1;
    }
    int Terminal() const { return terminal_; }
    void Collect() {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = read(readEnd_, buffer, sizeof buffer)) > 0) {
            partial_.append(buffer, static_cast<size_t>(n));
        }
        size_t nl = 0;
        while ((nl = partial_.find('\n')) != std::string::npos) {
            std::string line = partial_.substr(0, nl);
            partial_.erase(0, nl + 1);
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
                line.pop_back();
            }
            lines_.push_back(limtool::TimeOfDay().substr(0, 8) + " " + line);
            if (lines_.size() > 5) {
                lines_.pop_front();
            }
        }
    }
    std::string Recent() const {
        std::string out = "\nlibrary trace:\n";
        for (const std::string& l : lines_) {
            out += "  " + l + "\x1b[K\n";
        }
        return out;
    }

private:
    int terminal_ = -1;
    int readEnd_ = -1;
    std::string partial_;
    std::deque<std::string> lines_;
};

void WriteAll(int fd, const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n <= 0) {
            return;
        }
        at += static_cast<size_t>(n);
    }
}

} // namespace

int RunWatch(int argc, char** argv, int first) {
    using namespace limtool;
    WatchState state;
    Bytes frame;
    double rate = 0;
    double seconds = 0;
    double interval = 0.5;
    bool plain = false;
    std::string error;
    OptionReader reader(argc, argv, first);
    while (!reader.Done()) {
        std::string name;
        std::string arg;
        if (!reader.Next(&name, &arg)) {
            if (state.devices.size() >= kMaxDevices) {
                console::Error("watch: at most %zu devices", kMaxDevices);
                return kExitUsage;
            }
            auto d = std::make_unique<WatchedDevice>();
            if (!ParseDevice(arg, static_cast<int32_t>(state.devices.size() + 1), d.get(),
                             &error)) {
                console::Error("watch: %s", error.c_str());
                return kExitUsage;
            }
            if (state.byId.count(d->id) != 0) {
                console::Error("watch: device id %d is given twice", d->id);
                return kExitUsage;
            }
            state.byId[d->id] = d.get();
            state.devices.push_back(std::move(d));
            continue;
        }
        if (name == "-h" || name == "--help") {
            console::Plain("%s", kWatchUsage);
            return kExitOk;
        }
        if (name == "--plain") {
            plain = true;
            continue;
        }
        if (!IsOneOf(name, {"--make", "--rate", "--seconds", "--interval"})) {
            console::Error("watch: unknown option %s", name.c_str());
            return kExitUsage;
        }
        std::string v;
        if (!reader.Value(&v)) {
            console::Error("watch: option %s needs a value", name.c_str());
            return kExitUsage;
        }
        if (name == "--make") {
            if (!framesource::FromTypeAndSize(v, &frame, &error)) {
                console::Error("watch: --make: %s", error.c_str());
                return kExitUsage;
            }
        } else if (name == "--rate") {
            if (!ParseDecimal(v, 1000, &rate) || rate <= 0) {
                console::Error("watch: --rate: '%s' is not a rate above 0 and up to 1000",
                               v.c_str());
                return kExitUsage;
            }
        } else if (name == "--seconds") {
            if (!ParseDecimal(v, 86400 * 365.0, &seconds) || seconds <= 0) {
                console::Error("watch: --seconds: '%s' is not a number of seconds above 0",
                               v.c_str());
                return kExitUsage;
            }
        } else if (name == "--interval") {
            if (!ParseDecimal(v, 3600, &interval) || interval < 0.05) {
                console::Error("watch: --interval: '%s' is not a number of seconds from 0.05",
                               v.c_str());
                return kExitUsage;
            }
        } else {
            console::Error("watch: unknown option %s", name.c_str());
            return kExitUsage;
        }
    }
    if (state.devices.empty()) {
        console::Error("watch: no device given\n%s", kWatchUsage);
        return kExitUsage;
    }
    if (rate > 0 && frame.empty()) {
        console::Error("watch: --rate needs --make TYPE:SIZE");
        return kExitUsage;
    }
    if (!frame.empty() && rate == 0) {
        rate = 1;
    }

    stopsignal::Install();
    if (!GearlinkInit(&state, OnData, OnStatus)) {
        console::Error("watch: GearlinkInit failed");
        return kExitFailure;
    }
    for (const auto& d : state.devices) {
        char address[16] = {};
        std::strncpy(address, d->address.c_str(), sizeof address - 1);
        if (!OpenGearlink(d->id, address, d->port)) {
            console::Error("watch: OpenGearlink(%d, %s, %d) failed", d->id, address, d->port);
            GearlinkDestory();
            return kExitFailure;
        }
    }

    TraceCatcher catcher;
    bool live = !plain && isatty(STDOUT_FILENO) && catcher.Start();
    const int64_t start = MonotonicMs();
    const int64_t end = seconds > 0 ? start + static_cast<int64_t>(seconds * 1000) : INT64_MAX;
    const int64_t refresh = static_cast<int64_t>(interval * 1000);
    const int64_t period = rate > 0 ? std::max<int64_t>(1, static_cast<int64_t>(1000 / rate)) : 0;
    int64_t nextDraw = start;
    int64_t nextSend = start + period;
    if (live) {
        WriteAll(catcher.Terminal(), "\x1b[H\x1b[2J");
    }
    while (!stopsignal::Requested()) {
        int64_t now = MonotonicMs();
        if (now >= end) {
            break;
        }
        if (period > 0 && now >= nextSend) {
            for (const auto& d : state.devices) {
                if (d->state == 1 && SendLIM(d->id, frame.data(), 0)) {
                    ++d->txFrames;
                    d->txBytes += frame.size();
                }
            }
            nextSend = std::max(nextSend + period, now - period);
        }
        if (now >= nextDraw) {
            if (live) {
                catcher.Collect();
                std::string screen = "\x1b[H" + Table(state, now, start);
                // Clear what a longer earlier line left at the end of each line.
                std::string cleared;
                for (char c : screen) {
                    if (c == '\n') {
                        cleared += "\x1b[K";
                    }
                    cleared += c;
                }
                WriteAll(catcher.Terminal(), cleared + catcher.Recent() + "\x1b[J");
            } else {
                console::Plain("%s", Table(state, now, start).c_str());
            }
            nextDraw += refresh;
        }
        int64_t wait = std::min(nextDraw, period > 0 ? nextSend : nextDraw) - MonotonicMs();
        stopsignal::SleepUnlessStopped(std::max<int64_t>(1, wait));
    }
    catcher.Stop();
    console::Plain("%s", Table(state, MonotonicMs(), start).c_str());
    console::Say("closing %zu device(s) (the library takes about %zu s)", state.devices.size(),
                 2 * state.devices.size() + 2);
    GearlinkDestory();
    return kExitOk;
}
