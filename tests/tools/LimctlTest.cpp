// limctl as a user runs it: argument errors, exit codes, and the whole way
// from the host tool through Gearlink to limsim on loopback and back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "LimsimProcess.h"
#include "tests/support/TestFrames.h"

namespace {

// The search goes on one byte after each hit, so overlapping hits would count too.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The line of `text` that starts with `prefix`, or "".
std::string LineOf(const std::string& text, const std::string& prefix) {
    // The newline in front ties the prefix to the start of a line, so the same text in the middle
    // of a line does not match. The very first line of `text` has no newline before it and is not
    // found; callers look for rows further down.
    size_t at = text.find("\n" + prefix);
    if (at == std::string::npos) {
        return "";
    }
    size_t end = text.find('\n', at + 1);
    return text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

void WriteBytes(const std::string& path, size_t count) {
    std::ofstream out(path, std::ios::binary);
    // The fill byte makes neither a LIM frame nor hex text, so for --file such a file is wrong in
    // its content, while `config` is tested on its size alone.
    out << std::string(count, '\x5a');
}

// A keep-alive for key 1 as hex, and the same bytes broken in one way each.
const char kKeepAliveHex[] =
    "a596ecf5 00000001 01000000 0a000000 00000000 00000000 00000000 00000000 28000000 8796ecf4";

// One command line without the program name, and a part of the message it must bring.
struct UsageCase {
    std::vector<std::string> args;
    const char* message;
};

// GoogleTest finds this function by its argument's type and uses it to name a failing case.
// Without it the case would be shown as raw bytes.
void PrintTo(const UsageCase& c, std::ostream* os) {
    for (const std::string& a : c.args) {
        *os << a << ' ';
    }
}

class LimctlUsage : public ::testing::TestWithParam<UsageCase> {
protected:
    limtest::TempDir dir_;
};

TEST_P(LimctlUsage, RefusesBadArgumentsWithExitStatus2) {
    // 328 bytes is the one size `config` accepts, so the files one byte below and above it test
    // the limit from both sides. "@missing" is left out here on purpose, to bring the "cannot
    // open" cases.
    WriteBytes(dir_.File("327"), 327);
    WriteBytes(dir_.File("329"), 329);
    WriteBytes(dir_.File("328"), 328);
    WriteBytes(dir_.File("empty"), 0);
    std::vector<std::string> argv = {LIMCTL_PATH};
    // The table of cases is made before any test has its directory, so it names files as "@328".
    // The mark is replaced here by the path in this test's directory, which is why the argument is
    // taken by value.
    for (std::string a : GetParam().args) {
        if (a.rfind("@", 0) == 0) {
            a = dir_.File(a.substr(1));
        }
        argv.push_back(a);
    }
    std::string output;
    // Output holds both streams, so the message is found whether it went to standard output or to
    // standard error.
    EXPECT_EQ(limtest::RunToEnd(argv, 10000, &output), 2);
    EXPECT_NE(output.find(GetParam().message), std::string::npos) << output;
}

// Many cases sit right at a limit: port 0 and 65536, a size of 39 where a frame needs 40. The
// keep-alive followed by "00" is 41 bytes, so the second frame would begin at byte 40 and is
// incomplete. "b5" in front of the text from its third character on replaces the first byte a5,
// which spoils the magic and nothing else.
INSTANTIATE_TEST_SUITE_P(
    Cases, LimctlUsage,
    ::testing::Values(
        UsageCase{{}, "usage: limctl [--log-level LEVEL] COMMAND"},
        UsageCase{{"frob"}, "unknown command 'frob'"},
        UsageCase{{"connect", "1", "127.0.0.1"}, "needs ID ADDRESS PORT"},
        UsageCase{{"connect", "70000", "127.0.0.1", "80"}, "from 0 to 65535"},
        UsageCase{{"connect", "-1", "127.0.0.1", "80"}, "from 0 to 65535"},
        UsageCase{{"connect", "1", "127.0.0.256", "80"}, "not a dotted IPv4"},
        UsageCase{{"connect", "1", "localhost", "80"}, "not a dotted IPv4"},
        UsageCase{{"connect", "1", "127.0.0.1", "0"}, "from 1 to 65535"},
        UsageCase{{"connect", "1", "127.0.0.1", "65536"}, "from 1 to 65535"},
        UsageCase{{"connect", "1", "127.0.0.1", "80", "--send", "a596ecf5"}, "at least 40"},
        UsageCase{{"connect", "1", "127.0.0.1", "80", "--send", "a596ecf500"}, "at least 40"},
        UsageCase{{"connect", "1", "127.0.0.1", "80", "--send", std::string(kKeepAliveHex) + "00"},
                  "frame 2 at byte 40"},
        UsageCase{
            {"connect", "1", "127.0.0.1", "80", "--send", std::string("b5") + (kKeepAliveHex + 2)},
            "no LIM magic"},
        UsageCase{{"connect", "1", "127.0.0.1", "80", "--send", "a596ecf5 zz"}, "not a hex digit"},
        UsageCase{{"connect", "1", "127.0.0.1", "80", "--file", "@missing"}, "cannot open"},
        UsageCase{{"connect", "1", "127.0.0.1", "80", "--file", "@328"}, "neither LIM frames"},
        UsageCase{{"connect", "1", "127.0.0.1", "80", "--make", "3000:39"}, "TYPE:SIZE"},
        UsageCase{{"connect", "1", "127.0.0.1", "80", "--rate", "5"}, "needs frames"},
        UsageCase{{"connect", "1", "127.0.0.1", "80", "--bogus"}, "unknown option --bogus"},
        UsageCase{{"connect", "1", "127.0.0.1", "80", "--seconds"}, "needs a value"},
        UsageCase{{"stats", "1", "127.0.0.1"}, "stats: needs ID ADDRESS PORT"},
        UsageCase{{"stats", "70000", "127.0.0.1", "80"}, "from 0 to 65535"},
        UsageCase{{"stats", "1", "127.0.0.1", "80", "--seconds", "0"}, "above 0"},
        UsageCase{{"stats", "1", "127.0.0.1", "80", "--bogus"}, "unknown option --bogus"},
        UsageCase{{"watch"}, "no device given"},
        UsageCase{{"watch", "127.0.0.1"}, "not ADDRESS:PORT"},
        UsageCase{{"watch", "1=127.0.0.1:80", "1=127.0.0.1:81"}, "given twice"},
        UsageCase{{"watch", "--file", "/nonexistent/devices"}, "cannot read /nonexistent/devices"},
        UsageCase{{"discover", "--seconds", "0"}, "from 0.1"},
        UsageCase{{"discover", "now"}, "unexpected argument"},
        UsageCase{{"config", "@328"}, "needs --source"},
        UsageCase{{"config", "--source", "1.2.3", "@328"}, "not a dotted IPv4"},
        UsageCase{{"config", "--source", "198.18.255.254", "@328"}, "not an address of this"},
        UsageCase{{"config", "--source", "0.0.0.0", "@328"}, "0.0.0.0 is no one interface"},
        UsageCase{{"config", "--source", "127.0.0.1", "@327"}, "holds 327 bytes"},
        UsageCase{{"config", "--source", "127.0.0.1", "@329"}, "exactly 328 bytes"},
        UsageCase{{"config", "--source", "127.0.0.1", "@empty"}, "holds 0 bytes"},
        UsageCase{{"config", "--source", "127.0.0.1", "@missing"}, "cannot open"}));

// A plain test can share the name with the table above, because the parameterised cases run under
// "Cases/LimctlUsage".
TEST(LimctlUsage, VersionOfBothToolsWithTheLibraries) {
    struct {
        std::vector<std::string> argv;
        std::vector<std::string> lines;
    } cases[] = {
        {{LIMCTL_PATH, "--version"},
         {"limctl (limlink) " LIM_PACKAGE_VERSION "\n", "Gearlink 1007, Gearscout 1004"}},
        {{LIMCTL_PATH, "version"}, {"limctl (limlink) " LIM_PACKAGE_VERSION "\n"}},
        {{LIMSIM_PATH, "--version"}, {"limsim (limlink) " LIM_PACKAGE_VERSION "\n"}},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(limtest::RunToEnd(c.argv, 10000, &out), 0) << c.argv[0];
        // Each expected line that ends in "\n" pins the version to the end of its line, so a
        // longer version text would not pass.
        for (const std::string& line : c.lines) {
            EXPECT_NE(out.find(line), std::string::npos) << out;
        }
    }
}

class Device : public limtest::LimsimProcess {
public:
    // `devices` has to agree with a --devices option in `extra`: it says how many ports the
    // simulator is expected to offer.
    explicit Device(const std::vector<std::string>& extra, size_t devices = 1)
        : LimsimProcess(LIMSIM_PATH, extra, devices) {}
};
TEST(LimctlConnect, LostLinkIsRecoveredByTheLibrary) {
    // The simulator cuts the link, but only once. That makes the number of connections exact: one
    // before the cut and one after it.
    Device sim({"--echo", "--drop-after", "2", "--drop-limit", "1"});
    ASSERT_TRUE(sim.Ready());
    std::string out;
    // The command ends by itself after its second connection and the linger time, or after 30
    // seconds. The 45 seconds outside that are a last bound for a tool that hangs.
    int status = limtest::RunToEnd(
        {LIMCTL_PATH, "connect", "3", "127.0.0.1", sim.PortText(), "--make", "3000:48", "--rate",
         "5", "--until-connects", "2", "--linger", "5", "--seconds", "30"},
        45000, &out);
    ASSERT_EQ(status, 0) << out;
    std::string at = "127.0.0.1:" + sim.PortText();
    // Connections can be counted exactly. The closing lines below are only counted from 1 up,
    // since the end of the run may add one.
    EXPECT_EQ(Count(out, "device 3 connected (2001) " + at), 2u) << out;
    EXPECT_GE(Count(out, "device 3 closing (2003) " + at), 1u) << out;
    EXPECT_GE(Count(out, "device 3 keep-alive answered (2004)"), 1u) << out;
    EXPECT_EQ(Count(out, "keep-alive unanswered"), 0u) << out;
    EXPECT_NE(out.find("lost connect [127.0.0.1] port [" + sim.PortText() + "]"), std::string::npos)
        << out;
    // Frames both ways: ours went out and came back as the echo.
    EXPECT_GE(Count(out, "device 3 tx type 3000 len 48"), 5u) << out;
    // The third word is 3 in little-endian order, the id given on the command line: a received
    // frame carries the key of its device.
    EXPECT_GE(Count(out, "device 3 rx type 3000 len 48  a596ecf5 00000001 03000000"), 3u) << out;
    EXPECT_NE(out.find("summary: connected 2 time(s)"), std::string::npos) << out;
    // The simulator's own log shows that it made the cut, so the second connection is a recovery
    // and not a chance failure.
    EXPECT_NE(sim.Log().find("dropping the link"), std::string::npos);
}

TEST(LimctlConnect, TraceLinesOffByTheEnvironment) {
    Device sim({"--quiet"});
    ASSERT_TRUE(sim.Ready());
    struct {
        const char* setting;
        bool traced;
    } cases[] = {
        {"LIMLINK_TRACE=off", false}, {"LIMLINK_TRACE=0", false}, {"LIMLINK_TRACE=on", true}};
    for (const auto& c : cases) {
        std::string out;
        // env sets the variable for this one child and leaves the test's own environment alone, so
        // no case affects the next.
        ASSERT_EQ(
            limtest::RunToEnd({"/usr/bin/env", c.setting, LIMCTL_PATH, "connect", "1", "127.0.0.1",
                               sim.PortText(), "--until-connects", "1", "--seconds", "10"},
                              30000, &out),
            0)
            << out;
        // The connection is checked in each case. Otherwise a missing trace line could just mean
        // that nothing had connected.
        EXPECT_NE(out.find("device 1 connected (2001)"), std::string::npos) << out;
        EXPECT_EQ(out.find("connect to server[127.0.0.1]") != std::string::npos, c.traced)
            << c.setting << "\n"
            << out;
    }
}

TEST(LimctlConnect, FramesFromHexAndFilesReachTheDevice) {
    Device sim({});
    ASSERT_TRUE(sim.Ready());
    limtest::TempDir dir;
    // Two raw frames back to back, and one frame as hex text.
    {
        // The inner block closes both streams, so their content is on disk before limctl opens the
        // files.
        std::ofstream raw(dir.File("frames.bin"), std::ios::binary);
        for (const limtest::Bytes& f :
             {limtest::MakeFrame(3001, 40), limtest::MakeFrame(3002, 60, 0, 7)}) {
            raw.write(reinterpret_cast<const char*>(f.data()),
                      static_cast<std::streamsize>(f.size()));
        }
        std::ofstream text(dir.File("frame.hex"));
        // Each word takes 8 digits and a space, so offset 27 is the start of the fourth word, the
        // frame's type. "bb0b0000" is 0x0bbb in little-endian order, which is 3003; "b80b0000"
        // below is 3000 in the same way.
        text << std::string(kKeepAliveHex).replace(27, 8, "bb0b0000") << "\n";
    }
    // A wrong check word is the library's to correct on the way out: the
    // simulator logs only frames whose check word holds.
    std::string hex = std::string(kKeepAliveHex).replace(27, 8, "b80b0000");
    std::string out;
    // The three sources are given in one run: a frame on the command line, two raw frames in one
    // file and one frame as text. Four different types let the log show that each of them arrived.
    ASSERT_EQ(limtest::RunToEnd({LIMCTL_PATH, "connect", "1", "127.0.0.1", sim.PortText(), "--send",
                                 hex, "--file", dir.File("frames.bin"), "--file",
                                 dir.File("frame.hex"), "--seconds", "1.5"},
                                30000, &out),
              0)
        << out;
    EXPECT_NE(out.find("device 1 tx type 3000 len 40"), std::string::npos) << out;
    std::string log = sim.Log();
    for (const char* seen : {"rx type 3000 len 40 route 0", "rx type 3001 len 40 route 0",
                             "rx type 3002 len 60 route 0", "rx type 3003 len 40 route 0"}) {
        EXPECT_NE(log.find(seen), std::string::npos) << seen << "\n" << log;
    }
}

TEST(LimctlConnect, DeviceThatNeverAcceptsEndsWithStatus4) {
    // A port that was free a moment ago: the simulator refuses all the time.
    Device sim({"--refuse-for", "60"});
    ASSERT_TRUE(sim.Ready());
    std::string out;
    // The simulator refuses for 60 seconds, far longer than the 2 seconds of this run, so no
    // attempt can succeed. Status 4 stands for a device that was not reached, while 2 is kept for
    // bad arguments.
    EXPECT_EQ(limtest::RunToEnd({LIMCTL_PATH, "connect", "1", "127.0.0.1", sim.PortText(),
                                 "--until-connects", "1", "--seconds", "2"},
                                30000, &out),
              4)
        << out;
    // The closing event also comes for an attempt that never got a connection.
    EXPECT_NE(out.find("device 1 closing (2003)"), std::string::npos) << out;
    EXPECT_NE(out.find("connected 0 of 1 times"), std::string::npos) << out;
}

// A listening socket whose accept queue is full: the system drops every
// further SYN, as a host that does not answer would.
class SilentListener {
public:
    SilentListener() {
        // Port 0 in the address lets the system choose a free port, and getsockname reads it back.
        // When one of the calls fails, `port_` stays 0.
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener_, 0) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
            return;
        }
        port_ = ntohs(a.sin_port);
        for (int& c : fillers_) {
            // The queue of a listener with backlog 0 holds very few connections and nothing here
            // accepts them, so three attempts fill it. They are non-blocking, because the ones
            // that find no place would otherwise hold the constructor.
            c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
    }
    // After an early return the fillers are still -1, and closing -1 only fails with EBADF. The
    // fillers have to stay open until here: closing them earlier would end the state the test
    // needs.
    ~SilentListener() {
        for (int c : fillers_) {
            close(c);
        }
        close(listener_);
    }
    std::string PortText() const { return std::to_string(port_); }

private:
    int listener_ = -1;
    int fillers_[3] = {-1, -1, -1};
    uint16_t port_ = 0;
};

TEST(LimctlConnect, DeviceThatNeverConnectsSaysWhyAndEndsWithStatus4) {
    Device refusing({"--refuse-for", "60"});
    ASSERT_TRUE(refusing.Ready());
    // Must live through all the runs below, since its full queue is what keeps the address silent.
    SilentListener silent;
    struct Case {
        std::string address;
        std::string port;
        std::string why;
    } cases[] = {
        // Leading zeros are decimal, as the library reads them. (The other
        // reasons need a network of their own: connect_reasons_test.sh.)
        {"127.000.000.001", refusing.PortText(),
         "does not connect: refused (the host answers, but nothing listens on 127.0.0.1:" +
             refusing.PortText() + ")"},
        {"127.0.0.1", silent.PortText(), "does not connect: no answer within 1.5 s"},
    };
    for (const Case& c : cases) {
        std::string out;
        // No number of connections is asked for here, and the status is 4 all the same: never
        // having connected is enough. Four seconds leave room for the full wait of 1.5 s after
        // which the reason is given.
        EXPECT_EQ(
            limtest::RunToEnd({LIMCTL_PATH, "connect", "1", c.address, c.port, "--seconds", "4"},
                              30000, &out),
            4)
            << out;
        EXPECT_NE(out.find("device 1 " + c.why), std::string::npos) << out;
        EXPECT_NE(out.find("opened at 127.0.0.1:" + c.port), std::string::npos) << out;
        EXPECT_NE(out.find("never connected"), std::string::npos) << out;
    }
}

TEST(LimctlConnect, CtrlCShutsTheLibraryDownCleanly) {
    Device sim({"--quiet"});
    ASSERT_TRUE(sim.Ready());
    limtest::TempDir dir;
    limtest::ChildProcess limctl;
    ASSERT_TRUE(
        limctl.Start({LIMCTL_PATH, "connect", "1", "127.0.0.1", sim.PortText()}, dir.File("out")));
    // The signal has to come after the connection, or the summary would count 0. The output file
    // is read every 50 ms for at most about 5 seconds; a run that never connects fails at the
    // summary check below.
    for (int i = 0; i < 100 && limctl.Output().find("connected (2001)") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // No time limit was given to the command, so this signal is what ends it. Status 0 shows that
    // the tool handled it; a process killed by SIGINT (2) would give 128 + 2 = 130.
    limctl.Signal(SIGINT);
    // The shutdown takes milliseconds; the bound is for a loaded machine.
    EXPECT_EQ(limctl.Wait(20000), 0) << limctl.Output();
    std::string out = limctl.Output();
    EXPECT_NE(out.find("closing device 1"), std::string::npos) << out;
    EXPECT_NE(out.find("summary: connected 1 time(s)"), std::string::npos) << out;
}

TEST(LimctlStats, CountersOfADeviceThatEchoesAndOfOneThatNeverConnects) {
    Device sim({"--quiet", "--echo"});
    ASSERT_TRUE(sim.Ready());
    std::string out;
    // Status 0 needs a link that came up; the second half of the test runs the same command
    // against a port that refuses and expects 4.
    ASSERT_EQ(limtest::RunToEnd(
                  {LIMCTL_PATH, "stats", "4", "127.0.0.1", sim.PortText(), "--seconds", "1.5"},
                  30000, &out),
              0)
        << out;
    EXPECT_NE(out.find("device 4 at 127.0.0.1:" + sim.PortText() + ", Gearlink 1007"),
              std::string::npos)
        << out;
    // Only the names of the rows are checked, since the numbers depend on how fast the machine is.
    for (const char* row :
         {"received from the device", "delivered to the host", "dropped: host fell behind",
          "dropped: send bound", "dropped: link down", "dropped: cut or failed write",
          "waiting for the device"}) {
        EXPECT_NE(out.find(row), std::string::npos) << row << "\n" << out;
    }
    EXPECT_NE(out.find("link up, connections 1, resets: silence 0"), std::string::npos) << out;

    Device refusing({"--refuse-for", "60"});
    ASSERT_TRUE(refusing.Ready());
    // RunToEnd replaces the whole of `out`, so the checks below see nothing of the first device.
    // The counters are printed although the status is 4.
    EXPECT_EQ(limtest::RunToEnd(
                  {LIMCTL_PATH, "stats", "5", "127.0.0.1", refusing.PortText(), "--seconds", "1"},
                  30000, &out),
              4)
        << out;
    EXPECT_NE(out.find("link down, connections 0"), std::string::npos) << out;
    EXPECT_NE(out.find("stats: device 5 never connected: refused"), std::string::npos) << out;
    EXPECT_NE(out.find("the last failure: refused, at "), std::string::npos) << out;
}

// A host out of descriptors: the library's attempts find none left for the
// socket, and the counters say so in words. The lowest limit of open files
// at which the library opens the device at all (the standard streams, what
// the test's process hands down and the library's own take the first few)
// leaves none for the device's socket.
TEST(LimctlStats, ADeviceStarvedOfDescriptorsSaysSo) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' run-times need descriptors of their own for their
    // checks, and report false faults without them; the fault-injection
    // tests show the same cause under the sanitizers.
    GTEST_SKIP() << "a sanitizer build, which needs descriptors of its own";
#endif
    // The simulator is started outside the limit, so only limctl runs short of descriptors.
    Device sim({"--quiet"});
    ASSERT_TRUE(sim.Ready());
    std::string out;
    int status = 1;
    // Starting at 4, the limit rises until the status is neither 1 nor 127, and that run's output
    // is kept for the checks. `status` begins as 1 only to enter the loop. If 16 is still too low,
    // the check after the loop fails.
    for (int limit = 4; limit <= 16 && (status == 1 || status == 127); ++limit) {
        // The limit is set in a shell of its own and passed on by exec, which also replaces the
        // shell: the status and a signal at time-out are limctl's own.
        status =
            limtest::RunToEnd({"/bin/sh", "-c",
                               "ulimit -n " + std::to_string(limit) + " && exec " + LIMCTL_PATH +
                                   " stats 5 127.0.0.1 " + sim.PortText() + " --seconds 2"},
                              30000, &out);
        // 127: too few even to load the libraries; 1: to open the device.
        ASSERT_TRUE(status == 1 || status == 4 || status == 127) << status << "\n" << out;
    }
    ASSERT_EQ(status, 4) << out;
    EXPECT_NE(out.find("stats: device 5 never connected: no descriptor left"), std::string::npos)
        << out;
    EXPECT_NE(out.find("the last failure: no descriptor left, at "), std::string::npos) << out;
    // Every attempt fails alike; the library's log says so once.
    EXPECT_EQ(Count(out, "no descriptor left for a device's socket"), 1u) << out;
}

// The libraries' log through limctl: a level, the device and its address
// and port on each line, on standard error; a level to choose.
TEST(LimctlLog, LibraryLinesNameTheirLevelAndDevice) {
    Device refusing({"--refuse-for", "60"});
    ASSERT_TRUE(refusing.Ready());
    std::string out;
    // The log option stands in front of the command, since it belongs to the tool as a whole. A
    // refused attempt is used because it brings a debug line for certain.
    EXPECT_EQ(limtest::RunToEnd({LIMCTL_PATH, "--log-level", "debug", "stats", "3", "127.0.0.1",
                                 refusing.PortText(), "--seconds", "1"},
                                30000, &out),
              4)
        << out;
    EXPECT_NE(
        out.find("limctl: debug: device 3 (127.0.0.1:" + refusing.PortText() +
                 "): connection attempt to 127.0.0.1:" + refusing.PortText() + " failed: refused"),
        std::string::npos)
        << out;
    EXPECT_EQ(limtest::RunToEnd(
                  {LIMCTL_PATH, "stats", "3", "127.0.0.1", refusing.PortText(), "--seconds", "1"},
                  30000, &out),
              4);
    // The same run without the option must print no debug line, or the check above would prove
    // nothing about the level.
    EXPECT_EQ(out.find("limctl: debug:"), std::string::npos) << "info is the default\n" << out;
    // The level is checked even for a command that would log nothing, and a bad one counts as a
    // usage error.
    EXPECT_EQ(limtest::RunToEnd({LIMCTL_PATH, "--log-level", "loud", "version"}, 30000, &out), 2);
    EXPECT_NE(out.find("is not error, warning, info or debug"), std::string::npos) << out;
}

TEST(LimctlWatch, TableShowsEveryDevice) {
    Device sim({"--quiet", "--echo", "--devices", "2"}, 2);
    ASSERT_TRUE(sim.Ready());
    std::string out;
    // The first device has no id of its own and gets 1; the second is given 9. The rows below are
    // looked up by these numbers.
    ASSERT_EQ(limtest::RunToEnd({LIMCTL_PATH, "watch", "127.0.0.1:" + sim.PortText(0),
                                 "9=127.0.0.1:" + sim.PortText(1), "--make", "3000:100", "--rate",
                                 "10", "--seconds", "2.5", "--interval", "1", "--plain"},
                                45000, &out),
              0)
        << out;
    // The last table, printed as the command ends.
    size_t last = out.rfind("limctl watch");
    // Each refresh prints a new table, so the last title marks where the final one begins. Earlier
    // tables may still show a device on its way up.
    ASSERT_NE(last, std::string::npos) << out;
    std::string table = out.substr(last);
    // The row is cut out first and then searched, so " up " has to stand in this device's own
    // line.
    EXPECT_NE(LineOf(table, " 1  127.0.0.1:" + sim.PortText(0)).find(" up "), std::string::npos)
        << table;
    EXPECT_NE(LineOf(table, " 9  127.0.0.1:" + sim.PortText(1)).find(" up "), std::string::npos)
        << table;
    EXPECT_EQ(Count(table, "connected, "), 2u) << table;
    // Not a terminal: the plain table keeps to 80 columns (the libraries'
    // log lines, on standard error, are as long as they are).
    for (size_t at = 0, end = 0; at < out.size(); at = end + 1) {
        end = out.find('\n', at);
        // A last line without a newline ends at the end of the text. `at` then becomes size + 1
        // and the loop stops.
        end = end == std::string::npos ? out.size() : end;
        if (out.substr(at, end - at).find(" limctl: ") == std::string::npos) {
            EXPECT_LE(end - at, 80u) << out.substr(at, end - at);
        }
    }
}

// A fleet from a file: every row is printed, none cut, the summary counts
// them all, and the rows that matter (here one refused port) come first.
TEST(LimctlWatch, TableOfFiveHundredDevicesIsPrintedWhole) {
    constexpr size_t kDevices = 500;
    Device sim({"--quiet", "--devices", std::to_string(kDevices)}, kDevices);
    ASSERT_TRUE(sim.Ready());
    limtest::TempDir dir;
    const std::string list = dir.File("devices");
    {
        std::ofstream out(list);
        // The comment and the blank line must not count as devices, which the total of 501 below
        // confirms.
        out << "# the fleet\n\n";
        for (size_t i = 0; i < kDevices; ++i) {
            // No ids are written, so the devices are numbered by their place in the file: entry
            // `i` is device i + 1.
            out << "127.0.0.1:" << sim.Port(i) << "\n";
        }
    }
    std::string out;
    // The 501st device comes from the command line and points at port 1, where nothing is expected
    // to listen. The status is still 0, although this one never connects.
    ASSERT_EQ(limtest::RunToEnd({LIMCTL_PATH, "watch", "--file", list, "--seconds", "3",
                                 "--interval", "1", "--plain", "--width", "132", "999=127.0.0.1:1"},
                                60000, &out),
              0)
        << out.substr(0, 4000);
    // Failure messages print only the first part of the text, because a table of 501 rows for each
    // refresh would bury the rest of the report.
    size_t last = out.rfind("limctl watch");
    ASSERT_NE(last, std::string::npos) << out.substr(0, 4000);
    std::string table = out.substr(last);
    EXPECT_NE(table.find("\n501 devices: "), std::string::npos) << table.substr(0, 400);
    for (size_t i = 0; i < kDevices; ++i) {
        // The space behind the port makes the match exact: without it, port 4000 would also be
        // found in the row of port 40001. A count of 1 rules out both a missing row and a repeated
        // one.
        EXPECT_EQ(Count(table, "  127.0.0.1:" + sim.PortText(i) + " "), 1u) << "device " << i + 1;
    }
    // The row of the port that refuses leads the table.
    size_t header = table.find("address:port");
    ASSERT_NE(header, std::string::npos);
    // The second search gives the newline that ends the header line, and the first gives the
    // newline in front of row 999. They are the same position only if that row follows the header
    // directly.
    EXPECT_EQ(table.find("\n999  127.0.0.1:1 "), table.find('\n', header + 1))
        << table.substr(0, 600);
    // The text after the last title also holds what is printed while the command ends, so this
    // line is found in `table` as well.
    EXPECT_NE(table.find("closing 501 device(s)"), std::string::npos);
}

} // namespace
