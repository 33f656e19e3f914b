// A host process that really runs out of address space: the library says
// false where it cannot hold a frame, and the host lives on. Run in a child
// process with a lowered RLIMIT_AS, so that the test program itself is not
// starved; sanitizer builds reserve far more address space than the limit
// leaves and skip it.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "include/gearlink.h"
#include "tests/support/FakePeer.h"
#include "tests/support/TestFrames.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LIM_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LIM_UNDER_SANITIZER 1
#endif
#endif

namespace {

using limtest::Bytes;

constexpr char kLoopback[16] = "127.0.0.1";
// Devices that accept the connection (in the kernel's backlog) and never
// read: everything sent to them waits in the library.
constexpr int kStuckDevices = 24;
constexpr int32_t kReaderId = 100;
constexpr uint32_t kBigFrame = 64u << 20;

#ifndef LIM_UNDER_SANITIZER
void LIM_CALL IgnoreData(int32_t, uint32_t, const uint8_t*, uint32_t, void*) {}
void LIM_CALL IgnoreStatus(int32_t, int32_t, const char*, int32_t, void*) {}

uint64_t VirtualBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) {
            return std::stoull(line.substr(7)) * 1024;
        }
    }
    return 0;
}

// The child's run; its exit status says what went wrong (0: nothing).
int RunOutOfAddressSpace() {
    alarm(90);
    limtest::FakePeer reader;
    std::vector<int> listeners;
    std::vector<uint16_t> ports;
    for (int i = 0; i < kStuckDevices; ++i) {
        uint16_t port = 0;
        const int fd = limtest::BoundLoopbackSocket(&port);
        if (fd < 0 || listen(fd, 4) != 0) {
            return 10;
        }
        listeners.push_back(fd);
        ports.push_back(port);
    }
    Bytes big = limtest::MakeFrame(3000, kBigFrame);
    Bytes small = limtest::MakeFrame(3001, 1000);
    if (!GearlinkInit(nullptr, &IgnoreData, &IgnoreStatus)) {
        return 11;
    }
    for (int i = 0; i < kStuckDevices; ++i) {
        if (!OpenGearlink(i, kLoopback, ports[i])) {
            return 13;
        }
    }
    if (!OpenGearlink(kReaderId, kLoopback, reader.Port()) || !reader.WaitAccepted(1, 8000)) {
        return 14;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A gigabyte beyond what the process holds now: far less than the
    // devices' bounds together.
    const uint64_t limit = VirtualBytes() + (1ull << 30);
    rlimit lowered{limit, limit};
    if (setrlimit(RLIMIT_AS, &lowered) != 0) {
        return 15;
    }
    int refused = 0;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kStuckDevices; ++i) {
            if (!SendLIM(i, big.data(), 0)) {
                ++refused;
            }
        }
    }
    if (refused == 0) {
        return 20;
    }
    // The device that reads still gets what it is sent.
    for (int i = 0; i < 5; ++i) {
        if (!SendLIM(kReaderId, small.data(), 0)) {
            return 21;
        }
    }
    if (!reader.WaitTypeCount(3001, 5, 10000)) {
        return 22;
    }
    GearlinkDestory();
    std::printf("refused %d of %d\n", refused, 3 * kStuckDevices);
    std::fflush(stdout);
    return 0;
}
#endif

TEST(GearlinkAddressSpace, SendLimSaysFalseWhenTheAddressSpaceRunsOutAndTheHostLives) {
#ifdef LIM_UNDER_SANITIZER
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit a lowered address space";
#else
    if (sizeof(void*) < 8) {
        GTEST_SKIP() << "a 64-bit test";
    }
    std::fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(RunOutOfAddressSpace());
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status))
        << "the host process was ended, signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(0, WEXITSTATUS(status));
#endif
}

} // namespace
