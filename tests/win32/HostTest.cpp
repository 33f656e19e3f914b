// The Windows host test: loads Gearlink.dll and Gearscout.dll as a host
// application does, binds every export by its stdcall-decorated name, and
// drives both libraries against limpeer, a Linux device on 127.0.0.1.
//
//   HostTest.exe --gearlink DLL --gearscout DLL --port N
//                [--capture FILE --source ADDRESS]
//
// --capture and --source are given only inside a network namespace that the
// test run made for itself (with ADDRESS on a private interface there):
// discovery joins and sends to the multicast group, which must never reach a
// real network. Without them the wire scenarios of Gearscout are skipped.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gearlink.h"
#include "gearscout.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

struct Settings {
    std::string gearlinkPath;
    std::string gearscoutPath;
    int port = 0;
    std::string capturePath;
    std::string sourceAddress;
};
Settings settings;

// ---- the exports, bound by name --------------------------------------------

struct Gearlink {
    decltype(&GetGearlinkVersion) getVersion = nullptr;
    decltype(&GearlinkInit) init = nullptr;
    decltype(&GearlinkDestory) destroy = nullptr;
    decltype(&OpenGearlink) open = nullptr;
    decltype(&CloseGearlink) close = nullptr;
    decltype(&SendLIM) send = nullptr;
    decltype(&GearlinkGetStats) getStats = nullptr;
};

struct Gearscout {
    decltype(&GetGearscoutVersion) getVersion = nullptr;
    decltype(&OpenGearscout) open = nullptr;
    decltype(&CloseGearscout) close = nullptr;
    decltype(&BroadcastLim) broadcast = nullptr;
    decltype(&BroadcastLim_Ext) broadcastRequest = nullptr;
    decltype(&BroadcastLim_SetLDBCONFIG) queueConfiguration = nullptr;
    decltype(&GearscoutGetStats) getStats = nullptr;
};

HMODULE gearlinkModule = nullptr;
HMODULE gearscoutModule = nullptr;
Gearlink link;
Gearscout scout;

// How a host finds an export: by its stdcall-decorated name ("_SendLIM@12")
// on 32-bit Windows, by its plain name on 64-bit Windows, which has a single
// calling convention.
constexpr bool kWide = sizeof(void*) == 8;

std::string ExportName(const char* plain, int argumentBytes) {
    return kWide ? plain : "_" + std::string(plain) + "@" + std::to_string(argumentBytes);
}

template <typename F>
void Bind(HMODULE module, const char* plain, int argumentBytes, F* slot) {
    *slot = reinterpret_cast<F>(
        reinterpret_cast<void*>(GetProcAddress(module, ExportName(plain, argumentBytes).c_str())));
}

void LoadBoth() {
    gearlinkModule = LoadLibraryA(settings.gearlinkPath.c_str());
    gearscoutModule = LoadLibraryA(settings.gearscoutPath.c_str());
    if (gearlinkModule != nullptr) {
        Bind(gearlinkModule, "GetGearlinkVersion", 0, &link.getVersion);
        Bind(gearlinkModule, "GearlinkInit", 12, &link.init);
        Bind(gearlinkModule, "GearlinkDestory", 0, &link.destroy);
        Bind(gearlinkModule, "OpenGearlink", 12, &link.open);
        Bind(gearlinkModule, "CloseGearlink", 4, &link.close);
        Bind(gearlinkModule, "SendLIM", 12, &link.send);
        Bind(gearlinkModule, "GearlinkGetStats", 12, &link.getStats);
    }
    if (gearscoutModule != nullptr) {
        Bind(gearscoutModule, "GetGearscoutVersion", 0, &scout.getVersion);
        Bind(gearscoutModule, "OpenGearscout", 8, &scout.open);
        Bind(gearscoutModule, "CloseGearscout", 0, &scout.close);
        Bind(gearscoutModule, "BroadcastLim", 8, &scout.broadcast);
        Bind(gearscoutModule, "BroadcastLim_Ext", 0, &scout.broadcastRequest);
        Bind(gearscoutModule, "BroadcastLim_SetLDBCONFIG", 8, &scout.queueConfiguration);
        Bind(gearscoutModule, "GearscoutGetStats", 8, &scout.getStats);
    }
}

bool AllBound() {
    return link.getVersion && link.init && link.destroy && link.open && link.close && link.send &&
           link.getStats && scout.getVersion && scout.open && scout.close && scout.broadcast &&
           scout.broadcastRequest && scout.queueConfiguration && scout.getStats;
}

// ---- frames ----------------------------------------------------------------

uint32_t Word(const uint8_t* frame, int index) {
    const uint8_t* p = frame + 4 * index;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string Hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// A host frame of type 300 with a wrong check word and a stray route, which
// the library must rewrite on its way out...
const uint8_t kHostFrame[] = {
    0xA5, 0x96, 0xEC, 0xF5, 0x00, 0x00, 0x00, 0x01, 0xEF, 0xBE, 0xAD, 0xDE, // magic fixed route
    0x2C, 0x01, 0x00, 0x00, 0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22, // type p0 p1
    0x33, 0x33, 0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x30, 0x00, 0x00, 0x00, // p2 p3 length
    0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, // check, body
};
// ...into exactly these bytes on the wire: route 0, check word recomputed.
const uint8_t kHostFrameOnWire[] = {
    0xA5, 0x96, 0xEC, 0xF5, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x01, 0x00, 0x00,
    0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22, 0x33, 0x33, 0x33, 0x33, 0x44, 0x44, 0x44, 0x44,
    0x30, 0x00, 0x00, 0x00, 0xFD, 0xD3, 0xA8, 0xB0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
};
// The frame that makes limpeer drop the connection.
const uint8_t kDropLink[] = {
    0xA5, 0x96, 0xEC, 0xF5, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x84, 0x03,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};
// The discovery request, as it must leave.
const uint8_t kDiscoveryRequest[] = {
    0xA5, 0x96, 0xEC, 0xF5, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x64, 0x00,
    0x00, 0x00, 0x3F, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0xD6, 0x9E, 0xEC, 0xF4,
};
// The header of a configuration frame; the 328-byte record follows it.
const uint8_t kConfigurationHeader[] = {
    0xA5, 0x96, 0xEC, 0xF5, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x74, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x70, 0x01, 0x00, 0x00, 0xA1, 0x97, 0xEC, 0xF4,
};
// A host frame for the group, check word deliberately wrong: it must leave
// unchanged.
const uint8_t kGroupFrame[] = {
    0xA5, 0x96, 0xEC, 0xF5, 0x00, 0x00, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00, 0x90, 0x01, 0x00,
    0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78, 0xCA, 0xFE, 0xBA, 0xBE,
};

// ---- what the callbacks saw ------------------------------------------------

struct Event {
    enum Kind { Data, Status, Group } kind;
    int32_t id;
    int32_t code; // type of a data or group frame, code of a status
    std::string address;
    int32_t port;
    void* user;
    Bytes frame;
    DWORD thread;
};

class Recorder {
public:
    void Add(Event e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(e));
        changed_.notify_all();
    }
    // Waits (bounded) for an event after `*cursor` that matches; moves the
    // cursor past it.
    bool WaitFor(size_t* cursor, std::chrono::milliseconds limit,
                 const std::function<bool(const Event&)>& match, Event* found = nullptr) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto deadline = Clock::now() + limit;
        for (;;) {
            for (size_t i = *cursor; i < events_.size(); ++i) {
                if (match(events_[i])) {
                    *cursor = i + 1;
                    if (found != nullptr) {
                        *found = events_[i];
                    }
                    return true;
                }
            }
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
                return false;
            }
        }
    }
    size_t Size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_.size();
    }
    std::vector<Event> Since(size_t cursor) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::vector<Event>(events_.begin() + long(cursor), events_.end());
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Event> events_;
};

Recorder recorder;

void LIM_CALL OnData(int32_t id, uint32_t type, const uint8_t* frame, uint32_t length, void* user) {
    recorder.Add({Event::Data, id, int32_t(type), "", 0, user, Bytes(frame, frame + length),
                  GetCurrentThreadId()});
}

void LIM_CALL OnStatus(int32_t id, int32_t code, const char* address, int32_t port, void* user) {
    recorder.Add({Event::Status,
                  id,
                  code,
                  std::string(address, strnlen(address, 16)),
                  port,
                  user,
                  {},
                  GetCurrentThreadId()});
}

void LIM_CALL OnGroup(uint32_t type, const uint8_t* frame, uint32_t length, void* user) {
    recorder.Add({Event::Group, 0, int32_t(type), "", 0, user, Bytes(frame, frame + length), 0});
}

std::function<bool(const Event&)> StatusOf(int32_t id, int32_t code) {
    return [=](const Event& e) { return e.kind == Event::Status && e.id == id && e.code == code; };
}

std::function<bool(const Event&)> DataOf(int32_t id, int32_t type) {
    return [=](const Event& e) { return e.kind == Event::Data && e.id == id && e.code == type; };
}

void* const kLinkUser = reinterpret_cast<void*>(uintptr_t(0x5EED1234));
void* const kScoutUser = reinterpret_cast<void*>(uintptr_t(0x5C0075));

// ---- the peer's capture of the group --------------------------------------

struct Captured {
    bool found = false;
    std::string source;
    unsigned typeOfService = 0;
};

// Waits (bounded) until limpeer has captured a datagram with exactly these
// bytes; says where it came from and with which IP type of service.
Captured WaitForDatagram(const Bytes& bytes, std::chrono::milliseconds limit) {
    std::string wanted = Hex(bytes);
    auto deadline = Clock::now() + limit;
    Captured c;
    do {
        FILE* f = std::fopen(settings.capturePath.c_str(), "r");
        if (f != nullptr) {
            char source[32];
            unsigned tos = 0;
            static char line[140000];
            while (!c.found && std::fscanf(f, "%31s %u %139999s", source, &tos, line) == 3) {
                if (wanted == line) {
                    c.found = true;
                    c.source = source;
                    c.typeOfService = tos;
                }
            }
            std::fclose(f);
        }
        if (!c.found) {
            Sleep(50);
        }
    } while (!c.found && Clock::now() < deadline);
    return c;
}

using std::chrono::milliseconds;
using std::chrono::seconds;

// ---- the scenarios ---------------------------------------------------------

TEST(Exports, EveryNameOfThisPlatformBindsAndNoOtherSpelling) {
    ASSERT_NE(gearlinkModule, nullptr) << settings.gearlinkPath << " did not load";
    ASSERT_NE(gearscoutModule, nullptr) << settings.gearscoutPath << " did not load";
    EXPECT_TRUE(AllBound());
    // The other platform's spellings, and the half-decorated one.
    std::vector<const char*> wrongLink = {"GearlinkInit@12", "_SendLIM"};
    std::vector<const char*> wrongScout = {"OpenGearscout@8", "_BroadcastLim_Ext"};
    if (kWide) {
        wrongLink.insert(wrongLink.end(), {"_GearlinkInit@12", "_SendLIM@12"});
        wrongScout.insert(wrongScout.end(), {"_OpenGearscout@8", "_BroadcastLim_Ext@0"});
    } else {
        wrongLink.insert(wrongLink.end(), {"GearlinkInit", "SendLIM"});
        wrongScout.insert(wrongScout.end(), {"OpenGearscout", "BroadcastLim_Ext"});
    }
    for (const char* name : wrongLink) {
        EXPECT_EQ(GetProcAddress(gearlinkModule, name), nullptr) << name;
    }
    for (const char* name : wrongScout) {
        EXPECT_EQ(GetProcAddress(gearscoutModule, name), nullptr) << name;
    }
}

TEST(Lifecycle, VersionsAndCallsBeforeInitialisation) {
    ASSERT_TRUE(AllBound());
    EXPECT_EQ(link.getVersion(), 1007);
    EXPECT_EQ(scout.getVersion(), 1004);
    EXPECT_GE(link.getVersion(), GEARLINK_VERSION_STATS);
    EXPECT_GE(scout.getVersion(), GEARSCOUT_VERSION_STATS);
    GearlinkStats linkStats;
    GearscoutStats scoutStats;
    EXPECT_FALSE(link.getStats(1, &linkStats, sizeof linkStats));
    EXPECT_FALSE(scout.getStats(&scoutStats, sizeof scoutStats));

    EXPECT_FALSE(link.open(1, "127.0.0.1\0\0\0\0\0\0", settings.port));
    EXPECT_FALSE(link.close(1));
    EXPECT_FALSE(link.send(1, kHostFrame, 0));
    EXPECT_TRUE(link.destroy());

    uint8_t record[GEARSCOUT_LDBCONFIG_SIZE] = {};
    char source[GEARSCOUT_SOURCE_ADDRESS_SIZE] = "127.0.0.1";
    EXPECT_FALSE(scout.broadcast(kGroupFrame, 0));
    EXPECT_FALSE(scout.broadcastRequest());
    EXPECT_FALSE(scout.queueConfiguration(record, source));
    EXPECT_TRUE(scout.close());
}

// One device through its whole life: connect, hello, keep-alive, a frame
// both ways, a lost link and the reconnect, close.
TEST(Gearlink, DeviceSessionAgainstTheLinuxPeer) {
    ASSERT_TRUE(AllBound());
    ASSERT_GT(settings.port, 0);
    const int32_t id = 7;
    char address[16] = "127.0.0.1";
    size_t cursor = recorder.Size();

    ASSERT_TRUE(link.init(kLinkUser, OnData, OnStatus));
    auto opened = Clock::now();
    ASSERT_TRUE(link.open(id, address, settings.port));

    Event connected;
    ASSERT_TRUE(recorder.WaitFor(&cursor, seconds(5), StatusOf(id, GEARLINK_CONNECTED), &connected))
        << "no 2001 within 5 s";
    EXPECT_EQ(connected.address, "127.0.0.1");
    EXPECT_EQ(connected.port, settings.port);
    EXPECT_EQ(connected.user, kLinkUser);
    EXPECT_NE(connected.thread, GetCurrentThreadId());

    Event hello;
    ASSERT_TRUE(recorder.WaitFor(&cursor, seconds(3), DataOf(id, 501), &hello));
    ASSERT_EQ(hello.frame.size(), 40u);
    EXPECT_EQ(Word(hello.frame.data(), 2), uint32_t(id)) << "route names the device";
    EXPECT_EQ(Word(hello.frame.data(), 4), 1u) << "first connection";
    EXPECT_EQ(hello.user, kLinkUser);
    EXPECT_EQ(hello.thread, connected.thread) << "both callbacks on the dispatcher thread";

    {
        SCOPED_TRACE("a host frame reaches the device with route 0 and its check word set");
        size_t from = cursor;
        ASSERT_TRUE(link.send(id, kHostFrame, 0x7FFFFFFF));
        Event report;
        ASSERT_TRUE(recorder.WaitFor(&from, seconds(3), DataOf(id, 500), &report));
        ASSERT_EQ(report.frame.size(), 40 + sizeof kHostFrameOnWire);
        EXPECT_EQ(Hex(Bytes(report.frame.begin() + 40, report.frame.end())),
                  Hex(Bytes(std::begin(kHostFrameOnWire), std::end(kHostFrameOnWire))));
        EXPECT_EQ(Word(report.frame.data(), 2), uint32_t(id));
    }

    {
        SCOPED_TRACE("the keep-alive is answered");
        size_t from = cursor;
        EXPECT_TRUE(recorder.WaitFor(&from, seconds(12), StatusOf(id, GEARLINK_KEEPALIVE_ANSWERED)))
            << "no 2004 within 12 s of opening";
        auto answeredAfter =
            std::chrono::duration_cast<milliseconds>(Clock::now() - opened).count();
        std::printf("keep-alive answered %lld ms after OpenGearlink\n",
                    static_cast<long long>(answeredAfter));
    }

    {
        SCOPED_TRACE("a lost link is reported and the device reconnects");
        size_t from = recorder.Size();
        ASSERT_TRUE(link.send(id, kDropLink, 0));
        ASSERT_TRUE(recorder.WaitFor(&from, seconds(5), StatusOf(id, GEARLINK_CLOSING)))
            << "no 2003 after the peer dropped the link";
        auto lost = Clock::now();
        ASSERT_TRUE(recorder.WaitFor(&from, seconds(8), StatusOf(id, GEARLINK_CONNECTED)))
            << "no reconnect";
        Event again;
        ASSERT_TRUE(recorder.WaitFor(&from, seconds(3), DataOf(id, 501), &again));
        EXPECT_EQ(Word(again.frame.data(), 4), 2u) << "second connection";
        std::printf("reconnected %lld ms after 2003\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<milliseconds>(Clock::now() - lost).count()));
        cursor = from;
    }

    {
        SCOPED_TRACE("the counters saw all of it, through the stdcall export");
        GearlinkStats s;
        std::memset(&s, 0, sizeof s);
        ASSERT_TRUE(link.getStats(id, &s, sizeof s));
        EXPECT_EQ(s.size, sizeof s);
        EXPECT_EQ(s.linkUp, 1u);
        EXPECT_EQ(s.connections, 2u);
        EXPECT_EQ(s.framesAccepted, 2u);
        EXPECT_GE(s.framesDelivered, 3u) << "two hellos and the report";
        EXPECT_EQ(s.framesReceived, s.framesDelivered + s.waitingToHostFrames);
        EXPECT_GE(s.keepAliveReplies, 1u);
        EXPECT_EQ(s.resetsClosedByDevice + s.resetsWriteFailed + s.resetsSilence, 1u);
    }

    auto closing = Clock::now();
    EXPECT_TRUE(link.close(id));
    auto closeTook = Clock::now() - closing;
    // The worker is woken, not waited out.
    EXPECT_LT(closeTook, milliseconds(1000)) << "close wakes the worker";
    EXPECT_FALSE(link.close(id));
    EXPECT_FALSE(link.send(id, kHostFrame, 0));
    size_t afterClose = recorder.Size();
    Sleep(300);
    for (const Event& e : recorder.Since(afterClose)) {
        ADD_FAILURE() << "callback after close: kind " << e.kind << " code " << e.code;
    }
    EXPECT_TRUE(link.destroy());
}

// User and kernel time of this whole process so far, in seconds.
double ProcessCpuSeconds() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        return 0;
    }
    auto seconds100ns = [](const FILETIME& t) {
        return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) |
                                   t.dwLowDateTime) /
               1e7;
    };
    return seconds100ns(kernel) + seconds100ns(user);
}

// A TCP socket bound to 127.0.0.1 on a port of the system's choice;
// INVALID_SOCKET when none can be had.
SOCKET BoundLoopbackSocket(uint16_t* port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof sa;
    if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
        if (s != INVALID_SOCKET) {
            closesocket(s);
        }
        return INVALID_SOCKET;
    }
    *port = ntohs(sa.sin_port);
    return s;
}

TEST(Gearlink, UnreachableDeviceReportsEachFailedAttempt) {
    ASSERT_TRUE(AllBound());
    // A port held by a socket that never listens: every attempt is refused.
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    uint16_t refusingPort = 0;
    SOCKET holder = BoundLoopbackSocket(&refusingPort);
    ASSERT_NE(holder, INVALID_SOCKET);
    const int32_t id = 3;
    char address[16] = "127.0.0.1";
    size_t cursor = recorder.Size();
    ASSERT_TRUE(link.init(kLinkUser, OnData, OnStatus));
    const double cpuBefore = ProcessCpuSeconds();
    const auto wallBefore = Clock::now();
    ASSERT_TRUE(link.open(id, address, refusingPort));
    EXPECT_TRUE(link.send(id, kHostFrame, 0)) << "accepted while unconnected";
    EXPECT_TRUE(recorder.WaitFor(&cursor, seconds(6), StatusOf(id, GEARLINK_CLOSING)));
    EXPECT_TRUE(recorder.WaitFor(&cursor, seconds(6), StatusOf(id, GEARLINK_CLOSING)))
        << "every attempt ends in 2003";
    // A refused attempt waits out its pace asleep: a wait that wakes again
    // and again on the failed socket costs a third of a core or more.
    const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    std::printf("refused attempts: %.2f s of CPU in %.2f s (%.0f %%)\n", cpu, wall,
                100.0 * cpu / wall);
    EXPECT_LT(cpu, 0.15 * wall) << "the worker spins while the device refuses";
    for (const Event& e : recorder.Since(0)) {
        EXPECT_FALSE(e.kind == Event::Status && e.id == id && e.code == GEARLINK_CONNECTED);
    }
    EXPECT_TRUE(link.destroy());
    closesocket(holder);
    WSACleanup();
}

// A data concentrator's load in one 32-bit process: a thousand devices, all
// open at once, all connected, and a destroy that ends them all. The devices
// are connections that a listener of this process accepts and holds.
std::atomic<int> manyConnected{0};
std::atomic<bool> manySeen[1000];

void LIM_CALL OnManyData(int32_t, uint32_t, const uint8_t*, uint32_t, void*) {}

void LIM_CALL OnManyStatus(int32_t id, int32_t code, const char*, int32_t, void*) {
    if (code == GEARLINK_CONNECTED && id >= 0 && id < 1000 && !manySeen[id].exchange(true)) {
        manyConnected.fetch_add(1);
    }
}

TEST(Gearlink, AThousandDevicesInOneProcessAllConnect) {
    ASSERT_TRUE(AllBound());
    constexpr int kDevices = 1000;
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    uint16_t port = 0;
    SOCKET listener = BoundLoopbackSocket(&port);
    ASSERT_NE(listener, INVALID_SOCKET);
    ASSERT_EQ(listen(listener, SOMAXCONN), 0);
    std::vector<SOCKET> accepted;
    std::thread acceptor([&] {
        for (;;) {
            SOCKET c = accept(listener, nullptr, nullptr);
            if (c == INVALID_SOCKET) {
                return; // the listener was closed
            }
            accepted.push_back(c);
        }
    });
    for (auto& seen : manySeen) {
        seen = false;
    }
    manyConnected = 0;
    char address[16] = "127.0.0.1";
    ASSERT_TRUE(link.init(nullptr, OnManyData, OnManyStatus));
    const auto start = Clock::now();
    int opened = 0;
    for (int id = 0; id < kDevices && link.open(id, address, port); ++id) {
        ++opened;
    }
    EXPECT_EQ(opened, kDevices) << "OpenGearlink said false";
    const auto until = start + seconds(60);
    while (manyConnected.load() < opened && Clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(50));
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%d devices open, %d connected after %.1f s\n", opened, manyConnected.load(), took);
    EXPECT_EQ(manyConnected.load(), kDevices);
    const auto destroyStart = Clock::now();
    EXPECT_TRUE(link.destroy());
    std::printf("GearlinkDestory: %.2f s\n",
                std::chrono::duration<double>(Clock::now() - destroyStart).count());
    closesocket(listener);
    acceptor.join();
    for (SOCKET c : accepted) {
        closesocket(c);
    }
    WSACleanup();
}

class GearscoutWire : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(AllBound());
        if (settings.capturePath.empty()) {
            GTEST_SKIP() << "no private network namespace: multicast from wine would leave by the "
                            "machine's default route, so the group scenarios do not run";
        }
    }
};

TEST_F(GearscoutWire, RequestFramesAndConfigurationLeaveAsGiven) {
    size_t cursor = recorder.Size();
    ASSERT_TRUE(scout.open(kScoutUser, OnGroup));

    EXPECT_TRUE(scout.broadcastRequest());
    EXPECT_TRUE(WaitForDatagram(Bytes(std::begin(kDiscoveryRequest), std::end(kDiscoveryRequest)),
                                seconds(5))
                    .found)
        << "BroadcastLim_Ext: the 40 bytes of the discovery request";

    EXPECT_TRUE(scout.broadcast(kGroupFrame, 0x1234));
    EXPECT_TRUE(
        WaitForDatagram(Bytes(std::begin(kGroupFrame), std::end(kGroupFrame)), seconds(5)).found)
        << "BroadcastLim: the frame unchanged, wrong check word included";

    uint8_t record[GEARSCOUT_LDBCONFIG_SIZE];
    for (size_t i = 0; i < sizeof record; ++i) {
        record[i] = uint8_t(i * 7 + 1);
    }
    char source[GEARSCOUT_SOURCE_ADDRESS_SIZE] = {};
    std::snprintf(source, sizeof source, "%s", settings.sourceAddress.c_str());
    EXPECT_TRUE(scout.queueConfiguration(record, source));
    Bytes configuration(std::begin(kConfigurationHeader), std::end(kConfigurationHeader));
    configuration.insert(configuration.end(), record, record + sizeof record);
    Captured sent = WaitForDatagram(configuration, seconds(5));
    EXPECT_TRUE(sent.found) << "BroadcastLim_SetLDBCONFIG: 368 bytes";
    EXPECT_EQ(sent.source, settings.sourceAddress) << "sent from the host's source address";
    EXPECT_EQ(sent.typeOfService, 20u) << "with IP type of service 20";

    // The worker places its receive socket in its first steps, after the
    // requests above may already have been answered; so ask again, as a host
    // polling for devices would, until an answer comes back (bounded).
    Event answer;
    bool answered = false;
    for (int attempt = 0; attempt < 12 && !answered; ++attempt) {
        EXPECT_TRUE(scout.broadcastRequest());
        answered = recorder.WaitFor(
            &cursor, milliseconds(500),
            [](const Event& e) { return e.kind == Event::Group && e.code == 101; }, &answer);
    }
    ASSERT_TRUE(answered) << "the device's discovery answer did not reach the callback in 6 s";
    EXPECT_EQ(answer.user, kScoutUser);
    EXPECT_EQ(answer.frame.size(), 40u);
    EXPECT_EQ(Word(answer.frame.data(), 4), 0xD0D0u);
    GearscoutStats counted;
    ASSERT_TRUE(scout.getStats(&counted, sizeof counted));
    EXPECT_EQ(counted.size, sizeof counted);
    EXPECT_GE(counted.framesDelivered, 1u);
    EXPECT_GE(counted.datagramsReceived, 1u);
    EXPECT_EQ(counted.framesReceived,
              counted.framesDelivered + counted.framesDropped + counted.framesWaiting);
    EXPECT_GE(counted.moves, 1u);
    EXPECT_TRUE(scout.close());
    EXPECT_FALSE(scout.broadcastRequest());
}

// A frame with a right check word; `total` is what its header announces, and
// only `present` bytes of it are kept (all of them when 0).
Bytes GroupFrame(uint32_t type, uint32_t param0, uint32_t total, size_t present = 0) {
    Bytes f(total, 0);
    const uint32_t words[9] = {0xF5EC96A5u, 0x01000000u, 0, type, param0, 0, 0, 0, total};
    uint32_t check = 0;
    for (int i = 0; i < 9; ++i) {
        if (i != 2) {
            check ^= words[i];
        }
    }
    for (int i = 0; i < 10; ++i) {
        const uint32_t w = i < 9 ? words[i] : check;
        for (int b = 0; b < 4; ++b) {
            f[size_t(4 * i + b)] = uint8_t(w >> (8 * b));
        }
    }
    if (present != 0) {
        f.resize(present);
    }
    return f;
}

// Any host on the segment may send anything to the group: an empty datagram,
// one longer than the library reads, headers announcing more than their
// datagram holds. Each is followed by a marker; every marker reaches the
// callback and nothing else does, as on Linux.
TEST_F(GearscoutWire, BadDatagramsNeitherDeafenDiscoveryNorJoinTheNext) {
    constexpr int32_t kMarker = 0xB00;
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET device = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(device, INVALID_SOCKET);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(2111);
    group.sin_addr.s_addr = inet_addr("237.1.1.200");
    auto send = [&](const Bytes& b) {
        return sendto(device, reinterpret_cast<const char*>(b.data()), int(b.size()), 0,
                      reinterpret_cast<const sockaddr*>(&group), sizeof group) == int(b.size());
    };
    auto marker = [](uint32_t i) {
        return [i](const Event& e) {
            return e.kind == Event::Group && e.code == kMarker && Word(e.frame.data(), 4) == i;
        };
    };

    size_t cursor = recorder.Size();
    ASSERT_TRUE(scout.open(kScoutUser, OnGroup));
    // The worker joins in its first steps: a marker until one is heard.
    bool joined = false;
    for (uint32_t attempt = 0; attempt < 12 && !joined; ++attempt) {
        ASSERT_TRUE(send(GroupFrame(kMarker, 1000 + attempt, 40)));
        joined = recorder.WaitFor(&cursor, milliseconds(500), marker(1000 + attempt));
    }
    ASSERT_TRUE(joined) << "discovery heard nothing from the group in 6 s";
    GearscoutStats before;
    ASSERT_TRUE(scout.getStats(&before, sizeof before));

    const Bytes bad[] = {Bytes(), Bytes(6000, 0x44), GroupFrame(0x820, 0, 80, 40),
                         GroupFrame(0x820, 0, 5000, 40)};
    for (uint32_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(send(bad[i])) << i;
        Sleep(20);
        ASSERT_TRUE(send(GroupFrame(kMarker, i, 40))) << i;
        Sleep(30);
    }
    size_t last = cursor;
    EXPECT_TRUE(recorder.WaitFor(&last, seconds(3), marker(3)));
    std::vector<uint32_t> heard;
    for (const Event& e : recorder.Since(cursor)) {
        heard.push_back(e.code == kMarker ? Word(e.frame.data(), 4) : 0xFFFFu);
    }
    EXPECT_EQ(heard, (std::vector<uint32_t>{0, 1, 2, 3})) << "the markers alone, in order";
    GearscoutStats after;
    ASSERT_TRUE(scout.getStats(&after, sizeof after));
    EXPECT_EQ(after.malformed - before.malformed, 3u) << "the long one and the two headers";
    EXPECT_EQ(after.receiveErrors, 0u);
    EXPECT_TRUE(scout.close());
    closesocket(device);
    WSACleanup();
}

bool ParseArguments(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        std::string value = argv[i + 1];
        if (key == "--gearlink") {
            settings.gearlinkPath = value;
        } else if (key == "--gearscout") {
            settings.gearscoutPath = value;
        } else if (key == "--port") {
            settings.port = std::atoi(value.c_str());
        } else if (key == "--capture") {
            settings.capturePath = value;
        } else if (key == "--source") {
            settings.sourceAddress = value;
        } else {
            return false;
        }
    }
    return !settings.gearlinkPath.empty() && !settings.gearscoutPath.empty() && settings.port > 0 &&
           settings.capturePath.empty() == settings.sourceAddress.empty();
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!ParseArguments(argc, argv)) {
        std::fprintf(stderr,
                     "usage: HostTest.exe --gearlink DLL --gearscout DLL --port N "
                     "[--capture FILE --source ADDRESS]\n");
        return 2;
    }
    LoadBoth();
    return RUN_ALL_TESTS();
}
