#include "tools/limbridge/Bridge.h"

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "gearlink.h"
#include "gearscout.h"
#include "lim_frame.h"
#include "tools/common/Announcement.h"
#include "tools/common/Clock.h"
#include "tools/common/FailureWords.h"
#include "tools/common/FrameText.h"
#include "tools/common/ToolArgs.h"

namespace limbridge {

namespace {

// Messages handed to libmosquitto and not yet written (QoS 0) or
// acknowledged (QoS 1). Beyond it the rest waits in the BrokerQueue, whose
// bounds then hold, instead of in the client library's unbounded lists.
constexpr size_t kWindow = 256;
// Messages handed to libmosquitto in one turn of the broker thread's loop at
// the most. At QoS 0 it writes each at once and the window never fills: a
// device that floods the queue as fast as it drains would otherwise keep the
// loop from the stats, the statuses and a stop.
constexpr size_t kTurnMessages = 1024;
// Topics in one UNSUBSCRIBE packet at the most.
constexpr size_t kUnsubscribeTopics = 1000;
// A broker that takes the connection but never answers it.
constexpr int64_t kHandshakeLimitMs = 15000;
// What SendLIM takes at the most.
constexpr size_t kMaxFrame = 64u << 20;
// With a persistent session the broker hands over the commands it kept as
// soon as the bridge is back: the first connection waits this long at the
// most for the devices' links, so that they do not meet a link still down.
constexpr int64_t kLinkGraceMs = 3000;
// How long a clean stop waits for the broker to take the last statuses.
constexpr int64_t kStopWaitMs = 3000;

volatile std::sig_atomic_t stopRequested = 0;
int stopWakeFd = -1;

void OnStopSignal(int sig) {
    stopRequested = 1;
    if (stopWakeFd >= 0) {
        char c = 's';
        ssize_t ignored = write(stopWakeFd, &c, 1);
        (void)ignored;
    }
    std::signal(sig, SIG_DFL);
}

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "limbridge: %s\n", line);
}

// The libraries' log lines in the bridge's log: a level and the device on
// each; under systemd (JOURNAL_STREAM set) with the journal's priority, so
// that journalctl -p shows them by level.
void LIM_CALL LibraryLog(const LimLogLine* line, void*) {
    static const char* const kNames[] = {"debug", "error", "warning", "info", "debug"};
    static const int kPriorities[] = {7, 3, 4, 6, 7};
    static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
    const int level =
        line->level >= LIM_LOG_ERROR && line->level <= LIM_LOG_DEBUG ? line->level : 0;
    char about[64] = "";
    if (line->deviceId >= 0) {
        std::snprintf(about, sizeof about, "device %d (%s:%d): ", line->deviceId, line->address,
                      line->port);
    } else if (line->port > 0) {
        std::snprintf(about, sizeof about, "discovery (port %d): ", line->port);
    }
    if (journal) {
        std::fprintf(stderr, "<%d>limbridge: %s: %s%s\n", kPriorities[level], kNames[level], about,
                     line->text);
    } else {
        std::fprintf(stderr, "limbridge: %s: %s%s\n", kNames[level], about, line->text);
    }
}

// UTC with milliseconds, as consumers on other machines read it.
std::string UtcOf(uint64_t unixMs) {
    const time_t seconds = static_cast<time_t>(unixMs / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(unixMs % 1000));
    return text;
}

uint64_t UnixMsNow() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec / 1000);
}

std::string UtcNow() {
    return UtcOf(UnixMsNow());
}

// The messages keep their fields in the order written, as they always had.
using Json = nlohmann::ordered_json;

// Text from outside (a device's address as the library gives it) is
// replaced where it is no UTF-8 rather than ending the bridge.
std::string Dump(const Json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The link's state after a notification; receive time-outs and unanswered
// keep-alives say something about the link without changing whether it is up.
const char* StateAfter(int32_t code, const std::string& before) {
    switch (code) {
        case GEARLINK_CONNECTED:
        case GEARLINK_KEEPALIVE_ANSWERED:
            return "connected";
        case GEARLINK_CLOSING:
            return "disconnected";
        default:
            return before.c_str();
    }
}

const char* EventName(int32_t code) {
    switch (code) {
        case GEARLINK_CONNECTED:
            return "connected";
        case GEARLINK_RECEIVE_TIMEOUT:
            return "receive-timeout";
        case GEARLINK_CLOSING:
            return "closing";
        case GEARLINK_KEEPALIVE_ANSWERED:
            return "keepalive-answered";
        case GEARLINK_KEEPALIVE_UNANSWERED:
            return "keepalive-unanswered";
        default:
            return "other";
    }
}

// Why a tx message is no LIM frame, or null when it is one SendLIM takes.
const char* WhyNotAFrame(const uint8_t* p, size_t n) {
    if (n < LIM_HEADER_SIZE) {
        return "shorter than a LIM header";
    }
    if (LimReadWord(p, LIM_WORD_MAGIC) != LIM_MAGIC) {
        return "no LIM magic";
    }
    if (LimReadWord(p, LIM_WORD_TOTAL_LENGTH) != n) {
        return "its totalLength is not the message's length";
    }
    if (n > kMaxFrame) {
        return "larger than 64 MiB";
    }
    return nullptr;
}

// The libraries' counters as the stats carry them: the header's field names
// in the JSON's spelling (and the Python binding's).
template <typename Stats>
struct Counter {
    const char* name;
    uint64_t Stats::*field;
};

constexpr Counter<GearlinkStats> kLinkCounters[] = {
    {"frames_received", &GearlinkStats::framesReceived},
    {"bytes_received", &GearlinkStats::bytesReceived},
    {"frames_delivered", &GearlinkStats::framesDelivered},
    {"bytes_delivered", &GearlinkStats::bytesDelivered},
    {"frames_accepted", &GearlinkStats::framesAccepted},
    {"bytes_accepted", &GearlinkStats::bytesAccepted},
    {"frames_written", &GearlinkStats::framesWritten},
    {"bytes_written", &GearlinkStats::bytesWritten},
    {"dropped_behind_frames", &GearlinkStats::droppedBehindFrames},
    {"dropped_behind_bytes", &GearlinkStats::droppedBehindBytes},
    {"dropped_no_callback_frames", &GearlinkStats::droppedNoCallbackFrames},
    {"dropped_no_callback_bytes", &GearlinkStats::droppedNoCallbackBytes},
    {"dropped_send_bound_frames", &GearlinkStats::droppedSendBoundFrames},
    {"dropped_send_bound_bytes", &GearlinkStats::droppedSendBoundBytes},
    {"dropped_link_down_frames", &GearlinkStats::droppedLinkDownFrames},
    {"dropped_link_down_bytes", &GearlinkStats::droppedLinkDownBytes},
    {"dropped_cut_frames", &GearlinkStats::droppedCutFrames},
    {"dropped_cut_bytes", &GearlinkStats::droppedCutBytes},
    {"dropped_not_sent_frames", &GearlinkStats::droppedNotSentFrames},
    {"dropped_not_sent_bytes", &GearlinkStats::droppedNotSentBytes},
    {"waiting_to_host_frames", &GearlinkStats::waitingToHostFrames},
    {"waiting_to_host_bytes", &GearlinkStats::waitingToHostBytes},
    {"waiting_to_device_frames", &GearlinkStats::waitingToDeviceFrames},
    {"waiting_to_device_bytes", &GearlinkStats::waitingToDeviceBytes},
    {"connections", &GearlinkStats::connections},
    {"resets_silence", &GearlinkStats::resetsSilence},
    {"resets_write_failed", &GearlinkStats::resetsWriteFailed},
    {"resets_closed_by_device", &GearlinkStats::resetsClosedByDevice},
    {"keep_alives_sent", &GearlinkStats::keepAlivesSent},
    {"keep_alive_replies", &GearlinkStats::keepAliveReplies},
    {"keep_alive_round_trip_us", &GearlinkStats::keepAliveRoundTripUs},
    {"connect_attempts", &GearlinkStats::connectAttempts},
    {"connect_failures", &GearlinkStats::connectFailures},
};

constexpr Counter<GearscoutStats> kScoutCounters[] = {
    {"datagrams_received", &GearscoutStats::datagramsReceived},
    {"bytes_received", &GearscoutStats::bytesReceived},
    {"frames_received", &GearscoutStats::framesReceived},
    {"frames_delivered", &GearscoutStats::framesDelivered},
    {"frames_dropped", &GearscoutStats::framesDropped},
    {"frames_waiting", &GearscoutStats::framesWaiting},
    {"malformed", &GearscoutStats::malformed},
    {"moves", &GearscoutStats::moves},
    {"receive_errors", &GearscoutStats::receiveErrors},
};

// The library's counters, after the fields of its own already in `into`.
template <typename Stats, size_t N>
void AddCounters(const Stats& s, const Counter<Stats> (&table)[N], Json* into) {
    for (const Counter<Stats>& c : table) {
        (*into)[c.name] = s.*c.field;
    }
}

// Drops a burst are told at the most this often while it lasts, and a burst
// ends when a look finds none new for kDropQuietMs.
constexpr int64_t kDropLineEveryMs = 60000;
constexpr int64_t kDropQuietMs = 10000;

// One line when drops begin, not one per message: under a flood the log
// would otherwise cost what the queue saves. True while the burst lasts.
bool TellDrops(const std::string& topic, uint64_t dropped, int64_t now, DropTrail* t) {
    auto n = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    if (dropped > t->seen) {
        t->seen = dropped;
        t->lastDropMs = now;
        if (!t->burst || now - t->toldAtMs >= kDropLineEveryMs) {
            Log("%s: %llu message(s) dropped%s: the queue to the broker is full (%llu in all)",
                topic.c_str(), n(dropped - t->told), t->burst ? " since the last line" : "",
                n(dropped));
            t->burst = true;
            t->told = dropped;
            t->toldAtMs = now;
        }
        return true;
    }
    if (t->burst && now - t->lastDropMs >= kDropQuietMs) {
        t->burst = false;
        if (dropped > t->told) {
            Log("%s: %llu more message(s) dropped, then none for %lld s (%llu in all)",
                topic.c_str(), n(dropped - t->told), static_cast<long long>(kDropQuietMs / 1000),
                n(dropped));
            t->told = dropped;
        }
    }
    return t->burst;
}

bool IsPowerOfTen(uint64_t n) {
    while (n >= 10 && n % 10 == 0) {
        n /= 10;
    }
    return n == 1;
}

} // namespace

struct Bridge::Device {
    DeviceConfig config;
    std::string rxTopic, txTopic, statusTopic, statsTopic;
    // statusMutex_
    std::string state = "connecting";
    int32_t code = 0;
    std::string event = "opened";
    std::string address;
    int port = 0;
    std::string time;
    uint64_t failureCause = 0; // of the last failed attempt the status told
    bool dirty = true;
    std::atomic<uint64_t> rxFrames{0}, rxBytes{0}, txFrames{0}, txBytes{0}, txRefused{0},
        txFailed{0}, txRetained{0};
    // How many times the link has come up: the library's callback thread
    // writes it, before the frames of the link that came up.
    std::atomic<uint32_t> linkUps{0};
    // Broker thread only.
    std::string stats; // the newest stats not yet published, empty when none
    DropTrail drops;
};

void InstallStopSignals() {
    std::signal(SIGTERM, OnStopSignal);
    std::signal(SIGINT, OnStopSignal);
    // The configuration is read once: a hang-up stops the bridge as SIGTERM
    // does, statuses and all, rather than killing it with statuses that still
    // say connected.
    std::signal(SIGHUP, OnStopSignal);
    std::signal(SIGPIPE, SIG_IGN);
}

Bridge::Bridge(const BridgeConfig& config)
    : config_(config),
      bridgeStatusTopic_(config.prefix + "/bridge/status"),
      bridgeStatsTopic_(config.prefix + "/bridge/stats"),
      discoveryTopic_(config.prefix + "/discovery"),
      txWildcardTopic_(config.prefix + "/+/tx"),
      queue_(config.queueMessages, config.queueBytes, config.devices.size()),
      linkStats_(GetGearlinkVersion() >= GEARLINK_VERSION_STATS),
      scoutStats_(GetGearscoutVersion() >= GEARSCOUT_VERSION_STATS),
      backoffS_(config.reconnectMinS) {
    for (const DeviceConfig& dc : config.devices) {
        auto d = std::make_unique<Device>();
        d->config = dc;
        std::string base = config.prefix + "/" + dc.topicName + "/";
        d->rxTopic = base + "rx";
        d->txTopic = base + "tx";
        d->statusTopic = base + "status";
        d->statsTopic = base + "stats";
        d->address = dc.address;
        d->port = dc.port;
        d->time = UtcNow();
        byId_[dc.id] = static_cast<int>(devices_.size());
        byTxTopic_[d->txTopic] = static_cast<int>(devices_.size());
        devices_.push_back(std::move(d));
    }
    if (config.payload == BridgeConfig::Payload::kSparkplug) {
        std::vector<std::string> names;
        for (const auto& d : devices_) {
            names.push_back(d->config.topicName);
        }
        // Sparkplug B publishes everything of the node at QoS 0, its death
        // (the will) alone at QoS 1.
        edge_ = std::make_unique<SparkplugEdge>(
            config.sparkplugGroup, config.sparkplugNode, names,
            [this](const std::string& topic, const std::vector<uint8_t>& payload, bool data) {
                return Publish(topic, payload.data(), payload.size(), 0, false, data);
            });
    }
    stopWakeFd = wake_.WriteFd();
}

Bridge::~Bridge() {
    if (mosq_) {
        mosquitto_destroy(mosq_);
    }
    stopWakeFd = -1;
}

void Bridge::OnFrame(int32_t id, const uint8_t* frame, uint32_t length) {
    auto it = byId_.find(id);
    if (it == byId_.end()) {
        return;
    }
    Device& d = *devices_[it->second];
    d.rxFrames += 1;
    d.rxBytes += length;
    OutMessage m;
    m.topic = &d.rxTopic;
    m.payload.assign(frame, frame + length);
    m.device = it->second;
    if (edge_) {
        m.link = d.linkUps.load(std::memory_order_relaxed);
        m.unixMs = UnixMsNow();
    }
    if (queue_.Push(std::move(m))) {
        wake_.Wake();
    }
}

void Bridge::OnStatus(int32_t id, int32_t code, const char* address, int32_t port) {
    auto it = byId_.find(id);
    if (it == byId_.end()) {
        return;
    }
    Device& d = *devices_[it->second];
    // A device kept away by another cause than before is news too, though
    // its state stays the same.
    GearlinkStats s{};
    const uint64_t cause =
        linkStats_ && GearlinkGetStats(id, &s, sizeof s) && limtool::HasFailureFields(s)
            ? s.lastFailureCause
            : 0;
    {
        std::lock_guard<std::mutex> lock(statusMutex_);
        // The broker hears of changes only. A device that stays away gives a
        // 2003 after every attempt and the keep-alive's and silence's 2005
        // and 2002 between them: down is down, whichever came last. A
        // connected one gives a 2004 after every keep-alive: only a
        // notification other than the last tells something new.
        if (d.state == StateAfter(code, d.state) && d.address == address && d.port == port &&
            (d.code == code || d.state != "connected") && d.failureCause == cause) {
            return;
        }
        if ((code == GEARLINK_CONNECTED || code == GEARLINK_CLOSING) &&
            d.state != StateAfter(code, d.state)) {
            Log("device %d (%s:%d): %s", id, address, port,
                code == GEARLINK_CONNECTED ? "connected" : "disconnected");
        }
        if (StateAfter(code, d.state) == std::string("connected") &&
            (d.state != "connected" || code == GEARLINK_CONNECTED)) {
            d.linkUps += 1;
        }
        d.state = StateAfter(code, d.state);
        d.code = code;
        d.event = EventName(code);
        d.address = address;
        d.port = port;
        d.time = UtcNow();
        d.failureCause = cause;
        d.dirty = true;
    }
    statusDirty_ = true;
    wake_.Wake();
}

void Bridge::OnDiscovery(uint32_t type, const uint8_t* frame, uint32_t length) {
    discoveryFrames_ += 1;
    Json j;
    j["type"] = type;
    j["length"] = length;
    j["time"] = UtcNow();
    limtool::Announcement a;
    if (limtool::ParseAnnouncement(frame, length, &a)) {
        j["announcement"] = {{"address", limtool::FormatIPv4(a.addressNet)},
                             {"port", a.port},
                             {"index", a.index},
                             {"count", a.count}};
    }
    std::string hex;
    static const char digits[] = "0123456789abcdef";
    for (uint32_t i = 0; i < length; ++i) {
        hex += digits[frame[i] >> 4];
        hex += digits[frame[i] & 15];
    }
    j["frame"] = std::move(hex);
    std::string json = Dump(j);
    OutMessage m;
    m.topic = &discoveryTopic_;
    m.payload.assign(json.begin(), json.end());
    if (queue_.Push(std::move(m))) {
        wake_.Wake();
    }
}

namespace {

// "last_failure" and "last_failure_time" once an attempt of the device has
// failed; nothing before, or from a library without them.
void AddFailure(const GearlinkStats& s, Json* into) {
    if (!limtool::HasFailureFields(s) || s.lastFailureUnixMs == 0) {
        return;
    }
    (*into)["last_failure"] = limtool::FailureWords(s.lastFailureCause);
    (*into)["last_failure_time"] = UtcOf(s.lastFailureUnixMs);
}

} // namespace

std::string Bridge::StatusJson(const Device& d) const {
    Json j{{"id", d.config.id}, {"name", d.config.topicName}, {"state", d.state}, {"code", d.code},
           {"event", d.event},  {"address", d.address},       {"port", d.port}};
    GearlinkStats s{};
    if (linkStats_ && GearlinkGetStats(d.config.id, &s, sizeof s)) {
        AddFailure(s, &j);
    }
    j["time"] = d.time;
    return Dump(j);
}

std::string Bridge::DeviceStatsJson(int index) const {
    const Device& d = *devices_[index];
    // The library's counters are read first: the bridge counts a frame in
    // its callback, after the library has counted it delivered.
    Json library;
    GearlinkStats s{};
    bool haveLibrary = linkStats_ && GearlinkGetStats(d.config.id, &s, sizeof s);
    if (haveLibrary) {
        library["link_up"] = s.linkUp != 0;
        AddCounters(s, kLinkCounters, &library);
        AddFailure(s, &library);
    }
    Json j{{"id", d.config.id},
           {"rx_frames", d.rxFrames.load()},
           {"rx_bytes", d.rxBytes.load()},
           {"rx_dropped", queue_.DroppedOf(index)},
           {"tx_frames", d.txFrames.load()},
           {"tx_bytes", d.txBytes.load()},
           {"tx_refused", d.txRefused.load()},
           {"tx_failed", d.txFailed.load()},
           {"tx_retained", d.txRetained.load()}};
    if (haveLibrary) {
        j["library"] = std::move(library);
    }
    j["time"] = UtcNow();
    return Dump(j);
}

std::string Bridge::BridgeStatsJson() const {
    // Discovery's counters, read before the bridge's own (see DeviceStatsJson).
    Json library = Json::object();
    GearscoutStats s{};
    bool haveLibrary = scoutOpen_ && scoutStats_ && GearscoutGetStats(&s, sizeof s);
    if (haveLibrary) {
        AddCounters(s, kScoutCounters, &library);
    }
    QueueCounts q = queue_.Counts();
    Json j{{"queue_messages", q.messages},
           {"queue_bytes", q.bytes},
           {"queue_limit_messages", config_.queueMessages},
           {"queue_limit_bytes", config_.queueBytes},
           {"dropped", q.dropped},
           {"dropped_bytes", q.droppedBytes},
           {"lost_in_flight", lostInFlight_.load()},
           {"publish_refused", publishRefused_.load()},
           {"broker_connects", brokerConnects_.load()},
           {"tx_off_topic", txOffTopic_.load()},
           {"discovery_frames", discoveryFrames_.load()}};
    if (edge_) {
        j["sparkplug"] = {{"bd_seq", edge_->BdSeq()},
                          {"node_births", edge_->Births()},
                          {"rebirths_asked", sparkplugRebirths_},
                          {"frames_stale", edge_->FramesStale()},
                          {"commands_malformed", sparkplugMalformed_},
                          {"commands_unknown", sparkplugUnknown_}};
    }
    if (haveLibrary) {
        j["library"] = std::move(library);
    }
    j["time"] = UtcNow();
    return Dump(j);
}

bool Bridge::SetUpClient(std::string* error) {
    mosq_ = mosquitto_new(config_.clientId.c_str(), !config_.persistentSession, this);
    if (!mosq_) {
        *error = "cannot make the MQTT client";
        return false;
    }
    mosquitto_connect_with_flags_callback_set(mosq_, [](mosquitto*, void* self, int rc, int flags) {
        static_cast<Bridge*>(self)->OnConnect(rc, flags);
    });
    mosquitto_disconnect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
        static_cast<Bridge*>(self)->OnDisconnect(rc);
    });
    mosquitto_publish_callback_set(
        mosq_, [](mosquitto*, void* self, int mid) { static_cast<Bridge*>(self)->OnPublish(mid); });
    mosquitto_log_callback_set(mosq_, [](mosquitto*, void* self, int level, const char* text) {
        static_cast<Bridge*>(self)->OnClientLog(level, text);
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
        static_cast<Bridge*>(self)->OnMessage(m);
    });
    const char offline[] = "offline";
    int rc = edge_ ? MOSQ_ERR_SUCCESS
                   : mosquitto_will_set(mosq_, bridgeStatusTopic_.c_str(), sizeof offline - 1,
                                        offline, 1, true);
    if (rc == MOSQ_ERR_SUCCESS && !config_.username.empty()) {
        rc = mosquitto_username_pw_set(mosq_, config_.username.c_str(),
                                       config_.hasPassword ? config_.password.c_str() : nullptr);
    }
    if (rc == MOSQ_ERR_SUCCESS && config_.Tls()) {
        auto orNull = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
        rc = mosquitto_tls_set(mosq_, orNull(config_.caFile), orNull(config_.caPath),
                               orNull(config_.certFile), orNull(config_.keyFile), nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = std::string("MQTT client set-up: ") + mosquitto_strerror(rc);
        return false;
    }
    return true;
}

void Bridge::ScheduleAttempt(int64_t now, const std::string& why) {
    const BrokerAddress& failed = config_.brokers[broker_];
    attempting_ = false;
    size_t nodes = config_.brokers.size();
    if (nodes > 1 && ++failedInRound_ < nodes) {
        // Another node of the cluster may well be there: no back-off before it.
        broker_ = (broker_ + 1) % nodes;
        nextAttemptMs_ = now;
        Log("broker %s:%d: %s; trying %s:%d now", failed.host.c_str(), failed.port, why.c_str(),
            config_.brokers[broker_].host.c_str(), config_.brokers[broker_].port);
        return;
    }
    failedInRound_ = 0;
    broker_ = (broker_ + 1) % nodes;
    nextAttemptMs_ = now + static_cast<int64_t>(backoffS_ * 1000);
    Log("broker %s:%d: %s; next attempt in %.1f s%s", failed.host.c_str(), failed.port, why.c_str(),
        backoffS_, nodes > 1 ? " (every node has failed)" : "");
    backoffS_ = std::min(backoffS_ * 2, config_.reconnectMaxS);
}

void Bridge::OnClientLog(int level, const char* text) {
    if (!(level & MOSQ_LOG_ERR) || !text) {
        return;
    }
    // libmosquitto tells of a failed verification before it closes the
    // socket: the TLS session still knows why.
    if (std::strstr(text, "certificate verify failed") && verifyWhy_.empty()) {
        if (auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq_))) {
            long result = SSL_get_verify_result(ssl);
            if (result != X509_V_OK) {
                verifyWhy_ = X509_verify_cert_error_string(result);
            }
        }
    }
    if (std::strstr(text, "host name verification failed")) {
        verifyWhy_ = "wrong name: the broker's certificate is not for '" + config_.host + "'";
    }
    clientError_ = text;
}

std::string Bridge::Failure(int rc) {
    std::string why;
    if (!refusal_.empty()) {
        why = refusal_;
    } else if (!verifyWhy_.empty()) {
        why = "certificate verify failed: " + verifyWhy_;
    } else if (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE) {
        why = std::string("TLS failed") + (clientError_.empty() ? "" : ": " + clientError_);
    } else if (rc == MOSQ_ERR_PROTOCOL) {
        why = "protocol error: the peer does not speak MQTT as the bridge does";
    } else if (rc == MOSQ_ERR_ERRNO) {
        why = std::strerror(errno);
    } else {
        why = mosquitto_strerror(rc);
    }
    refusal_.clear();
    verifyWhy_.clear();
    clientError_.clear();
    return why;
}

void Bridge::LoopFailed(int rc) {
    // libmosquitto may close the socket after a failed read or write without
    // calling OnDisconnect (a handshake that failed, for one): the attempt is
    // over, and saying why beats waiting for the handshake's time limit.
    if (mosquitto_socket(mosq_) < 0 && (connected_ || attempting_)) {
        OnDisconnect(rc);
    }
}

void Bridge::Attempt(int64_t now) {
    refusal_.clear();
    verifyWhy_.clear();
    clientError_.clear();
    const BrokerAddress& b = config_.brokers[broker_];
    if (edge_) {
        // Each CONNECT leaves a death with the next bdSeq as its will.
        const std::vector<uint8_t>& death = edge_->NextDeath(UnixMsNow());
        int willRc = mosquitto_will_set(mosq_, edge_->DeathTopic().c_str(),
                                        static_cast<int>(death.size()), death.data(), 1, false);
        if (willRc != MOSQ_ERR_SUCCESS) {
            ScheduleAttempt(now, std::string("the will: ") + mosquitto_strerror(willRc));
            return;
        }
    }
    int rc = hostSet_ && config_.brokers.size() == 1
                 ? mosquitto_reconnect_async(mosq_)
                 : mosquitto_connect_async(mosq_, b.host.c_str(), b.port, config_.keepAliveS);
    hostSet_ = true;
    attemptAtMs_ = now;
    if (rc == MOSQ_ERR_SUCCESS) {
        attempting_ = true;
        nextAttemptMs_ = INT64_MAX;
        return;
    }
    ScheduleAttempt(now, Failure(rc));
}

bool Bridge::LinksSettled() const {
    std::lock_guard<std::mutex> lock(statusMutex_);
    for (const auto& d : devices_) {
        if (d->state != "connected") {
            return false;
        }
    }
    return true;
}

void Bridge::OnConnect(int rc, int flags) {
    if (rc != 0) {
        // libmosquitto closes the socket now and calls OnDisconnect, which
        // tells it.
        refusal_ = std::string("refused the connection: ") + mosquitto_connack_string(rc);
        return;
    }
    connected_ = true;
    attempting_ = false;
    backoffS_ = config_.reconnectMinS;
    failedInRound_ = 0;
    brokerConnects_ += 1;
    Log("connected to broker %s:%d%s", config_.brokers[broker_].host.c_str(),
        config_.brokers[broker_].port, config_.Tls() ? " (TLS)" : "");
    sessionNew_ = true;
    sessionKept_ = (flags & 1) != 0;
}

void Bridge::StartSession() {
    // Not from inside OnConnect: libmosquitto holds its callback lock there,
    // and publishing under it takes its locks in the opposite order.
    sessionNew_ = false;
    if (edge_) {
        for (const std::string& topic : edge_->CommandTopics()) {
            mosquitto_subscribe(mosq_, nullptr, topic.c_str(), config_.txQos);
        }
        edge_->Birth(UnixMsNow());
        statusDirty_ = true;
        return;
    }
    // A clean session loses the subscriptions with every connection; a
    // persistent one keeps them, but the node may have lost the session.
    if (config_.txWildcard) {
        mosquitto_subscribe(mosq_, nullptr, txWildcardTopic_.c_str(), config_.txQos);
    } else {
        for (const auto& d : devices_) {
            mosquitto_subscribe(mosq_, nullptr, d->txTopic.c_str(), config_.txQos);
        }
    }
    if (sessionKept_) {
        // A session kept from a run with the other form of subscription
        // would match each command twice, and a device would act on it twice.
        if (config_.txWildcard) {
            std::vector<char*> topics;
            for (const auto& d : devices_) {
                topics.push_back(const_cast<char*>(d->txTopic.c_str()));
            }
            for (size_t i = 0; i < topics.size(); i += kUnsubscribeTopics) {
                int n = static_cast<int>(std::min(kUnsubscribeTopics, topics.size() - i));
                mosquitto_unsubscribe_multiple(mosq_, nullptr, n, &topics[i], nullptr);
            }
        } else {
            mosquitto_unsubscribe(mosq_, nullptr, txWildcardTopic_.c_str());
        }
    }
    const char online[] = "online";
    Publish(bridgeStatusTopic_, online, sizeof online - 1, 1, true, false);
    {
        std::lock_guard<std::mutex> lock(statusMutex_);
        for (auto& d : devices_) {
            d->dirty = true;
        }
    }
    statusDirty_ = true;
}

void Bridge::OnDisconnect(int rc) {
    bool was = connected_;
    connected_ = false;
    sessionNew_ = false;
    // Unsent QoS 0 messages are gone with the socket. QoS 1 ones the client
    // library keeps and sends again on the next connection under the same
    // mid, so they stay in the window until confirmed: what it holds stays
    // within the window however often the connection drops.
    if (config_.rxQos == 0) {
        for (auto it = inFlight_.begin(); it != inFlight_.end();) {
            if (it->second) {
                lostInFlight_ += 1;
                windowCount_ -= 1;
                it = inFlight_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (stopRequested) {
        return;
    }
    std::string why = rc == 0 ? "disconnected" : Failure(rc);
    ScheduleAttempt(limtool::MonotonicMs(), was ? "lost (" + why + ")" : why);
}

void Bridge::OnPublish(int mid) {
    if (inPublish_) {
        confirmedDuringPublish_.push_back(mid);
        return;
    }
    auto it = inFlight_.find(mid);
    if (it != inFlight_.end()) {
        windowCount_ -= it->second ? 1 : 0;
        inFlight_.erase(it);
    }
}

bool Bridge::Publish(const std::string& topic, const void* payload, size_t size, int qos,
                     bool retain, bool window) {
    int mid = 0;
    inPublish_ = true;
    int rc =
        mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(size), payload, qos, retain);
    inPublish_ = false;
    bool confirmed = false;
    std::vector<int> early;
    early.swap(confirmedDuringPublish_);
    for (int e : early) {
        if (rc == MOSQ_ERR_SUCCESS && e == mid) {
            confirmed = true;
        } else {
            OnPublish(e);
        }
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        if (!confirmed) {
            inFlight_[mid] = window;
            windowCount_ += window ? 1 : 0;
        }
        return true;
    }
    if (rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_INVAL ||
        rc == MOSQ_ERR_MALFORMED_UTF8) {
        // The broker would never take it: counted and dropped, not retried.
        publishRefused_ += 1;
        return true;
    }
    return false;
}

void Bridge::PublishStatuses() {
    if (edge_) {
        PublishSparkplugStates();
        return;
    }
    if (!statusDirty_.exchange(false)) {
        return;
    }
    for (auto& d : devices_) {
        std::string json;
        {
            std::lock_guard<std::mutex> lock(statusMutex_);
            if (!d->dirty) {
                continue;
            }
            d->dirty = false;
            json = StatusJson(*d);
        }
        if (!Publish(d->statusTopic, json.data(), json.size(), 1, true, false)) {
            std::lock_guard<std::mutex> lock(statusMutex_);
            d->dirty = true;
            statusDirty_ = true;
            return;
        }
    }
}

void Bridge::PublishSparkplugStates() {
    if (!statusDirty_.exchange(false) && !edge_->Waiting()) {
        return;
    }
    if (!edge_->NodeBorn() && !edge_->Birth(UnixMsNow())) {
        statusDirty_ = true;
        return;
    }
    std::vector<SparkplugEdge::Link> links(devices_.size());
    {
        std::lock_guard<std::mutex> lock(statusMutex_);
        for (size_t i = 0; i < devices_.size(); ++i) {
            links[i].up = devices_[i]->state == "connected";
            links[i].ups = devices_[i]->linkUps.load(std::memory_order_relaxed);
        }
    }
    if (!edge_->Reconcile(links, queue_.Counts().messages, UnixMsNow())) {
        statusDirty_ = true;
    }
}

void Bridge::OnSparkplugCommand(const mosquitto_message* m) {
    const std::string topic = m->topic ? m->topic : "";
    const uint8_t* p = static_cast<const uint8_t*>(m->payload);
    size_t n = m->payloadlen > 0 ? static_cast<size_t>(m->payloadlen) : 0;
    SparkplugEdge::Command c = edge_->Read(topic, p, n);
    if (c.kind == SparkplugEdge::Command::kOffTopic) {
        txOffTopic_ += 1;
        return;
    }
    Device* d = c.device >= 0 ? devices_[c.device].get() : nullptr;
    if (m->retain) {
        // As on a tx topic: a retained command would come again with every
        // subscription.
        if (d && ++d->txRetained == 1) {
            Log("%s: a retained message is no command: dropped, not sent (this is told once)",
                topic.c_str());
        }
        return;
    }
    switch (c.kind) {
        case SparkplugEdge::Command::kMalformed:
            if (++sparkplugMalformed_ == 1) {
                Log("%s: a message of %zu bytes that is no Sparkplug B payload: dropped (counted "
                    "in the bridge's stats; this is told once)",
                    topic.c_str(), n);
            }
            return;
        case SparkplugEdge::Command::kUnknown:
            if (++sparkplugUnknown_ == 1) {
                Log("%s: a command without a metric the bridge acts on ('frame' as bytes to a "
                    "device, 'Node Control/Rebirth' true to the node): dropped (counted in the "
                    "bridge's stats; this is told once)",
                    topic.c_str());
            }
            return;
        case SparkplugEdge::Command::kRebirth:
            sparkplugRebirths_ += 1;
            Log("%s: rebirth asked for", topic.c_str());
            if (!edge_->Birth(UnixMsNow())) {
                return;
            }
            statusDirty_ = true;
            return;
        default:
            break;
    }
    for (const std::vector<uint8_t>& frame : c.frames) {
        if (const char* why = WhyNotAFrame(frame.data(), frame.size())) {
            uint64_t count = ++d->txRefused;
            if (IsPowerOfTen(count)) {
                Log("%s: frame metric of %zu bytes refused, not sent: %s (%llu refused so far)",
                    topic.c_str(), frame.size(), why, static_cast<unsigned long long>(count));
            }
        } else if (SendLIM(d->config.id, frame.data(), 0)) {
            d->txFrames += 1;
            d->txBytes += frame.size();
        } else {
            d->txFailed += 1;
        }
    }
}

bool Bridge::PublishQueued() {
    size_t handed = 0;
    while (connected_ && windowCount_ < kWindow) {
        if (handed >= kTurnMessages) {
            return true;
        }
        batch_.clear();
        queue_.Take(std::min<size_t>({64, kWindow - windowCount_, kTurnMessages - handed}),
                    &batch_);
        if (batch_.empty()) {
            return false;
        }
        while (!batch_.empty()) {
            const OutMessage& m = batch_.front();
            bool sent = false;
            if (!connected_) {
            } else if (edge_ && m.device >= 0) {
                sent = edge_->Data(m.device, m.link, m.payload.data(), m.payload.size(), m.unixMs,
                                   UnixMsNow()) != SparkplugEdge::Sent::kRefused;
            } else {
                sent = Publish(*m.topic, m.payload.data(), m.payload.size(), config_.rxQos, false,
                               true);
            }
            if (!sent) {
                queue_.PutBack(&batch_);
                return false;
            }
            if (edge_) {
                edge_->Passed();
            }
            batch_.pop_front();
            handed += 1;
        }
    }
    return false;
}

void Bridge::MakeStats() {
    // Each replaces the one before if that is still waiting: the counters
    // only grow, so the newest says all the older did.
    for (size_t i = 0; i < devices_.size(); ++i) {
        devices_[i]->stats = DeviceStatsJson(static_cast<int>(i));
    }
    bridgeStats_ = BridgeStatsJson();
    statsNext_ = 0;
}

void Bridge::PublishStats() {
    while (connected_ && windowCount_ < kWindow && statsNext_ <= devices_.size()) {
        bool own = statsNext_ == devices_.size();
        std::string& json = own ? bridgeStats_ : devices_[statsNext_]->stats;
        if (!json.empty()) {
            if (!Publish(own ? bridgeStatsTopic_ : devices_[statsNext_]->statsTopic, json.data(),
                         json.size(), config_.rxQos, false, true)) {
                return;
            }
            json.clear();
        }
        statsNext_ += 1;
    }
}

void Bridge::TellDrops(int64_t now) {
    QueueCounts q = queue_.Counts();
    if (q.dropped == dropsSeen_ && dropBursts_ == 0) {
        return;
    }
    dropsSeen_ = q.dropped;
    dropBursts_ = 0;
    for (size_t i = 0; i < devices_.size(); ++i) {
        Device& d = *devices_[i];
        dropBursts_ +=
            limbridge::TellDrops(d.rxTopic, queue_.DroppedOf(static_cast<int>(i)), now, &d.drops);
    }
    dropBursts_ += limbridge::TellDrops(discoveryTopic_, queue_.DroppedOf(-1), now, &ownDrops_);
}

void Bridge::OnMessage(const mosquitto_message* m) {
    if (edge_) {
        OnSparkplugCommand(m);
        return;
    }
    auto it = byTxTopic_.find(m->topic ? m->topic : "");
    if (it == byTxTopic_.end()) {
        txOffTopic_ += 1;
        return;
    }
    Device& d = *devices_[it->second];
    if (m->retain) {
        // The broker hands a retained message to every new subscription, so
        // again after each reconnection and each restart of the bridge: as a
        // command it would reach the device once more each time.
        if (++d.txRetained == 1) {
            Log("%s: a retained message is no command: dropped, not sent (publish commands "
                "without the retain flag; this is told once)",
                d.txTopic.c_str());
        }
        return;
    }
    const uint8_t* p = static_cast<const uint8_t*>(m->payload);
    size_t n = m->payloadlen > 0 ? static_cast<size_t>(m->payloadlen) : 0;
    if (const char* why = WhyNotAFrame(p, n)) {
        uint64_t count = ++d.txRefused;
        if (IsPowerOfTen(count)) {
            Log("%s: message of %zu bytes refused, not sent: %s (%llu refused so far)",
                d.txTopic.c_str(), n, why, static_cast<unsigned long long>(count));
        }
        return;
    }
    if (SendLIM(d.config.id, p, 0)) {
        d.txFrames += 1;
        d.txBytes += n;
    } else {
        d.txFailed += 1;
    }
}

void Bridge::PollOnce(int timeoutMs) {
    pollfd fds[2] = {};
    fds[0].fd = wake_.ReadFd();
    fds[0].events = POLLIN;
    int sock = mosquitto_socket(mosq_);
    fds[1].fd = sock;
    fds[1].events = static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0));
    if (attempting_) {
        // Until the broker answers, libmosquitto does not say when it wants to
        // write (the connection's completion, the TLS handshake): look often.
        timeoutMs = std::min(timeoutMs, 10);
    }
    int n = poll(fds, sock >= 0 ? 2 : 1, timeoutMs);
    if (n < 0) {
        return;
    }
    if (fds[0].revents & POLLIN) {
        wake_.Clear();
    }
    if (sock < 0) {
        return;
    }
    if (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) {
        // One packet a call at QoS 0: read on while there is more.
        for (int i = 0; i < 64 && mosquitto_socket(mosq_) >= 0; ++i) {
            errno = 0;
            int rc = mosquitto_loop_read(mosq_, 1);
            if (rc != MOSQ_ERR_SUCCESS) {
                LoopFailed(rc);
                break;
            }
            if (errno == EAGAIN) {
                break;
            }
        }
    }
    if (mosquitto_socket(mosq_) >= 0 &&
        (attempting_ || (fds[1].revents & POLLOUT) || mosquitto_want_write(mosq_))) {
        int rc = mosquitto_loop_write(mosq_, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            LoopFailed(rc);
        }
    }
    if (mosquitto_socket(mosq_) >= 0) {
        mosquitto_loop_misc(mosq_);
    }
}

int Bridge::Run() {
    std::string error;
    if (!wake_.Ok() || !SetUpClient(&error)) {
        Log("%s", error.empty() ? std::strerror(errno) : error.c_str());
        return limtool::kExitFailure;
    }
    // The libraries' trace lines would otherwise come on standard output,
    // without a level or the device they are about.
    GearlinkSetLog(LibraryLog, nullptr, LIM_LOG_INFO);
    GearscoutSetLog(LibraryLog, nullptr, LIM_LOG_INFO);
    if (config_.memoryBudget != 0) {
        GearlinkBudget budget{};
        budget.size = sizeof budget;
        budget.set = 1;
        budget.hostBytes = config_.memoryBudget;
        if (!GearlinkSetBudget(&budget)) {
            Log("GearlinkSetBudget failed");
            return limtool::kExitFailure;
        }
    }
    if (!GearlinkInit(
            this,
            [](int32_t id, uint32_t, const uint8_t* frame, uint32_t length, void* self) {
                static_cast<Bridge*>(self)->OnFrame(id, frame, length);
            },
            [](int32_t id, int32_t code, const char* address, int32_t port, void* self) {
                static_cast<Bridge*>(self)->OnStatus(id, code, address, port);
            })) {
        Log("GearlinkInit failed");
        return limtool::kExitFailure;
    }
    for (const auto& d : devices_) {
        if (!OpenGearlink(d->config.id, d->config.address.c_str(), d->config.port)) {
            Log("device %d: OpenGearlink(%s, %d) failed", d->config.id, d->config.address.c_str(),
                d->config.port);
            GearlinkDestory();
            return limtool::kExitFailure;
        }
    }
    if (config_.discovery) {
        scoutOpen_ = OpenGearscout(
            this, [](uint32_t type, const uint8_t* frame, uint32_t length, void* self) {
                static_cast<Bridge*>(self)->OnDiscovery(type, frame, length);
            });
        if (!scoutOpen_) {
            Log("OpenGearscout failed: discovery is off");
        }
    }
    if (edge_) {
        Log("Sparkplug B edge node spBv1.0/%s/.../%s", config_.sparkplugGroup.c_str(),
            config_.sparkplugNode.c_str());
    }
    if (config_.brokers.size() > 1) {
        Log("bridging %zu device(s) to %s:%d and %zu other node(s) under '%s'", devices_.size(),
            config_.host.c_str(), config_.port, config_.brokers.size() - 1, config_.prefix.c_str());
    } else {
        Log("bridging %zu device(s) to %s:%d under '%s'", devices_.size(), config_.host.c_str(),
            config_.port, config_.prefix.c_str());
    }

    const int64_t statsEveryMs = static_cast<int64_t>(config_.statsIntervalS * 1000);
    const int64_t discoveryEveryMs = static_cast<int64_t>(config_.discoveryIntervalS * 1000);
    int64_t now = limtool::MonotonicMs();
    int64_t nextStats = now + statsEveryMs;
    int64_t nextDropLook = now + 1000;
    int64_t nextDiscovery = now;
    nextAttemptMs_ = now;
    const int64_t linksBy = config_.persistentSession ? now + kLinkGraceMs : now;
    while (!stopRequested) {
        now = limtool::MonotonicMs();
        // A device's link that comes up wakes the loop.
        bool waitLinks = brokerConnects_ == 0 && now < linksBy && !LinksSettled();
        int64_t attemptAt = waitLinks ? std::max(nextAttemptMs_, linksBy) : nextAttemptMs_;
        if (!connected_ && !attempting_ && now >= attemptAt) {
            Attempt(now);
        } else if (attempting_ && now - attemptAtMs_ > kHandshakeLimitMs) {
            ScheduleAttempt(now, "no answer within 15 s");
        }
        if (now >= nextStats) {
            MakeStats();
            nextStats = now + statsEveryMs;
        }
        if (now >= nextDropLook) {
            TellDrops(now);
            nextDropLook = now + 1000;
        }
        if (config_.discovery && discoveryEveryMs > 0 && now >= nextDiscovery) {
            BroadcastLim_Ext();
            nextDiscovery = now + discoveryEveryMs;
        }
        if (connected_ && sessionNew_) {
            StartSession();
        }
        bool more = false;
        if (connected_) {
            PublishStatuses();
            PublishStats();
            more = PublishQueued();
            // A birth or death held back behind the frames before it goes
            // in the next turn, not a second later.
            more = more || (edge_ && edge_->Ready(queue_.Counts().messages));
        }
        int64_t until = std::min({nextStats, nextDropLook,
                                  more                        ? now
                                  : connected_ || attempting_ ? now + 1000
                                                              : attemptAt});
        if (config_.discovery && discoveryEveryMs > 0) {
            until = std::min(until, nextDiscovery);
        }
        PollOnce(static_cast<int>(std::clamp<int64_t>(until - now, 0, 1000)));
    }
    Shutdown();
    return limtool::kExitOk;
}

void Bridge::Shutdown() {
    Log("stopping");
    if (config_.discovery) {
        CloseGearscout();
    }
    GearlinkDestory();
    if (connected_) {
        PublishClosed();
    }
    // What never reached the broker is told, not passed over in silence.
    const size_t unsent = queue_.DropAll();
    if (unsent > 0 || windowCount_ > 0) {
        Log("stopped with %zu message(s) not handed to the broker (dropped) and %zu handed to it "
            "and not confirmed",
            unsent, windowCount_);
    }
}

void Bridge::PublishClosed() {
    if (edge_) {
        // A clean goodbye does not fire the will: the node's death goes
        // itself, and with it every device's.
        const std::vector<uint8_t> death = edge_->Death(UnixMsNow());
        Publish(edge_->DeathTopic(), death.data(), death.size(), 1, false, false);
    } else {
        // The devices are closed now: their retained statuses say so, and
        // the bridge's says offline, before the broker hears a clean goodbye
        // (which, unlike a lost connection, does not fire the last will).
        {
            std::lock_guard<std::mutex> lock(statusMutex_);
            for (auto& d : devices_) {
                d->state = "closed";
                d->code = 0;
                d->event = "bridge-stopped";
                d->time = UtcNow();
                d->dirty = true;
            }
        }
        statusDirty_ = true;
        PublishStatuses();
        const char offline[] = "offline";
        Publish(bridgeStatusTopic_, offline, sizeof offline - 1, 1, true, false);
    }
    int64_t deadline = limtool::MonotonicMs() + kStopWaitMs;
    while (connected_ && !inFlight_.empty() && limtool::MonotonicMs() < deadline) {
        PollOnce(50);
    }
    mosquitto_disconnect(mosq_);
    while (mosquitto_socket(mosq_) >= 0 && limtool::MonotonicMs() < deadline) {
        PollOnce(50);
    }
}

} // namespace limbridge
