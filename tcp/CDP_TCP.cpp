#include "tcp/CDP_TCP.h"

#include <cstring>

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
    std::lock_guard<std::mutex> hold(stepLock_);
    return ConfigureConnectionLocked(key, address, port, receiveCapacity, sendBufferSize,
                                     retryDelay, receiveTimeout, keepAliveEnabled,
                                     keepAliveInterval, queueCapacity, blockingAfterConnect,
                                     waitForConnect, addressType, keepQueueWhileDown);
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

        int64_t sent = 0;
        uint8_t* frame = nullptr;
        bool reset = false;
        while (c->sendQueue->Pop(&frame)) {
            sent += lim::TotalLength(frame);
            bool ok = SendFrame(key, frame);
            lim::DeleteFrame(frame);
            frame = nullptr;
            if (!ok) {
                c->sendAllowedAt = tick + c->retryDelay;
                if (!c->keepQueueWhileDown) {
                    c->sendQueue->Clear();
                }
                ResetConnection(key);
                reset = true;
                break;
            }
            if (sent > budget) {
                break;
            }
        }
        // ResetConnection may have touched the map: go on behind this key.
        it = reset ? contexts_.upper_bound(key) : std::next(it);
    }
    OnSendPass();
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
