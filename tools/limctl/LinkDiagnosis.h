// Why a device does not connect, in words.
//
// The library reports a failed attempt only as "closing" (2003), whatever the
// cause. While a device has never connected, each 2003 lets this class try a
// plain TCP connect of its own to the same address and port, on a thread of
// its own (never on the library's callback thread), and name what the system
// said: refused, no route to host, unreachable, or no answer within the
// library's 1.5 s. Once the device has connected it stays quiet: a link that
// was up and went down says why in the library's own notifications.
//
// Thread contract: OnStatus may be called from the library's callback thread,
// TakeNewReason and Reason from any one other thread. The destructor waits
// for a probe under way (at most about 1.5 s).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class LinkDiagnosis {
public:
    LinkDiagnosis(uint32_t addressNetOrder, uint16_t port);
    ~LinkDiagnosis();
    LinkDiagnosis(const LinkDiagnosis&) = delete;
    LinkDiagnosis& operator=(const LinkDiagnosis&) = delete;

    // Every notification code of this device, as it comes.
    void OnStatus(int code);
    // True once per new reason, with its text ("refused (nothing listens on
    // 192.0.2.10:5000)").
    bool TakeNewReason(std::string* text);
    // The latest reason, short ("refused", "no route to host", "unreachable",
    // "no answer"); "" while none is known.
    std::string Reason() const;
    bool EverConnected() const { return connected_; }

    // One plain connect with the library's time limit; the short reason and
    // the whole sentence. Blocks up to that limit.
    static void Probe(uint32_t addressNetOrder, uint16_t port, std::string* reason,
                      std::string* sentence);

private:
    void Run();

    const uint32_t address_;
    const uint16_t port_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> probing_{false};
    mutable std::mutex lock_;
    std::thread worker_; // guarded by lock_
    std::string reason_;
    std::string sentence_;
    bool fresh_ = false;
};
