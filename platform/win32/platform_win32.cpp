// Windows Sockets 2 implementation of platform/platform.h.
//
// Socket handles are SOCKETs carried in a SocketHandle; INVALID_SOCKET is
// kNoSocket. Errors are the Windows Sockets numbers of WSAGetLastError().
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// Winsock 2 before windows.h, so that the old Winsock 1 declarations never
// come in.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/FaultPoint.h"
#include "platform/platform.h"

namespace plat {

namespace {

SOCKET Sock(SocketHandle s) {
    return s == kNoSocket ? INVALID_SOCKET : static_cast<SOCKET>(s);
}

SocketHandle Handle(SOCKET s) {
    return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s);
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

// Sockets are inheritable by default on Windows; a host that starts child
// processes must not hand them our device connections.
SocketHandle Private(SOCKET s) {
    if (s != INVALID_SOCKET) {
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    return Handle(s);
}

// Calls visit(address) for each IPv4 address the resolver gives for `name`,
// in its order, until visit returns false. False when the name does not
// resolve.
template <typename Visit>
bool ForEachIPv4(const char* name, Visit visit) {
    if (name == nullptr) {
        return false;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    // One entry per address: without a type the resolver repeats each
    // address once for every socket type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &result) != 0) {
        return false;
    }
    for (addrinfo* p = result; p != nullptr; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addr != nullptr &&
            !visit(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr)) {
            break;
        }
    }
    freeaddrinfo(result);
    return true;
}

// Whether the socket is connected. A wait to write looks at the error set of
// a socket without a peer only: a failed connection attempt shows there
// alone. A connected socket shows there for urgent bytes only, which nothing
// here reads (on Linux the wait does not look for them either): watched, they
// would end every wait at once while the socket is full. And a socket that
// connected during the wait may be there for them, which is no error.
bool HasPeer(SOCKET s) {
    sockaddr_in peer;
    int length = sizeof peer;
    return getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

// Windows' don't-route flag; the transport passes it on every stream send.
constexpr int kStreamSendFlags = 4;
static_assert(MSG_DONTROUTE == kStreamSendFlags, "MSG_DONTROUTE is 4 in Windows Sockets");

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

} // namespace

void SleepMs(int ms) {
    Sleep(ms <= 0 ? 0 : static_cast<DWORD>(ms));
}

WallTime Now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    uint64_t sinceEpochMs = (ticks - kFileTimeUnixEpoch) / 10000ULL;
    WallTime t;
    t.seconds = static_cast<int64_t>(sinceEpochMs / 1000ULL);
    t.milliseconds = static_cast<uint16_t>(sinceEpochMs % 1000ULL);
    return t;
}

ClockTime LocalClockTime(int64_t seconds) {
    time_t s = static_cast<time_t>(seconds);
    tm parts{};
    localtime_s(&parts, &s);
    return ClockTime{parts.tm_hour, parts.tm_min, parts.tm_sec};
}

bool SocketLayerStart(int major, int minor, uint16_t* granted) {
    WSADATA data;
    std::memset(&data, 0, sizeof data);
    if (WSAStartup(MAKEWORD(major & 0xFF, minor & 0xFF), &data) != 0) {
        return false;
    }
    if (granted != nullptr) {
        *granted = data.wVersion;
    }
    return true;
}

void SocketLayerCleanup() {
    WSACleanup();
}

int LastSocketError() {
    return WSAGetLastError();
}

bool ResolveIPv4(const char* hostName, uint32_t* addressNetOrder) {
    bool found = false;
    ForEachIPv4(hostName, [&](uint32_t address) {
        *addressNetOrder = address;
        found = true;
        return false;
    });
    return found;
}

void ShutdownAndClose(SocketHandle s) {
    if (s == kNoSocket) {
        return;
    }
    shutdown(Sock(s), SD_BOTH);
    closesocket(Sock(s));
}

void CloseSocket(SocketHandle s) {
    if (s != kNoSocket) {
        closesocket(Sock(s));
    }
}

bool SetNonBlocking(SocketHandle s, bool on) {
    u_long mode = on ? 1 : 0;
    return ioctlsocket(Sock(s), FIONBIO, &mode) == 0;
}

bool SetSendTimeout(SocketHandle s, int milliseconds) {
    DWORD ms = static_cast<DWORD>(milliseconds);
    return setsockopt(Sock(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms),
                      sizeof ms) == 0;
}

SocketHandle TcpSocket() {
    return Private(socket(AF_INET, SOCK_STREAM, 0));
}

uint64_t AddressSpaceBytes() {
    // The user part of the address space: 2 GiB for a 32-bit process (4 GiB
    // under a 64-bit system when it is large-address aware).
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? static_cast<uint64_t>(status.ullTotalVirtual) : 0;
}

uint64_t PhysicalMemoryBytes() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? static_cast<uint64_t>(status.ullTotalPhys) : 0;
}

bool SocketDescriptorLeft() {
    // Windows counts sockets against no table of the process: what runs out
    // is memory, which the open meets itself.
    return true;
}

bool GetIntOption(SocketHandle s, IntOption option, int* value) {
    int v = 0;
    int len = sizeof v;
    if (getsockopt(Sock(s), SOL_SOCKET, SocketLevelName(option), reinterpret_cast<char*>(&v),
                   &len) != 0) {
        return false;
    }
    *value = v;
    return true;
}

bool SetIntOption(SocketHandle s, IntOption option, int value) {
    return setsockopt(Sock(s), SOL_SOCKET, SocketLevelName(option),
                      reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

ConnectStart StartConnect(SocketHandle s, uint32_t addressNetOrder, uint16_t port) {
    sockaddr_in sa = MakeAddress(addressNetOrder, port);
    if (connect(Sock(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        return ConnectStart::Done;
    }
    return WSAGetLastError() == WSAEWOULDBLOCK ? ConnectStart::InProgress : ConnectStart::Failed;
}

bool AllowPortRebind(SocketHandle) {
    // Windows binds a port whose connections linger by default; SO_REUSEADDR
    // would let another program take the port from under the listener.
    return true;
}

uint16_t LocalPort(SocketHandle s) {
    sockaddr_in sa{};
    int len = sizeof sa;
    if (getsockname(Sock(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        return 0;
    }
    return ntohs(sa.sin_port);
}

bool Listen(SocketHandle s, int backlog) {
    return listen(Sock(s), backlog) == 0;
}

SocketHandle Accept(SocketHandle listener, uint32_t* peerAddress, uint16_t* peerPort) {
    sockaddr_in peer{};
    int len = sizeof peer;
    SOCKET a = accept(Sock(listener), reinterpret_cast<sockaddr*>(&peer), &len);
    if (a == INVALID_SOCKET) {
        return kNoSocket;
    }
    SocketHandle s = static_cast<SocketHandle>(a);
    SetNonBlocking(s, true);
    if (peerAddress != nullptr) {
        *peerAddress = peer.sin_addr.s_addr;
    }
    if (peerPort != nullptr) {
        *peerPort = ntohs(peer.sin_port);
    }
    return s;
}

int PollSockets(WaitSocket* sockets, size_t count, int timeoutMs) {
    std::vector<WSAPOLLFD> fds(count);
    bool any = false;
    for (size_t i = 0; i < count; ++i) {
        fds[i].fd = sockets[i].socket == kNoSocket ? INVALID_SOCKET : Sock(sockets[i].socket);
        fds[i].events = static_cast<short>((sockets[i].wantRead ? POLLRDNORM : 0) |
                                           (sockets[i].wantWrite ? POLLWRNORM : 0));
        fds[i].revents = 0;
        sockets[i].readable = false;
        sockets[i].writable = false;
        any = any || fds[i].fd != INVALID_SOCKET;
    }
    if (!any) {
        // WSAPoll refuses a set with no socket; there is only the time to wait.
        SleepMs(timeoutMs);
        return 0;
    }
    int r = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs < 0 ? 0 : timeoutMs);
    if (r < 0) {
        return WSAGetLastError() == WSAEINTR ? 0 : -1;
    }
    for (size_t i = 0; i < count; ++i) {
        bool anyError = (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        sockets[i].readable = (fds[i].revents & POLLRDNORM) != 0 || anyError;
        sockets[i].writable = (fds[i].revents & POLLWRNORM) != 0 || anyError;
    }
    return r;
}

bool IsRetryError(int error) {
    return error == WSAEWOULDBLOCK || error == WSAEINTR;
}

std::string SocketErrorText(int error) {
    char text[256] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.')) {
        text[--n] = '\0';
    }
    return n > 0 ? std::string(text) : "error " + std::to_string(error);
}

int WaitReady(SocketHandle s, bool wantRead, bool wantWrite, int timeoutMicroseconds,
              bool* readable, bool* writable) {
    if (readable != nullptr) {
        *readable = false;
    }
    if (writable != nullptr) {
        *writable = false;
    }
    if (s == kNoSocket) {
        WSASetLastError(WSAENOTSOCK);
        return -1;
    }
    if (!wantRead && !wantWrite) {
        // select() refuses three empty sets; there is nothing to wait for.
        return 0;
    }
    // fd_set is a counted array here, so any handle value fits; the first
    // argument of select() is ignored by Windows and kept for form.
    fd_set readSet;
    fd_set writeSet;
    fd_set errorSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&errorSet);
    if (wantRead) {
        FD_SET(Sock(s), &readSet);
    }
    if (wantWrite) {
        FD_SET(Sock(s), &writeSet);
        // A connection attempt that fails shows in the error set only; it
        // counts as ready, as WaitForEvents reports it, so that the caller
        // reads the error instead of waiting on a socket that is done.
        if (!HasPeer(Sock(s))) {
            FD_SET(Sock(s), &errorSet);
        }
    }
    if (timeoutMicroseconds < 0) {
        timeoutMicroseconds = 0;
    }
    timeval tv;
    tv.tv_sec = timeoutMicroseconds / 1000000;
    tv.tv_usec = timeoutMicroseconds % 1000000;
    int r = select(static_cast<int>(Sock(s) + 1), wantRead ? &readSet : nullptr,
                   wantWrite ? &writeSet : nullptr, wantWrite ? &errorSet : nullptr, &tv);
    if (r <= 0) {
        return r < 0 ? -1 : 0;
    }
    const bool failed = wantWrite && FD_ISSET(Sock(s), &errorSet) && !HasPeer(Sock(s));
    bool r1 = wantRead && (failed || FD_ISSET(Sock(s), &readSet));
    bool w1 = wantWrite && (failed || FD_ISSET(Sock(s), &writeSet));
    if (readable != nullptr) {
        *readable = r1;
    }
    if (writable != nullptr) {
        *writable = w1;
    }
    return (r1 || w1) ? 1 : 0;
}

int StreamSend(SocketHandle s, const void* bytes, int count) {
    const int n = send(Sock(s), static_cast<const char*>(bytes), count, kStreamSendFlags);
    return n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK ? 0 : n;
}

int StreamRecv(SocketHandle s, void* buffer, int size) {
    return recv(Sock(s), static_cast<char*>(buffer), size, 0);
}

int StreamSendParts(SocketHandle s, const SendPart* parts, int count) {
    if (count <= 0 || count > kMaxSendParts) {
        WSASetLastError(WSAEINVAL);
        return -1;
    }
    WSABUF buffers[kMaxSendParts];
    for (int i = 0; i < count; ++i) {
        buffers[i].buf = static_cast<char*>(const_cast<void*>(parts[i].bytes));
        buffers[i].len = static_cast<ULONG>(parts[i].count);
    }
    DWORD sent = 0;
    if (WSASend(Sock(s), buffers, static_cast<DWORD>(count), &sent, kStreamSendFlags, nullptr,
                nullptr) == SOCKET_ERROR) {
        return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
    }
    return static_cast<int>(sent);
}

int64_t UnacknowledgedBytes(SocketHandle) {
    // Winsock tells it only through SIO_TCP_INFO, which not every system
    // the library runs on has.
    return -1;
}

bool SetNoDelay(SocketHandle s, bool on) {
    BOOL value = on ? TRUE : FALSE;
    return setsockopt(Sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&value),
                      sizeof value) == 0;
}

// Winsock cannot wait on anything but sockets in one select, so the raise
// travels as a datagram that a loopback socket sends to itself. `raised`
// spares the send while a raise is still waiting to be consumed. The event
// holds a start of the socket layer of its own, so it works whatever the
// owner started.
struct WakeEvent {
    SOCKET socket;
    std::atomic<bool> raised;
    void (*relay)(void*);
    void* context;
    // Set while a poller waits for this event: a raise then posts to the
    // poller's completion port instead of sending on the socket.
    std::atomic<HANDLE> port;
};

namespace {

// A send that fails (the system short of buffers for a moment) is tried
// again at once, this many times in all.
constexpr int kWakeSendTries = 3;

// The completion key of a poller's wake; sockets' completions carry 0.
constexpr ULONG_PTR kWakeKey = 1;

bool SendWake(SOCKET s) {
    if (FaultHit(FaultSite::WakeSend)) {
        WSASetLastError(WSAENOBUFS);
        return false;
    }
    const char one = 1;
    return send(s, &one, 1, 0) == 1;
}

} // namespace

WakeEvent* CreateWakeEvent() {
    if (FaultHit(FaultSite::WakeEvent)) {
        WSASetLastError(WSAEMFILE);
        return nullptr;
    }
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return nullptr;
    }
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in self = MakeAddress(htonl(INADDR_LOOPBACK), 0);
    int length = sizeof self;
    u_long on = 1;
    // No other socket may bind the port as well and take the raises away.
    BOOL exclusive = TRUE;
    if (s == INVALID_SOCKET ||
        setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive) != 0 ||
        bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        ioctlsocket(s, FIONBIO, &on) != 0) {
        if (s != INVALID_SOCKET) {
            closesocket(s);
        }
        WSACleanup();
        return nullptr;
    }
    Private(s);
    WakeEvent* event = new WakeEvent;
    event->socket = s;
    event->raised.store(false);
    event->relay = nullptr;
    event->context = nullptr;
    event->port.store(nullptr);
    return event;
}

WakeEvent* CreateRelayEvent(void (*relay)(void*), void* context) {
    WakeEvent* event = new (std::nothrow) WakeEvent;
    if (event == nullptr) {
        return nullptr;
    }
    event->socket = INVALID_SOCKET;
    event->raised.store(false);
    event->relay = relay;
    event->context = context;
    event->port.store(nullptr);
    return event;
}

void DestroyWakeEvent(WakeEvent* event) {
    if (event == nullptr) {
        return;
    }
    if (event->socket == INVALID_SOCKET) {
        delete event;
        return;
    }
    closesocket(event->socket);
    delete event;
    WSACleanup();
}

void RaiseWakeEvent(WakeEvent* event) {
    if (event != nullptr && event->relay != nullptr) {
        event->relay(event->context);
        return;
    }
    if (event == nullptr || event->raised.exchange(true)) {
        return;
    }
    const HANDLE port = event->port.load();
    if (port != nullptr) {
        if (FaultHit(FaultSite::WakeSend) ||
            !PostQueuedCompletionStatus(port, 0, kWakeKey, nullptr)) {
            event->raised.store(false);
        }
        return;
    }
    for (int tries = 0; tries < kWakeSendTries; ++tries) {
        if (SendWake(event->socket)) {
            return;
        }
    }
    // Nothing is on its way, so nothing will clear the flag: clear it here,
    // or every later raise would be spared its send for good.
    event->raised.store(false);
}

void WaitForEvents(WakeEvent* event, WaitSocket* sockets, int count, int timeoutMs) {
    fd_set readSet;
    fd_set writeSet;
    fd_set errorSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&errorSet);
    int watched = 0;
    if (event != nullptr) {
        FD_SET(event->socket, &readSet);
        ++watched;
    }
    for (int i = 0; i < count && i < kMaxWaitSockets; ++i) {
        sockets[i].readable = false;
        sockets[i].writable = false;
        if (sockets[i].socket == kNoSocket) {
            continue;
        }
        const SOCKET s = Sock(sockets[i].socket);
        if (sockets[i].wantRead) {
            FD_SET(s, &readSet);
        }
        if (sockets[i].wantWrite) {
            // A connection attempt that fails shows in the error set only.
            FD_SET(s, &writeSet);
            if (!HasPeer(s)) {
                FD_SET(s, &errorSet);
            }
        }
        if (sockets[i].wantRead || sockets[i].wantWrite) {
            ++watched;
        }
    }
    if (timeoutMs < 0) {
        timeoutMs = 0;
    }
    if (watched == 0) {
        // select() refuses three empty sets.
        SleepMs(timeoutMs);
        return;
    }
    timeval tv;
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    if (select(0, &readSet, &writeSet, &errorSet, &tv) <= 0) {
        return;
    }
    if (event != nullptr && FD_ISSET(event->socket, &readSet)) {
        // Drain first, then clear the flag: a raise between the two finds
        // the flag still set and sends nothing, but its item is already in
        // place for the work this wait leads to.
        char sink[16];
        while (recv(event->socket, sink, sizeof sink, 0) > 0) {
        }
        event->raised.store(false);
    }
    for (int i = 0; i < count && i < kMaxWaitSockets; ++i) {
        if (sockets[i].socket == kNoSocket) {
            continue;
        }
        const SOCKET s = Sock(sockets[i].socket);
        const bool failed = FD_ISSET(s, &errorSet) && !HasPeer(s);
        sockets[i].readable = failed || (sockets[i].wantRead && FD_ISSET(s, &readSet));
        sockets[i].writable = failed || (sockets[i].wantWrite && FD_ISSET(s, &writeSet));
    }
}

// The poller. Readiness to read of a connected socket comes through the
// thread's I/O completion port: a zero-byte overlapped receive completes when
// bytes (or an end, or an error) arrive, and takes nothing. It is posted again
// at the start of the next wait, after the owner has read, so that a socket
// that still holds bytes is reported again, as a level-triggered poll would.
// Sockets that wait to write or to connect are few at a time; they go through
// one WSAPoll set, looked at between slices of the port's wait. A wait over
// thousands of connected sockets thus costs only what arrives, where one
// WSAPoll over all of them would cost time for each socket, every time.
namespace {

// How long the port is waited on at a time while the poll set is not empty,
// for every kPollPerSlice sockets in it: a WSAPoll costs time for each
// socket (under wine a lot: 10 000 sockets take over 200 ms), so a set that
// a storm of connection attempts fills is looked at less often, at most
// kPollLongestMs apart, well within an attempt's 1.5 s.
constexpr DWORD kPollSliceMs = 10;
constexpr size_t kPollPerSlice = 64;
constexpr DWORD kPollLongestMs = 400;

struct Watch {
    OVERLAPPED overlapped; // first: a completion's OVERLAPPED is the Watch
    SOCKET socket;
    uint64_t token;
    bool wantRead;
    bool wantWrite;
    bool posted;    // a zero-byte receive is under way
    bool forgotten; // freed when its receive completes
    bool rearm;     // post again at the next wait
    // The receive cannot be posted on this socket: reading is watched
    // through the poll set instead.
    bool pollRead;
};

} // namespace

struct Poller {
    HANDLE port;
    WakeEvent* wake;
    std::mutex lock;
    std::unordered_map<SOCKET, Watch*> watches;
    // The watches that the poll set holds, and those whose receive is to be
    // posted again at the next wait.
    std::unordered_set<Watch*> polled;
    std::vector<Watch*> rearm;
    // Ready at once (a receive that could not be posted): reported by the
    // next wait.
    std::vector<PollerEvent> immediate;
};

namespace {

// Under the poller's lock: posts the zero-byte receive; false when it can
// never come (then the socket is reported ready at once).
bool PostReceive(Watch* w) {
    std::memset(&w->overlapped, 0, sizeof w->overlapped);
    WSABUF none;
    none.buf = nullptr;
    none.len = 0;
    DWORD flags = 0;
    DWORD got = 0;
    if (WSARecv(w->socket, &none, 1, &got, &flags, &w->overlapped, nullptr) == 0 ||
        WSAGetLastError() == WSA_IO_PENDING) {
        w->posted = true;
        return true;
    }
    return false;
}

void Arm(Poller* poller, Watch* w) {
    w->rearm = false;
    if (w->wantWrite || (w->pollRead && w->wantRead)) {
        poller->polled.insert(w);
    } else {
        poller->polled.erase(w);
    }
    if (w->posted || !w->wantRead || w->wantWrite || w->pollRead) {
        return;
    }
    if (!PostReceive(w)) {
        if (WSAGetLastError() == WSAEWOULDBLOCK) {
            w->pollRead = true;
            poller->polled.insert(w);
            return;
        }
        poller->immediate.push_back(PollerEvent{w->token, true, true});
    }
}

} // namespace

Poller* CreatePoller(WakeEvent* wake) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    if (port == nullptr) {
        return nullptr;
    }
    Poller* poller = new (std::nothrow) Poller;
    if (poller == nullptr) {
        CloseHandle(port);
        return nullptr;
    }
    poller->port = port;
    poller->wake = wake;
    if (wake != nullptr) {
        wake->port.store(port);
    }
    return poller;
}

void DestroyPoller(Poller* poller) {
    if (poller == nullptr) {
        return;
    }
    if (poller->wake != nullptr) {
        poller->wake->port.store(nullptr);
    }
    for (auto& entry : poller->watches) {
        Watch* w = entry.second;
        if (w->posted) {
            CancelIoEx(reinterpret_cast<HANDLE>(w->socket), &w->overlapped);
        }
    }
    // Receives cancelled or completed meanwhile still name their Watch:
    // take every completion that is there before the memory goes.
    OVERLAPPED_ENTRY entries[64];
    ULONG n = 0;
    while (GetQueuedCompletionStatusEx(poller->port, entries, 64, &n, 0, FALSE) && n > 0) {
        for (ULONG i = 0; i < n; ++i) {
            if (entries[i].lpCompletionKey != kWakeKey && entries[i].lpOverlapped != nullptr) {
                Watch* w = reinterpret_cast<Watch*>(entries[i].lpOverlapped);
                if (w->forgotten) {
                    delete w;
                } else {
                    w->posted = false;
                }
            }
        }
    }
    for (auto& entry : poller->watches) {
        // One still under way (the socket lives on elsewhere) keeps its
        // memory: freeing it would let the completion write into freed memory.
        if (!entry.second->posted) {
            delete entry.second;
        }
    }
    CloseHandle(poller->port);
    delete poller;
}

bool PollerWatch(Poller* poller, SocketHandle s, uint64_t token, bool wantRead, bool wantWrite) {
    std::lock_guard<std::mutex> hold(poller->lock);
    const SOCKET sock = Sock(s);
    Watch*& w = poller->watches[sock];
    if (w == nullptr) {
        w = new (std::nothrow) Watch{};
        if (w == nullptr) {
            poller->watches.erase(sock);
            return false;
        }
        w->socket = sock;
        // Once per socket; a socket watched again after a forget is tied
        // already, and the call's failure then means nothing.
        CreateIoCompletionPort(reinterpret_cast<HANDLE>(sock), poller->port, 0, 0);
    }
    w->token = token;
    w->wantRead = wantRead;
    w->wantWrite = wantWrite;
    Arm(poller, w);
    return true;
}

void PollerForget(Poller* poller, SocketHandle s) {
    std::lock_guard<std::mutex> hold(poller->lock);
    auto it = poller->watches.find(Sock(s));
    if (it == poller->watches.end()) {
        return;
    }
    Watch* w = it->second;
    poller->watches.erase(it);
    poller->polled.erase(w);
    // Also when its flag is clear: PollerWatch arms it again, clearing the
    // flag, while the list still holds it; freed, it would be read there.
    w->rearm = false;
    auto& list = poller->rearm;
    list.erase(std::remove(list.begin(), list.end(), w), list.end());
    if (w->posted) {
        // The socket is closed next, which ends the receive; its completion
        // frees the Watch.
        w->forgotten = true;
        return;
    }
    delete w;
}

int PollerWait(Poller* poller, PollerEvent* events, int max, int timeoutMs) {
    int out = 0;
    std::vector<WSAPOLLFD> polled;
    std::vector<uint64_t> polledTokens;
    {
        std::lock_guard<std::mutex> hold(poller->lock);
        for (Watch* w : poller->rearm) {
            if (w->rearm) {
                Arm(poller, w);
            }
        }
        poller->rearm.clear();
        for (Watch* w : poller->polled) {
            WSAPOLLFD fd;
            fd.fd = w->socket;
            fd.events = static_cast<SHORT>((w->wantRead ? POLLRDNORM : 0) |
                                           (w->wantWrite ? POLLWRNORM : 0));
            fd.revents = 0;
            polled.push_back(fd);
            polledTokens.push_back(w->token);
        }
        while (!poller->immediate.empty() && out < max) {
            events[out++] = poller->immediate.back();
            poller->immediate.pop_back();
        }
    }
    const DWORD start = GetTickCount();
    bool woken = false;
    for (;;) {
        DWORD slice = INFINITE;
        if (timeoutMs >= 0) {
            const DWORD passed = GetTickCount() - start;
            slice = passed >= static_cast<DWORD>(timeoutMs) ? 0 : timeoutMs - passed;
        }
        const DWORD pollEvery =
            std::min<DWORD>(kPollLongestMs, kPollSliceMs * (1 + polled.size() / kPollPerSlice));
        if (!polled.empty() && slice > pollEvery) {
            slice = pollEvery;
        }
        if (out > 0 || woken) {
            slice = 0;
        }
        OVERLAPPED_ENTRY entries[64];
        ULONG n = 0;
        const ULONG most = static_cast<ULONG>(max - out < 64 ? max - out : 64);
        if (most > 0 &&
            GetQueuedCompletionStatusEx(poller->port, entries, most, &n, slice, FALSE)) {
            std::lock_guard<std::mutex> hold(poller->lock);
            for (ULONG i = 0; i < n; ++i) {
                if (entries[i].lpCompletionKey == kWakeKey) {
                    if (poller->wake != nullptr) {
                        poller->wake->raised.store(false);
                    }
                    woken = true;
                    continue;
                }
                Watch* w = reinterpret_cast<Watch*>(entries[i].lpOverlapped);
                if (w == nullptr) {
                    continue;
                }
                w->posted = false;
                if (w->forgotten) {
                    delete w;
                    continue;
                }
                w->rearm = true;
                poller->rearm.push_back(w);
                if (w->wantRead) {
                    events[out++] = PollerEvent{w->token, true, false};
                }
            }
        }
        if (!polled.empty() && out < max) {
            if (WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), 0) > 0) {
                for (size_t i = 0; i < polled.size() && out < max; ++i) {
                    const SHORT got = polled[i].revents;
                    if (got == 0) {
                        continue;
                    }
                    const bool failed = (got & (POLLERR | POLLHUP | POLLNVAL)) != 0;
                    events[out++] = PollerEvent{polledTokens[i], failed || (got & POLLRDNORM) != 0,
                                                failed || (got & POLLWRNORM) != 0};
                    polled[i].revents = 0;
                }
            }
        }
        if (out > 0 || woken) {
            return out;
        }
        if (timeoutMs >= 0 && GetTickCount() - start >= static_cast<DWORD>(timeoutMs)) {
            return 0;
        }
    }
}

SocketHandle UdpSocket(bool udpProtocol) {
    return Private(socket(AF_INET, SOCK_DGRAM, udpProtocol ? IPPROTO_UDP : 0));
}

bool Bind(SocketHandle s, uint32_t addressNetOrder, uint16_t port) {
    sockaddr_in sa = MakeAddress(addressNetOrder, port);
    return bind(Sock(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool BindGroupReceiver(SocketHandle s, uint32_t localAddress, uint16_t port, uint32_t group,
                       ReceiveScope* scope) {
    // Windows hands a socket bound to a local address the group datagrams
    // that arrive on its interface, the unicast to that address and the
    // broadcasts on its network, which is the whole of the scope; the socket
    // is bound where it joins and nothing is filtered.
    (void)group;
    *scope = ReceiveScope{localAddress, 0, 0};
    return Bind(s, localAddress, port);
}

bool SetMulticastLoop(SocketHandle s, int value) {
    DWORD v = static_cast<DWORD>(value);
    return setsockopt(Sock(s), IPPROTO_IP, IP_MULTICAST_LOOP, reinterpret_cast<const char*>(&v),
                      sizeof v) == 0;
}

bool JoinGroup(SocketHandle s, uint32_t group, uint32_t interfaceAddress) {
    ip_mreq m;
    m.imr_multiaddr.s_addr = group;
    m.imr_interface.s_addr = interfaceAddress;
    return setsockopt(Sock(s), IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&m),
                      sizeof m) == 0;
}

bool SetTypeOfService(SocketHandle s, int value) {
    DWORD v = static_cast<DWORD>(value);
    return setsockopt(Sock(s), IPPROTO_IP, IP_TOS, reinterpret_cast<const char*>(&v), sizeof v) ==
           0;
}

int RecvDatagram(SocketHandle s, void* buffer, int size, uint32_t* fromAddress,
                 uint16_t* fromPort) {
    // Windows has no per-call don't-wait flag; a zero wait first keeps this
    // call from blocking on a socket left in blocking mode.
    bool readable = false;
    int ready = WaitReady(s, true, false, 0, &readable, nullptr);
    if (ready < 0) {
        return kRecvError;
    }
    if (!readable) {
        WSASetLastError(WSAEWOULDBLOCK);
        return kRecvWouldBlock;
    }
    sockaddr_in from;
    std::memset(&from, 0, sizeof from);
    int fromLength = sizeof from;
    int n = recvfrom(Sock(s), static_cast<char*>(buffer), size > 0 ? size : 0, 0,
                     reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n == SOCKET_ERROR) {
        // WSAEMSGSIZE (a datagram cut to fit) lands here too and stays the
        // thread's last error.
        return WSAGetLastError() == WSAEWOULDBLOCK ? kRecvWouldBlock : kRecvError;
    }
    if (fromAddress != nullptr) {
        *fromAddress = from.sin_addr.s_addr;
    }
    if (fromPort != nullptr) {
        *fromPort = ntohs(from.sin_port);
    }
    if (n == 0) {
        WSASetLastError(0);
    }
    return n;
}

int RecvGroupDatagram(SocketHandle s, const ReceiveScope& scope, void* buffer, int size,
                      uint32_t* fromAddress, uint16_t* fromPort) {
    (void)scope;
    return RecvDatagram(s, buffer, size, fromAddress, fromPort);
}

int SendDatagram(SocketHandle s, const void* bytes, int count, uint32_t addressNetOrder,
                 uint16_t port) {
    sockaddr_in sa = MakeAddress(addressNetOrder, port);
    return sendto(Sock(s), static_cast<const char*>(bytes), count, 0,
                  reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

bool SetMulticastInterface(SocketHandle s, uint32_t localAddress) {
    in_addr a;
    a.s_addr = localAddress;
    return setsockopt(Sock(s), IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&a),
                      sizeof a) == 0;
}

bool IsNoRouteError(int error) {
    return error == WSAENETUNREACH || error == WSAEHOSTUNREACH;
}

bool IsDatagramTooLongError(int error) {
    // recvfrom drops the rest of a UDP datagram that does not fit.
    return error == WSAEMSGSIZE;
}

ConnectFailure ClassifyConnectError(int error) {
    switch (error) {
        case WSAECONNREFUSED:
            return ConnectFailure::Refused;
        case WSAEHOSTUNREACH:
        case WSAEHOSTDOWN:
            return ConnectFailure::HostUnreachable;
        case WSAENETUNREACH:
        case WSAENETDOWN:
            return ConnectFailure::NetworkUnreachable;
        case WSAETIMEDOUT:
            return ConnectFailure::TimedOut;
        case WSAEMFILE:
            return ConnectFailure::NoDescriptor;
        case WSAENOBUFS:
        case WSA_NOT_ENOUGH_MEMORY:
            return ConnectFailure::NoMemory;
        default:
            return ConnectFailure::Other;
    }
}

// The resolver of the host's own name already lists what this contract asks:
// no disconnected adapter, and 127.0.0.1 alone when nothing else is up.
bool LocalIPv4Addresses(std::vector<std::string>* out) {
    out->clear();
    char name[256];
    std::memset(name, 0, sizeof name);
    if (gethostname(name, sizeof name - 1) != 0) {
        return false;
    }
    return ForEachIPv4(name, [&](uint32_t address) {
        char text[16];
        FormatIPv4(address, text);
        out->push_back(text);
        return true;
    });
}

} // namespace plat
