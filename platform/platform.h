// The one seam between the protocol logic and the operating system.
//
// Everything in core/, tcp/, gearlink/ and gearscout/ reaches time, sleeping
// and sockets only through these declarations; CMake links exactly one
// implementation (platform/posix or platform/win32). No other header of the
// logic may include a system networking header.
//
// Thread contract: every function here may be called from any thread at any
// time. Functions that take a socket act on that socket only; the caller owns
// the socket and must not use one socket from two threads at once (the logic
// never does). None of these functions allocates memory that the caller must
// free, and none keeps state between calls except the socket layer start
// counter of SocketLayerStart/SocketLayerCleanup.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// ---- time -----------------------------------------------------------------

// Blocks the calling thread for at least `ms` milliseconds (0 or less: yields).
void SleepMs(int ms);

// The wall clock, split as the workers' schedule needs it.
struct WallTime {
    int64_t seconds;       // since 1970-01-01 UTC
    uint16_t milliseconds; // 0..999
};
WallTime Now();

// The hour, minute and second of the local time zone at `seconds` of the
// wall clock: what a person reads off a clock, for time-stamping output.
struct ClockTime {
    int hour;
    int minute;
    int second;
};
ClockTime LocalClockTime(int64_t seconds);

// A clock that only moves forward, in ms from an arbitrary start: for how
// long something has lasted, whatever is done to the wall clock.
int64_t SteadyMs();
// The same clock in microseconds: for round trips shorter than a millisecond.
int64_t SteadyUs();

// ---- socket layer ---------------------------------------------------------

// A socket handle. kNoSocket (-1) is "none"; every other value, 0 included,
// is a valid socket.
using SocketHandle = intptr_t;
constexpr SocketHandle kNoSocket = -1;

// Starts the platform's socket layer asking for version major.minor. Returns
// true when it started; *granted then holds the version granted as
// (major | minor << 8), as the platform reports it. On a platform whose sockets
// need no start this returns true and grants what was asked.
bool SocketLayerStart(int major, int minor, uint16_t* granted);
// Releases one successful start. A no-op where no start is needed.
void SocketLayerCleanup();

// The last socket error of the calling thread, as the platform numbers it.
int LastSocketError();

// Address helpers. IPv4 addresses travel as 32-bit values in network byte
// order; ports as host-order numbers.
//
// ParseIPv4 takes exactly four decimal parts of 0 to 255 joined by dots, and
// nothing else: no sign, no space, no empty part, no text behind the fourth.
// Leading zeros are allowed and read as decimal ("192.168.001.010" is
// 192.168.1.10), on every platform alike. False, *addressNetOrder untouched,
// for anything else and for a null argument.
bool ParseIPv4(const char* dotted, uint32_t* addressNetOrder);
// Writes the dotted text, NUL-terminated, into out[16].
void FormatIPv4(uint32_t addressNetOrder, char out[16]);
// Resolves a host name to its first IPv4 address. False when nothing resolves.
bool ResolveIPv4(const char* hostName, uint32_t* addressNetOrder);

// Shuts the socket down in both directions and closes it. kNoSocket: no-op.
void ShutdownAndClose(SocketHandle s);
// Closes the socket with one call: the connection still ends in order for
// the peer (the library's sockets are never shared with another process),
// and a host that ends thousands of links at once spares a call each.
// kNoSocket: no-op.
void CloseSocket(SocketHandle s);
// Switches non-blocking mode on or off. False on failure.
bool SetNonBlocking(SocketHandle s, bool on);
// Bounds how long one send on a blocking socket may wait for buffer space in
// all; a send that runs out of time returns what it wrote so far (or an
// error when that is nothing). False on failure.
bool SetSendTimeout(SocketHandle s, int milliseconds);

// ---- Memory ---------------------------------------------------------------

// The bytes of address space the process may use (its limit, where one is
// set, or what the system gives a process of its width); 0 when unknown.
uint64_t AddressSpaceBytes();
// The machine's physical memory in bytes; 0 when unknown.
uint64_t PhysicalMemoryBytes();

// ---- TCP ------------------------------------------------------------------

// A new IPv4 stream socket, or kNoSocket.
SocketHandle TcpSocket();
// False when the process has no descriptor left for a new socket (its limit
// of open files is reached); true otherwise, and always where sockets are not
// counted against such a limit. A look, not a reservation.
bool SocketDescriptorLeft();

enum class IntOption { SendBuffer, ReceiveBuffer, Error };
// Reads / writes an int socket option (SOL_SOCKET level). False on failure.
// For SendBuffer and ReceiveBuffer the value read is the size the platform
// will actually use for data (Linux reports twice that; this returns the
// usable half), so a value written and then read back compares as expected.
bool GetIntOption(SocketHandle s, IntOption option, int* value);
bool SetIntOption(SocketHandle s, IntOption option, int value);

enum class ConnectStart { Done, InProgress, Failed };
// Starts a connection to (address, port) on a socket in either mode.
ConnectStart StartConnect(SocketHandle s, uint32_t addressNetOrder, uint16_t port);

// Readiness test bounded in microseconds. Returns >0 when the socket is ready
// for at least one of the asked directions (the flags tell which), 0 when the
// time ran out, <0 on error. Unlike select() it is not limited in the value of
// the handle.
int WaitReady(SocketHandle s, bool wantRead, bool wantWrite, int timeoutMicroseconds,
              bool* readable, bool* writable);

// One send / recv call on a connected stream socket. Results as the platform's
// send/recv give them: bytes moved, 0 for an orderly close (recv), <0 on error.
// A send on a non-blocking socket that has no room for any byte returns 0.
// Send never raises a signal when the peer has gone.
int StreamSend(SocketHandle s, const void* bytes, int count);
int StreamRecv(SocketHandle s, void* buffer, int size);

// One piece of a gathered send.
struct SendPart {
    const void* bytes;
    int count;
};
// Sends the parts in order with one system call, as StreamSend sends one
// buffer: bytes moved in all (possibly fewer than the parts hold), 0 when a
// non-blocking socket has no room, <0 on error. At most kMaxSendParts parts.
constexpr int kMaxSendParts = 256;
int StreamSendParts(SocketHandle s, const SendPart* parts, int count);
// Bytes sent on a stream socket that its peer has not acknowledged yet; -1
// where the system does not tell (or on error).
int64_t UnacknowledgedBytes(SocketHandle s);

// Switches Nagle's algorithm off (on = true), so that a small frame leaves
// at once instead of waiting for the acknowledgement of the last one.
bool SetNoDelay(SocketHandle s, bool on);

// ---- waking a waiting worker -----------------------------------------------

// A wake-up event: one thread at a time waits on it, together with sockets,
// in WaitForEvents; any thread may raise it. Raising an event that is already
// raised costs no system call, so a producer may raise it for every item it
// hands over. The owner creates and destroys it, and destroys it only once no
// thread waits on it or can still raise it.
struct WakeEvent;
// A new event, not raised; nullptr when the platform cannot make one.
WakeEvent* CreateWakeEvent();
// nullptr: no-op.
void DestroyWakeEvent(WakeEvent* event);
// Any thread. nullptr: no-op.
void RaiseWakeEvent(WakeEvent* event);

// One socket that a wait watches.
struct WaitSocket {
    SocketHandle socket;
    bool wantRead;
    bool wantWrite;
    // Set by WaitForEvents. An error or a hang-up counts as both, so that the
    // owner's next read or write finds out what happened.
    bool readable;
    bool writable;
};

// Blocks until the event is raised, one of the sockets is ready as asked, or
// timeoutMs has passed (0 or less: only looks). A raise that ended the wait,
// or that came before it, is consumed; one that comes after the wait has
// consumed it ends the next wait. `event` may be nullptr (then only the
// sockets and the time count); sockets whose handle is kNoSocket are left
// out. At most kMaxWaitSockets sockets.
constexpr int kMaxWaitSockets = 8;
void WaitForEvents(WakeEvent* event, WaitSocket* sockets, int count, int timeoutMs);

// ---- waiting on many sockets at once ---------------------------------------

// A relay event: raising it calls relay(context) on the raising thread and
// nothing else, so that many workers that are stepped by one thread share
// that thread's one real event instead of holding a descriptor each. It can
// be raised and destroyed like any event, but never waited on. nullptr only
// when memory runs out.
WakeEvent* CreateRelayEvent(void (*relay)(void* context), void* context);

// A poller: one thread waits on the readiness of many sockets and on one wake
// event. Each watched socket carries a token, which the wait hands back.
// Watching, changing and forgetting are allowed from any thread, also while
// the wait runs; the wait itself is one thread's.
struct Poller;
// A new poller whose waits also end when `wake` is raised (nullptr: only
// the sockets and the time end them); nullptr when the platform cannot make
// one. The poller does not own `wake`.
Poller* CreatePoller(WakeEvent* wake);
// nullptr: no-op. Forgets every socket; closes none.
void DestroyPoller(Poller* poller);
// Starts or changes watching `s` for reading and/or writing, with `token`.
// Both false forgets the socket, as PollerForget does. False on failure.
bool PollerWatch(Poller* poller, SocketHandle s, uint64_t token, bool wantRead, bool wantWrite);
// Stops watching `s`; call it before the socket is closed.
void PollerForget(Poller* poller, SocketHandle s);
struct PollerEvent {
    uint64_t token;
    // An error or a hang-up counts as both, as in WaitForEvents.
    bool readable;
    bool writable;
};
// Waits until a watched socket is ready as asked, the wake event is raised
// (consumed as WaitForEvents consumes it) or timeoutMs has passed (0: only
// looks; below 0: no limit). Returns how many events it wrote, at most max.
int PollerWait(Poller* poller, PollerEvent* events, int max, int timeoutMs);

// ---- the serving side (the simulator's, not the libraries') ------------------

// Lets a listening socket bind a port whose earlier connections still
// linger, as a restarted server needs. Where the platform allows that by
// default (and the option would let two servers share one port) it does
// nothing. False on failure.
bool AllowPortRebind(SocketHandle s);
// The local port of a bound socket; 0 on failure.
uint16_t LocalPort(SocketHandle s);
// Starts listening on a bound stream socket. False on failure.
bool Listen(SocketHandle s, int backlog);
// One connection that a listening socket holds, as a new non-blocking
// socket, with the peer's address and port (either may be nullptr);
// kNoSocket when none waits or on failure (LastSocketError tells which).
SocketHandle Accept(SocketHandle listener, uint32_t* peerAddress, uint16_t* peerPort);
// Waits until one of `sockets` is ready as asked or timeoutMs has passed, as
// WaitForEvents does but for any number of sockets and without an event; a
// signal that arrives ends the wait early. <0 on any other failure.
int PollSockets(WaitSocket* sockets, size_t count, int timeoutMs);
// True when `error`, a LastSocketError value, means only "not now": the call
// would have had to wait, or a signal interrupted it.
bool IsRetryError(int error);
// The system's text for `error`, a LastSocketError value.
std::string SocketErrorText(int error);

// ---- UDP ------------------------------------------------------------------

// A new IPv4 datagram socket with the default protocol (udpProtocol false) or
// with the UDP protocol named explicitly; kNoSocket on failure.
SocketHandle UdpSocket(bool udpProtocol);

// Binds a socket to (address, port). False on failure.
bool Bind(SocketHandle s, uint32_t addressNetOrder, uint16_t port);

// What a group receive socket on one local address takes in, as a socket
// bound to (address, port) on Windows Sockets does: the group's datagrams that
// arrive through that address's interface, datagrams sent to the address
// itself, and broadcasts to the port that arrive through that interface; none
// that come in through another interface or for another local address.
// BindGroupReceiver fills it and every RecvGroupDatagram on that socket takes
// it back. Platforms whose binding gives exactly this leave it unused.
struct ReceiveScope {
    uint32_t localAddress;   // network order; 0: the wildcard, nothing is filtered
    uint32_t interfaceIndex; // the interface carrying localAddress, 0 if none does
    uint32_t broadcast;      // that interface's broadcast address, 0 if it has none
};

// Binds a receive socket so that it gets the datagrams of `group`:`port`, and
// for a local address the unicast and broadcast datagrams to `port`, that
// ReceiveScope describes (localAddress 0 = the wildcard / the default
// interface). Platforms that deliver group datagrams only to sockets bound to
// the wildcard or the group bind to the wildcard, let the port be shared with
// other sockets that allow it, restrict group delivery to the joined
// memberships and filter the rest by *scope. False when the bind fails.
bool BindGroupReceiver(SocketHandle s, uint32_t localAddress, uint16_t port, uint32_t group,
                       ReceiveScope* scope);

bool SetMulticastLoop(SocketHandle s, int value);
bool JoinGroup(SocketHandle s, uint32_t group, uint32_t interfaceAddress);
bool SetTypeOfService(SocketHandle s, int value);

// Receives one datagram. Returns its size (0 for an empty datagram), or:
enum : int {
    kRecvWouldBlock = -2, // nothing waiting
    kRecvError = -1,      // any other failure, or a datagram that did not fit
                          // into `size` bytes (none of it is kept)
};
int RecvDatagram(SocketHandle s, void* buffer, int size, uint32_t* fromAddress, uint16_t* fromPort);
// RecvDatagram on a socket set up by BindGroupReceiver: datagrams outside
// `scope` are taken off the queue and dropped unseen, at most a few hundred
// per call (kRecvWouldBlock when that bound or the queue's end is reached).
int RecvGroupDatagram(SocketHandle s, const ReceiveScope& scope, void* buffer, int size,
                      uint32_t* fromAddress, uint16_t* fromPort);

// Sends one datagram to (address, port). Bytes sent, or <0 on error.
int SendDatagram(SocketHandle s, const void* bytes, int count, uint32_t addressNetOrder,
                 uint16_t port);

// Makes the group datagrams that this socket sends leave through the
// interface of `localAddress` (0: the system's choice again). False on failure.
bool SetMulticastInterface(SocketHandle s, uint32_t localAddress);
// True when `error`, a LastSocketError value of a failed send, says that the
// system has no route to the destination.
bool IsNoRouteError(int error);
// True when `error`, a LastSocketError value of a kRecvError from
// RecvDatagram or RecvGroupDatagram, says that the datagram did not fit: it
// has been taken off the queue, and the socket reads the next one as usual.
bool IsDatagramTooLongError(int error);

// Why a TCP connection could not be made, from the LastSocketError value of a
// failed TcpSocket or StartConnect or the IntOption::Error of a socket whose connection
// ended in failure. Only the causes a user can act on are told apart.
enum class ConnectFailure {
    Refused,            // the host answered, nothing listens on the port
    HostUnreachable,    // no route to the host, or it does not answer ARP
    NetworkUnreachable, // no route to the host's network
    TimedOut,           // the system gave up waiting for an answer
    NoDescriptor,       // the process (or the system) has no descriptor left
    NoMemory,           // the system refused the memory for the socket
    Other,
};
ConnectFailure ClassifyConnectError(int error);

// The dotted IPv4 addresses this host can receive multicast on, in the order
// the platform lists them, as the Windows resolver gives them: interfaces that
// are down or have no carrier are left out, and so is loopback, unless it is
// the only interface up; then its address (127.0.0.1) is the one entry. False
// when they cannot be listed.
bool LocalIPv4Addresses(std::vector<std::string>* out);

} // namespace plat
