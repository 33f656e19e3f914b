#include "gearscout/CdpEqDt.h"

#include <cstring>

#include "core/LimFrame.h"

CdpEqDt::CdpEqDt()
    : CdpBasicZb(GEARSCOUT_GROUP_ADDRESS, GEARSCOUT_GROUP_PORT),
      addressIndex_(-1),
      addressCount_(0),
      dwellTick_(kDwellLength),
      dwellLength_(kDwellLength),
      roundCount_(0),
      roundsPerRescan_(kRoundsPerRescan),
      ldbQueue_(kLdbQueueCapacity),
      ldbWaiting_(kLdbQueueCapacity),
      hostCallback_(nullptr),
      hostUser_(nullptr),
      ldbSocket_(plat::kNoSocket),
      ldbBindAddress_{0, 0},
      ldbDestination_{0, 0},
      hostSocket_(plat::kNoSocket),
      socketLayerStarted_(false),
      stepScheduled_(false),
      nextStepMs_(0) {
    // Held for the worker's whole life, so its sockets outlive any release the
    // host's own calls make; given back by the destructor.
    uint16_t granted = 0;
    socketLayerStarted_ = plat::SocketLayerStart(1, 1, &granted);
}

CdpEqDt::~CdpEqDt() {
    Stop();
    ldbQueue_.Clear();
    ldbWaiting_.Clear();
    localAddresses_.clear();
    CloseUdpSocket(ldbSocket_);
    {
        std::lock_guard<std::mutex> hold(hostSocketLock_);
        CloseUdpSocket(hostSocket_);
    }
    CloseTransportSockets();
    if (socketLayerStarted_) {
        plat::SocketLayerCleanup();
    }
}

bool CdpEqDt::HandleMessage(uint8_t* frame) {
    if (hostCallback_ == nullptr) {
        Counters().dropped.Add(lim::TotalLength(frame));
        return true;
    }
    Counters().delivered.Add();
    hostCallback_(lim::Type(frame), frame, lim::TotalLength(frame), hostUser_);
    return true;
}

bool CdpEqDt::OnThreadStart() {
    EnumLocalAddresses();
    return true;
}

void CdpEqDt::EnumLocalAddresses() {
    localAddresses_.clear();
    addressCount_ = 0;
    uint16_t granted = 0;
    if (!plat::SocketLayerStart(2, 2, &granted)) {
        return;
    }
    bool listed = plat::LocalIPv4Addresses(&listing_);
    plat::SocketLayerCleanup();
    if (!listed) {
        return;
    }
    for (const std::string& text : listing_) {
        LocalAddressEntry entry;
        entry.state = 1;
        std::memset(entry.address, 0, sizeof entry.address);
        std::strncpy(entry.address, text.c_str(), sizeof entry.address - 1);
        localAddresses_.push_back(entry);
    }
    addressCount_ = static_cast<int32_t>(localAddresses_.size());
}

void CdpEqDt::PlaceReceiveSocket() {
    if (addressCount_ == 0) {
        InitUdpZbRecv();
        return;
    }
    if (dwellTick_ != dwellLength_) {
        return;
    }
    // A listing that shrank leaves an index past the end; the modulo brings
    // the next move back inside the list.
    addressIndex_ = (addressIndex_ + 1) % addressCount_;
    LocalAddressEntry& entry = localAddresses_[static_cast<size_t>(addressIndex_)];
    if (entry.state == 1) {
        bool opened = InitUdpZbRecvOn(entry.address);
        if (opened) {
            Counters().moves.Add();
        }
        entry.state = opened ? 1 : 0;
        dwellTick_ = opened ? 0 : dwellLength_ - 1;
    } else {
        // Passed over once: one step on the old socket, then the next move.
        entry.state = 1;
        dwellTick_ = dwellLength_ - 1;
    }
}

void CdpEqDt::Step() {
    if (StopRequested()) {
        // A close drops what is queued: nothing more is read or delivered.
        Inbox().Clear();
        return;
    }
    // Periods that passed without a step (a callback held the thread) count
    // as the steps that would have come in them, so the moves keep their
    // pace on the steady clock; those that fall after the move was due
    // count on the next address.
    const int32_t afterMove = CountDwell(ScheduleNextStep());
    PlaceReceiveSocket();
    CountDwell(afterMove);
    InitUdpZbSend();
    DrainLdbQueue();
    ReadWhenDelivered();
    CDP::Step();
    CountDwell(1);
}

int32_t CdpEqDt::CountDwell(int32_t steps) {
    if (steps <= 0) {
        return 0;
    }
    if (addressCount_ == 0) {
        dwellTick_ += steps;
        if (dwellTick_ >= dwellLength_) {
            EnumLocalAddresses();
            dwellTick_ = 0;
        }
        return 0;
    }
    // The move is due once the count reaches the dwell: what is left over
    // waits for it.
    const int32_t room = dwellLength_ - dwellTick_;
    const int32_t counted = steps < room ? steps : room;
    if (counted <= 0) {
        return steps;
    }
    dwellTick_ += counted;
    if (dwellTick_ == dwellLength_ && addressIndex_ == addressCount_ - 1) {
        ++roundCount_;
        if (roundCount_ >= roundsPerRescan_) {
            EnumLocalAddresses();
            roundCount_ = 0;
        }
    }
    return steps - counted;
}

int32_t CdpEqDt::ScheduleNextStep() {
    const int64_t now = plat::SteadyMs();
    const int64_t late = now - nextStepMs_;
    if (!stepScheduled_ || late < 0 || !IsWorkerThread()) {
        // The first step, or steps driven by hand (each of them one step,
        // however far apart): the schedule starts from now.
        stepScheduled_ = true;
        nextStepMs_ = now + Period();
        return 0;
    }
    // Counted from when this step was due, not from when the one before
    // ended, so that the time spent on deliveries does not add up step by
    // step. Periods missed whole are not run back to back (that would move
    // the socket on without a read): they are counted, and the next step
    // comes at its place in the schedule.
    const int64_t missed = late / Period();
    nextStepMs_ += (missed + 1) * Period();
    const int64_t most = 2 * static_cast<int64_t>(dwellLength_);
    return static_cast<int32_t>(missed < most ? missed : most);
}

uint32_t CdpEqDt::InboxPassRoom() {
    // One frame at a time, each after a look at the clock: the frames left
    // over wait for the next pass, the step that falls due comes first, and
    // a close delivers nothing more.
    return StopRequested() || plat::SteadyMs() >= nextStepMs_ ? 0 : 1;
}

void CdpEqDt::ReadWhenDelivered() {
    // While the callback is behind, datagrams wait in the socket's queue, not
    // copied into the inbox, where a slow host would only make them pile up.
    if (IsInboxEmpty()) {
        RecvUdpZbWaiting();
    }
}

void CdpEqDt::WaitForWork() {
    // Each pass either waits or handles something that came; the loop ends
    // when the step falls due or a stop is asked for.
    while (!StopRequested()) {
        const int64_t left = nextStepMs_ - plat::SteadyMs();
        if (left <= 0) {
            return;
        }
        // Frames left over from a pass that yielded go on at once; the
        // socket waits until they are delivered.
        const bool backlog = !IsInboxEmpty();
        plat::WaitSocket receive{backlog ? plat::kNoSocket : ReceiveSocket(), true, false, false,
                                 false};
        WaitEvents(&receive, 1, backlog ? 0 : static_cast<int>(left));
        if (StopRequested()) {
            return;
        }
        DrainLdbQueue();
        if (receive.readable) {
            ReadWhenDelivered();
        }
        CDP::Step();
    }
}

bool CdpEqDt::InitLdbConfigSend(uint32_t localAddress) {
    if (ldbSocket_ != plat::kNoSocket) {
        CloseUdpSocket(ldbSocket_);
    }
    ldbSocket_ = plat::UdpSocket(true);
    if (ldbSocket_ == plat::kNoSocket) {
        return false;
    }
    ldbBindAddress_ = UdpEndpoint{localAddress, 0};
    ldbDestination_ = UdpEndpoint{GroupNetAddress(), GroupPort()};
    // Bound to the source address, the datagrams carry it and leave through
    // its interface; the system picks the port.
    if (!plat::Bind(ldbSocket_, ldbBindAddress_.address, ldbBindAddress_.port)) {
        CloseUdpSocket(ldbSocket_);
        return false;
    }
    if (!plat::SetTypeOfService(ldbSocket_, kTypeOfService)) {
        CloseUdpSocket(ldbSocket_);
        return false;
    }
    // Where loop-back acts on the sender, this keeps the configuration frames
    // visible to this host's own receive socket.
    plat::SetMulticastLoop(ldbSocket_, 1);
    return true;
}

void CdpEqDt::DrainLdbQueue() {
    // Frames of one source in a row share a socket; a failed send drops the
    // rest of that row, and a frame of another source opens its own.
    bool opened = false;
    uint32_t openedFor = 0;
    uint8_t* frame = nullptr;
    while (ldbQueue_.Pop(&frame)) {
        const uint32_t source = lim::Route(frame);
        lim::SetRoute(frame, 0);
        if (!opened || source != openedFor) {
            InitLdbConfigSend(source);
            opened = true;
            openedFor = source;
        }
        if (ldbSocket_ != plat::kNoSocket) {
            int sent =
                plat::SendDatagram(ldbSocket_, frame, static_cast<int>(lim::TotalLength(frame)),
                                   ldbDestination_.address, ldbDestination_.port);
            if (sent < 0) {
                CloseUdpSocket(ldbSocket_);
            }
        }
        lim::DeleteFrame(frame);
        frame = nullptr;
    }
    if (ldbSocket_ != plat::kNoSocket) {
        CloseUdpSocket(ldbSocket_);
    }
}

bool CdpEqDt::QueueLdbConfig(const uint8_t* frame, const char* sourceAddress) {
    // Never read past the text's end, nor past the 32 bytes the host may
    // pass: the address is text, and the last byte stays NUL.
    char text[kSourceAddressSize];
    std::memset(text, 0, sizeof text);
    if (sourceAddress != nullptr) {
        for (size_t i = 0; i + 1 < sizeof text && sourceAddress[i] != '\0'; ++i) {
            text[i] = sourceAddress[i];
        }
    }
    // Refused here, where the host can be told, rather than dropped at the
    // drain, where nobody can.
    uint32_t source = 0;
    const bool named = text[0] != '\0';
    if (named && !plat::ParseIPv4(text, &source)) {
        return false;
    }
    uint8_t* copy = frame != nullptr ? lim::CopyFrame(frame) : nullptr;
    if (frame != nullptr && copy == nullptr) {
        // No memory for the copy: the host is told, nothing is queued.
        return false;
    }
    {
        // Held across both queues, so that frames of concurrent calls keep
        // the order of the calls.
        std::lock_guard<std::mutex> hold(sourceLock_);
        if (named) {
            // What waited for a source leaves from this one, ahead of this
            // call's own frame. The source rides in the route word, which
            // the drain sets back to 0 before the frame leaves.
            uint8_t* waiting = nullptr;
            while (ldbWaiting_.Pop(&waiting)) {
                lim::SetRoute(waiting, source);
                ldbQueue_.Push(waiting);
            }
            if (copy != nullptr) {
                lim::SetRoute(copy, source);
                ldbQueue_.Push(copy);
            }
        } else if (copy != nullptr) {
            ldbWaiting_.Push(copy);
        }
    }
    Wake();
    return true;
}

uint32_t CdpEqDt::FallbackInterface(uint32_t receiveAddress) {
    if (receiveAddress != 0) {
        return receiveAddress;
    }
    std::vector<std::string> addresses;
    uint32_t first = 0;
    if (plat::LocalIPv4Addresses(&addresses) && !addresses.empty()) {
        plat::ParseIPv4(addresses.front().c_str(), &first);
    }
    return first;
}

bool CdpEqDt::SendFromHost(const uint8_t* frame, uint32_t length) {
    std::lock_guard<std::mutex> hold(hostSocketLock_);
    if (hostSocket_ == plat::kNoSocket) {
        hostSocket_ = plat::UdpSocket(false);
        if (hostSocket_ == plat::kNoSocket) {
            return false;
        }
        plat::SetMulticastLoop(hostSocket_, 1);
        // A host call never waits for the network.
        plat::SetNonBlocking(hostSocket_, true);
    }
    int sent = plat::SendDatagram(hostSocket_, frame, static_cast<int>(length), GroupNetAddress(),
                                  GroupPort());
    if (sent < 0 && plat::IsNoRouteError(plat::LastSocketError())) {
        // An isolated field network has static addresses and no route for
        // the group; Windows keeps an on-link multicast route on every
        // interface, so the datagram goes out where this host listens. The
        // socket gives the choice back to the system afterwards, so that a
        // route added later is followed.
        uint32_t via = FallbackInterface(ReceiveLocalAddress());
        if (via != 0 && plat::SetMulticastInterface(hostSocket_, via)) {
            sent = plat::SendDatagram(hostSocket_, frame, static_cast<int>(length),
                                      GroupNetAddress(), GroupPort());
            plat::SetMulticastInterface(hostSocket_, 0);
        }
    }
    if (sent < 0) {
        CloseUdpSocket(hostSocket_);
        return false;
    }
    return true;
}
