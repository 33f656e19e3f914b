#include "tools/limctl/LinkDiagnosis.h"

#include "gearlink.h"
#include "platform/platform.h"
#include "tools/common/ToolArgs.h"

namespace {

// The library gives up on an attempt after this long; a probe that waits as
// long sees what the library saw.
constexpr int64_t kAttemptMs = 1500;
constexpr int kSliceMs = 50;

} // namespace

LinkDiagnosis::LinkDiagnosis(uint32_t addressNetOrder, uint16_t port)
    : address_(addressNetOrder), port_(port) {}

LinkDiagnosis::~LinkDiagnosis() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> hold(lock_);
        worker = std::move(worker_);
    }
    if (worker.joinable()) {
        worker.join();
    }
}

void LinkDiagnosis::OnStatus(int code) {
    if (code == GEARLINK_CONNECTED) {
        connected_ = true;
        return;
    }
    if (code != GEARLINK_CLOSING || connected_ || probing_.exchange(true)) {
        return;
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (worker_.joinable()) {
        worker_.join(); // finished: probing_ was false
    }
    worker_ = std::thread([this] { Run(); });
}

void LinkDiagnosis::Run() {
    std::string reason;
    std::string sentence;
    Probe(address_, port_, &reason, &sentence);
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (reason != reason_ && !connected_) {
            reason_ = reason;
            sentence_ = sentence;
            fresh_ = true;
        }
    }
    probing_ = false;
}

bool LinkDiagnosis::TakeNewReason(std::string* text) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!fresh_) {
        return false;
    }
    fresh_ = false;
    *text = sentence_;
    return true;
}

std::string LinkDiagnosis::Reason() const {
    std::lock_guard<std::mutex> hold(lock_);
    return reason_;
}

void LinkDiagnosis::Probe(uint32_t addressNetOrder, uint16_t port, std::string* reason,
                          std::string* sentence) {
    const std::string where = limtool::FormatIPv4(addressNetOrder) + ":" + std::to_string(port);
    uint16_t granted = 0;
    plat::SocketHandle s = plat::kNoSocket;
    if (plat::SocketLayerStart(2, 2, &granted)) {
        s = plat::TcpSocket();
    }
    if (s == plat::kNoSocket || !plat::SetNonBlocking(s, true)) {
        *reason = "unknown";
        *sentence = "unknown (no socket for a test connect to " + where + ")";
        plat::ShutdownAndClose(s);
        plat::SocketLayerCleanup();
        return;
    }
    int error = 0;
    bool connected = false;
    plat::ConnectStart start = plat::StartConnect(s, addressNetOrder, port);
    if (start == plat::ConnectStart::Failed) {
        error = plat::LastSocketError();
    } else if (start == plat::ConnectStart::Done) {
        connected = true;
    } else {
        // Some systems mark a failed connect only as an exception, not as
        // writable; the pending error says it on every system.
        const int64_t end = plat::SteadyMs() + kAttemptMs;
        while (error == 0 && !connected && plat::SteadyMs() < end) {
            bool writable = false;
            plat::WaitReady(s, false, true, kSliceMs * 1000, nullptr, &writable);
            plat::GetIntOption(s, plat::IntOption::Error, &error);
            connected = writable && error == 0;
        }
    }
    plat::ShutdownAndClose(s);
    plat::SocketLayerCleanup();
    if (connected) {
        *reason = "accepted, then closed";
        // Either the device came up between the library's attempt and this
        // one, or it takes connections and ends them: both were seen, so say both.
        *sentence = "the library's attempt ended (2003), yet a plain TCP connect to " + where +
                    " right after it succeeds: the device may have just started listening (the "
                    "library tries again within 1.5 s), or it takes connections but does not "
                    "keep the library's";
        return;
    }
    if (error == 0) {
        *reason = "no answer";
        *sentence = "no answer within 1.5 s from " + where +
                    " (the host is down, does not answer ARP, or a firewall drops the attempt)";
        return;
    }
    switch (plat::ClassifyConnectError(error)) {
        case plat::ConnectFailure::Refused:
            *reason = "refused";
            *sentence = "refused (the host answers, but nothing listens on " + where + ")";
            break;
        case plat::ConnectFailure::HostUnreachable:
            *reason = "no route to host";
            *sentence = "no route to host " + limtool::FormatIPv4(addressNetOrder) +
                        " (it does not answer on its network)";
            break;
        case plat::ConnectFailure::NetworkUnreachable:
            *reason = "unreachable";
            *sentence = "unreachable (this machine has no route to the network of " +
                        limtool::FormatIPv4(addressNetOrder) + ")";
            break;
        case plat::ConnectFailure::TimedOut:
            *reason = "no answer";
            *sentence = "no answer within 1.5 s from " + where;
            break;
        case plat::ConnectFailure::NoDescriptor:
            *reason = "no descriptor left";
            *sentence =
                "no descriptor left for a test connect (the process's limit of open "
                "files is reached: ulimit -n)";
            break;
        case plat::ConnectFailure::NoMemory:
            *reason = "memory refused";
            *sentence = "the system refused the memory for a test connect";
            break;
        case plat::ConnectFailure::Other:
            *reason = "failed";
            *sentence = "a test connect to " + where + " failed: " + plat::SocketErrorText(error) +
                        " (system error " + std::to_string(error) + ")";
            break;
    }
}
