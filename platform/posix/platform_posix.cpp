// POSIX (Linux) implementation of platform/platform.h.
#include "platform/platform.h"

#include "platform/FaultPoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

namespace plat {

namespace {

int Fd(SocketHandle s) {
    return static_cast<int>(s);
}

sockaddr_in MakeAddress(uint32_t addressNetOrder, uint16_t port) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addressNetOrder;
    return sa;
}

int SocketLevelName(IntOption option) {
    switch (option) {
        case IntOption::SendBuffer:
            return SO_SNDBUF;
        case IntOption::ReceiveBuffer:
            return SO_RCVBUF;
        case IntOption::Error:
            return SO_ERROR;
    }
    return -1;
}

// A datagram that RecvGroupDatagram drops; never returned to callers.
constexpr int kOutOfScope = -3;
// Bounds the datagrams of other interfaces or addresses that one read may
// drop, so that a flood of them cannot hold the caller.
constexpr int kMaxDroppedPerRead = 256;

// The index of the interface that carries `address`, and the broadcast
// address of the address's network.
void FindInterface(uint32_t address, uint32_t* index, uint32_t* broadcast) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return;
    }
    for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
        if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET ||
            reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr != address) {
            continue;
        }
        // An address label ("eth0:1") names its device before the colon.
        std::string device(p->ifa_name);
        device = device.substr(0, device.find(':'));
        *index = if_nametoindex(device.c_str());
        // The network's all-ones address, which the system treats as a
        // broadcast whether or not one was configured for the address.
        if ((p->ifa_flags & IFF_BROADCAST) != 0 && p->ifa_netmask != nullptr) {
            uint32_t mask = reinterpret_cast<sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr;
            if (ntohl(mask) < 0xFFFFFFFEu) {
                *broadcast = address | ~mask;
            }
        }
        break;
    }
    freeifaddrs(list);
}

// Linux numbers its loopback device 1 in every namespace.
constexpr uint32_t kLoopbackIndex = 1;

// Whether a datagram that came in through interface `arrivedOn` for
// `destination` is one a socket bound to the scope's address would get. As
// Windows' strong host model has it, that is only what arrives through the
// address's own interface, or what this host sent to the address itself.
bool InScope(const ReceiveScope& scope, uint32_t arrivedOn, uint32_t destination) {
    if (scope.localAddress == 0) {
        return true;
    }
    if (destination == scope.localAddress) {
        return arrivedOn == scope.interfaceIndex || arrivedOn == kLoopbackIndex;
    }
    if (arrivedOn != scope.interfaceIndex) {
        return false;
    }
    return IN_MULTICAST(ntohl(destination)) || destination == INADDR_BROADCAST ||
           (scope.broadcast != 0 && destination == scope.broadcast);
}

// One recvmsg without waiting. With a scope, a datagram outside it is
// consumed and reported as kOutOfScope.
int ReceiveOne(SocketHandle s, const ReceiveScope* scope, void* buffer, int size,
               uint32_t* fromAddress, uint16_t* fromPort) {
    sockaddr_in from;
    std::memset(&from, 0, sizeof from);
    iovec iov;
    iov.iov_base = buffer;
    iov.iov_len = static_cast<size_t>(size > 0 ? size : 0);
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (scope != nullptr) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    ssize_t n = recvmsg(Fd(s), &msg, MSG_DONTWAIT);
    if (n < 0) {
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? kRecvWouldBlock : kRecvError;
    }
    if (scope != nullptr) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) {
                continue;
            }
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            if (!InScope(*scope, static_cast<uint32_t>(info.ipi_ifindex), info.ipi_addr.s_addr)) {
                return kOutOfScope;
            }
        }
    }
    if (fromAddress != nullptr) {
        *fromAddress = from.sin_addr.s_addr;
    }
    if (fromPort != nullptr) {
        *fromPort = ntohs(from.sin_port);
    }
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
        errno = EMSGSIZE;
        return kRecvError;
    }
    if (n == 0) {
        errno = 0;
    }
    return static_cast<int>(n);
}

} // namespace

void SleepMs(int ms) {
    if (ms <= 0) {
        sched_yield();
        return;
    }
    timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

WallTime Now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    WallTime t;
    t.seconds = static_cast<int64_t>(ts.tv_sec);
    t.milliseconds = static_cast<uint16_t>(ts.tv_nsec / 1000000L);
    return t;
}

ClockTime LocalClockTime(int64_t seconds) {
    time_t s = static_cast<time_t>(seconds);
    tm parts{};
    localtime_r(&s, &parts);
    return ClockTime{parts.tm_hour, parts.tm_min, parts.tm_sec};
}

bool SocketLayerStart(int major, int minor, uint16_t* granted) {
    if (granted != nullptr) {
        *granted = static_cast<uint16_t>((major & 0xFF) | ((minor & 0xFF) << 8));
    }
    return true;
}

void SocketLayerCleanup() {}

int LastSocketError() {
    return errno;
}

bool ResolveIPv4(const char* hostName, uint32_t* addressNetOrder) {
    if (hostName == nullptr) {
        return false;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(hostName, nullptr, &hints, &result) != 0 || result == nullptr) {
        return false;
    }
    bool found = false;
    for (addrinfo* p = result; p != nullptr; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addr != nullptr) {
            *addressNetOrder = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
            found = true;
            break;
        }
    }
    freeaddrinfo(result);
    return found;
}

void ShutdownAndClose(SocketHandle s) {
    if (s == kNoSocket) {
        return;
    }
    shutdown(Fd(s), SHUT_RDWR);
    close(Fd(s));
}

void CloseSocket(SocketHandle s) {
    if (s != kNoSocket) {
        close(Fd(s));
    }
}

bool SetNonBlocking(SocketHandle s, bool on) {
    int flags = fcntl(Fd(s), F_GETFL, 0);
    if (flags < 0) {
        return false;
    }
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(Fd(s), F_SETFL, flags) == 0;
}

bool SetSendTimeout(SocketHandle s, int milliseconds) {
    timeval tv;
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
    return setsockopt(Fd(s), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

SocketHandle TcpSocket() {
    if (FaultHit(FaultSite::TcpSocket)) {
        errno = EMFILE;
        return kNoSocket;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd < 0 ? kNoSocket : static_cast<SocketHandle>(fd);
}

uint64_t AddressSpaceBytes() {
    // What a process of this width gets from the kernel, unless a limit
    // says less: 3 GiB for a 32-bit one, 128 TiB for a 64-bit one.
    uint64_t space = sizeof(void*) < 8 ? 3ull << 30 : 1ull << 47;
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<uint64_t>(limit.rlim_cur) < space) {
        space = static_cast<uint64_t>(limit.rlim_cur);
    }
    return space;
}

uint64_t PhysicalMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long size = sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
}

bool SocketDescriptorLeft() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno != EMFILE && errno != ENFILE;
    }
    close(fd);
    return true;
}

bool GetIntOption(SocketHandle s, IntOption option, int* value) {
    int v = 0;
    socklen_t len = sizeof v;
    if (getsockopt(Fd(s), SOL_SOCKET, SocketLevelName(option), &v, &len) != 0) {
        return false;
    }
    // Linux doubles buffer sizes for its own bookkeeping and reports the
    // doubled figure; callers want the part that carries data.
    if (option != IntOption::Error) {
        v /= 2;
    }
    *value = v;
    return true;
}

bool SetIntOption(SocketHandle s, IntOption option, int value) {
    if (FaultHit(FaultSite::SetIntOption)) {
        errno = ENOBUFS;
        return false;
    }
    return setsockopt(Fd(s), SOL_SOCKET, SocketLevelName(option), &value, sizeof value) == 0;
}

ConnectStart StartConnect(SocketHandle s, uint32_t addressNetOrder, uint16_t port) {
    if (FaultHit(FaultSite::StartConnect)) {
        errno = ENETUNREACH;
        return ConnectStart::Failed;
    }
    sockaddr_in sa = MakeAddress(addressNetOrder, port);
    if (connect(Fd(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        return ConnectStart::Done;
    }
    if (errno == EINPROGRESS || errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR) {
        return ConnectStart::InProgress;
    }
    return ConnectStart::Failed;
}

bool AllowPortRebind(SocketHandle s) {
    int on = 1;
    return setsockopt(Fd(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

uint16_t LocalPort(SocketHandle s) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(Fd(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        return 0;
    }
    return ntohs(sa.sin_port);
}

bool Listen(SocketHandle s, int backlog) {
    return listen(Fd(s), backlog) == 0;
}

SocketHandle Accept(SocketHandle listener, uint32_t* peerAddress, uint16_t* peerPort) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(Fd(listener), reinterpret_cast<sockaddr*>(&peer), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        return kNoSocket;
    }
    if (peerAddress != nullptr) {
        *peerAddress = peer.sin_addr.s_addr;
    }
    if (peerPort != nullptr) {
        *peerPort = ntohs(peer.sin_port);
    }
    return static_cast<SocketHandle>(fd);
}

int PollSockets(WaitSocket* sockets, size_t count, int timeoutMs) {
    std::vector<pollfd> fds(count);
    for (size_t i = 0; i < count; ++i) {
        fds[i].fd = sockets[i].socket == kNoSocket ? -1 : Fd(sockets[i].socket);
        fds[i].events = static_cast<short>((sockets[i].wantRead ? POLLIN : 0) |
                                           (sockets[i].wantWrite ? POLLOUT : 0));
        fds[i].revents = 0;
        sockets[i].readable = false;
        sockets[i].writable = false;
    }
    int r = poll(fds.data(), fds.size(), timeoutMs < 0 ? 0 : timeoutMs);
    if (r < 0) {
        return errno == EINTR ? 0 : -1;
    }
    for (size_t i = 0; i < count; ++i) {
        bool anyError = (fds[i].revents & (POLLERR | POLLHUP)) != 0;
        sockets[i].readable = (fds[i].revents & POLLIN) != 0 || anyError;
        sockets[i].writable = (fds[i].revents & POLLOUT) != 0 || anyError;
    }
    return r;
}

bool IsRetryError(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

std::string SocketErrorText(int error) {
    return std::strerror(error);
}

int WaitReady(SocketHandle s, bool wantRead, bool wantWrite, int timeoutMicroseconds,
              bool* readable, bool* writable) {
    pollfd p;
    p.fd = Fd(s);
    p.events = static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0));
    p.revents = 0;
    timespec ts;
    ts.tv_sec = timeoutMicroseconds / 1000000;
    ts.tv_nsec = static_cast<long>(timeoutMicroseconds % 1000000) * 1000L;
    int r = ppoll(&p, 1, &ts, nullptr);
    if (readable != nullptr) {
        *readable = false;
    }
    if (writable != nullptr) {
        *writable = false;
    }
    if (r <= 0) {
        return r < 0 && errno == EINTR ? 0 : r;
    }
    if ((p.revents & POLLNVAL) != 0) {
        return -1;
    }
    // A hang-up or error counts as ready in the directions asked for, as
    // select() would report it: the following call then returns the error.
    bool anyError = (p.revents & (POLLERR | POLLHUP)) != 0;
    bool r1 = wantRead && ((p.revents & POLLIN) != 0 || anyError);
    bool w1 = wantWrite && ((p.revents & POLLOUT) != 0 || anyError);
    if (readable != nullptr) {
        *readable = r1;
    }
    if (writable != nullptr) {
        *writable = w1;
    }
    return (r1 || w1) ? 1 : 0;
}

int StreamSend(SocketHandle s, const void* bytes, int count) {
    if (FaultHit(FaultSite::SendError)) {
        errno = ECONNRESET;
        return -1;
    }
    if (count > 1 && FaultHit(FaultSite::StreamSend)) {
        count /= 2;
    }
    ssize_t n = send(Fd(s), bytes, static_cast<size_t>(count), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return 0;
    }
    return static_cast<int>(n);
}

int StreamRecv(SocketHandle s, void* buffer, int size) {
    if (FaultHit(FaultSite::StreamRecv)) {
        errno = ECONNRESET;
        return -1;
    }
    ssize_t n = recv(Fd(s), buffer, static_cast<size_t>(size), 0);
    return static_cast<int>(n);
}

int StreamSendParts(SocketHandle s, const SendPart* parts, int count) {
    if (count <= 0 || count > kMaxSendParts) {
        errno = EINVAL;
        return -1;
    }
    iovec vectors[kMaxSendParts];
    for (int i = 0; i < count; ++i) {
        vectors[i].iov_base = const_cast<void*>(parts[i].bytes);
        vectors[i].iov_len = static_cast<size_t>(parts[i].count);
    }
    if (FaultHit(FaultSite::SendError)) {
        errno = ECONNRESET;
        return -1;
    }
    if (FaultHit(FaultSite::StreamSend)) {
        // A short write: the first half of what the parts hold.
        size_t keep = 0;
        for (int i = 0; i < count; ++i) {
            keep += vectors[i].iov_len;
        }
        keep /= 2;
        int kept = 0;
        while (kept < count && keep > 0) {
            vectors[kept].iov_len = std::min(vectors[kept].iov_len, keep);
            keep -= vectors[kept].iov_len;
            ++kept;
        }
        if (kept == 0) {
            errno = EPIPE;
            return -1;
        }
        count = kept;
    }
    if (count == 1) {
        // One piece (a keep-alive, a lone small frame) costs a plain send.
        ssize_t n;
        do {
            n = send(Fd(s), vectors[0].iov_base, vectors[0].iov_len, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return 0;
        }
        return static_cast<int>(n);
    }
    msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_iov = vectors;
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t n;
    do {
        n = sendmsg(Fd(s), &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return 0;
    }
    return static_cast<int>(n);
}

int64_t UnacknowledgedBytes(SocketHandle s) {
    // TIOCOUTQ is SIOCOUTQ on a TCP socket: what the send queue still holds,
    // unsent or unacknowledged.
    int queued = 0;
    return ioctl(Fd(s), TIOCOUTQ, &queued) == 0 ? queued : -1;
}

bool SetNoDelay(SocketHandle s, bool on) {
    int value = on ? 1 : 0;
    return setsockopt(Fd(s), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0;
}

// An eventfd carries the raise across threads; `raised` spares the system
// call while a raise is still waiting to be consumed.
struct WakeEvent {
    int fd;
    std::atomic<bool> raised;
    void (*relay)(void*);
    void* context;
};

WakeEvent* CreateWakeEvent() {
    if (FaultHit(FaultSite::WakeEvent)) {
        errno = EMFILE;
        return nullptr;
    }
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    WakeEvent* event = new WakeEvent;
    event->fd = fd;
    event->raised.store(false);
    event->relay = nullptr;
    event->context = nullptr;
    return event;
}

WakeEvent* CreateRelayEvent(void (*relay)(void*), void* context) {
    WakeEvent* event = new (std::nothrow) WakeEvent;
    if (event == nullptr) {
        return nullptr;
    }
    event->fd = -1;
    event->raised.store(false);
    event->relay = relay;
    event->context = context;
    return event;
}

void DestroyWakeEvent(WakeEvent* event) {
    if (event == nullptr) {
        return;
    }
    if (event->fd >= 0) {
        close(event->fd);
    }
    delete event;
}

void RaiseWakeEvent(WakeEvent* event) {
    if (event != nullptr && event->relay != nullptr) {
        event->relay(event->context);
        return;
    }
    if (event == nullptr || event->raised.exchange(true)) {
        return;
    }
    uint64_t one = 1;
    ssize_t written = -1;
    if (FaultHit(FaultSite::WakeSend)) {
        errno = EAGAIN;
    } else {
        do {
            written = write(event->fd, &one, sizeof one);
        } while (written < 0 && errno == EINTR);
    }
    if (written < 0) {
        // Nothing will consume a raise that was never written: clear the
        // flag, so that the next raise writes again.
        event->raised.store(false);
    }
}

void WaitForEvents(WakeEvent* event, WaitSocket* sockets, int count, int timeoutMs) {
    pollfd fds[kMaxWaitSockets + 1];
    int n = 0;
    int socketIndex[kMaxWaitSockets];
    if (event != nullptr) {
        fds[n].fd = event->fd;
        fds[n].events = POLLIN;
        fds[n].revents = 0;
        ++n;
    }
    for (int i = 0; i < count && i < kMaxWaitSockets; ++i) {
        sockets[i].readable = false;
        sockets[i].writable = false;
        socketIndex[i] = -1;
        if (sockets[i].socket == kNoSocket || (!sockets[i].wantRead && !sockets[i].wantWrite)) {
            continue;
        }
        socketIndex[i] = n;
        fds[n].fd = Fd(sockets[i].socket);
        fds[n].events = static_cast<short>((sockets[i].wantRead ? POLLIN : 0) |
                                           (sockets[i].wantWrite ? POLLOUT : 0));
        fds[n].revents = 0;
        ++n;
    }
    int r = poll(fds, static_cast<nfds_t>(n), timeoutMs > 0 ? timeoutMs : 0);
    if (r <= 0) {
        return;
    }
    if (event != nullptr && (fds[0].revents & POLLIN) != 0) {
        // Drain first, then clear the flag: a raise between the two finds
        // the flag still set and writes nothing, but its item is already in
        // place for the work this wait leads to.
        uint64_t value = 0;
        while (read(event->fd, &value, sizeof value) < 0 && errno == EINTR) {
        }
        event->raised.store(false);
    }
    for (int i = 0; i < count && i < kMaxWaitSockets; ++i) {
        if (socketIndex[i] < 0) {
            continue;
        }
        const short got = fds[socketIndex[i]].revents;
        const bool failed = (got & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        sockets[i].readable = failed || (got & POLLIN) != 0;
        sockets[i].writable = failed || (got & POLLOUT) != 0;
    }
}

namespace {

constexpr uint64_t kWakeToken = ~uint64_t{0};

void ConsumeWake(WakeEvent* event) {
    uint64_t value = 0;
    while (read(event->fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
    event->raised.store(false);
}

} // namespace

struct Poller {
    int epoll;
    WakeEvent* wake;
};

Poller* CreatePoller(WakeEvent* wake) {
    const int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    Poller* poller = new (std::nothrow) Poller{fd, wake};
    if (poller == nullptr) {
        close(fd);
        return nullptr;
    }
    if (wake != nullptr && wake->fd >= 0) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = kWakeToken;
        if (epoll_ctl(fd, EPOLL_CTL_ADD, wake->fd, &e) != 0) {
            close(fd);
            delete poller;
            return nullptr;
        }
    }
    return poller;
}

void DestroyPoller(Poller* poller) {
    if (poller == nullptr) {
        return;
    }
    close(poller->epoll);
    delete poller;
}

bool PollerWatch(Poller* poller, SocketHandle s, uint64_t token, bool wantRead, bool wantWrite) {
    if (!wantRead && !wantWrite) {
        PollerForget(poller, s);
        return true;
    }
    epoll_event e{};
    e.events = (wantRead ? EPOLLIN : 0u) | (wantWrite ? EPOLLOUT : 0u);
    e.data.u64 = token;
    if (epoll_ctl(poller->epoll, EPOLL_CTL_MOD, Fd(s), &e) == 0) {
        return true;
    }
    return errno == ENOENT && epoll_ctl(poller->epoll, EPOLL_CTL_ADD, Fd(s), &e) == 0;
}

void PollerForget(Poller* poller, SocketHandle s) {
    epoll_event e{};
    epoll_ctl(poller->epoll, EPOLL_CTL_DEL, Fd(s), &e);
}

int PollerWait(Poller* poller, PollerEvent* events, int max, int timeoutMs) {
    constexpr int kMost = 256;
    epoll_event got[kMost];
    const int most = max < kMost ? max : kMost;
    const int n = epoll_wait(poller->epoll, got, most, timeoutMs < 0 ? -1 : timeoutMs);
    int out = 0;
    for (int i = 0; i < n; ++i) {
        if (got[i].data.u64 == kWakeToken) {
            ConsumeWake(poller->wake);
            continue;
        }
        const bool failed = (got[i].events & (EPOLLERR | EPOLLHUP)) != 0;
        events[out].token = got[i].data.u64;
        events[out].readable = failed || (got[i].events & EPOLLIN) != 0;
        events[out].writable = failed || (got[i].events & EPOLLOUT) != 0;
        ++out;
    }
    return out;
}

SocketHandle UdpSocket(bool udpProtocol) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, udpProtocol ? IPPROTO_UDP : 0);
    return fd < 0 ? kNoSocket : static_cast<SocketHandle>(fd);
}

bool Bind(SocketHandle s, uint32_t addressNetOrder, uint16_t port) {
    sockaddr_in sa = MakeAddress(addressNetOrder, port);
    return bind(Fd(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool BindGroupReceiver(SocketHandle s, uint32_t localAddress, uint16_t port, uint32_t group,
                       ReceiveScope* scope) {
    (void)group;
    *scope = ReceiveScope{localAddress, 0, 0};
    if (localAddress != 0) {
        FindInterface(localAddress, &scope->interfaceIndex, &scope->broadcast);
    }
    // Linux hands group and broadcast datagrams only to sockets bound to the
    // wildcard (or to the group or the broadcast address), so the socket
    // takes the whole port and the scope keeps what a socket bound to the
    // local address would get. A simulator or another host program on this
    // machine may share the port, as sockets bound to different addresses
    // can on Windows.
    int on = 1;
    setsockopt(Fd(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (!Bind(s, 0, port)) {
        return false;
    }
    setsockopt(Fd(s), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // Without this a wildcard socket gets every group any socket of the host
    // joined; with it, only the memberships it joins itself, each on its own
    // interface.
#ifdef IP_MULTICAST_ALL
    int off = 0;
    setsockopt(Fd(s), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
#endif
    return true;
}

bool SetMulticastLoop(SocketHandle s, int value) {
    return setsockopt(Fd(s), IPPROTO_IP, IP_MULTICAST_LOOP, &value, sizeof value) == 0;
}

bool JoinGroup(SocketHandle s, uint32_t group, uint32_t interfaceAddress) {
    ip_mreq m;
    m.imr_multiaddr.s_addr = group;
    m.imr_interface.s_addr = interfaceAddress;
    return setsockopt(Fd(s), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
}

bool SetTypeOfService(SocketHandle s, int value) {
    return setsockopt(Fd(s), IPPROTO_IP, IP_TOS, &value, sizeof value) == 0;
}

int RecvDatagram(SocketHandle s, void* buffer, int size, uint32_t* fromAddress,
                 uint16_t* fromPort) {
    return ReceiveOne(s, nullptr, buffer, size, fromAddress, fromPort);
}

int RecvGroupDatagram(SocketHandle s, const ReceiveScope& scope, void* buffer, int size,
                      uint32_t* fromAddress, uint16_t* fromPort) {
    for (int dropped = 0; dropped < kMaxDroppedPerRead; ++dropped) {
        int n = ReceiveOne(s, &scope, buffer, size, fromAddress, fromPort);
        if (n != kOutOfScope) {
            return n;
        }
    }
    errno = EAGAIN;
    return kRecvWouldBlock;
}

int SendDatagram(SocketHandle s, const void* bytes, int count, uint32_t addressNetOrder,
                 uint16_t port) {
    sockaddr_in sa = MakeAddress(addressNetOrder, port);
    ssize_t n = sendto(Fd(s), bytes, static_cast<size_t>(count), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return static_cast<int>(n);
}

bool SetMulticastInterface(SocketHandle s, uint32_t localAddress) {
    in_addr a;
    a.s_addr = localAddress;
    return setsockopt(Fd(s), IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) == 0;
}

bool IsNoRouteError(int error) {
    return error == ENETUNREACH || error == EHOSTUNREACH;
}

bool IsDatagramTooLongError(int error) {
    return error == EMSGSIZE;
}

ConnectFailure ClassifyConnectError(int error) {
    switch (error) {
        case ECONNREFUSED:
            return ConnectFailure::Refused;
        case EHOSTUNREACH:
        case EHOSTDOWN:
            return ConnectFailure::HostUnreachable;
        case ENETUNREACH:
        case ENETDOWN:
        case EINVAL: // Linux's answer to a connect through a blackhole route
            return ConnectFailure::NetworkUnreachable;
        case ETIMEDOUT:
            return ConnectFailure::TimedOut;
        case EMFILE:
        case ENFILE:
            return ConnectFailure::NoDescriptor;
        case ENOMEM:
        case ENOBUFS:
            return ConnectFailure::NoMemory;
        default:
            return ConnectFailure::Other;
    }
}

bool LocalIPv4Addresses(std::vector<std::string>* out) {
    out->clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return false;
    }
    std::string loopback;
    for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
        if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        // A link without carrier is an unplugged adapter: nothing can be
        // heard or reached through it.
        const unsigned wanted = IFF_UP | IFF_RUNNING;
        if ((p->ifa_flags & wanted) != wanted) {
            continue;
        }
        char text[16];
        FormatIPv4(reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr, text);
        if ((p->ifa_flags & IFF_LOOPBACK) != 0) {
            if (loopback.empty()) {
                loopback = text;
            }
            continue;
        }
        out->push_back(text);
    }
    freeifaddrs(list);
    // A host with nothing but loopback still talks to programs on itself.
    if (out->empty() && !loopback.empty()) {
        out->push_back(loopback);
    }
    return true;
}

} // namespace plat
