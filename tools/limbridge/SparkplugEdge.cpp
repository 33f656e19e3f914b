/*
 * Turns link changes and queued frames into an ordered stream of Sparkplug messages, and incoming
 * command payloads into a Command. A session runs NextDeath, then Birth, then Reconcile and Data,
 * which send nothing until Birth has succeeded. Outgoing messages other than the node's death are
 * packed into buffer_ with the current seq_ and go through Send, so packing and sending must stay
 * paired. A device's born, bornLink and floor decide whether a frame is sent as it is, first
 * brings a birth, or is stale. State moves on only after the publisher has accepted the message
 * that announces it.
 */
#include "tools/limbridge/SparkplugEdge.h"

#include <algorithm>

#include "lim_frame.h"
#include "tools/limbridge/SparkplugPayload.h"

namespace limbridge {

namespace {

const char kBdSeq[] = "bdSeq";
const char kRebirth[] = "Node Control/Rebirth";
const char kFrame[] = "frame";
const char kType[] = "type";

} // namespace

// The topics are built from prefix_, which works because it is declared before them in the class.
// Group g, node n and device d give spBv1.0/g/DCMD/n/d as a key of byCommandTopic_, whose value is
// the device's index in devices_, the same index that Data and Reconcile use.
SparkplugEdge::SparkplugEdge(const std::string& group, const std::string& node,
                             const std::vector<std::string>& devices, Publisher publish)
    : prefix_("spBv1.0/" + group + "/"),
      node_(node),
      nodeBirth_(prefix_ + "NBIRTH/" + node),
      nodeDeath_(prefix_ + "NDEATH/" + node),
      nodeCommand_(prefix_ + "NCMD/" + node),
      deviceCommands_(prefix_ + "DCMD/" + node + "/"),
      publish_(std::move(publish)) {
    for (const std::string& name : devices) {
        Device d;
        d.birthTopic = prefix_ + "DBIRTH/" + node + "/" + name;
        d.deathTopic = prefix_ + "DDEATH/" + node + "/" + name;
        d.dataTopic = prefix_ + "DDATA/" + node + "/" + name;
        byCommandTopic_[deviceCommands_ + name] = static_cast<int>(devices_.size());
        devices_.push_back(std::move(d));
    }
}

const std::vector<uint8_t>& SparkplugEdge::NextDeath(uint64_t nowMs) {
    // Every CONNECT carries the next bdSeq; its NBIRTH names the same one, so
    // that a consumer can tell which session a death ends. One whose CONNECT
    // never got a session is used again.
    if (bdSeqUsed_) {
        bdSeq_ = (bdSeq_ + 1) % 256;
        bdSeqUsed_ = false;
    }
    // Closes Data and Reconcile until Birth succeeds in the new connection.
    nodeBorn_ = false;
    death_ = Death(nowMs);
    return death_;
}

std::vector<uint8_t> SparkplugEdge::Death(uint64_t nowMs) const {
    SparkplugMetricOut m;
    m.name = kBdSeq;
    m.datatype = kSparkplugInt64;
    m.value = SparkplugValue::kLong;
    m.number = bdSeq_;
    std::vector<uint8_t> out;
    // No seq is passed: the will is handed over before the session starts, so it has no place in
    // the count.
    PackSparkplug(nowMs, nullptr, &m, 1, &out);
    return out;
}

std::vector<std::string> SparkplugEdge::CommandTopics() const {
    return {nodeCommand_, deviceCommands_ + "+"};
}

bool SparkplugEdge::Send(const std::string& topic, bool data) {
    if (!publish_(topic, buffer_, data)) {
        return false;
    }
    // A refused message does not use up its number; after 255 comes 0.
    seq_ = (seq_ + 1) % 256;
    return true;
}

bool SparkplugEdge::Birth(uint64_t nowMs) {
    for (Device& d : devices_) {
        // The link last born may still have frames queued: they bring its
        // birth back.
        d.floor = d.born ? d.bornLink : d.floor;
        d.born = false;
    }
    hold_ = 0;
    holdTaken_ = false;
    // Makes Ready true once the node is born, so that the devices' births are not left waiting for
    // a link change.
    waiting_ = true;
    seq_ = 0;
    nodeBorn_ = false;
    SparkplugMetricOut m[2];
    m[0].name = kBdSeq;
    m[0].datatype = kSparkplugInt64;
    m[0].value = SparkplugValue::kLong;
    m[0].number = bdSeq_;
    m[1].name = kRebirth;
    m[1].datatype = kSparkplugBoolean;
    m[1].value = SparkplugValue::kBool;
    m[1].number = 0;
    PackSparkplug(nowMs, &seq_, m, 2, &buffer_);
    if (!Send(nodeBirth_, false)) {
        return false;
    }
    nodeBirths_ += 1;
    // Only now does the next NextDeath advance bdSeq_. A rebirth within the session repeats the
    // same number, which still matches the will.
    bdSeqUsed_ = true;
    nodeBorn_ = true;
    return true;
}

bool SparkplugEdge::DeviceBirth(Device& d, uint32_t link, uint64_t nowMs) {
    // The metrics its data will carry, without a value until the first frame.
    SparkplugMetricOut m[2];
    m[0].name = kFrame;
    m[0].datatype = kSparkplugBytes;
    m[1].name = kType;
    m[1].datatype = kSparkplugUInt32;
    PackSparkplug(nowMs, &seq_, m, 2, &buffer_);
    if (!Send(d.birthTopic, false)) {
        return false;
    }
    d.born = true;
    d.bornLink = link;
    d.floor = link;
    return true;
}

bool SparkplugEdge::DeviceDeath(Device& d, uint64_t nowMs) {
    PackSparkplug(nowMs, &seq_, nullptr, 0, &buffer_);
    if (!Send(d.deathTopic, false)) {
        return false;
    }
    d.born = false;
    // After a death on link 3 the floor is 4: a late frame of link 3 is stale, while one of link 4
    // brings a new birth.
    d.floor = d.bornLink + 1;
    return true;
}

bool SparkplugEdge::Ready(size_t queued) const {
    // The hold is capped by what is queued, since messages dropped from the queue are never
    // reported through Passed.
    return waiting_ && nodeBorn_ && std::min(hold_, queued) == 0;
}

// Runs in steps over several calls. The first that finds a change due notes how many messages are
// queued and returns; Passed counts them down; a later call with the hold at zero sends the deaths
// and births. Returning true therefore does not mean that anything was sent.
bool SparkplugEdge::Reconcile(const std::vector<Link>& links, size_t queued, uint64_t nowMs) {
    if (!nodeBorn_) {
        return false;
    }
    hold_ = std::min(hold_, queued);
    auto dies = [&](size_t i) {
        return devices_[i].born && (!links[i].up || links[i].ups != devices_[i].bornLink);
    };
    auto isBorn = [&](size_t i) {
        return !devices_[i].born && links[i].up && links[i].ups >= devices_[i].floor;
    };
    bool due = false;
    for (size_t i = 0; i < devices_.size() && i < links.size() && !due; ++i) {
        due = dies(i) || isBorn(i);
    }
    if (!due) {
        waiting_ = holdTaken_ = false;
        return true;
    }
    waiting_ = true;
    if (hold_ > 0) {
        return true;
    }
    // The hold is taken once per change. Messages queued after it do not extend it, or a steady
    // flow of frames would put the change off for good.
    if (!holdTaken_ && queued > 0) {
        hold_ = queued;
        holdTaken_ = true;
        return true;
    }
    waiting_ = holdTaken_ = false;
    // Both tests are made afresh for each device, death first. A device born on link 2 whose link
    // is now up as 3 dies, which sets its floor to 3, and is then born on 3 in the same pass.
    for (size_t i = 0; i < devices_.size() && i < links.size(); ++i) {
        if (dies(i) && !DeviceDeath(devices_[i], nowMs)) {
            return false;
        }
        if (isBorn(i) && !DeviceBirth(devices_[i], links[i].ups, nowMs)) {
            return false;
        }
    }
    return true;
}

// `device` must be a valid index into devices_; the -1 of the bridge's own messages is not.
SparkplugEdge::Sent SparkplugEdge::Data(int device, uint32_t link, const uint8_t* frame,
                                        size_t size, uint64_t atMs, uint64_t nowMs) {
    Device& d = devices_[device];
    if (!nodeBorn_) {
        return Sent::kRefused;
    }
    if (!d.born || link != d.bornLink) {
        if (link < d.floor) {
            framesStale_ += 1;
            return Sent::kStale;
        }
        // While a device is born its floor equals bornLink, so a different link that passed the
        // floor is a newer one: the old link's death goes out before the new birth.
        if ((d.born && !DeviceDeath(d, nowMs)) || !DeviceBirth(d, link, nowMs)) {
            return Sent::kRefused;
        }
    }
    SparkplugMetricOut m[2];
    m[0].name = kFrame;
    m[0].datatype = kSparkplugBytes;
    m[0].value = SparkplugValue::kBytes;
    m[0].data = frame;
    m[0].size = size;
    m[0].timestampMs = atMs;
    m[1].name = kType;
    m[1].datatype = kSparkplugUInt32;
    m[1].value = SparkplugValue::kInt;
    // A frame too short for a header is still published, with type 0, rather than read past its
    // end.
    m[1].number = size >= LIM_HEADER_SIZE ? LimReadWord(frame, LIM_WORD_TYPE) : 0;
    m[1].timestampMs = atMs;
    // Packed after any death and birth above, because those advance seq_ and overwrite buffer_.
    PackSparkplug(atMs, &seq_, m, 2, &buffer_);
    return Send(d.dataTopic, true) ? Sent::kPublished : Sent::kRefused;
}

SparkplugEdge::Command SparkplugEdge::Read(const std::string& topic, const uint8_t* payload,
                                           size_t size) const {
    Command c;
    auto it = byCommandTopic_.find(topic);
    if (it == byCommandTopic_.end() && topic != nodeCommand_) {
        return c;
    }
    c.device = it == byCommandTopic_.end() ? -1 : it->second;
    SparkplugPayloadIn in;
    if (!UnpackSparkplug(payload, size, &in)) {
        c.kind = Command::kMalformed;
        return c;
    }
    // Stands unless a metric matches in both name and kind of value. A rebirth metric that is
    // false, or a frame metric sent to the node's own topic, leaves it so.
    c.kind = Command::kUnknown;
    for (SparkplugMetricIn& m : in.metrics) {
        if (c.device >= 0 && m.name == kFrame && m.value == SparkplugValue::kBytes) {
            c.frames.push_back(std::move(m.data));
            c.kind = Command::kFrames;
        } else if (c.device < 0 && m.name == kRebirth && m.value == SparkplugValue::kBool &&
                   m.number != 0) {
            c.kind = Command::kRebirth;
        }
    }
    return c;
}

} // namespace limbridge
