// The bridge: LIM devices on one side (Gearlink, and Gearscout when
// discovery is on), an MQTT broker on the other (libmosquitto).
//
// Threads. Run() is the broker thread: it alone calls libmosquitto, in a poll
// loop of its own, so that publishing, the broker's callbacks and the
// reconnection all happen on one thread. The libraries' callback threads
// only copy what arrives into the BrokerQueue or into the device's status and
// wake the broker thread through a pipe; frames from the broker go to the
// devices with SendLIM straight from the broker thread, which never waits.
//
// What is published when. Frames (rx) and discovery go through the queue and
// may be dropped when it overflows. A device's status and its stats are not
// queued: the newest of each is kept per device and published as soon as the
// broker is there (statuses first, retained), so that a flood of frames that
// the queue drops does not take with it what would tell of the loss; every
// status again after each connection to the broker, so a broker that
// restarts without its retained messages gets them back.
//
// A cluster. With several brokers configured the bridge is connected to one
// node at a time; when it loses that node, or an attempt fails, it tries the
// next one at once, and waits the back-off only after every node of the list
// has failed in a row. Each connection publishes every retained status again.
//
// Sparkplug B (payload = "sparkplug"). The SparkplugEdge takes the place of
// the rx, tx and status topics and of the bridge's status: its NDEATH is the
// last will, each connection begins with its NBIRTH, the devices' links
// become their births and deaths, their frames DDATA, and DCMD and NCMD are
// read in place of the tx topics. Stats and discovery stay as they are.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/limbridge/BridgeConfig.h"
#include "tools/limbridge/BrokerQueue.h"
#include "tools/limbridge/SparkplugEdge.h"
#include "tools/limbridge/WakePipe.h"

struct mosquitto;
struct mosquitto_message;

namespace limbridge {

// What the log has told of one topic's messages that the queue dropped.
struct DropTrail {
    uint64_t seen = 0, told = 0; // dropped at the last look, at the last line
    int64_t lastDropMs = 0, toldAtMs = 0;
    bool burst = false;
};

class Bridge {
public:
    explicit Bridge(const BridgeConfig& config);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Runs until SIGTERM or SIGINT; returns the process exit status.
    int Run();

private:
    struct Device;

    // Library callbacks (their threads).
    void OnFrame(int32_t id, const uint8_t* frame, uint32_t length);
    void OnStatus(int32_t id, int32_t code, const char* address, int32_t port);
    void OnDiscovery(uint32_t type, const uint8_t* frame, uint32_t length);

    // Broker thread.
    bool SetUpClient(std::string* error);
    void Attempt(int64_t now);
    bool LinksSettled() const;
    void ScheduleAttempt(int64_t now, const std::string& why);
    void OnConnect(int rc, int flags);
    void OnClientLog(int level, const char* text);
    std::string Failure(int rc); // and forgets it
    void LoopFailed(int rc);
    void StartSession();
    void OnDisconnect(int rc);
    void OnPublish(int mid);
    void OnMessage(const mosquitto_message* m);
    bool Publish(const std::string& topic, const void* payload, size_t size, int qos, bool retain,
                 bool window);
    void PublishStatuses();
    void PublishSparkplugStates();
    void OnSparkplugCommand(const mosquitto_message* m);
    bool PublishQueued(); // true when it stopped with more to hand on
    void MakeStats();
    void PublishStats();
    void TellDrops(int64_t now);
    void PollOnce(int timeoutMs);
    void Shutdown();
    void PublishClosed(); // the last statuses, then a clean goodbye

    std::string StatusJson(const Device& d) const; // statusMutex_ held
    std::string DeviceStatsJson(int index) const;
    std::string BridgeStatsJson() const;

    const BridgeConfig config_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::unordered_map<int32_t, int> byId_;
    std::unordered_map<std::string, int> byTxTopic_;
    const std::string bridgeStatusTopic_, bridgeStatsTopic_, discoveryTopic_, txWildcardTopic_;
    BrokerQueue queue_;

    mutable std::mutex statusMutex_;
    std::atomic<bool> statusDirty_{true};

    WakePipe wake_;

    // Whether the loaded libraries export their counters (older ones do not).
    const bool linkStats_, scoutStats_;

    // Broker thread only.
    mosquitto* mosq_ = nullptr;
    bool scoutOpen_ = false;
    bool hostSet_ = false;
    bool connected_ = false;
    bool sessionNew_ = false;  // connected, not yet subscribed and announced
    bool sessionKept_ = false; // the broker still had the session (and its subscriptions)
    bool attempting_ = false;  // a socket is open, the broker has not answered yet
    size_t broker_ = 0;        // the node of config_.brokers tried or connected to
    size_t failedInRound_ = 0; // nodes that failed one after the other since the last connection
    int64_t attemptAtMs_ = 0;
    int64_t nextAttemptMs_ = 0;
    double backoffS_ = 0;
    bool inPublish_ = false;
    // Why the attempt under way failed, as the client library told it.
    std::string clientError_, verifyWhy_, refusal_;
    std::vector<int> confirmedDuringPublish_;
    std::unordered_map<int, bool> inFlight_; // mid: whether it counts toward the window
    size_t windowCount_ = 0;
    std::deque<OutMessage> batch_;
    std::string bridgeStats_;     // as a device's Device::stats
    size_t statsNext_ = SIZE_MAX; // the next to publish; devices_.size() for the bridge's own
    uint64_t dropsSeen_ = 0;
    size_t dropBursts_ = 0;
    DropTrail ownDrops_;
    std::unique_ptr<SparkplugEdge> edge_; // with payload = "sparkplug"
    uint64_t sparkplugMalformed_ = 0, sparkplugUnknown_ = 0, sparkplugRebirths_ = 0;

    // Counters the stats show; written on one thread, read on the broker thread.
    std::atomic<uint64_t> brokerConnects_{0}, lostInFlight_{0}, txOffTopic_{0}, publishRefused_{0},
        discoveryFrames_{0};
};

// Makes SIGTERM, SIGINT and SIGHUP end Bridge::Run cleanly; a second signal
// ends the process at once.
void InstallStopSignals();

} // namespace limbridge
