#include "tests/support/FakePeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/LimAnalyze.h"
#include "core/LimFrame.h"

namespace limtest {

int BoundLoopbackSocket(uint16_t* port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return -1;
    }
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(s);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return s;
}

FakePeer::FakePeer() {
    listener_ = BoundLoopbackSocket(&port_);
    if (listener_ >= 0) {
        listen(listener_, 8);
        // Readiness can vanish before accept (a client that gave up).
        fcntl(listener_, F_SETFL, fcntl(listener_, F_GETFL, 0) | O_NONBLOCK);
    }
    thread_ = std::thread(&FakePeer::Loop, this);
}

FakePeer::~FakePeer() {
    stop_ = true;
    thread_.join();
    std::lock_guard<std::mutex> hold(lock_);
    DropConnectionLocked(false);
    if (listener_ >= 0) {
        close(listener_);
    }
}

void FakePeer::Loop() {
    std::vector<uint8_t> buffer(256 * 1024);
    while (!stop_) {
        pollfd p[2];
        int n = 0;
        int listener = -1;
        int connection = -1;
        {
            std::lock_guard<std::mutex> hold(lock_);
            listener = listener_;
            connection = clientClosed_ ? -1 : connection_;
        }
        if (listener >= 0) {
            p[n++] = {listener, POLLIN, 0};
        }
        if (connection >= 0 && reading_) {
            p[n++] = {connection, POLLIN, 0};
        }
        if (n == 0 || poll(p, static_cast<nfds_t>(n), 10) <= 0) {
            if (n == 0) {
                usleep(10000);
            }
            continue;
        }
        for (int i = 0; i < n; ++i) {
            if (p[i].revents == 0) {
                continue;
            }
            if (p[i].fd == listener) {
                // A send in progress keeps the old connection open.
                std::lock_guard<std::mutex> sending(sendLock_);
                std::lock_guard<std::mutex> hold(lock_);
                if (listener_ != listener) {
                    continue;
                }
                int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    DropConnectionLocked(false);
                    connection_ = c;
                    clientClosed_ = false;
                    pending_.clear();
                    ++accepted_;
                    changed_.notify_all();
                }
                continue;
            }
            // Received under the lock: a descriptor closed meanwhile by a test
            // may already belong to another socket of this process.
            std::lock_guard<std::mutex> hold(lock_);
            if (connection_ != connection) {
                continue;
            }
            ssize_t got = recv(connection, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                clientClosed_ = true;
                changed_.notify_all();
            } else if (got > 0) {
                bytesReceived_ += static_cast<size_t>(got);
                pending_.insert(pending_.end(), buffer.begin(), buffer.begin() + got);
                Consume();
                changed_.notify_all();
            }
        }
    }
}

// Cuts pending_ into frames; called with lock_ held.
void FakePeer::Consume() {
    LimAnalyze scanner;
    size_t used = 0;
    std::vector<Bytes> replies;
    for (;;) {
        const uint8_t* frame = nullptr;
        int32_t length = 0;
        uint32_t r = scanner.FindFrame(
            pending_.data() + used, static_cast<uint32_t>(pending_.size() - used), &frame, &length);
        if (r == 0) {
            break;
        }
        if (length > 0) {
            frames_.emplace_back(frame, frame + length);
            if (replyToKeepAlive_ && lim::Type(frame) == lim::kTypeKeepAlive) {
                Bytes reply(frame, frame + length);
                lim::SetWord(reply.data(), lim::kWordType, lim::kTypeKeepAliveReply);
                lim::FixCheckWord(reply.data());
                replies.push_back(reply);
            }
        }
        used += r;
        if (used >= pending_.size()) {
            break;
        }
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(used));
    for (const Bytes& reply : replies) {
        // Header-only replies always fit into an idle socket's buffer.
        send(connection_, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

void FakePeer::DropConnectionLocked(bool reset) {
    if (connection_ < 0) {
        return;
    }
    if (reset) {
        linger l;
        l.l_onoff = 1;
        l.l_linger = 0;
        setsockopt(connection_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else {
        shutdown(connection_, SHUT_RDWR);
    }
    close(connection_);
    connection_ = -1;
    clientClosed_ = false;
}

bool FakePeer::WaitFor(int timeoutMs, const std::function<bool()>& done) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), done);
}

int FakePeer::Accepted() const {
    std::lock_guard<std::mutex> hold(lock_);
    return accepted_;
}

bool FakePeer::WaitAccepted(int count, int timeoutMs) {
    return WaitFor(timeoutMs, [&] { return accepted_ >= count; });
}

bool FakePeer::WaitClientClosed(int timeoutMs) {
    return WaitFor(timeoutMs, [&] { return clientClosed_; });
}

std::vector<Bytes> FakePeer::Frames() const {
    std::lock_guard<std::mutex> hold(lock_);
    return frames_;
}

size_t FakePeer::CountOfType(uint32_t type) const {
    std::lock_guard<std::mutex> hold(lock_);
    size_t n = 0;
    for (const Bytes& f : frames_) {
        n += lim::Type(f.data()) == type ? 1 : 0;
    }
    return n;
}

bool FakePeer::WaitFrames(size_t count, int timeoutMs) {
    return WaitFor(timeoutMs, [&] { return frames_.size() >= count; });
}

bool FakePeer::WaitTypeCount(uint32_t type, size_t count, int timeoutMs) {
    return WaitFor(timeoutMs, [&] {
        size_t n = 0;
        for (const Bytes& f : frames_) {
            n += lim::Type(f.data()) == type ? 1 : 0;
        }
        return n >= count;
    });
}

size_t FakePeer::BytesReceived() const {
    std::lock_guard<std::mutex> hold(lock_);
    return bytesReceived_;
}

void FakePeer::ClearFrames() {
    std::lock_guard<std::mutex> hold(lock_);
    frames_.clear();
}

bool FakePeer::Send(const Bytes& bytes, size_t chunk, int gapMs) {
    std::lock_guard<std::mutex> sending(sendLock_);
    int c = -1;
    {
        std::lock_guard<std::mutex> hold(lock_);
        c = connection_;
    }
    if (c < 0) {
        return false;
    }
    const size_t step = chunk == 0 ? bytes.size() : chunk;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t done = 0;
    while (done < bytes.size()) {
        const size_t piece = std::min(step, bytes.size() - done);
        size_t sent = 0;
        while (sent < piece) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            pollfd p = {c, POLLOUT, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            ssize_t n =
                send(c, bytes.data() + done + sent, piece - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            }
            sent += n > 0 ? static_cast<size_t>(n) : 0;
        }
        done += piece;
        if (gapMs > 0 && done < bytes.size()) {
            usleep(static_cast<useconds_t>(gapMs) * 1000);
        }
    }
    return true;
}

void FakePeer::CloseConnection() {
    std::lock_guard<std::mutex> sending(sendLock_);
    std::lock_guard<std::mutex> hold(lock_);
    DropConnectionLocked(false);
}

void FakePeer::ResetConnection() {
    std::lock_guard<std::mutex> sending(sendLock_);
    std::lock_guard<std::mutex> hold(lock_);
    DropConnectionLocked(true);
}

void FakePeer::StopListening() {
    std::lock_guard<std::mutex> hold(lock_);
    if (listener_ >= 0) {
        close(listener_);
        listener_ = -1;
    }
}

RefusingPort::RefusingPort() {
    socket_ = BoundLoopbackSocket(&port_);
}

RefusingPort::~RefusingPort() {
    if (socket_ >= 0) {
        close(socket_);
    }
}

} // namespace limtest
