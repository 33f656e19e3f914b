// The bridge as one Sparkplug B edge node, its devices as the node's devices:
// the namespace spBv1.0/GROUP/KIND/NODE[/DEVICE], the node's birth and death
// certificates with their bdSeq, the seq of every other message, a device's
// birth and death from its link, its frames as data, and the commands read.
//
// Order. A Sparkplug consumer takes a device's data only between its birth
// and its death. A device's frames wait in the BrokerQueue while its link
// changes are told at once, so a change is held back until every message
// that was queued before it has been handed on: the frames of a link that
// went down still go out, as data, before the death. Each frame carries the
// link it came on (how many times its device's link had come up), and a
// frame of a link newer than the device's birth first brings the birth of
// that link; one of a link already dead is dropped and counted (`stale`),
// which happens only when the broker was away across a link's whole life.
//
// Threads: the broker thread only. The publisher is called from inside the
// calls here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace limbridge {

class SparkplugEdge {
public:
    // A device's link as the bridge last heard of it: whether it is up, and
    // how many times it has come up, which names the link now or last up.
    struct Link {
        bool up = false;
        uint32_t ups = 0;
    };

    // Publishes one message (not retained); `data` says it is a device's
    // frame rather than a birth or death. False when the client cannot take
    // it now (no connection): the session ends and the next begins anew.
    using Publisher = std::function<bool(const std::string& topic,
                                         const std::vector<uint8_t>& payload, bool data)>;

    SparkplugEdge(const std::string& group, const std::string& node,
                  const std::vector<std::string>& devices, Publisher publish);

    // The NDEATH for the next CONNECT (its will): bdSeq advanced (0 to 255)
    // once a session has begun with the one before.
    const std::vector<uint8_t>& NextDeath(uint64_t nowMs);
    // The NDEATH of the session under way, stamped `nowMs`, for a clean stop.
    std::vector<uint8_t> Death(uint64_t nowMs) const;
    const std::string& DeathTopic() const { return nodeDeath_; }
    // What the node subscribes to: its NCMD and its devices' DCMD.
    std::vector<std::string> CommandTopics() const;

    // A new session, or a rebirth asked for: NBIRTH with seq 0, every device
    // unborn until Reconcile or its frames bring its birth again. Until one
    // has gone out in the connection, nothing else of the node goes.
    bool Birth(uint64_t nowMs);
    bool NodeBorn() const { return nodeBorn_; }

    // Births and deaths for the links as they are now (one entry a device),
    // once the `queued` messages waiting before them are out. False when the
    // publisher refused.
    bool Reconcile(const std::vector<Link>& links, size_t queued, uint64_t nowMs);
    // Whether a change is being held back.
    bool Waiting() const { return waiting_; }
    // Whether the held-back change can go now, with `queued` messages waiting.
    bool Ready(size_t queued) const;

    enum class Sent { kPublished, kStale, kRefused };
    // A device's frame as DDATA: the frame as a bytes metric and its type;
    // `atMs` is when it arrived.
    Sent Data(int device, uint32_t link, const uint8_t* frame, size_t size, uint64_t atMs,
              uint64_t nowMs);
    // A queued message of any kind has been handed on.
    void Passed() { hold_ -= hold_ > 0 ? 1 : 0; }

    struct Command {
        enum Kind {
            kFrames,    // DCMD with one or more frame metrics (not checked as LIM frames)
            kRebirth,   // NCMD "Node Control/Rebirth" true
            kMalformed, // no Sparkplug B payload
            kUnknown,   // a payload without a metric the bridge acts on
            kOffTopic,  // a topic the node does not know
        } kind = kOffTopic;
        int device = -1;
        std::vector<std::vector<uint8_t>> frames;
    };
    Command Read(const std::string& topic, const uint8_t* payload, size_t size) const;

    uint64_t BdSeq() const { return bdSeq_; }
    uint64_t FramesStale() const { return framesStale_; }
    uint64_t Births() const { return nodeBirths_; }

private:
    struct Device {
        std::string birthTopic, deathTopic, dataTopic;
        bool born = false;
        uint32_t bornLink = 0;
        uint32_t floor = 0; // frames of older links are stale
    };

    bool DeviceBirth(Device& d, uint32_t link, uint64_t nowMs);
    bool DeviceDeath(Device& d, uint64_t nowMs);
    bool Send(const std::string& topic, bool data); // buffer_, with the next seq

    const std::string prefix_, node_;
    const std::string nodeBirth_, nodeDeath_, nodeCommand_, deviceCommands_;
    std::vector<Device> devices_;
    std::unordered_map<std::string, int> byCommandTopic_;
    Publisher publish_;

    uint64_t bdSeq_ = 0;
    bool bdSeqUsed_ = false;     // a session began with it
    bool nodeBorn_ = false;      // in the connection under way
    std::vector<uint8_t> death_; // the will of the CONNECT under way
    uint64_t seq_ = 0;           // of the next message
    std::vector<uint8_t> buffer_;

    size_t hold_ = 0;
    bool holdTaken_ = false, waiting_ = false;

    uint64_t framesStale_ = 0, nodeBirths_ = 0;
};

} // namespace limbridge
