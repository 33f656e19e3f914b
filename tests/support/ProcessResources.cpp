#include "tests/support/ProcessResources.h"

#include <dirent.h>

#include <chrono>
#include <thread>

namespace limtest {

namespace {

// Entries of a /proc directory, "." and ".." left out. The descriptor of the
// listing itself is open while /proc/self/fd is read and is not counted.
int Entries(const char* path, bool lessOwnDescriptor) {
    DIR* d = opendir(path);
    if (d == nullptr) {
        return -1;
    }
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(d);
    return lessOwnDescriptor ? n - 1 : n;
}

} // namespace

ResourceCount ProcessResources::Now() {
    // ThreadSanitizer's run-time starts a thread of its own at the process's
    // first thread creation, and keeps it; one thread made and joined before
    // the first reading keeps that thread out of every comparison.
    static const bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
    return {Entries("/proc/self/fd", true), Entries("/proc/self/task", false)};
}

ResourceCount ProcessResources::WaitBackTo(const ResourceCount& baseline, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    ResourceCount now = Now();
    while ((now.descriptors > baseline.descriptors || now.threads > baseline.threads) &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = Now();
    }
    return now;
}

} // namespace limtest
