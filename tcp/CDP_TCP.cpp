#include "tcp/CDP_TCP.h"

#include <cstring>
#include <vector>

#include "core/LimFrame.h"

CDP_TCP::CDP_TCP(uint16_t workerId, CDP* parent) : CDP(workerId, parent, kPeriodMs) {}

CDP_TCP::~CDP_TCP() {
    CDP::Stop();
    ClearContexts();
}

bool CDP_TCP::Stop() {
    CDP::Stop();
    ClearContexts();
    return true;
}

void CDP_TCP::Step() {
    std::lock_guard<std::mutex> hold(stepLock_);
    PollTransport();
    SuperviseReceive();
    CDP::Step();
    SendPending();
    OnStepEnd();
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

bool CDP_TCP::CanWrite(int32_t) {
    return true;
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
    uint8_t* c = lim::AllocFrame(static_cast<uint32_t>(length));
    std::memcpy(c, frame, static_cast<size_t>(length));
    *copy = c;
    return true;
}

bool CDP_TCP::SendKeepAlive(int32_t key) {
    return SendHeaderFrame(key, lim::kTypeKeepAlive);
}

bool CDP_TCP::SendKeepAliveReply(int32_t key, int) {
    return SendHeaderFrame(key, lim::kTypeKeepAliveReply);
}

bool CDP_TCP::SendHeaderFrame(int32_t key, uint32_t type) {
    uint8_t* frame = nullptr;
    if (!lim::NewHeaderFrame(&frame, static_cast<uint32_t>(key), type)) {
        return false;
    }
    bool sent = SendFrame(key, frame);
    lim::DeleteFrame(frame);
    return sent;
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
                        c->sendQueue->Clear();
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
                c->sendQueue->Clear();
            }
            ++it;
            continue;
        }
        if (c->sendQueue->Count() == 0 || !CanWrite(key)) {
            ++it;
            continue;
        }

        int64_t sent = 0;
        bool reset = false;
        uint8_t* batch[plat::kMaxSendParts];
        // Each write waits for room first: a socket that fills up during the
        // pass holds the rest back for the next one instead of failing.
        while (!reset && sent <= budget && (sent == 0 || CanWrite(key))) {
            int n = 0;
            uint8_t* frame = nullptr;
            while (n < plat::kMaxSendParts && sent <= budget && c->sendQueue->Pop(&frame)) {
                sent += lim::TotalLength(frame);
                batch[n++] = frame;
                frame = nullptr;
            }
            if (n == 0) {
                break;
            }
            const int sentFrames = SendFrames(key, batch, n);
            // A failed write loses only the frame it stopped in; the frames
            // behind it were never tried and keep their place.
            const int lost = sentFrames < n ? 1 : 0;
            for (int i = 0; i < sentFrames + lost; ++i) {
                lim::DeleteFrame(batch[i]);
            }
            if (sentFrames < n) {
                Requeue(c, batch + sentFrames + 1, n - sentFrames - 1);
                c->sendAllowedAt = tick + c->retryDelay;
                if (!c->keepQueueWhileDown) {
                    c->sendQueue->Clear();
                }
                ResetConnection(key);
                reset = true;
            }
        }
        // ResetConnection may have touched the map: go on behind this key.
        it = reset ? contexts_.upper_bound(key) : std::next(it);
    }
    OnSendPass();
}

bool CDP_TCP::WantsToSend(int32_t key) {
    CONN_CONTEXT* c = FindContext(key);
    return c != nullptr && c->sendQueue->Count() > 0 && Tick() >= c->sendAllowedAt;
}

bool CDP_TCP::InboxPassFull() {
    if (StopRequested()) {
        // A stop waits for an empty inbox: drain it, dropping as the queue
        // does.
        return false;
    }
    CONN_CONTEXT* c = FindContext(kSendKey);
    return c != nullptr && c->sendQueue->Count() >= c->sendQueue->Capacity() &&
           Tick() >= c->sendAllowedAt;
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
    int consumed = 0;
    const uint8_t* frame = nullptr;
    int32_t length = 0;
    int r = ScanStream(bytes, count, &frame, &length);
    while (r != 0) {
        if (length > 0) {
            uint8_t* copy = nullptr;
            CopyReceivedFrame(frame, length, &copy);
            lim::SetRoute(copy, static_cast<uint32_t>(key));
            Inbox().Push(copy);
            c->lastReceive = Tick();
            c->lastReset = Tick();
        }
        consumed += r;
        if (consumed >= count) {
            break;
        }
        r = ScanStream(bytes + consumed, count - consumed, &frame, &length);
    }
    return consumed;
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
        if (c->lastReset + t / 2 < tick) {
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

int CDP_TCP::SendFrames(int32_t key, uint8_t* const* frames, int count) {
    if (FindContext(key) == nullptr || count <= 0 || count > plat::kMaxSendParts) {
        return 0;
    }
    plat::SendPart parts[plat::kMaxSendParts];
    uint8_t* encoded[plat::kMaxSendParts];
    int made = 0;
    for (; made < count; ++made) {
        lim::FixCheckWord(frames[made]);
        uint8_t* bytes = nullptr;
        bool isNew = false;
        int n = EncodeForSend(frames[made], &bytes, &isNew);
        encoded[made] = isNew ? bytes : nullptr;
        if (n < 1) {
            break;
        }
        parts[made] = plat::SendPart{bytes, n};
    }
    int written = made > 0 ? WriteParts(key, parts, made) : -1;
    int whole = 0;
    for (; whole < made && written >= parts[whole].count; ++whole) {
        written -= parts[whole].count;
    }
    for (int i = 0; i < made; ++i) {
        if (encoded[i] != nullptr) {
            lim::DeleteFrame(encoded[i]);
        }
    }
    // A frame that could not be encoded stops the write as a failed one.
    return whole;
}

void CDP_TCP::Requeue(CONN_CONTEXT* c, uint8_t* const* frames, int count) {
    if (count <= 0) {
        return;
    }
    std::vector<uint8_t*> behind;
    uint8_t* frame = nullptr;
    while (c->sendQueue->Pop(&frame)) {
        behind.push_back(frame);
    }
    for (int i = 0; i < count; ++i) {
        uint8_t* f = frames[i];
        c->sendQueue->Push(f);
    }
    for (uint8_t* f : behind) {
        c->sendQueue->Push(f);
    }
}

void CDP_TCP::QueueForSend(uint8_t*& frame) {
    CONN_CONTEXT* c = FindContext(kSendKey);
    if (c == nullptr) {
        lim::DeleteFrame(frame);
        frame = nullptr;
        return;
    }
    c->sendQueue->Push(frame);
}

void CDP_TCP::CreateContext(int32_t key, uint16_t retryDelay, uint16_t receiveTimeout,
                            bool keepAliveEnabled, uint16_t keepAliveInterval,
                            uint16_t queueCapacity, bool keepQueueWhileDown) {
    std::unique_ptr<CONN_CONTEXT> c(new CONN_CONTEXT());
    c->Init(retryDelay, receiveTimeout, keepAliveEnabled, keepAliveInterval, queueCapacity,
            keepQueueWhileDown);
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
