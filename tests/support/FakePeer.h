// FakePeer: a LIM device stand-in for tests, a real TCP server on 127.0.0.1.
//
// It listens on a port of its own choosing (port 0), accepts one connection
// at a time (a new one replaces the old), reads everything that arrives on a
// background thread and cuts it into LIM frames. Tests tell it to send bytes
// split as they like, to answer keep-alives, to stop reading, to close the
// connection orderly or with a reset, or to stop listening.
//
// Thread contract: every public operation may be called from any thread; the
// background thread ends in the destructor. Every wait is bounded by the
// time-out it is given.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/TestFrames.h"

namespace limtest {

// A TCP socket bound to 127.0.0.1 on a port the system chose, not yet
// listening; its port goes to *port. -1 when none could be made.
int BoundLoopbackSocket(uint16_t* port);

class FakePeer {
public:
    FakePeer();
    ~FakePeer();

    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    uint16_t Port() const { return port_; }

    // Answer every keep-alive (type 10) with a reply (type 11), route kept.
    void SetReplyToKeepAlive(bool on) { replyToKeepAlive_ = on; }
    // While off, nothing is read from the connection (its buffers fill up).
    void SetReading(bool on) { reading_ = on; }

    int Accepted() const;
    bool WaitAccepted(int count, int timeoutMs);
    // True once the current connection has been closed by the client side.
    bool WaitClientClosed(int timeoutMs);

    // Every frame received so far, in order of arrival, as it came.
    std::vector<Bytes> Frames() const;
    size_t CountOfType(uint32_t type) const;
    bool WaitFrames(size_t count, int timeoutMs);
    bool WaitTypeCount(uint32_t type, size_t count, int timeoutMs);
    size_t BytesReceived() const;
    void ClearFrames();

    // Sends on the current connection in pieces of `chunk` bytes (0: all at
    // once), pausing `gapMs` between pieces. False without a connection or
    // when the bytes could not be sent within a few seconds.
    bool Send(const Bytes& bytes, size_t chunk = 0, int gapMs = 0);
    void CloseConnection();
    void ResetConnection();
    void StopListening();

private:
    void Loop();
    void DropConnectionLocked(bool reset);
    void Consume();
    bool WaitFor(int timeoutMs, const std::function<bool()>& done);

    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> replyToKeepAlive_{false};
    std::atomic<bool> reading_{true};

    mutable std::mutex lock_;
    std::condition_variable changed_;
    int connection_ = -1;
    bool clientClosed_ = false;
    int accepted_ = 0;
    size_t bytesReceived_ = 0;
    Bytes pending_;
    std::vector<Bytes> frames_;

    std::mutex sendLock_;
    std::thread thread_;
};

// A port on 127.0.0.1 on which a connection attempt is refused: a socket is
// bound to it but does not listen, so no one else gets it meanwhile.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    uint16_t Port() const { return port_; }

private:
    int socket_ = -1;
    uint16_t port_ = 0;
};

} // namespace limtest
