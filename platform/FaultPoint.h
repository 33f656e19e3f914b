// Fault points: the places where a test can make a call to the operating
// system fail as the system itself would make it fail.
//
// The platform implementations and the spots of the logic that allocate
// (starting a worker thread, a connection's receive buffer and its growth,
// copies of frames both ways, the library's own header-only frames, an I/O
// thread's tables) ask FaultHit before they do the real work, and fail the
// call when it says so. The libraries as
// shipped link platform/FaultPoint.cpp, whose FaultHit is always false. The
// fault-injection tests link their own definition instead (tests/fault), which
// fails chosen calls; nothing else changes between the two builds.
//
// One site fails nothing: WorkerEnd marks a moment of a race (an I/O thread
// handing back a worker that has ended), where a test holds the thread for a
// while to make the race's bad order likely. The library ignores its answer.
//
// Thread contract: FaultHit may be called from any thread at any time and must
// not block for long; it is called on every socket send and receive.
#pragma once

namespace plat {

enum class FaultSite : int {
    TcpSocket,         // TcpSocket returns kNoSocket (as when out of descriptors)
    StartConnect,      // StartConnect fails at once (as for an unreachable network)
    StreamSend,        // StreamSend writes only part of the bytes (a short write)
    StreamRecv,        // StreamRecv fails (as for a reset connection)
    SetIntOption,      // SetIntOption fails (as when a buffer size is refused)
    ThreadCreate,      // CDP::Start cannot create its thread
    ReceiveBuffer,     // a connection's receive buffer cannot be allocated
    WakeEvent,         // CreateWakeEvent returns nullptr (as when out of descriptors)
    WakeSend,          // a raise of a wake event cannot be sent (as when out of buffers)
    HostFrameCopy,     // the copy of a frame the host hands over cannot be allocated
    ReceivedFrameCopy, // the copy of a frame read from a device cannot be allocated
    HeaderFrame,       // a header-only frame (a notification, a keep-alive) cannot be made
    ReceiveGrowth,     // a connection's receive buffer cannot grow
    IoThreadTable,     // an I/O thread's tables cannot take one more worker
    WorkerEnd,         // an I/O thread hands back a worker that has ended (a hold, no failure)
    SendError,         // StreamSend and StreamSendParts fail (as for a reset connection)
    Count
};

// True when this call at `site` is to fail.
bool FaultHit(FaultSite site);

} // namespace plat
