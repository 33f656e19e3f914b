// limctl watch: several devices through Gearlink at once, shown as a table
// that refreshes in place on a terminal (or is printed anew each interval
// when the output is not one).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gearlink.h"
#include "platform/platform.h"
#include "tools/common/Clock.h"
#include "tools/common/FrameText.h"
#include "tools/common/ToolArgs.h"
#include "tools/limctl/Commands.h"
#include "tools/limctl/Console.h"
#include "tools/limctl/FrameSource.h"
#include "tools/limctl/LiveScreen.h"
#include "tools/limctl/StopSignal.h"
#include "tools/limctl/WatchTable.h"
#include "tools/limctl/WatchView.h"

const char kWatchUsage[] =
    "usage: limctl watch DEVICE... [--file FILE] [options]\n"
    "Opens every DEVICE through Gearlink and shows their links in a live table: state,\n"
    "frames and bytes each way, keep-alives answered and missed, reconnects, time-outs\n"
    "and what the library dropped each way (rx drop, tx drop: \"losing\" joins the\n"
    "state while they grow), and the last event. DEVICE is ADDRESS:PORT or\n"
    "ID=ADDRESS:PORT (ids default to 1, 2, ...), as many as the process may open.\n"
    "A summary line counts the devices up, connecting, down and losing; the rows that\n"
    "matter come first (losing, down, connecting, then up). Ends on Ctrl-C.\n"
    "  --file FILE       devices from FILE too, one a line ('#' starts a comment; - is\n"
    "                    standard input)\n"
    "  --make TYPE:SIZE  send frames of this type and size to every connected device ...\n"
    "  --rate HZ         ... HZ a second each (default 1 when --make is given)\n"
    "  --seconds S       end after S seconds\n"
    "  --interval S      refresh every S seconds (default 0.5)\n"
    "  --plain           print the table anew each interval, without terminal control\n"
    "  --width N         with plain output: lines of at most N columns (default 80)\n"
    "On a terminal the table fits its width and follows resizes; the libraries' trace\n"
    "lines show under it. Keys: s sorts by state, id, address, rx or drops; f shows\n"
    "all, not up, losing, down, connecting or up; arrows, PgUp, PgDn, Home and End\n"
    "scroll; q ends. When the output is not a terminal (or with --plain) the whole\n"
    "table is printed anew each interval, and every row is left when watch ends.\n"
    "For a device that has never connected the last event says why its last attempt\n"
    "failed, as the library saw it (refused, unreachable, no route to host, timed out,\n"
    "no descriptor left, memory refused); the summary counts the devices that found\n"
    "no descriptor left (raise ulimit -n).\n";

namespace {

struct WatchedDevice {
    int32_t id = 0;
    std::string address;
    uint32_t addressNet = 0;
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
    // The library's drop counters as last read, and until when the row says
    // the device is losing frames (a while, so that the mark does not
    // flicker between refreshes); main thread only.
    mutable uint64_t rxDropped = 0;
    mutable uint64_t txDropped = 0;
    mutable int64_t losingUntilMs = 0;
    // The cause of the last failed connection attempt, GEARLINK_CAUSE_*.
    mutable uint64_t lastFailureCause = GEARLINK_CAUSE_NONE;
    mutable uint64_t lastFailureUnixMs = 0;
};

constexpr int64_t kLosingShownMs = 5000;

// Reads the library's counters of `d` (while it is open), marks it losing
// when its drops have grown since the last look, and keeps why its last
// connection attempt failed.
void ReadDrops(const WatchedDevice& d, int64_t now) {
    GearlinkStats s;
    if (!GearlinkGetStats(d.id, &s, sizeof s)) {
        return;
    }
    const uint64_t rx = s.droppedBehindFrames + s.droppedNoCallbackFrames;
    const uint64_t tx = s.droppedSendBoundFrames + s.droppedLinkDownFrames + s.droppedCutFrames +
                        s.droppedNotSentFrames;
    if (rx + tx > d.rxDropped + d.txDropped) {
        d.losingUntilMs = now + kLosingShownMs;
    }
    d.rxDropped = rx;
    d.txDropped = tx;
    if (console::HasFailureFields(s)) {
        d.lastFailureCause = s.lastFailureCause;
        d.lastFailureUnixMs = s.lastFailureUnixMs;
    }
}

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
    d->addressNet = net;
    if (!limtool::ParsePort(rest.substr(colon + 1), &d->port)) {
        *error = "port in '" + text + "' is not a number from 1 to 65535";
        return false;
    }
    return true;
}

// Every device's row, without its last event (which costs a line of text and
// is filled only for the rows shown).
std::vector<watchtable::Row> Rows(const WatchState& s, int64_t now) {
    static const char* const kStates[] = {"connecting", "up", "down"};
    static const watchtable::Link kLinks[] = {watchtable::Link::Connecting, watchtable::Link::Up,
                                              watchtable::Link::Down};
    std::vector<watchtable::Row> rows;
    rows.reserve(s.devices.size());
    for (const auto& d : s.devices) {
        watchtable::Row r;
        r.id = d->id;
        r.where = d->address + ":" + std::to_string(d->port);
        r.addressKey =
            (static_cast<uint64_t>(d->addressNet) << 16) | static_cast<uint64_t>(d->port);
        const int link = d->state.load();
        r.link = kLinks[link];
        r.state = kStates[link];
        ReadDrops(*d, now);
        r.losing = now < d->losingUntilMs;
        if (r.losing) {
            r.state += " losing";
        }
        r.rxDropped = d->rxDropped;
        r.txDropped = d->txDropped;
        uint64_t connects = d->connects.load();
        r.rxFrames = d->rxFrames.load();
        r.rxBytes = d->rxBytes.load();
        r.txFrames = d->txFrames;
        r.txBytes = d->txBytes;
        r.kaAnswered = d->kaAnswered.load();
        r.kaMissed = d->kaMissed.load();
        r.reconnects = connects > 0 ? connects - 1 : 0;
        r.timeouts = d->timeouts.load();
        rows.push_back(std::move(r));
    }
    return rows;
}

std::string LastEvent(const WatchedDevice& d, int64_t now) {
    char text[160];
    // Before the first connect the cause of the last failed attempt says
    // more than "closing" (and an attempt that found no descriptor left
    // raises no notification at all).
    if (d.connects.load() == 0 && d.lastFailureCause != GEARLINK_CAUSE_NONE) {
        const plat::WallTime wall = plat::Now();
        const int64_t wallMs = wall.seconds * 1000 + wall.milliseconds;
        const int64_t ago =
            std::max<int64_t>(0, wallMs - static_cast<int64_t>(d.lastFailureUnixMs));
        std::snprintf(text, sizeof text, "%s, %.1f s ago",
                      console::FailureCauseName(d.lastFailureCause), ago / 1000.0);
        return text;
    }
    int code = d.lastCode.load();
    if (code == 0) {
        return "-";
    }
    std::snprintf(text, sizeof text, "%s, %.1f s ago", console::NotificationName(code),
                  (now - d.lastEventMs.load()) / 1000.0);
    return text;
}

// The title, the summary and the table: every row (plain output), or the
// window of `view` that `height` rows of a screen hold.
std::vector<std::string> Table(const WatchState& s, watchview::View* view, int64_t now,
                               int64_t start, size_t width, size_t height, bool running) {
    std::vector<watchtable::Row> all = Rows(s, now);
    const watchview::Summary summary = watchview::Count(all);
    std::vector<watchtable::Row> rows = view->Arrange(std::move(all));
    size_t starved = 0;
    for (const auto& d : s.devices) {
        starved += d->state.load() != 1 && d->lastFailureCause == GEARLINK_CAUSE_NO_DESCRIPTOR;
    }
    char title[160];
    std::snprintf(title, sizeof title, "limctl watch  %s  %s %.0f s%s",
                  limtool::TimeOfDay().substr(0, 8).c_str(), running ? "running" : "ran",
                  (now - start) / 1000.0, running ? "  (Ctrl-C ends)" : "");
    std::string line2 = watchview::SummaryText(summary);
    if (starved > 0) {
        line2 += ", " + std::to_string(starved) + " without a descriptor (ulimit -n)";
    }
    size_t first = 0;
    size_t count = rows.size();
    if (height > 0) {
        // Title, summary and column header above the rows; the library's
        // trace lines take a few rows below them on a tall screen.
        const size_t reserve = 3 + (height >= 16 ? std::min<size_t>(6, height / 4) : 0);
        count = height > reserve ? height - reserve : 1;
        first = view->First(rows.size(), count);
        count = std::min(count, rows.size() - first);
        char where[200];
        std::snprintf(where, sizeof where,
                      "  | rows %zu-%zu of %zu, sort %s, show %s  | keys: s f "
                      "arrows PgUp PgDn Home End q",
                      rows.empty() ? 0 : first + 1, first + count, rows.size(),
                      watchview::SortName(view->sort()), watchview::FilterName(view->filter()));
        line2 += where;
    } else if (view->filter() != watchview::Filter::All) {
        line2 += std::string("  | show ") + watchview::FilterName(view->filter());
    }
    for (size_t i = first; i < first + count; ++i) {
        rows[i].lastEvent = LastEvent(*s.byId.at(rows[i].id), now);
    }
    std::vector<std::string> lines = {watchtable::Fit(title, width), watchtable::Fit(line2, width)};
    for (std::string& l : watchtable::Layout(rows, width, first, count)) {
        lines.push_back(std::move(l));
    }
    return lines;
}

bool AddDevice(WatchState* state, const std::string& text, std::string* error) {
    auto d = std::make_unique<WatchedDevice>();
    if (!ParseDevice(text, static_cast<int32_t>(state->devices.size() + 1), d.get(), error)) {
        return false;
    }
    if (state->byId.count(d->id) != 0) {
        *error = "device id " + std::to_string(d->id) + " is given twice";
        return false;
    }
    state->byId[d->id] = d.get();
    state->devices.push_back(std::move(d));
    return true;
}

void PrintPlain(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) {
        text += l;
        text += '\n';
    }
    text.pop_back();
    console::Plain("%s", text.c_str());
}

// Applies one key of the live view; true when it asks to end.
bool OnKey(int key, watchview::View* view, size_t page) {
    const long step = static_cast<long>(page > 1 ? page - 1 : 1);
    switch (key) {
        case 's':
            view->NextSort();
            break;
        case 'f':
            view->NextFilter();
            break;
        case LiveScreen::kUp:
        case 'k':
            view->Scroll(-1);
            break;
        case LiveScreen::kDown:
        case 'j':
            view->Scroll(1);
            break;
        case LiveScreen::kPageUp:
        case 'b':
            view->Scroll(-step);
            break;
        case LiveScreen::kPageDown:
        case ' ':
            view->Scroll(step);
            break;
        case LiveScreen::kHome:
        case 'g':
            view->Top();
            break;
        case LiveScreen::kEnd:
        case 'G':
            view->Bottom();
            break;
        case 'q':
            return true;
        default:
            break;
    }
    return false;
}

// Devices from a file, one a line as on the command line; blank lines and
// lines starting with '#' are skipped. "-" reads standard input.
bool ReadDeviceFile(const std::string& path, std::vector<std::string>* out, std::string* error) {
    FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    int c = 0;
    auto take = [&line, out]() {
        size_t a = line.find_first_not_of(" \t\r");
        size_t b = line.find_last_not_of(" \t\r");
        if (a != std::string::npos && line[a] != '#') {
            out->push_back(line.substr(a, b - a + 1));
        }
        line.clear();
    };
    while ((c = std::fgetc(f)) != EOF) {
        if (c == '\n') {
            take();
        } else {
            line += static_cast<char>(c);
        }
    }
    take();
    if (f != stdin) {
        std::fclose(f);
    }
    return true;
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
    uint64_t plainWidth = 80;
    std::string error;
    OptionReader reader(argc, argv, first);
    while (!reader.Done()) {
        std::string name;
        std::string arg;
        if (!reader.Next(&name, &arg)) {
            if (!AddDevice(&state, arg, &error)) {
                console::Error("watch: %s", error.c_str());
                return kExitUsage;
            }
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
        if (!IsOneOf(name, {"--make", "--rate", "--seconds", "--interval", "--width", "--file"})) {
            console::Error("watch: unknown option %s", name.c_str());
            return kExitUsage;
        }
        std::string v;
        if (!reader.Value(&v)) {
            console::Error("watch: option %s needs a value", name.c_str());
            return kExitUsage;
        }
        if (name == "--file") {
            std::vector<std::string> lines;
            if (!ReadDeviceFile(v, &lines, &error)) {
                console::Error("watch: --file: %s", error.c_str());
                return kExitUsage;
            }
            for (const std::string& line : lines) {
                if (!AddDevice(&state, line, &error)) {
                    console::Error("watch: %s: %s", v.c_str(), error.c_str());
                    return kExitUsage;
                }
            }
        } else if (name == "--make") {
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
        } else if (name == "--width") {
            if (!ParseUnsigned(v, 1000, &plainWidth) || plainWidth < 40) {
                console::Error("watch: --width: '%s' is not a number of columns from 40 to 1000",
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
    // Open before the libraries start, so that their first trace lines are
    // caught too.
    std::unique_ptr<LiveScreen> screen = plain ? nullptr : LiveScreen::Open();
    // The library's log lines show under the live table, not across it.
    console::LibraryLogToStdout(screen != nullptr);
    if (!GearlinkInit(&state, OnData, OnStatus)) {
        console::LibraryLogToStdout(false);
        screen.reset();
        console::Error("watch: GearlinkInit failed");
        return kExitFailure;
    }
    for (const auto& d : state.devices) {
        char address[16] = {};
        std::strncpy(address, d->address.c_str(), sizeof address - 1);
        if (!OpenGearlink(d->id, address, d->port)) {
            console::LibraryLogToStdout(false);
            screen.reset();
            console::Error("watch: OpenGearlink(%d, %s, %d) failed", d->id, address, d->port);
            GearlinkDestory();
            return kExitFailure;
        }
    }

    const int64_t start = MonotonicMs();
    const int64_t end = seconds > 0 ? start + static_cast<int64_t>(seconds * 1000) : INT64_MAX;
    const int64_t refresh = static_cast<int64_t>(interval * 1000);
    const int64_t period = rate > 0 ? std::max<int64_t>(1, static_cast<int64_t>(1000 / rate)) : 0;
    // Keys are looked at this often between refreshes.
    constexpr int64_t kKeyPollMs = 50;
    watchview::View view;
    int64_t nextDraw = start;
    int64_t nextSend = start + period;
    bool quit = false;
    while (!stopsignal::Requested() && !quit) {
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
        bool redraw = now >= nextDraw;
        if (screen) {
            for (int key = screen->Key(); key != LiveScreen::kNoKey; key = screen->Key()) {
                quit = quit || OnKey(key, &view, screen->Height());
                redraw = true;
            }
        }
        if (redraw && !quit) {
            if (screen) {
                screen->Draw(
                    Table(state, &view, now, start, screen->Width(), screen->Height(), true));
            } else {
                PrintPlain(Table(state, &view, now, start, plainWidth, 0, true));
            }
            if (now >= nextDraw) {
                nextDraw = std::max(nextDraw + refresh, now);
            }
        }
        int64_t wake = std::min({nextDraw, period > 0 ? nextSend : nextDraw, end});
        if (screen) {
            wake = std::min(wake, MonotonicMs() + kKeyPollMs);
        }
        stopsignal::SleepUnlessStopped(std::max<int64_t>(1, wake - MonotonicMs()));
    }
    size_t finalWidth = screen ? screen->Width() : plainWidth;
    if (screen) {
        console::LibraryLogToStdout(false);
        screen->Close();
    }
    // The table left behind holds every row, whatever the view showed.
    watchview::View whole;
    PrintPlain(Table(state, &whole, MonotonicMs(), start, finalWidth, 0, false));
    console::Say("closing %zu device(s)", state.devices.size());
    GearlinkDestory();
    return kExitOk;
}
