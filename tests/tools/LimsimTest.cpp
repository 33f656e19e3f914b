// limsim as a host meets it: a real process on loopback, spoken to through a
// plain TCP socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "LimsimProcess.h"
#include "core/LimAnalyze.h"
#include "core/LimFrame.h"
#include "tests/support/TestFrames.h"

namespace {

using limtest::Bytes;
using Clock = std::chrono::steady_clock;

// Cut down to whole milliseconds, so 599.9 ms counts as 599. The steady clock keeps a change of
// the system time out of the measured waits.
int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A connected socket, or -1 with the errno of the attempt in *error.
int ConnectLoopback(uint16_t port, int* error) {
    // Close-on-exec keeps this socket out of child processes started later, which would otherwise
    // hold the connection open after the test has closed it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        *error = errno;
        // errno was saved first because close may overwrite it. The descriptor is closed here
        // since the caller gets -1 and has nothing to close.
        close(fd);
        return -1;
    }
    *error = 0;
    return fd;
}

// One TCP connection to the simulator.
class Link {
public:
    ~Link() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // 0 connected, otherwise the errno of the attempt.
    int Connect(uint16_t port) {
        int error = 0;
        // A failed attempt leaves fd_ at -1, so the same Link can try again, as the refusal test
        // does in a loop. After a success it must not be called again, because the open descriptor
        // would be overwritten.
        fd_ = ConnectLoopback(port, &error);
        return error;
    }
    bool Send(const Bytes& b) {
        // MSG_NOSIGNAL turns a write to a closed connection into a false result where SIGPIPE
        // would end the whole test program. A partly sent buffer counts as failure too.
        return send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }
    // Reads until `want` bytes are held, the peer closes, or `ms` pass.
    const Bytes& ReadUntil(size_t want, int ms) {
        auto start = Clock::now();
        // held_ outlives the call, so `want` is a total over all calls, not an amount to add.
        // ReadUntil(40, 0) with 40 bytes already held returns them without touching the socket.
        while (held_.size() < want && !closed_ && MsSince(start) < ms) {
            pollfd p{fd_, POLLIN, 0};
            int left = static_cast<int>(ms - MsSince(start));
            // Time can run out between the loop's test and this line. poll takes a negative
            // timeout as "wait forever", hence the clamp to 0.
            if (poll(&p, 1, left > 0 ? left : 0) <= 0) {
                continue;
            }
            uint8_t buffer[4096];
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            // The end of the stream (0) and an error such as a reset (-1) both count as closed, so
            // a dropped link is noticed either way.
            if (n <= 0) {
                closed_ = true;
            } else {
                // A read takes whatever is there, so more than `want` bytes may end up held. Tests
                // that compare the exact size catch surplus bytes this way.
                held_.insert(held_.end(), buffer, buffer + n);
            }
        }
        return held_;
    }
    bool Closed() const { return closed_; }
    // Whole frames in what was read, as the library's scanner sees them.
    std::vector<Bytes> Frames() const {
        std::vector<Bytes> frames;
        LimAnalyze analyze;
        size_t at = 0;
        while (at < held_.size()) {
            const uint8_t* f = nullptr;
            int32_t len = 0;
            uint32_t used = analyze.FindFrame(held_.data() + at,
                                              static_cast<uint32_t>(held_.size() - at), &f, &len);
            // With nothing used, the scanner can get no further in the bytes left. Stopping here
            // leaves a cut-off last frame out and keeps the loop from spinning.
            if (used == 0) {
                break;
            }
            // Bytes can be used up without giving a frame, so the pointer is tested on its own and
            // the position moves on in both cases.
            if (f != nullptr) {
                frames.emplace_back(f, f + len);
            }
            at += used;
        }
        return frames;
    }

private:
    int fd_ = -1;
    Bytes held_;
    bool closed_ = false;
};

class Simulator : public limtest::LimsimProcess {
public:
    // Tests declare it before their links. Locals are destroyed in reverse order, so the links
    // close first and the process goes last.
    explicit Simulator(const std::vector<std::string>& extra, size_t devices = 1)
        : LimsimProcess(LIMSIM_PATH, extra, devices) {}
};

// A bare 40-byte request. The reply carries the same route, which lets a test tell which of
// several requests was answered.
Bytes KeepAlive(uint32_t route) {
    return limtest::MakeFrame(lim::kTypeKeepAlive, 40, route);
}

// ---- keep-alive replies under each fault mode --------------------------------

struct ReplyCase {
    const char* name;
    std::vector<std::string> args;
    size_t expectBytes; // 0: nothing may come within the window
    // Set below the delay asked for, to leave room for timing: the "late" case asks for 700 ms and
    // accepts 600.
    int minDelayMs;
    // Where a reply is due this is an upper limit, and reading ends as soon as the bytes are in.
    // Where none is due, the whole window is waited out.
    int windowMs;
    // May be null when expectBytes is 0, since the test returns before calling it.
    void (*check)(const Bytes& raw);
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in its messages in
// place of the struct's raw bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class KeepAliveReply : public ::testing::TestWithParam<ReplyCase> {};

// The size is asserted first because the later checks read header fields straight from the buffer.
// Route 7 is the one the test below puts in its request.
void ExpectPlainReply(const Bytes& raw) {
    ASSERT_EQ(raw.size(), 40u);
    EXPECT_EQ(lim::Type(raw.data()), lim::kTypeKeepAliveReply);
    EXPECT_EQ(lim::Route(raw.data()), 7u);
    EXPECT_EQ(lim::TotalLength(raw.data()), 40u);
    EXPECT_TRUE(lim::HasValidCheckWord(raw.data()));
}

TEST_P(KeepAliveReply, FollowsTheFaultMode) {
    const ReplyCase& c = GetParam();
    Simulator sim(c.args);
    ASSERT_TRUE(sim.Ready());
    Link link;
    ASSERT_EQ(link.Connect(sim.Port()), 0);
    // Taken before the send, so the measured time covers the whole round trip and cannot come out
    // shorter than the simulator's delay.
    auto sent = Clock::now();
    ASSERT_TRUE(link.Send(KeepAlive(7)));
    // Where silence is expected, one byte is asked for: the first byte to arrive ends the wait,
    // and the test then fails at once.
    const Bytes& raw = link.ReadUntil(c.expectBytes == 0 ? 1 : c.expectBytes, c.windowMs);
    int64_t took = MsSince(sent);
    if (c.expectBytes == 0) {
        EXPECT_TRUE(raw.empty()) << "got " << raw.size() << " bytes";
        return;
    }
    ASSERT_EQ(raw.size(), c.expectBytes) << sim.Log();
    EXPECT_GE(took, c.minDelayMs);
    c.check(raw);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, KeepAliveReply,
    ::testing::Values(ReplyCase{"plain", {}, 40, 0, 3000, ExpectPlainReply},
                      ReplyCase{"never", {"--no-keepalive-reply"}, 0, 0, 600, nullptr},
                      ReplyCase{"silent", {"--silence-for", "30"}, 0, 0, 600, nullptr},
                      ReplyCase{"late", {"--reply-delay", "700"}, 40, 600, 5000, ExpectPlainReply},
                      ReplyCase{"wrongCheckWord",
                                {"--bad-check-every", "1"},
                                40,
                                0,
                                3000,
                                [](const Bytes& raw) {
                                    // Just the check word is spoiled. The type still reads as a
                                    // reply, so a receiver has to verify the check word to notice.
                                    EXPECT_EQ(lim::Type(raw.data()), lim::kTypeKeepAliveReply);
                                    EXPECT_FALSE(lim::HasValidCheckWord(raw.data()));
                                }},
                      ReplyCase{"lengthBelowHeader",
                                {"--short-length-every", "1"},
                                40,
                                0,
                                3000,
                                [](const Bytes& raw) {
                                    // 40 bytes still arrive, but the length word claims 24. The
                                    // check word is valid all the same, so it cannot be what gives
                                    // the frame away.
                                    EXPECT_EQ(lim::TotalLength(raw.data()), 24u);
                                    EXPECT_TRUE(lim::HasValidCheckWord(raw.data()));
                                }},
                      ReplyCase{"garbageInTinyPieces",
                                {"--garbage", "7", "--split", "3"},
                                47,
                                0,
                                3000,
                                [](const Bytes& raw) {
                                    // 7 bytes of garbage and the 40-byte reply make the 47
                                    // expected. Cut off the garbage and an ordinary reply must
                                    // remain, however small the pieces it was sent in.
                                    Bytes tail(raw.begin() + 7, raw.end());
                                    ExpectPlainReply(tail);
                                    // The garbage must never hold a whole magic of its own.
                                    for (size_t i = 0; i + 4 <= 7 + 3; ++i) {
                                        // i runs from 0 to 6, which covers each 4-byte window that
                                        // starts in the garbage. The last one joins one garbage
                                        // byte to the first three of the real magic; the window at
                                        // 7 is the magic itself.
                                        EXPECT_NE(lim::LoadLE32(raw.data() + i), lim::kMagic) << i;
                                    }
                                }}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

TEST(Limsim, SilenceEndsAndRepliesResume) {
    Simulator sim({"--silence-for", "1.5"});
    ASSERT_TRUE(sim.Ready());
    Link link;
    ASSERT_EQ(link.Connect(sim.Port()), 0);
    ASSERT_TRUE(link.Send(KeepAlive(1)));
    EXPECT_TRUE(link.ReadUntil(1, 300).empty());
    // 300 ms of waiting and 1400 ms of sleep put the second request at least 1.7 s after the
    // connection, past the 1.5 s of silence.
    std::this_thread::sleep_for(std::chrono::milliseconds(1400));
    ASSERT_TRUE(link.Send(KeepAlive(2)));
    ASSERT_EQ(link.ReadUntil(40, 3000).size(), 40u);
    // The bytes are already held, so a wait of 0 is enough. Route 2 at the front shows that the
    // request made during the silence was dropped, not answered late.
    EXPECT_EQ(lim::Route(link.ReadUntil(40, 0).data()), 2u);
}

// ---- traffic -------------------------------------------------------------------

TEST(Limsim, EchoesDataAndSendsItsOwnAndLogsWhatCame) {
    Simulator sim({"--echo", "--send-rate", "20", "--send-size", "100", "--send-type", "3001"});
    ASSERT_TRUE(sim.Ready());
    Link link;
    ASSERT_EQ(link.Connect(sim.Port()), 0);
    Bytes data = limtest::MakeFrame(3000, 60, 0, 9);
    // Both frames go out in one send, so the simulator may get them in a single read and has to
    // split them itself.
    ASSERT_TRUE(link.Send(limtest::Concat({data, KeepAlive(1)})));
    // 60 bytes of echo, 40 of reply and three own frames of 100 make 400.
    link.ReadUntil(60 + 40 + 3 * 100, 3000);
    size_t echoes = 0;
    size_t own = 0;
    size_t replies = 0;
    for (const Bytes& f : link.Frames()) {
        // An echo has to match byte for byte. The simulator's own frames use type 3001, not 3000,
        // so the two cannot be confused; each comparison adds 0 or 1.
        echoes += f == data;
        own += lim::Type(f.data()) == 3001 && f.size() == 100;
        replies += lim::Type(f.data()) == lim::kTypeKeepAliveReply;
    }
    EXPECT_EQ(echoes, 1u);
    EXPECT_EQ(replies, 1u); // keep-alives are answered, never echoed
    // A lower bound, because frames keep coming at 20 a second while the echo and the reply are
    // awaited.
    EXPECT_GE(own, 3u);
    std::string log = sim.Log();
    EXPECT_NE(log.find("rx type 3000 len 60 route 0"), std::string::npos) << log;
    EXPECT_NE(log.find("rx type 10 (keep-alive) len 40 route 1  a596ecf5 00000001 01000000"),
              std::string::npos)
        << log;
}

TEST(Limsim, StampedFramesCarryTheTimeTheyWereMade) {
    // Uses the system clock, not the steady one of the other tests, because the stamps come from
    // another process and are compared as time since the epoch.
    auto unixUs = [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
    };
    Simulator sim({"--send-rate", "50", "--stamp"});
    ASSERT_TRUE(sim.Ready());
    Link link;
    // Taken before connecting, so a frame made the moment the link is up still falls inside the
    // range.
    const uint64_t before = unixUs();
    ASSERT_EQ(link.Connect(sim.Port()), 0);
    link.ReadUntil(3 * 64, 3000);
    const uint64_t after = unixUs();
    ASSERT_GE(link.Frames().size(), 3u);
    uint64_t last = 0;
    for (const Bytes& f : link.Frames()) {
        // The stamp is 64 bits in two little-endian halves, the low one at byte 20 and the high
        // one at 24: low 5 and high 1 give 4294967301. The high half is widened first, as shifting
        // a 32-bit value by 32 is undefined.
        uint64_t made = lim::LoadLE32(f.data() + 20) | uint64_t{lim::LoadLE32(f.data() + 24)} << 32;
        EXPECT_TRUE(lim::HasValidCheckWord(f.data()));
        EXPECT_GE(made, before);
        EXPECT_LE(made, after);
        EXPECT_GE(made, last); // in the order made
        last = made;
    }
}

TEST(Limsim, EveryDeviceHasItsOwnPort) {
    Simulator sim({"--devices", "3", "--quiet"}, 3);
    ASSERT_TRUE(sim.Ready());
    // Ready is content with a single port, so the full count needs its own check.
    ASSERT_EQ(sim.Ports().size(), 3u);
    for (uint16_t port : sim.Ports()) {
        Link link;
        ASSERT_EQ(link.Connect(port), 0) << port;
        ASSERT_TRUE(link.Send(KeepAlive(1)));
        EXPECT_EQ(link.ReadUntil(40, 3000).size(), 40u) << port;
    }
}

// A data concentrator's fleet in one process. The test raises its own limit
// of open files (which limsim inherits) as far as the system lets it.
TEST(Limsim, PlaysTwoThousandDevicesInOneProcess) {
    constexpr size_t kDevices = 2000;
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    // 2000 ports and the 200 links opened below take 2200 descriptors at one each, which leaves
    // 100 for everything else. A hard limit under 2300 cannot be raised here, so the test is
    // skipped.
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < kDevices + 300) {
        GTEST_SKIP() << "the hard limit of open files is " << files.rlim_max;
    }
    const rlim_t was = files.rlim_cur;
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < kDevices + 300) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, kDevices + 300);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    Simulator sim({"--devices", std::to_string(kDevices), "--quiet"}, kDevices);
    // The simulator got its copy of the limit when it was started, so the test's own can go back.
    // This comes before the next assertion, which could leave the function with the limit still
    // raised.
    files.rlim_cur = was;
    setrlimit(RLIMIT_NOFILE, &files);
    ASSERT_TRUE(sim.Ready());
    // A copy is sorted, because Port(i) below relies on the order in which the devices were
    // listed.
    std::vector<uint16_t> ports = sim.Ports();
    ASSERT_EQ(ports.size(), kDevices);
    std::sort(ports.begin(), ports.end());
    // unique compares neighbours, hence the sort. It returns the end just when no port was
    // repeated.
    EXPECT_EQ(std::unique(ports.begin(), ports.end()), ports.end()) << "a port listed twice";
    // Links to every tenth device held open at once, each answered on its own.
    std::vector<std::unique_ptr<Link>> links;
    for (size_t i = 0; i < kDevices; i += 10) {
        // Held by pointer because Link closes its descriptor when destroyed: a vector of plain
        // Links would copy them as it grows and close descriptors still in use.
        links.push_back(std::make_unique<Link>());
        ASSERT_EQ(links.back()->Connect(sim.Port(i)), 0) << "device " << i;
        ASSERT_TRUE(links.back()->Send(KeepAlive(static_cast<uint32_t>(i))));
    }
    for (size_t i = 0; i < links.size(); ++i) {
        // Read after the last request is sent, so the 200 links are open together. Link i belongs
        // to device i * 10, for example link 3 to device 30.
        EXPECT_EQ(links[i]->ReadUntil(40, 5000).size(), 40u) << "device " << i * 10;
    }
    EXPECT_EQ(sim.Stop(), 0);
}

// ---- own frames at a rate, and as fast as the host reads -------------------------

// Reads the simulator's own frames of `size` bytes (nothing else may come)
// and checks their numbers as they come: from 0, each the one after the one
// before.
class OwnFrames {
public:
    // The time is taken before the connection is tried, so Seconds() can come out slightly long
    // but not short, which keeps the upper bound on the frame count fair.
    OwnFrames(uint16_t port, size_t size) : size_(size), connectedAt_(Clock::now()) {
        int error = 0;
        fd_ = ConnectLoopback(port, &error);
    }
    ~OwnFrames() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool Connected() const { return fd_ >= 0; }
    // Reads until `frames` have come in all, or `ms` pass.
    void ReadUntil(uint64_t frames, int ms) {
        std::vector<uint8_t> buffer(1 << 16);
        const auto start = Clock::now();
        while (fd_ >= 0 && frames_ < frames && MsSince(start) < ms) {
            pollfd p{fd_, POLLIN, 0};
            // Waits in slices of 50 ms, so the deadline is overrun by little even when nothing
            // arrives.
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                break;
            }
            held_.insert(held_.end(), buffer.begin(), buffer.begin() + n);
            size_t at = 0;
            // Takes whole frames and leaves the rest for the next read: of 150 bytes held at size
            // 64, two frames are counted and 22 bytes stay.
            for (; at + size_ <= held_.size(); at += size_) {
                const uint8_t* f = held_.data() + at;
                // The number expected is the count of frames so far, not the last number plus one.
                // After one lost frame each later one counts as well: 0, 1, 3, 4 gives 2.
                gaps_ += lim::LoadLE32(f) != lim::kMagic ||
                         lim::GetWord(f, lim::kWordParam0) != static_cast<uint32_t>(frames_);
                ++frames_;
            }
            // Erased once per read, not once per frame, so the remaining bytes are moved a single
            // time.
            held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    // Bytes that wait in the socket, unread.
    int Waiting() const {
        int bytes = 0;
        // -1 for no connection or a failed query, which keeps both apart from a socket that is
        // merely empty.
        return fd_ >= 0 && ioctl(fd_, FIONREAD, &bytes) == 0 ? bytes : -1;
    }
    uint64_t Frames() const { return frames_; }
    uint64_t Gaps() const { return gaps_; }
    // Since just before the connection was made.
    double Seconds() const {
        return std::chrono::duration<double>(Clock::now() - connectedAt_).count();
    }

private:
    const size_t size_;
    const Clock::time_point connectedAt_;
    int fd_ = -1;
    Bytes held_;
    uint64_t frames_ = 0;
    uint64_t gaps_ = 0;
};

// The schedule holds: numbered without a gap, never ahead of it (what a
// loaded machine cannot change), and near it while the host keeps up. A
// host that reads less is told in the log and gets what it reads, the
// schedule starting again: then the rate is the host's, and only the
// bound above holds. How closely the rate is met is for the benchmarks.
class SendRate : public ::testing::TestWithParam<double> {};

TEST_P(SendRate, NeverRunsAheadOfItsScheduleAndKeepsItWhileTheHostReads) {
    const double rate = GetParam();
    char text[32];
    // %g writes 100000 in plain digits, but a rate of a million would become 1e+06.
    std::snprintf(text, sizeof text, "%g", rate);
    Simulator sim({"--send-rate", text, "--quiet"});
    ASSERT_TRUE(sim.Ready());
    OwnFrames own(sim.Port(), 64);
    ASSERT_TRUE(own.Connected());
    // A frame count that cannot be reached, so reading goes on for the full 3 s.
    own.ReadUntil(UINT64_MAX, 3000);
    const double seconds = own.Seconds();
    EXPECT_EQ(own.Gaps(), 0u);
    // At 1000 a second over 3 s this allows 3032 frames: 1% for the clocks and two frames on top,
    // which matter at the low rates.
    EXPECT_LE(static_cast<double>(own.Frames()), rate * seconds * 1.01 + 2)
        << own.Frames() << " frames in " << seconds << " s";
    if (sim.Log().find("reads fewer than") == std::string::npos) {
        // The first frame falls due a period after the connection is made.
        EXPECT_GE(static_cast<double>(own.Frames()), rate * (seconds - 1.0) * 0.5)
            << own.Frames() << " frames in " << seconds << " s\n"
            << sim.Log();
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, SendRate, ::testing::Values(10.0, 600.0, 1000.0, 10000.0, 100000.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                             // Test names may not contain a dot, so the rate is cut to a whole
                             // number: 10.0 becomes hz10.
                             return "hz" + std::to_string(static_cast<long>(info.param));
                         });

// A flood makes frames whenever the socket takes more: a host that pauses
// finds its socket full, and what it reads, before and after, is numbered
// from 0 without a gap.
TEST(Limsim, FloodsWithNumberedFramesAsFastAsTheHostReads) {
    Simulator sim({"--flood", "--send-size", "1024", "--quiet"});
    ASSERT_TRUE(sim.Ready());
    OwnFrames own(sim.Port(), 1024);
    ASSERT_TRUE(own.Connected());
    own.ReadUntil(1000, 20000);
    ASSERT_GE(own.Frames(), 1000u) << sim.Log();
    // Unread, the socket fills to what it holds and stays so. (How many
    // bytes that is depends on how the writes were cut into segments: 128 000
    // on loopback from a simulator at full speed, 29 696 from a slow one.)
    int waiting = own.Waiting();
    auto since = Clock::now();
    const auto paused = Clock::now();
    // Ends once at least 4096 bytes wait and the number has not changed for 500 ms, or after 20 s.
    // Each change starts the 500 ms again.
    while (MsSince(paused) < 20000 && (waiting < 4096 || MsSince(since) < 500)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int now = own.Waiting();
        if (now != waiting) {
            waiting = now;
            since = Clock::now();
        }
    }
    EXPECT_GE(waiting, 4096) << sim.Log();
    // The time goes on growing after the loop, so a socket that had settled there passes here too;
    // a failure means the 20 s ran out first.
    EXPECT_GE(MsSince(since), 500) << "still filling after 20 s: " << waiting << " bytes\n"
                                   << sim.Log();
    // 20000 is the total with the frames read before the pause. The expected number carries on
    // from there, so a frame lost during the pause would show as a gap.
    own.ReadUntil(20000, 40000);
    EXPECT_GE(own.Frames(), 20000u) << sim.Log();
    EXPECT_EQ(own.Gaps(), 0u);
}

TEST(Limsim, AHostThatReadsLessGetsFewerFramesNotGaps) {
    // 200000 frames of 4096 bytes are about 819 MB a second, asked for while the host at first
    // reads nothing.
    Simulator sim({"--send-rate", "200000", "--send-size", "4096", "--quiet"});
    ASSERT_TRUE(sim.Ready());
    Link link;
    ASSERT_EQ(link.Connect(sim.Port()), 0);
    // Not reading for a while fills every buffer on the way.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // 4 MiB hold 1024 of these frames; just over 100 are enough for the test to go on.
    link.ReadUntil(4u << 20, 2000);
    std::vector<Bytes> frames = link.Frames();
    ASSERT_GT(frames.size(), 100u);
    for (size_t i = 1; i < frames.size(); ++i) {
        // Compares neighbours, as the claim is that what was read has no hole. The assertion stops
        // at the first one, since a single message is enough.
        ASSERT_EQ(lim::GetWord(frames[i].data(), lim::kWordParam0),
                  lim::GetWord(frames[i - 1].data(), lim::kWordParam0) + 1)
            << i;
    }
    EXPECT_NE(sim.Log().find("reads fewer than 200000 frames a second"), std::string::npos)
        << sim.Log();
}

// ---- links dropped and refused ---------------------------------------------------

struct DropCase {
    const char* name;
    std::vector<std::string> args;
    int framesToSend;
    // Bounds the time from just after the connection. The 0.4 s case accepts 300 ms, because the
    // simulator may have started counting a little earlier than the test.
    int minMs;
    int maxMs;
};

void PrintTo(const DropCase& c, std::ostream* os) {
    *os << c.name;
}

class DropsTheLink : public ::testing::TestWithParam<DropCase> {};

TEST_P(DropsTheLink, WhenItsLimitIsReached) {
    const DropCase& c = GetParam();
    Simulator sim(c.args);
    ASSERT_TRUE(sim.Ready());
    Link link;
    ASSERT_EQ(link.Connect(sim.Port()), 0);
    auto start = Clock::now();
    for (int i = 0; i < c.framesToSend; ++i) {
        ASSERT_TRUE(link.Send(limtest::MakeFrame(3000, 40)));
    }
    // SIZE_MAX bytes are out of reach, so just the close or the time limit ends this. The extra 2
    // s let a late drop still be seen as a drop and fail on its time.
    link.ReadUntil(SIZE_MAX, c.maxMs + 2000);
    EXPECT_TRUE(link.Closed());
    EXPECT_GE(MsSince(start), c.minMs);
    EXPECT_LE(MsSince(start), c.maxMs);
    EXPECT_NE(sim.Log().find("dropping the link"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, DropsTheLink,
    ::testing::Values(DropCase{"afterFrames", {"--drop-after-frames", "2"}, 2, 0, 2000},
                      DropCase{"afterSeconds", {"--drop-after", "0.4"}, 0, 300, 3000}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return info.param.name; });

TEST(Limsim, DropLimitSparesLaterLinks) {
    Simulator sim({"--drop-after-frames", "1", "--drop-limit", "1"});
    ASSERT_TRUE(sim.Ready());
    Link first;
    ASSERT_EQ(first.Connect(sim.Port()), 0);
    ASSERT_TRUE(first.Send(limtest::MakeFrame(3000, 40)));
    first.ReadUntil(SIZE_MAX, 3000);
    EXPECT_TRUE(first.Closed());
    Link second;
    ASSERT_EQ(second.Connect(sim.Port()), 0);
    // The data frame alone would reach the limit of one frame again. The keep-alive behind it gets
    // its reply only if the link outlived that frame.
    ASSERT_TRUE(second.Send(limtest::Concat({limtest::MakeFrame(3000, 40), KeepAlive(1)})));
    EXPECT_EQ(second.ReadUntil(40, 3000).size(), 40u);
    EXPECT_FALSE(second.Closed());
}

TEST(Limsim, RefusesAtStartAndAfterItsOwnDrop) {
    Simulator sim({"--refuse-for", "2", "--drop-after-frames", "1"});
    ASSERT_TRUE(sim.Ready());
    Link early;
    // The port is already listed while connections to it are still refused, so Ready does not mean
    // that the simulator accepts links.
    EXPECT_EQ(early.Connect(sim.Port()), ECONNREFUSED);

    auto start = Clock::now();
    Link link;
    // Tries every 50 ms for up to 5 s, well beyond the 2 s of refusal. If no attempt succeeds, the
    // time check below fails.
    while (link.Connect(sim.Port()) != 0 && MsSince(start) < 5000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_LT(MsSince(start), 5000);
    ASSERT_TRUE(link.Send(limtest::MakeFrame(3000, 40)));
    link.ReadUntil(SIZE_MAX, 3000);
    // The drop has to be seen before the next attempt, which is made at once so that it falls
    // inside the new refusal period.
    ASSERT_TRUE(link.Closed());
    Link refused;
    EXPECT_EQ(refused.Connect(sim.Port()), ECONNREFUSED);
}

TEST(Limsim, EndsCleanlyOnSigterm) {
    Simulator sim({});
    ASSERT_TRUE(sim.Ready());
    // Stop comes before the log is searched, because the line looked for is written as the process
    // ends.
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_NE(sim.Log().find("limsim stopping"), std::string::npos);
}

// ---- arguments -----------------------------------------------------------------------

struct UsageCase {
    std::vector<std::string> args;
    // A part of the expected output, not the whole of it, so the wording around it may change.
    const char* message;
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    // These cases have no name, so the arguments identify a case in the test's messages.
    for (const std::string& a : c.args) {
        *os << a << ' ';
    }
}

class LimsimUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(LimsimUsage, RefusesBadArgumentsWithExitStatus2) {
    // Built by hand, not through Simulator, which would add arguments of its own and wait up to 10
    // s for ports that a refused start does not list.
    std::vector<std::string> argv = {LIMSIM_PATH};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    std::string output;
    EXPECT_EQ(limtest::RunToEnd(argv, 10000, &output), 2);
    EXPECT_NE(output.find(GetParam().message), std::string::npos) << output;
}

// Several cases sit right at an edge: port 65535 with two devices would need 65536, and a size of
// 39 is one byte below the smallest frame.
INSTANTIATE_TEST_SUITE_P(
    Cases, LimsimUsage,
    ::testing::Values(UsageCase{{"--address", "1.2.3"}, "not a dotted IPv4 address"},
                      UsageCase{{"--port", "70000"}, "not a port"},
                      UsageCase{{"--port", "65535", "--devices", "2"}, "run past 65535"},
                      UsageCase{{"--devices", "0"}, "from 1 to 10000"},
                      UsageCase{{"--send-size", "39"}, "from 40"},
                      UsageCase{{"--send-rate", "20000000"}, "not a rate from 0 to 10000000"},
                      UsageCase{{"--flood", "--send-rate", "10"}, "exclude each other"},
                      UsageCase{{"--drop-after", "soon"}, "not a number of seconds"},
                      UsageCase{{"--discovery", "237.1.1"}, "not a dotted IPv4 address"},
                      UsageCase{{"--frob"}, "unknown option --frob"},
                      UsageCase{{"--echo", "extra"}, "unexpected argument 'extra'"},
                      UsageCase{{"--drop-after"}, "needs a value"}));

} // namespace
