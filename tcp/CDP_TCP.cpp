#include "tcp/CDP_TCP.h"

#include <cstring>
#include <vector>

#include "core/LimFrame.h"

CDP_TCP::CDP_TCP(uint16_t workerId, CDP* parent, IoPool* pool)
    : CDP(workerId, parent, kPeriodMs, pool) {}

CDP_TCP::~CDP_TCP() {
    CDP::Stop();
    ClearContexts();
}

bool CDP_TCP::Stop() {
    // What waits to be sent goes with the session: dropped in one step, not
    // handed to HandleMessage frame by frame on its way to the same end.
    RequestStop();
    Inbox().Clear();
    CDP::Stop();
    ClearContexts();
    return true;
}

void CDP_TCP::Step() {
    std::lock_guard<std::mutex> hold(stepLock_);
    // Before anything is stamped: a wait may have spanned seconds, and a
    // frame received now must not carry the tick of the last step.
    UpdateTick();
    PollTransport();
    SuperviseReceive();
    CDP::Step();
    SendPending();
    // Host frames that the pass held back for want of room in the send queue
    // go out in this same step as long as the socket keeps taking them: one
    // step must not end with room in the socket and frames in the inbox.
    for (int round = 0; round < kMaxSendRounds && MoreToSend(); ++round) {
        InboxPass();
        SendPending();
    }
    OnStepEnd();
}

bool CDP_TCP::MoreToSend() {
    CONN_CONTEXT* c = FindContext(kSendKey);
    return c != nullptr && !c->socketFull && c->line.empty() && !IsInboxEmpty() &&
           InboxPassRoom() > 0 && Tick() >= c->sendAllowedAt;
}

int CDP_TCP::OpenConnection(int32_t, const char*, int32_t, int32_t, int32_t, bool, bool, int32_t) {
    return -1;
}

bool CDP_TCP::CloseConnection(int32_t) {
    return true;
}

int CDP_TCP::WriteBytes(int32_t, const uint8_t*, int) {
    return -1;
}

int CDP_TCP::WriteParts(int32_t key, const plat::SendPart* parts, int count) {
    int total = 0;
    for (int i = 0; i < count; ++i) {
        int w = WriteBytes(key, static_cast<const uint8_t*>(parts[i].bytes), parts[i].count);
        if (w < 0) {
            return w;
        }
        total += w;
        if (w != parts[i].count) {
            break;
        }
    }
    return total;
}

void CDP_TCP::PollTransport() {}

int CDP_TCP::GetSendBufferSize(int32_t) {
    return 0;
}

int CDP_TCP::ConfigureConnection(int32_t key, const char* address, int32_t port,
                                 int32_t receiveCapacity, int32_t sendBufferSize,
                                 uint16_t retryDelay, uint16_t receiveTimeout,
                                 bool keepAliveEnabled, uint16_t keepAliveInterval,
                                 uint16_t queueCapacity, bool blockingAfterConnect,
                                 bool waitForConnect, int32_t addressType,
                                 bool keepQueueWhileDown) {
    int k;
    {
        std::lock_guard<std::mutex> hold(stepLock_);
        k = ConfigureConnectionLocked(key, address, port, receiveCapacity, sendBufferSize,
                                      retryDelay, receiveTimeout, keepAliveEnabled,
                                      keepAliveInterval, queueCapacity, blockingAfterConnect,
                                      waitForConnect, addressType, keepQueueWhileDown);
    }
    // The worker may be waiting on the socket that was just replaced.
    Wake();
    return k;
}

int CDP_TCP::ConfigureConnectionLocked(int32_t key, const char* address, int32_t port,
                                       int32_t receiveCapacity, int32_t sendBufferSize,
                                       uint16_t retryDelay, uint16_t receiveTimeout,
                                       bool keepAliveEnabled, uint16_t keepAliveInterval,
                                       uint16_t queueCapacity, bool blockingAfterConnect,
                                       bool waitForConnect, int32_t addressType,
                                       bool keepQueueWhileDown) {
    if (FindContext(key) != nullptr) {
        DropConnection(key);
    }
    int k = OpenConnection(key, address, port, receiveCapacity, sendBufferSize,
                           blockingAfterConnect, waitForConnect, addressType);
    CreateContext(k, retryDelay, receiveTimeout, keepAliveEnabled, keepAliveInterval, queueCapacity,
                  keepQueueWhileDown);
    // A header that announces more than the receive buffer holds could never
    // complete and would stall the stream behind it. The connections of one
    // session share one capacity in this system, so the last one given rules.
    if (receiveCapacity > 0) {
        analyzer_.SetMaxFrameLength(static_cast<uint32_t>(receiveCapacity));
    }
    defaults_.retryDelay = retryDelay;
    defaults_.receiveTimeout = receiveTimeout;
    defaults_.keepAliveEnabled = keepAliveEnabled;
    defaults_.keepAliveInterval = keepAliveInterval;
    defaults_.queueCapacity = queueCapacity;
    defaults_.keepQueueWhileDown = keepQueueWhileDown;
    return k;
}

void CDP_TCP::RemoveContext(int32_t key) {
    contexts_.erase(key);
}

int CDP_TCP::EncodeForSend(uint8_t* frame, uint8_t** bytes, bool* isNew) {
    *bytes = frame;
    *isNew = false;
    return static_cast<int>(lim::TotalLength(frame));
}

bool CDP_TCP::CopyReceivedFrame(const uint8_t* frame, int32_t length, uint8_t** copy) {
    const uint32_t n = static_cast<uint32_t>(length);
    return CopyReceivedFrames(&frame, &n, 1, copy) == 1;
}

uint32_t CDP_TCP::CopyReceivedFrames(const uint8_t* const* frames, const uint32_t* lengths,
                                     uint32_t count, uint8_t** copies) {
    const uint32_t made = lim::AllocFrames(lengths, count, copies);
    for (uint32_t i = 0; i < count; ++i) {
        if (copies[i] != nullptr) {
            std::memcpy(copies[i], frames[i], lengths[i]);
        }
    }
    return made;
}

bool CDP_TCP::SendKeepAlive(int32_t key) {
    CONN_CONTEXT* c = FindContext(key);
    if (c == nullptr) {
        return false;
    }
    uint8_t header[lim::kHeaderSize];
    lim::WriteHeaderFrame(header, static_cast<uint32_t>(key), lim::kTypeKeepAlive);
    int written = 0;
    if (c->line.empty()) {
        // Nothing waits before it: the keep-alive leaves from here with one
        // send, and only what the socket does not take is kept for later.
        const plat::SendPart part{header, static_cast<int>(sizeof header)};
        written = WriteParts(key, &part, 1);
        if (written < 0) {
            Count(Tally::Cut, key, header);
            return false;
        }
        if (written == static_cast<int>(sizeof header)) {
            Count(Tally::Written, key, header);
            return true;
        }
    }
    uint8_t* frame = nullptr;
    if (!lim::NewHeaderFrame(&frame, static_cast<uint32_t>(key), lim::kTypeKeepAlive)) {
        if (written > 0) {
            // Part of it is on the wire and the rest cannot be kept: nothing
            // could follow it on this link.
            ResetConnection(key);
        }
        return false;
    }
    if (c->line.empty()) {
        c->line.push_back(frame);
        c->lineWritten = static_cast<uint32_t>(written);
        c->socketFull = true;
        c->ranFull = true;
        return true;
    }
    // First in line, but never inside a frame that is partly written: the
    // keep-alive waits for room like any frame and leaves before the queue.
    c->line.insert(c->line.begin() + (c->lineWritten > 0 ? 1 : 0), frame);
    return Flush(key, c, 0, false) != FlushResult::Error;
}

bool CDP_TCP::SendKeepAliveReply(int32_t key, int) {
    uint8_t* frame = nullptr;
    if (!lim::NewHeaderFrame(&frame, static_cast<uint32_t>(key), lim::kTypeKeepAliveReply)) {
        return false;
    }
    bool sent = SendFrame(key, frame);
    lim::DeleteFrame(frame);
    return sent;
}

CDP_TCP::FlushResult CDP_TCP::Flush(int32_t key, CONN_CONTEXT* c, int64_t budget, bool fromQueue) {
    int64_t offered = 0;
    // A socket that had no room and now takes bytes again is being read by
    // the peer: a long write keeps the link from the silence reset, whose
    // keep-alive waits behind it. A socket that merely has room proves
    // nothing, since its buffer takes bytes whether the peer reads or not.
    const bool wasFull = c->socketFull;
    c->socketFull = false;
    for (;;) {
        if (c->line.empty()) {
            if (!fromQueue) {
                return FlushResult::Done;
            }
            // The frame that crosses the budget still goes: at least one
            // frame is tried per pass whenever one waits.
            if (offered > budget || c->sendQueue->Count() == 0) {
                return FlushResult::Done;
            }
            uint8_t* batch[plat::kMaxSendParts];
            int64_t room = budget - offered;
            const uint32_t most = c->sendQueue->PopBatchWithin(batch, plat::kMaxSendParts, &room);
            if (most == 0) {
                return FlushResult::Done;
            }
            offered = budget - room;
            for (uint32_t i = 0; i < most; ++i) {
                lim::FixCheckWord(batch[i]);
            }
            c->line.insert(c->line.end(), batch, batch + most);
        }
        plat::SendPart parts[plat::kMaxSendParts];
        uint8_t* encoded[plat::kMaxSendParts];
        int count = 0;
        int64_t total = 0;
        for (; count < plat::kMaxSendParts && count < static_cast<int>(c->line.size()); ++count) {
            uint8_t* bytes = nullptr;
            bool isNew = false;
            uint8_t* frame = c->line[static_cast<size_t>(count)];
            const int n = EncodeForSend(frame, &bytes, &isNew);
            encoded[count] = isNew ? bytes : nullptr;
            const uint32_t skip = count == 0 ? c->lineWritten : 0;
            if (n < 1 || static_cast<uint32_t>(n) < skip) {
                if (encoded[count] != nullptr) {
                    lim::DeleteFrame(encoded[count]);
                }
                break;
            }
            parts[count] = plat::SendPart{bytes + skip, n - static_cast<int>(skip)};
            total += parts[count].count;
        }
        const int written = count > 0 ? WriteParts(key, parts, count) : -1;
        for (int i = 0; i < count; ++i) {
            if (encoded[i] != nullptr) {
                lim::DeleteFrame(encoded[i]);
            }
        }
        if (written < 0) {
            // A real error (or a frame that cannot be encoded): the frame in
            // hand is lost, those behind it were never tried.
            Count(Tally::Cut, key, c->line.front());
            lim::DeleteFrame(c->line.front());
            c->line.pop_front();
            c->lineWritten = 0;
            return FlushResult::Error;
        }
        if (wasFull && written > 0) {
            c->lastReset = Tick();
        }
        int64_t left = written;
        int whole = 0;
        while (whole < count && left >= parts[whole].count) {
            left -= parts[whole].count;
            ++whole;
        }
        if (whole > 0) {
            // Counted, then freed, as one batch.
            uint8_t* done[plat::kMaxSendParts];
            for (int i = 0; i < whole; ++i) {
                done[i] = c->line[static_cast<size_t>(i)];
            }
            c->line.erase(c->line.begin(), c->line.begin() + whole);
            c->lineWritten = 0;
            CountWritten(key, done, static_cast<uint32_t>(whole));
            for (int i = 0; i < whole; ++i) {
                lim::DeleteFrame(done[i]);
            }
        }
        c->lineWritten += static_cast<uint32_t>(left);
        if (written < total) {
            // No more room now; the rest goes when the socket is writable.
            c->socketFull = true;
            c->ranFull = true;
            return FlushResult::Full;
        }
    }
}

void CDP_TCP::SendPending() {
    OnSendPass();
    for (auto it = contexts_.begin(); it != contexts_.end();) {
        const int32_t key = it->first;
        CONN_CONTEXT* c = it->second.get();
        const int64_t budget = (2 * static_cast<int64_t>(GetSendBufferSize(key))) / 3;
        const uint32_t tick = Tick();

        if (c->keepAliveEnabled && tick >= c->lastKeepAlive + c->keepAliveInterval) {
            c->lastKeepAlive = tick;
            bool alive = SendKeepAlive(key);
            // A derived keep-alive may have touched the map.
            c = FindContext(key);
            if (!alive) {
                if (c != nullptr) {
                    c->sendAllowedAt = tick + c->retryDelay;
                    if (!c->keepQueueWhileDown) {
                        ClearQueue(c);
                    }
                }
                OnSendPass();
                return;
            }
            if (c == nullptr) {
                it = contexts_.upper_bound(key);
                continue;
            }
        }

        if (tick < c->sendAllowedAt) {
            if (!c->keepQueueWhileDown) {
                ClearQueue(c);
            }
            ++it;
            continue;
        }
        // A link that is down cannot take a frame: trying one would only
        // lose it. The frames wait, the newest as many as the queue holds.
        if (!IsConnected(key) || Flush(key, c, budget, true) != FlushResult::Error) {
            ++it;
            continue;
        }
        c->sendAllowedAt = tick + c->retryDelay;
        if (c->keepQueueWhileDown) {
            Requeue(c);
        } else {
            ClearQueue(c);
        }
        Count(Tally::ResetWrite, key, nullptr);
        ResetConnection(key);
        // ResetConnection may have touched the map: go on behind this key.
        it = contexts_.upper_bound(key);
    }
    OnSendPass();
}

void CDP_TCP::ClearQueue(CONN_CONTEXT* c) {
    c->sendQueue->Clear();
    for (uint8_t* f : c->line) {
        lim::DeleteFrame(f);
    }
    c->line.clear();
    c->lineWritten = 0;
}

void CDP_TCP::OnLinkClosed(int32_t key) {
    CONN_CONTEXT* c = FindContext(key);
    if (c == nullptr) {
        return;
    }
    // The next link starts on a frame boundary: what is left of a frame cut
    // in the middle can never be sent, the frames behind it wait in the
    // queue, under its bound, like any that the host hands over meanwhile.
    if (c->lineWritten > 0 && !c->line.empty()) {
        Count(Tally::Cut, key, c->line.front());
        lim::DeleteFrame(c->line.front());
        c->line.pop_front();
        c->lineWritten = 0;
    }
    c->socketFull = false;
    c->ranFull = false;
    c->unacknowledgedSeen = -1;
    Requeue(c);
    TrimToDownCapacity(c);
}

bool CDP_TCP::WantsToSend(int32_t key) {
    CONN_CONTEXT* c = FindContext(key);
    return c != nullptr &&
           (!c->line.empty() || c->sendQueue->Count() > 0 ||
            (key == kSendKey && !IsInboxEmpty())) &&
           Tick() >= c->sendAllowedAt;
}

uint32_t CDP_TCP::NextDueTick() {
    const uint32_t tick = Tick();
    // Far enough ahead to count as "nothing due", near enough not to wrap.
    uint32_t due = tick + 3600;
    auto earlier = [&](uint32_t t) {
        if (t - tick < due - tick) {
            due = t;
        }
    };
    for (const auto& entry : contexts_) {
        const CONN_CONTEXT* c = entry.second.get();
        if (c->keepAliveEnabled) {
            earlier(c->lastKeepAlive + c->keepAliveInterval);
        }
        if (c->sendAllowedAt > tick && c->sendQueue->Count() > 0) {
            earlier(c->sendAllowedAt);
        }
        if (c->receiveTimeout != 0) {
            if (c->lastReset == 0 || c->lastReceive == 0) {
                earlier(tick + 1);
            } else {
                earlier(c->lastReset + c->receiveTimeout / 2 + 1);
                earlier(c->lastReceive + c->receiveTimeout + 1);
            }
        }
    }
    return due;
}

uint32_t CDP_TCP::InboxPassRoom() {
    if (StopRequested()) {
        // A stop waits for an empty inbox: what a push added after the stop
        // dropped the rest goes the ordinary way.
        return kInboxBatch;
    }
    CONN_CONTEXT* c = FindContext(kSendKey);
    if (c == nullptr || !IsConnected(kSendKey)) {
        // While the link is down the send queue keeps the newest frames.
        return kInboxBatch;
    }
    // While the link is up, paused or not, host frames wait in the inbox,
    // under its byte bound, until the send queue has room for them.
    const uint32_t held = c->sendQueue->Count();
    const uint32_t capacity = c->sendQueue->Capacity();
    return held < capacity && InboxPassBytes() > 0 ? capacity - held : 0;
}

int64_t CDP_TCP::InboxPassBytes() {
    CONN_CONTEXT* c = FindContext(kSendKey);
    if (StopRequested() || c == nullptr || !IsConnected(kSendKey)) {
        return CDP::InboxPassBytes();
    }
    return CONN_CONTEXT::kUpBytes - static_cast<int64_t>(c->sendQueue->Bytes());
}

bool CDP_TCP::IsConnected(int32_t) {
    return true;
}

int64_t CDP_TCP::UnacknowledgedBytes(int32_t) {
    return -1;
}

uint32_t CDP_TCP::TakeReceiveRoom(int32_t, uint64_t* bytes) {
    *bytes = UINT64_MAX;
    return UINT32_MAX;
}

uint32_t CDP_TCP::ReceiveKeepNewest(int32_t) {
    return 0;
}

bool CDP_TCP::MaySkip(const uint8_t*) {
    return true;
}

uint32_t CDP_TCP::CountFrames(const uint8_t* bytes, int count) {
    uint32_t whole = 0;
    int consumed = 0;
    const uint8_t* frame = nullptr;
    int32_t length = 0;
    while (consumed < count) {
        const int r = ScanStream(bytes + consumed, count - consumed, &frame, &length);
        if (r == 0) {
            break;
        }
        whole += length > 0 ? 1 : 0;
        consumed += r;
    }
    return whole;
}

void CDP_TCP::HoldReceive(int32_t) {}

int CDP_TCP::ReceiveHoldMs(int32_t) {
    return -1;
}

void CDP_TCP::OnFramesReceived(int32_t, uint8_t** frames, uint32_t count) {
    // Read on the worker thread, handled in this same step.
    Inbox().PushBatch(frames, count, false);
}

int CDP_TCP::ScanStream(const uint8_t* bytes, int count, const uint8_t** frame,
                        int32_t* frameLength) {
    return static_cast<int>(
        analyzer_.FindFrame(bytes, static_cast<uint32_t>(count), frame, frameLength));
}

int CDP_TCP::OnConnectionBytes(int32_t key, const uint8_t* bytes, int count) {
    if (bytes == nullptr || count <= 0) {
        return 0;
    }
    CONN_CONTEXT* c = FindContext(key);
    if (c == nullptr) {
        CreateContext(key, defaults_.retryDelay, defaults_.receiveTimeout,
                      defaults_.keepAliveEnabled, defaults_.keepAliveInterval,
                      defaults_.queueCapacity, defaults_.keepQueueWhileDown);
        c = FindContext(key);
    }
    uint64_t roomBytes = UINT64_MAX;
    uint32_t room = takingLast_ ? UINT32_MAX : TakeReceiveRoom(key, &roomBytes);
    // Frames that whoever takes them would drop at once, since newer ones
    // follow in the same bytes, are not copied at all.
    uint32_t skip = 0;
    const uint32_t keep = ReceiveKeepNewest(key);
    if (keep > 0) {
        const uint32_t whole = CountFrames(bytes, count);
        skip = whole > keep ? whole - keep : 0;
    }
    uint64_t skippedFrames = 0;
    uint64_t skippedBytes = 0;
    // The whole frames found, copied and handed on a batch at a time, with
    // one allocation for the batch's small frames.
    const uint8_t* found[kReceiveBatch];
    uint32_t lengths[kReceiveBatch];
    uint32_t n = 0;
    auto handOn = [&] {
        uint8_t* batch[kReceiveBatch];
        CopyReceivedFrames(found, lengths, n, batch);
        uint32_t made = 0;
        for (uint32_t i = 0; i < n; ++i) {
            if (batch[i] == nullptr) {
                // No memory for the copy: the frame is lost, counted, and
                // the link goes on with the next.
                Count(Tally::Refused, key, found[i]);
                continue;
            }
            lim::SetRoute(batch[i], static_cast<uint32_t>(key));
            batch[made++] = batch[i];
        }
        n = 0;
        CountSkipped(key, skippedFrames, skippedBytes);
        skippedFrames = 0;
        skippedBytes = 0;
        if (made > 0) {
            OnFramesReceived(key, batch, made);
        }
    };
    int consumed = 0;
    const uint8_t* frame = nullptr;
    int32_t length = 0;
    int r = ScanStream(bytes, count, &frame, &length);
    while (r != 0) {
        if (length > 0 && skip > 0) {
            --skip;
            if (MaySkip(frame)) {
                ++skippedFrames;
                skippedBytes += static_cast<uint64_t>(length);
                c->lastReceive = Tick();
                c->lastReset = Tick();
                length = 0;
            }
        }
        if (length > 0) {
            const uint64_t cost = static_cast<uint64_t>(length) + LIM_FIFO::kFrameOverhead;
            if (room == 0 || cost > roomBytes) {
                // Whoever takes the frames has no room: the frame and what
                // follows stay with the transport (and the peer's flow
                // control slows it down) until there is.
                HoldReceive(key);
                break;
            }
            c->lastReceive = Tick();
            c->lastReset = Tick();
            found[n] = frame;
            lengths[n] = static_cast<uint32_t>(length);
            ++n;
            --room;
            roomBytes = cost < roomBytes ? roomBytes - cost : 0;
            if (n == kReceiveBatch) {
                handOn();
                c = FindContext(key);
                if (c == nullptr) {
                    return count;
                }
            }
        }
        consumed += r;
        if (consumed >= count) {
            break;
        }
        r = ScanStream(bytes + consumed, count - consumed, &frame, &length);
    }
    handOn();
    return consumed;
}

void CDP_TCP::TakeLastFrames(int32_t key, const uint8_t* bytes, int count) {
    takingLast_ = true;
    OnConnectionBytes(key, bytes, count);
    takingLast_ = false;
}

void CDP_TCP::OnReceiveTimeout(int32_t) {}

void CDP_TCP::SpareConnectionHook(int32_t) {}

void CDP_TCP::ResetConnection(int32_t) {}

void CDP_TCP::SuperviseReceive() {
    auto it = contexts_.begin();
    while (it != contexts_.end()) {
        const int32_t key = it->first;
        CONN_CONTEXT* c = it->second.get();
        const uint32_t t = c->receiveTimeout;
        if (t == 0) {
            ++it;
            continue;
        }
        const uint32_t tick = Tick();
        bool hooked = false;
        if (c->lastReset == 0) {
            c->lastReset = tick;
        }
        if (c->ranFull && c->lastReset + 1 < tick && c->drainCheckTick != tick) {
            // What a long write left in the socket reaches a slow reader
            // seconds before the keep-alive behind it does: while the peer
            // acknowledges those bytes, it reads, and the link is not silent.
            c->drainCheckTick = tick;
            const int64_t unacknowledged = UnacknowledgedBytes(key);
            if (unacknowledged >= 0 && unacknowledged < c->unacknowledgedSeen) {
                c->lastReset = tick;
            }
            c->unacknowledgedSeen = unacknowledged;
            c->ranFull = unacknowledged != 0;
        }
        if (c->lastReset + t / 2 < tick) {
            Count(Tally::ResetSilence, key, nullptr);
            ResetConnection(key);
            hooked = true;
            c = FindContext(key);
            if (c != nullptr) {
                c->lastReset = tick;
            }
        }
        if (c != nullptr) {
            if (c->lastReceive == 0) {
                c->lastReceive = tick;
            }
            if (c->lastReceive + t < tick) {
                TouchReceive(key);
                OnReceiveTimeout(key);
                hooked = true;
            }
        }
        if (!hooked) {
            ++it;
            continue;
        }
        // The hooks may have changed the map: carry on behind its first entry.
        if (contexts_.empty()) {
            return;
        }
        it = std::next(contexts_.begin());
    }
}

void CDP_TCP::OnSendPass() {}

void CDP_TCP::Count(Tally, int32_t, const uint8_t*) {}

void CDP_TCP::CountSkipped(int32_t, uint64_t, uint64_t) {}

void CDP_TCP::CountWritten(int32_t key, const uint8_t* const* frames, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        Count(Tally::Written, key, frames[i]);
    }
}

FrameTally* CDP_TCP::SendQueueDrops() {
    return nullptr;
}

void CDP_TCP::OnStepEnd() {}

bool CDP_TCP::SendFrame(int32_t key, uint8_t* frame) {
    if (FindContext(key) == nullptr) {
        return false;
    }
    lim::FixCheckWord(frame);
    uint8_t* bytes = nullptr;
    bool isNew = false;
    int n = EncodeForSend(frame, &bytes, &isNew);
    int w = n >= 1 ? WriteBytes(key, bytes, n) : -1;
    if (isNew) {
        lim::DeleteFrame(bytes);
    }
    return n >= 1 && w == n;
}

void CDP_TCP::Requeue(CONN_CONTEXT* c) {
    if (c->line.empty()) {
        return;
    }
    // Rare (a failed write, a closed link): the queue is rebuilt with the
    // line in front, and its bound then keeps the newest frames.
    std::vector<uint8_t*> behind;
    uint8_t* frame = nullptr;
    while (c->sendQueue->Pop(&frame)) {
        behind.push_back(frame);
    }
    for (uint8_t* f : c->line) {
        c->sendQueue->PushQuietly(f);
    }
    c->line.clear();
    c->lineWritten = 0;
    for (uint8_t* f : behind) {
        c->sendQueue->PushQuietly(f);
    }
}

void CDP_TCP::QueueForSend(uint8_t*& frame) {
    CONN_CONTEXT* c = FindContext(kSendKey);
    if (c == nullptr) {
        lim::DeleteFrame(frame);
        frame = nullptr;
        return;
    }
    c->sendQueue->PushQuietly(frame);
    if (!IsConnected(kSendKey)) {
        TrimToDownCapacity(c);
    }
}

void CDP_TCP::TrimToDownCapacity(CONN_CONTEXT* c) {
    // Within the byte bound of everything that waits for a connection too.
    c->sendQueue->TrimTo(c->downCapacity, kInboxByteCapacity);
}

void CDP_TCP::CreateContext(int32_t key, uint16_t retryDelay, uint16_t receiveTimeout,
                            bool keepAliveEnabled, uint16_t keepAliveInterval,
                            uint16_t queueCapacity, bool keepQueueWhileDown) {
    std::unique_ptr<CONN_CONTEXT> c(new CONN_CONTEXT());
    c->Init(retryDelay, receiveTimeout, keepAliveEnabled, keepAliveInterval, queueCapacity,
            keepQueueWhileDown);
    c->sendQueue->SetDropTally(SendQueueDrops());
    contexts_[key] = std::move(c);
}

void CDP_TCP::DropConnection(int32_t key) {
    if (FindContext(key) == nullptr) {
        return;
    }
    CloseConnection(key);
    RemoveContext(key);
}

void CDP_TCP::ClearContexts() {
    contexts_.clear();
}

void CDP_TCP::TouchReceive(int32_t key) {
    CONN_CONTEXT* c = FindContext(key);
    if (c != nullptr) {
        c->lastReceive = Tick();
        c->lastReset = Tick();
    }
}

CONN_CONTEXT* CDP_TCP::FindContext(int32_t key) {
    auto it = contexts_.find(key);
    return it == contexts_.end() ? nullptr : it->second.get();
}
