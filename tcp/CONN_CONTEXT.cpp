#include "tcp/CONN_CONTEXT.h"

#include "core/LimFrame.h"

CONN_CONTEXT::~CONN_CONTEXT() {
    for (uint8_t* f : line) {
        lim::DeleteFrame(f);
    }
}

void CONN_CONTEXT::Init(uint16_t retryDelayValue, uint16_t receiveTimeoutValue,
                        bool keepAliveEnabledValue, uint16_t keepAliveIntervalValue,
                        uint16_t queueCapacity, bool keepQueueWhileDownValue) {
    retryDelay = retryDelayValue;
    receiveTimeout = receiveTimeoutValue;
    keepAliveEnabled = keepAliveEnabledValue;
    keepAliveInterval = keepAliveIntervalValue;
    keepQueueWhileDown = keepQueueWhileDownValue;
    sendAllowedAt = 0;
    lastReceive = 0;
    lastKeepAlive = 0;
    lastReset = 0;
    downCapacity = queueCapacity;
    sendQueue.reset(new LIM_FIFO(queueCapacity > kUpCapacity ? queueCapacity : kUpCapacity));
    for (uint8_t* f : line) {
        lim::DeleteFrame(f);
    }
    line.clear();
    lineWritten = 0;
}
