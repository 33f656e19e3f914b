/*
 * Reads a set of loopback sockets with one epoll thread. Connect registers a socket under its link
 * index, Send writes on the caller's thread, and Loop turns what arrives into frames through the
 * link's Cutter and counts them in its Tally. The link list is filled before the thread starts and
 * keeps its size, so Loop indexes it without a lock.
 */
#include "bench/kit/BareHost.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace bench {

BareHost::BareHost(int links) : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    for (int i = 0; i < links; ++i) {
        links_.push_back(std::make_unique<Link>());
    }
    thread_ = std::thread([this] { Loop(); });
}

BareHost::~BareHost() {
    stop_ = true;
    // Loop sees the flag within about 100 ms, its epoll timeout; the sockets are closed only after
    // it has ended.
    thread_.join();
    for (auto& l : links_) {
        if (l->fd >= 0) {
            close(l->fd);
        }
    }
    close(epoll_);
}

bool BareHost::Connect(int link, uint16_t port) {
    Link& l = *links_[static_cast<size_t>(link)];
    l.fd = ConnectLoopback(port);
    if (l.fd < 0) {
        return false;
    }
    epoll_event e{EPOLLIN, {}};
    e.data.u64 = static_cast<uint64_t>(link);
    return epoll_ctl(epoll_, EPOLL_CTL_ADD, l.fd, &e) == 0;
}

void BareHost::Send(int link, const uint8_t* frame, size_t length) {
    int fd = links_[static_cast<size_t>(link)]->fd;
    for (size_t at = 0; at < length;) {
        ssize_t n = send(fd, frame + at, length - at, MSG_NOSIGNAL);
        if (n > 0) {
            at += static_cast<size_t>(n);
        } else if (errno != EINTR) {
            return;
        }
    }
}

void BareHost::Loop() {
    constexpr size_t kChunk = 256 * 1024;
    epoll_event events[64];
    while (!stop_) {
        int n = epoll_wait(epoll_, events, 64, 100);
        for (int i = 0; i < n; ++i) {
            Link& l = *links_[events[i].data.u64];
            ssize_t got = recv(l.fd, l.cutter.Space(kChunk), kChunk, MSG_DONTWAIT);
            if (got > 0) {
                l.cutter.Commit(static_cast<size_t>(got), [&](const uint8_t* f, uint32_t len) {
                    l.received.Count(f, len);
                    if (const int64_t ns = handlerNs_.load(std::memory_order_relaxed)) {
                        SpinNs(ns);
                    }
                });
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                // Epoll would report a closed link again and again, so it leaves the set; its
                // descriptor stays open until the destructor.
                epoll_ctl(epoll_, EPOLL_CTL_DEL, l.fd, nullptr);
            }
        }
    }
}

} // namespace bench
