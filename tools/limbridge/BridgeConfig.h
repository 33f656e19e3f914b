// The bridge's configuration: one TOML file, read once at start.
//
// LoadBridgeConfig refuses a file it cannot read (or that is no regular file,
// or too large), a syntax error, an unknown key, a value of the wrong type or
// out of range, a bad address, a topic or client id that MQTT would not take,
// a duplicate device id, topic name or address and port, and a password that
// would go out without TLS unless the file allows it, each with
// "FILE:LINE: reason" so that the operator can go straight to the line. Secrets (the broker
// password or the file that holds it) come only from here, never from the command line. Stateless;
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace limbridge {

struct DeviceConfig {
    int32_t id = 0;
    std::string address; // dotted IPv4 as the library reads it
    int port = 0;
    std::string topicName; // the device's topic level: its name, or its id
    int line = 0;          // of its [[device]]
    int addressLine = 0;
};

struct BrokerAddress {
    std::string host;
    int port = 1883;
};

struct BridgeConfig {
    // [broker]
    std::string host = "127.0.0.1";
    int port = 1883;
    // The nodes of a cluster, tried in turn: `brokers`, else host and port
    // alone. Every node shares the TLS settings and the login.
    std::vector<BrokerAddress> brokers;
    // The broker keeps the bridge's subscriptions and what QoS 1 messages it
    // has not confirmed while the bridge is away (MQTT's clean session off).
    bool persistentSession = false;
    std::string clientId = "limbridge";
    int keepAliveS = 30;
    std::string username;
    std::string password;
    bool hasPassword = false;
    std::string caFile, caPath, certFile, keyFile;
    double reconnectMinS = 1;
    double reconnectMaxS = 30;

    // [bridge]
    std::string prefix = "lim";
    int rxQos = 0; // device to broker: rx, stats, discovery
    int txQos = 1; // broker to device: the subscription of the tx topics
    // One subscription to PREFIX/+/tx in place of one per device: a broker
    // that pays for each (nats-server makes a JetStream consumer of every
    // QoS 1 subscription) takes a plant's bridge far sooner.
    bool txWildcard = false;
    double statsIntervalS = 5;
    // Without the keys, these or more for many devices (10 messages and 4 KiB
    // a device).
    size_t queueMessages = 10000;
    size_t queueBytes = 16u << 20;
    bool queueMessagesSet = false, queueBytesSet = false;
    bool discovery = false;
    double discoveryIntervalS = 0; // 0: listen only
    // The library's memory budget for all devices together (GearlinkSetBudget);
    // 0: the library's default.
    uint64_t memoryBudget = 0;
    // What the messages carry: the frames as they are with JSON beside them
    // (PREFIX/DEVICE/rx, tx, status), or Sparkplug B (spBv1.0/GROUP/...).
    enum class Payload { kRaw, kSparkplug };
    Payload payload = Payload::kRaw;

    // [sparkplug]: the bridge's place in the Sparkplug namespace; the edge
    // node's id is the client id unless set.
    std::string sparkplugGroup, sparkplugNode;

    std::vector<DeviceConfig> devices;

    bool Tls() const { return !caFile.empty() || !caPath.empty(); }
};

// Fills `config` from the file at `path`. False with `error` set to
// "PATH:LINE: reason" (or "PATH: reason" where no line applies). `warnings`
// gets what the operator should hear but that does not stop the bridge,
// such as a file that every user may read.
bool LoadBridgeConfig(const std::string& path, BridgeConfig* config, std::string* error,
                      std::vector<std::string>* warnings);

} // namespace limbridge
