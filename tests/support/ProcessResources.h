// ProcessResources: what the process holds right now, read from /proc/self,
// so that a test can prove a library gave back every descriptor and thread it
// took.
//
// Thread contract: any thread; each call reads /proc afresh.
#pragma once

namespace limtest {

struct ResourceCount {
    int descriptors;
    int threads;
};

class ProcessResources {
public:
    static ResourceCount Now();
    // Waits at most timeoutMs until the process holds no more than `baseline`
    // (threads that were joined may take a moment to leave /proc). Returns
    // what it saw last.
    static ResourceCount WaitBackTo(const ResourceCount& baseline, int timeoutMs);
};

} // namespace limtest
