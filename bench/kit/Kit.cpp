/*
 * Gives the benchmarks their clock, frames, counters, senders, process figures and tables. A
 * sender stamps a frame with a sequence number and the monotonic time; the receiver cuts its bytes
 * into frames with a Cutter and passes them to a Tally, which can log the time since the stamp.
 * That clock is shared by the processes of one machine, so stamps from a forked child can be
 * compared too. Tables go to the report stream, which ParseOptions separates from stdout, so it
 * should run before anything is printed.
 */
#include "bench/kit/Kit.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/LimFrame.h"

namespace bench {

int64_t NowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * kSec + t.tv_nsec;
}

// The deadline is absolute, so a sleep cut short by a signal resumes without drifting, and a time
// already past returns at once.
void SleepUntilNs(int64_t t) {
    timespec ts{static_cast<time_t>(t / kSec), static_cast<long>(t % kSec)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

void SleepMs(int ms) {
    SleepUntilNs(NowNs() + ms * kMs);
}

// Burns CPU rather than sleeping, so the delay counts as the thread's work and does not depend on
// timer wake-ups.
void SpinNs(int64_t ns) {
    for (const int64_t until = NowNs() + ns; NowNs() < until;) {
    }
}

namespace {
FILE* report = stdout;
} // namespace

bool batchWanted = false;

bool BatchCallbackWanted() {
    return batchWanted;
}

const char* CallbackName() {
    return batchWanted ? "batch callback" : "data callback";
}

FILE* Report() {
    return report;
}

Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            o.quick = true;
        } else if (std::strcmp(argv[i], "--batch") == 0) {
            o.batch = batchWanted = true;
        } else if (std::strcmp(argv[i], "--devices") == 0 && i + 1 < argc) {
            // "1,10,100" gives three counts. Parsing stops at the first bad or out-of-range number
            // and keeps those before it: "10,x" gives just 10.
            for (const char* p = argv[++i]; *p;) {
                char* end = nullptr;
                long n = std::strtol(p, &end, 10);
                if (end == p || n <= 0 || n > 60000) {
                    break;
                }
                o.devices.push_back(static_cast<int>(n));
                p = *end == ',' ? end + 1 : end;
            }
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--batch] [--devices N[,N...]]\n", argv[0]);
            std::exit(2);
        }
    }
    // A thousand devices make a thousand "connect to server" lines.
    std::fflush(stdout);
    // The duplicate has to be made before freopen closes descriptor 1: it keeps the way to the
    // real output, while later prints to stdout vanish. If either step fails, the report goes to
    // stdout.
    if (FILE* f = fdopen(dup(1), "w")) {
        report = f;
        if (std::freopen("/dev/null", "w", stdout) == nullptr) {
            report = stdout;
        }
    }
    return o;
}

std::vector<uint8_t> BenchFrame(uint32_t size) {
    // A size below the header is raised to a bare header, so the words set below always fit.
    std::vector<uint8_t> f(std::max(size, lim::kHeaderSize));
    for (size_t i = lim::kHeaderSize; i < f.size(); ++i) {
        f[i] = static_cast<uint8_t>(i);
    }
    lim::SetWord(f.data(), lim::kWordMagic, lim::kMagic);
    lim::SetWord(f.data(), lim::kWordFixed, lim::kFixedWord);
    lim::SetWord(f.data(), lim::kWordType, kBenchType);
    lim::SetWord(f.data(), lim::kWordTotalLength, static_cast<uint32_t>(f.size()));
    lim::FixCheckWord(f.data());
    return f;
}

// Splits the 64-bit time over two 32-bit words, low half first: 5000000000 is stored as 705032704
// and 1, and StampOf joins them again. The check word is fixed last, after the words have changed.
void Stamp(uint8_t* frame, uint32_t seq, int64_t ns) {
    lim::SetWord(frame, lim::kWordParam0, seq);
    lim::SetWord(frame, lim::kWordParam1, static_cast<uint32_t>(ns));
    lim::SetWord(frame, lim::kWordParam2, static_cast<uint32_t>(static_cast<uint64_t>(ns) >> 32));
    lim::FixCheckWord(frame);
}

int64_t StampOf(const uint8_t* frame) {
    return static_cast<int64_t>(lim::GetWord(frame, lim::kWordParam1) |
                                static_cast<uint64_t>(lim::GetWord(frame, lim::kWordParam2)) << 32);
}

uint32_t LengthOf(const uint8_t* frame) {
    return lim::TotalLength(frame);
}

// The pointer holds only until the next call, which may move the buffer. The caller writes at most
// n bytes and passes the number really written to Commit.
uint8_t* Cutter::Space(size_t n) {
    if (buffer_.size() < used_ + n) {
        buffer_.resize(used_ + n);
    }
    return buffer_.data() + used_;
}

// Frames are handed out in place, so the callback must not keep the pointer or call Space on this
// Cutter.
void Cutter::Commit(size_t n, const std::function<void(const uint8_t*, uint32_t)>& onFrame) {
    used_ += n;
    size_t at = 0;
    while (used_ - at >= lim::kHeaderSize) {
        const uint8_t* f = buffer_.data() + at;
        uint32_t length = lim::TotalLength(f);
        // Out of step with the stream: tries one byte further on until a plausible header appears.
        // The length check also keeps a zero length from stalling the loop.
        if (lim::GetWord(f, lim::kWordMagic) != lim::kMagic || length < lim::kHeaderSize) {
            ++at;
            ++skipped_;
            continue;
        }
        if (used_ - at < length) {
            break;
        }
        onFrame(f, length);
        at += length;
    }
    // The incomplete rest moves to the front for the next read: of 200 bytes holding 80-byte
    // frames, two are delivered and 40 bytes stay.
    std::memmove(buffer_.data(), buffer_.data() + at, used_ - at);
    used_ -= at;
}

// Takes one writer at a time, since load and store are separate steps. Samples beyond the preset
// size are dropped, and the release store publishes a sample before the count that includes it.
void LatencyLog::Add(int64_t ns) {
    size_t n = count_.load(std::memory_order_relaxed);
    if (n < samples_.size()) {
        samples_[n] = ns;
        count_.store(n + 1, std::memory_order_release);
    }
}

// Sorts a copy of the samples published so far, so it may run while Add goes on. Times come out in
// microseconds.
LatencyLog::Summary LatencyLog::Summarize() const {
    std::vector<int64_t> s(samples_.begin(),
                           samples_.begin() + count_.load(std::memory_order_acquire));
    if (s.empty()) {
        return {0, 0, 0, 0};
    }
    std::sort(s.begin(), s.end());
    auto at = [&](double q) {
        // With 100 samples the median is index 50, the 51st smallest; the minimum keeps the index
        // inside the list.
        return s[std::min(s.size() - 1, static_cast<size_t>(q * s.size()))] / 1e3;
    };
    return {s.size(), at(0.5), at(0.99), s.back() / 1e3};
}

void Tally::Count(const uint8_t* frame, uint32_t length) {
    if (lim::Type(frame) != kBenchType) {
        return;
    }
    int64_t now = NowNs();
    if (LatencyLog* log = latency.load(std::memory_order_acquire)) {
        log->Add(now - StampOf(frame));
    }
    bytes.fetch_add(length, std::memory_order_relaxed);
    lastNs.store(now, std::memory_order_relaxed);
    // Counted last with release order: Take loads this first with acquire, so the bytes and the
    // time it then reads are at least as new as the frames it counted.
    frames.fetch_add(1, std::memory_order_release);
}

Snapshot Take(const Tally& t) {
    Snapshot s;
    s.frames = t.frames.load(std::memory_order_acquire);
    s.bytes = t.bytes.load(std::memory_order_relaxed);
    s.lastNs = t.lastNs.load(std::memory_order_relaxed);
    return s;
}

uint32_t PacedSend(uint32_t count, double rate, int64_t untilNs,
                   const std::function<void(uint32_t)>& send) {
    const int64_t start = NowNs();
    // One wake per frame, but at most about one per millisecond: at 10000 frames a second, some
    // ten go out at each wake.
    const int64_t tick = std::max<int64_t>(kMs, static_cast<int64_t>(kSec / rate));
    uint32_t sent = 0;
    for (int64_t now = start; sent < count && now < untilNs; now = NowNs()) {
        // Reckoned from the start rather than from the last wake, so a late wake is made up for by
        // sending more at once.
        uint64_t due =
            std::min<uint64_t>(count, static_cast<uint64_t>((now - start) * rate / kSec) + 1);
        while (sent < due) {
            send(sent++);
        }
        // Sleeps to the next multiple of the tick: with 2 ms ticks, 5 ms after the start it waits
        // until 6 ms.
        SleepUntilNs(std::min(untilNs, start + ((now - start) / tick + 1) * tick));
    }
    return sent;
}

uint32_t WindowedSend(uint32_t count, int64_t untilNs, uint32_t window,
                      const std::function<uint64_t()>& received,
                      const std::function<void(uint32_t)>& send) {
    const uint64_t base = received();
    uint32_t sent = 0;
    int waits = 0;
    // Reads the clock only at every 64th frame, to keep its cost out of a fast send loop; a long
    // wait checks the deadline itself below.
    while (sent < count && (sent % 64 != 0 || NowNs() < untilNs)) {
        // Frames in flight, leaving out those received before this call: with a base of 100, 130
        // received and 50 sent, 20 are under way.
        if (sent - (received() - base) < window) {
            send(sent++);
            waits = 0;
        } else if (++waits < 1000) {
            std::this_thread::yield();
        } else {
            // The receiver is slow: stop burning a core while it catches up.
            SleepUntilNs(NowNs() + 50000);
            if (NowNs() >= untilNs) {
                break;
            }
        }
    }
    return sent;
}

// Polls each millisecond until `want` is reached, the deadline passes or nothing new has come for
// quietNs, so lost frames do not cost the whole time limit.
void Drain(const std::function<uint64_t()>& received, uint64_t want, int64_t quietNs,
           int64_t untilNs) {
    uint64_t last = received();
    int64_t lastChange = NowNs();
    for (int64_t now = lastChange; last < want && now < untilNs && now - lastChange < quietNs;
         now = NowNs()) {
        SleepUntilNs(now + kMs);
        uint64_t n = received();
        if (n != last) {
            last = n;
            lastChange = NowNs();
        }
    }
}

void RaiseFileLimit() {
    rlimit r;
    // A process may raise its soft limit up to the hard one without privileges.
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

double CpuSeconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds(std::thread& t) {
    clockid_t clock;
    timespec ts;
    // A thread that was never started or is already joined has no clock to ask, so it counts as 0.
    if (!t.joinable() || pthread_getcpuclockid(t.native_handle(), &clock) != 0 ||
        clock_gettime(clock, &ts) != 0) {
        return 0;
    }
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

uint64_t ContextSwitches() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return static_cast<uint64_t>(u.ru_nvcsw + u.ru_nivcsw);
}

double ResidentBytes() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f != nullptr) {
        // The second field is the resident page count; the first is read only to get past it.
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Entries of a /proc folder, not counting . and ..
static int Entries(const char* path) {
    int n = 0;
    if (DIR* d = opendir(path)) {
        while (dirent* e = readdir(d)) {
            n += e->d_name[0] != '.';
        }
        closedir(d);
    }
    return n;
}

int Threads() {
    return Entries("/proc/self/task");
}

int Descriptors() {
    return Entries("/proc/self/fd") - 1; // the one opendir holds
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

int ConnectLoopback(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return -1;
    }
    sockaddr_in a = Loopback(port);
    int one = 1;
    // Turns off Nagle's algorithm, which could hold back a small frame until earlier data is
    // acknowledged.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

Table::Table(std::string title, std::vector<std::string> columns) : title_(std::move(title)) {
    rows_.push_back(std::move(columns));
}

void Table::Row(std::vector<std::string> cells) {
    // Missing cells become blank and extra ones are dropped, so Print can index its widths by the
    // heading's columns.
    cells.resize(rows_[0].size());
    rows_.push_back(std::move(cells));
}

// Characters as a terminal shows them: UTF-8 continuation bytes take no room.
static size_t Width(const std::string& s) {
    return static_cast<size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

void Table::Print() const {
    std::vector<size_t> width(rows_[0].size(), 3);
    for (const auto& r : rows_) {
        for (size_t i = 0; i < r.size(); ++i) {
            width[i] = std::max(width[i], Width(r[i]));
        }
    }
    auto line = [&](const std::vector<std::string>& r) {
        std::string s = "|";
        for (size_t i = 0; i < r.size(); ++i) {
            // Padded by hand because printf counts bytes: "×" takes two in UTF-8 but one column on
            // screen.
            s += " " + r[i] + std::string(width[i] - Width(r[i]), ' ') + " |";
        }
        std::fprintf(report, "%s\n", s.c_str());
    };
    std::fprintf(report, "\n%s\n\n", title_.c_str());
    line(rows_[0]);
    std::vector<std::string> rule;
    for (size_t w : width) {
        rule.push_back(std::string(w, '-'));
    }
    line(rule);
    for (size_t i = 1; i < rows_.size(); ++i) {
        line(rows_[i]);
    }
    std::fflush(report);
}

std::string Format(const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    // Text beyond 255 bytes is cut off.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

std::string Cut(int64_t capNs) {
    return Format("> %g s (cut)", static_cast<double>(capNs) / kSec);
}

std::string Ratio(double lib, double floor) {
    // Without a positive floor there is nothing to divide by; otherwise 3 over 2 gives "1.50×".
    return floor > 0 ? Format("%.2f×", lib / floor) : "-";
}

std::string Met(bool yes) {
    return yes ? "yes" : "**NO**";
}

} // namespace bench
