// What every benchmark program shares: the clock, the frames the benchmarks
// exchange, counters written by one thread and read by another, readings of
// the process from /proc, options and the table each program prints.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// CLOCK_MONOTONIC in ns: one clock for every process of the machine, so a
// stamp taken in one process can be read against the clock of another.
int64_t NowNs();
void SleepUntilNs(int64_t t);
void SleepMs(int ms);
// Keeps the calling thread busy for `ns`, as a host's own work would.
void SpinNs(int64_t ns);
constexpr int64_t kMs = 1000000;
constexpr int64_t kSec = 1000000000;

// Options every program takes: --quick (shorter phases, fewer frames);
// --batch (the library's host takes its data frames through the batch
// callback, 256 a call at most, in place of the data callback).
struct Options {
    bool quick = false;
    bool batch = false;
    std::vector<int> devices; // --devices 10,100: where a program takes counts
};
// Also moves standard output, where the library writes its trace lines, to
// /dev/null: the tables go to Report() instead.
Options ParseOptions(int argc, char** argv);
FILE* Report();
// Whether --batch was given (for the hosts that ParseOptions does not see).
bool BatchCallbackWanted();
// "data callback" or "batch callback", for the tables' titles.
const char* CallbackName();

// The frames of the benchmarks: a LIM frame of the host's own type whose
// param0 is a sequence number and param1/param2 the send time (NowNs, low
// and high word), so that the receiving side counts what was lost and how
// long each frame took.
constexpr uint32_t kBenchType = 1000;
std::vector<uint8_t> BenchFrame(uint32_t size);
// Sets sequence number and send time, and the check word to match.
void Stamp(uint8_t* frame, uint32_t seq, int64_t ns);
int64_t StampOf(const uint8_t* frame);
uint32_t LengthOf(const uint8_t* frame);

// Cuts a byte stream of frames by their totalLength. A byte that does not
// start a magic is skipped and counted, so a broken stream shows.
class Cutter {
public:
    // Room for `n` more bytes; Commit tells how many were put there.
    uint8_t* Space(size_t n);
    void Commit(size_t n, const std::function<void(const uint8_t*, uint32_t)>& onFrame);
    uint64_t Skipped() const { return skipped_; }

private:
    std::vector<uint8_t> buffer_;
    size_t used_ = 0;
    uint64_t skipped_ = 0;
};

// Delays in ns, written by one thread up to a fixed number, read once the
// writer is done.
class LatencyLog {
public:
    explicit LatencyLog(size_t capacity) : samples_(capacity) {}
    void Add(int64_t ns);
    struct Summary {
        size_t count;
        double p50Us, p99Us, maxUs;
    };
    Summary Summarize() const;

private:
    std::vector<int64_t> samples_;
    std::atomic<size_t> count_{0};
};

// What one receiving side has seen of the benchmark frames.
struct Tally {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<int64_t> lastNs{0};
    std::atomic<LatencyLog*> latency{nullptr};
    // Counts a frame if it is a benchmark frame; keep-alives and the like
    // pass by.
    void Count(const uint8_t* frame, uint32_t length);
};

// A receiving side's counters at one moment, to tell what a phase added.
struct Snapshot {
    uint64_t frames = 0, bytes = 0;
    int64_t lastNs = 0;
};
Snapshot Take(const Tally& t);

// Calls send(i) for i from 0 while i < count and the deadline has not come,
// `rate` calls per second in bursts of what is due (at most one burst per
// ms). Returns how many calls were made.
uint32_t PacedSend(uint32_t count, double rate, int64_t untilNs,
                   const std::function<void(uint32_t)>& send);
// As fast as the receiver takes them: never more than `window` frames ahead
// of what received() has counted.
uint32_t WindowedSend(uint32_t count, int64_t untilNs, uint32_t window,
                      const std::function<uint64_t()>& received,
                      const std::function<void(uint32_t)>& send);
// Waits until received() reaches `want`, nothing new came for `quietNs`, or
// the deadline.
void Drain(const std::function<uint64_t()>& received, uint64_t want, int64_t quietNs,
           int64_t untilNs);

// The process, from /proc and getrusage.
void RaiseFileLimit();
double CpuSeconds(); // user + system time of all threads
double ThreadCpuSeconds(std::thread& t);
// Voluntary and involuntary context switches of all threads of the process.
uint64_t ContextSwitches();
double ResidentBytes();
int Threads();
int Descriptors();

// 127.0.0.1:port.
sockaddr_in Loopback(uint16_t port);
// One plain TCP connection to 127.0.0.1:port, connected, Nagle off; -1 on
// failure.
int ConnectLoopback(uint16_t port);

// A Markdown table, columns padded to their widest cell.
class Table {
public:
    Table(std::string title, std::vector<std::string> columns);
    void Row(std::vector<std::string> cells);
    void Print() const;

private:
    std::string title_;
    std::vector<std::vector<std::string>> rows_;
};

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "> 10 s (cut)" style text for a phase that hit its deadline.
std::string Cut(int64_t capNs);
// lib / floor as "3.2×", or "-" when the floor is 0.
std::string Ratio(double lib, double floor);
std::string Met(bool yes);

} // namespace bench
