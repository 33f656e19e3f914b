// The edge node's order of births, deaths and data, its sequence numbers and
// the commands it reads, with a publisher that keeps what it is given.
#include "tools/limbridge/SparkplugEdge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/limbridge/SparkplugPayload.h"

namespace limbridge {
namespace {

// One message the publisher accepted, unpacked as it was sent, so that the tests compare fields
// and not raw bytes. The label joins the message kind and, for a device's message, the device name
// with a space.
struct Sent {
    std::string what; // "NBIRTH", "DBIRTH a", ...
    SparkplugPayloadIn payload;
};

// A frame of `type` with a 40-byte header and a few bytes of body.
std::vector<uint8_t> Frame(uint32_t type) {
    // The 40 header bytes and 4 bytes of body start as zeros; words not set below stay zero, the
    // check word among them.
    std::vector<uint8_t> f(44, 0);
    // Words go out low byte first on any host: put(8, 44) makes bytes 32 to 35 read 2c 00 00 00.
    auto put = [&](int word, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            f[word * 4 + i] = static_cast<uint8_t>(v >> (8 * i));
        }
    };
    put(0, 0xF5EC96A5);
    put(3, type);
    put(8, 44);
    return f;
}

// The edge is driven directly, without broker or queue: each test plays the broker thread and
// passes in link states and queue lengths itself. Whatever the edge publishes lands in sent_ in
// order, which is what the tests check.
class SparkplugEdgeTest : public ::testing::Test {
protected:
    SparkplugEdgeTest()
        : edge_("g", "n", {"a", "b"},
                [this](const std::string& topic, const std::vector<uint8_t>& p, bool) {
                    // A refused message is not recorded, so sent_ holds just what went out.
                    if (refuse_) {
                        return false;
                    }
                    Sent s;
                    // spBv1.0/g/KIND/n[/DEVICE]
                    std::string rest = topic.substr(sizeof "spBv1.0/g/" - 1);
                    std::string kind = rest.substr(0, rest.find('/'));
                    // "DBIRTH/n/a" has 10 characters, more than the 6 of the kind plus 2 for "/n",
                    // so the device starts at 6 + 3 and is "a". "NBIRTH/n" has exactly 8 and names
                    // no device. This holds only for a one-letter node name.
                    std::string device = rest.size() > kind.size() + 2
                                             ? rest.substr(kind.size() + sizeof "/n/" - 1)
                                             : "";
                    s.what = device.empty() ? kind : kind + " " + device;
                    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a
                    // lambda returning bool cannot do.
                    EXPECT_TRUE(UnpackSparkplug(p.data(), p.size(), &s.payload)) << topic;
                    sent_.push_back(s);
                    return true;
                }) {}

    std::vector<std::string> Kinds() const {
        std::vector<std::string> out;
        for (const Sent& s : sent_) {
            out.push_back(s.what);
        }
        return out;
    }

    // Plays one queued frame of `device` (its index in the edge's device list) that came in over
    // link number `link`. The 1000 must come back as the payload's timestamp.
    SparkplugEdge::Sent Data(int device, uint32_t link, uint32_t type = 3000) {
        std::vector<uint8_t> f = Frame(type);
        return edge_.Data(device, link, f.data(), f.size(), 1000, 2000);
    }

    // Device a is up on link 1, device b is down and has had no link.
    std::vector<SparkplugEdge::Link> links_{{true, 1}, {false, 0}};
    bool refuse_ = false;
    std::vector<Sent> sent_;
    // Declared last, so that the members its publisher callback uses are built before it and
    // destroyed after it.
    SparkplugEdge edge_;
};

// The death is held back by a count of frames: with two queued at the time of the loss, two Passed
// calls must come before Reconcile may publish DDEATH. A death sent earlier would be followed by
// data of a device already declared dead.
TEST_F(SparkplugEdgeTest, FramesQueuedBeforeALinkWentDownGoOutBeforeItsDeath) {
    ASSERT_TRUE(edge_.Birth(1));
    ASSERT_TRUE(edge_.Reconcile(links_, 0, 1));
    links_[0].up = false;
    // Two frames of the link wait in the queue when its loss is heard of.
    ASSERT_TRUE(edge_.Reconcile(links_, 2, 1));
    EXPECT_TRUE(edge_.Waiting());
    EXPECT_EQ(Data(0, 1), SparkplugEdge::Sent::kPublished);
    edge_.Passed();
    ASSERT_TRUE(edge_.Reconcile(links_, 1, 1));
    EXPECT_FALSE(edge_.Ready(1));
    EXPECT_EQ(Data(0, 1), SparkplugEdge::Sent::kPublished);
    edge_.Passed();
    EXPECT_TRUE(edge_.Ready(0));
    ASSERT_TRUE(edge_.Reconcile(links_, 0, 1));
    EXPECT_FALSE(edge_.Waiting());
    EXPECT_EQ(Kinds(),
              (std::vector<std::string>{"NBIRTH", "DBIRTH a", "DDATA a", "DDATA a", "DDEATH a"}));
    // Every message but the birth counts on from it.
    for (size_t i = 0; i < sent_.size(); ++i) {
        EXPECT_TRUE(sent_[i].payload.hasSeq);
        // NBIRTH has 0, DBIRTH 1, the two DDATA 2 and 3, and DDEATH 4.
        EXPECT_EQ(sent_[i].payload.seq, i);
    }
}

TEST_F(SparkplugEdgeTest, AFrameOfANewerLinkBringsItsBirthAndOneOfADeadLinkIsStale) {
    ASSERT_TRUE(edge_.Birth(1));
    ASSERT_TRUE(edge_.Reconcile(links_, 0, 1));
    // The link went and came back before the broker thread looked.
    EXPECT_EQ(Data(0, 2), SparkplugEdge::Sent::kPublished);
    // Its birth is for link 2 now: the old link's last frame is too late.
    EXPECT_EQ(Data(0, 1), SparkplugEdge::Sent::kStale);
    EXPECT_EQ(edge_.FramesStale(), 1u);
    // A device never up before, whose first frame comes before its link's
    // change is read.
    EXPECT_EQ(Data(1, 1), SparkplugEdge::Sent::kPublished);
    // The first call publishes three messages (death, new birth, data), the stale frame none, and
    // b's frame two: b was never born, so no death precedes its birth.
    EXPECT_EQ(Kinds(), (std::vector<std::string>{"NBIRTH", "DBIRTH a", "DDEATH a", "DBIRTH a",
                                                 "DDATA a", "DBIRTH b", "DDATA b"}));
}

// A new NBIRTH voids the device births before it, so a is born again without a DDEATH in between.
// Here the frame triggers that birth, and the Reconcile after it finds nothing left to do.
TEST_F(SparkplugEdgeTest, ANewSessionBirthsTheDevicesAgainAndFramesOfTheLastLinkStillCount) {
    ASSERT_TRUE(edge_.Birth(1));
    ASSERT_TRUE(edge_.Reconcile(links_, 0, 1));
    ASSERT_TRUE(edge_.Birth(2));
    // Frames of link 1 queued across the new session bring its birth back;
    // nothing is born twice.
    EXPECT_EQ(Data(0, 1), SparkplugEdge::Sent::kPublished);
    ASSERT_TRUE(edge_.Reconcile(links_, 0, 2));
    EXPECT_EQ(Kinds(),
              (std::vector<std::string>{"NBIRTH", "DBIRTH a", "NBIRTH", "DBIRTH a", "DDATA a"}));
    // The second NBIRTH starts the sequence over, its DBIRTH takes 1 and the data 2.
    EXPECT_EQ(sent_[2].payload.seq, 0u);
    EXPECT_EQ(sent_[4].payload.seq, 2u);
}

TEST_F(SparkplugEdgeTest, DataCarriesTheFrameAndItsTypeAndSeqWrapsAfter255) {
    ASSERT_TRUE(edge_.Birth(1));
    ASSERT_TRUE(edge_.Reconcile(links_, 0, 1));
    // Enough frames to pass the wrap: with the two births there are 302 messages, number 256 has
    // seq 0 again and the last, number 301, has 45.
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(Data(0, 1, 3000 + i), SparkplugEdge::Sent::kPublished);
    }
    ASSERT_EQ(sent_.size(), 302u);
    for (size_t i = 0; i < sent_.size(); ++i) {
        EXPECT_EQ(sent_[i].payload.seq, i % 256) << i;
    }
    const SparkplugPayloadIn& last = sent_.back().payload;
    ASSERT_EQ(last.metrics.size(), 2u);
    EXPECT_EQ(last.metrics[0].name, "frame");
    EXPECT_EQ(last.metrics[0].datatype, kSparkplugBytes);
    // The metric holds the whole frame, header included; the type is repeated as a metric of its
    // own.
    EXPECT_EQ(last.metrics[0].data, Frame(3299));
    EXPECT_EQ(last.metrics[1].name, "type");
    EXPECT_EQ(last.metrics[1].number, 3299u);
    EXPECT_EQ(last.timestampMs, 1000u);
}

// NextDeath makes the will for the next connection, so it comes before that connection's Birth.
// Its bdSeq advances only if a Birth succeeded since the last will; otherwise the number is used
// again.
TEST_F(SparkplugEdgeTest, APublishRefusedTakesNoSeqAndBdSeqMovesOnlyAfterASession) {
    EXPECT_EQ(edge_.NextDeath(1).size() > 0, true);
    EXPECT_EQ(edge_.BdSeq(), 0u);
    edge_.NextDeath(1); // that CONNECT never got a session
    EXPECT_EQ(edge_.BdSeq(), 0u);
    ASSERT_TRUE(edge_.Birth(1));
    SparkplugPayloadIn death;
    const std::vector<uint8_t>& will = edge_.NextDeath(1);
    ASSERT_TRUE(UnpackSparkplug(will.data(), will.size(), &death));
    EXPECT_EQ(edge_.BdSeq(), 1u);
    // The will is handed over before the session runs, so it carries no seq; bdSeq ties it to its
    // birth.
    EXPECT_FALSE(death.hasSeq);
    ASSERT_EQ(death.metrics.size(), 1u);
    EXPECT_EQ(death.metrics[0].name, "bdSeq");
    EXPECT_EQ(death.metrics[0].number, 1u);
    EXPECT_EQ(sent_[0].payload.metrics[0].number, 0u) << "the birth names the will's bdSeq";
    // A clean stop's death: the same bdSeq, the time of the stop.
    std::vector<uint8_t> stop = edge_.Death(5);
    SparkplugPayloadIn stopped;
    ASSERT_TRUE(UnpackSparkplug(stop.data(), stop.size(), &stopped));
    EXPECT_EQ(stopped.timestampMs, 5u);
    EXPECT_EQ(stopped.metrics[0].number, 1u);
    // From 1, 255 more sessions bring bdSeq to 256, which wraps to 0.
    for (int i = 0; i < 255; ++i) {
        ASSERT_TRUE(edge_.Birth(1));
        edge_.NextDeath(1);
    }
    EXPECT_EQ(edge_.BdSeq(), 0u);

    ASSERT_TRUE(edge_.Birth(1));
    ASSERT_TRUE(edge_.Reconcile(links_, 0, 1));
    refuse_ = true;
    EXPECT_EQ(Data(0, 1), SparkplugEdge::Sent::kRefused);
    refuse_ = false;
    EXPECT_EQ(Data(0, 1), SparkplugEdge::Sent::kPublished);
    // The births took 0 and 1. The refused frame left 2 unused, so the retry gets it and the
    // receiver sees no gap.
    EXPECT_EQ(sent_.back().payload.seq, 2u);

    // A connection whose NBIRTH did not go out carries nothing else of the
    // node until one does.
    sent_.clear();
    edge_.NextDeath(1);
    refuse_ = true;
    EXPECT_FALSE(edge_.Birth(1));
    refuse_ = false;
    // The publisher accepts again by now, so this refusal comes from the edge itself, which still
    // lacks its NBIRTH.
    EXPECT_EQ(Data(0, 1), SparkplugEdge::Sent::kRefused);
    EXPECT_FALSE(edge_.Reconcile(links_, 0, 1));
    EXPECT_TRUE(sent_.empty());
    ASSERT_TRUE(edge_.Birth(1));
    EXPECT_EQ(Data(0, 1), SparkplugEdge::Sent::kPublished);
    EXPECT_EQ(Kinds(), (std::vector<std::string>{"NBIRTH", "DBIRTH a", "DDATA a"}));
}

std::vector<uint8_t> Command(const std::vector<SparkplugMetricOut>& metrics) {
    std::vector<uint8_t> out;
    PackSparkplug(1, nullptr, metrics.data(), metrics.size(), &out);
    return out;
}

TEST_F(SparkplugEdgeTest, CommandsAsTheNodeReadsThem) {
    std::vector<uint8_t> frame = Frame(3001);
    SparkplugMetricOut frameMetric;
    frameMetric.name = "frame";
    frameMetric.datatype = kSparkplugBytes;
    frameMetric.value = SparkplugValue::kBytes;
    // The metric only points at the frame's bytes, so `frame` must stay unchanged until the cases
    // below are packed.
    frameMetric.data = frame.data();
    frameMetric.size = frame.size();
    // The datatype still says bytes; only the kind of value differs, and that alone must keep it
    // from being taken as a frame.
    SparkplugMetricOut asString = frameMetric;
    asString.value = SparkplugValue::kString;
    SparkplugMetricOut rebirth;
    rebirth.name = "Node Control/Rebirth";
    rebirth.datatype = kSparkplugBoolean;
    rebirth.value = SparkplugValue::kBool;
    rebirth.number = 1;
    SparkplugMetricOut noRebirth = rebirth;
    noRebirth.number = 0;
    // Must fail to parse, unlike an empty payload, which is a valid protobuf message without
    // metrics and so merely unknown.
    const std::vector<uint8_t> garbage = {0xff, 0xff, 0xff, 0x01};
    using K = SparkplugEdge::Command;
    struct Case {
        const char* what;
        std::string topic;
        std::vector<uint8_t> payload;
        K::Kind kind;
        // The index of the device the topic names, reported even when the payload is of no use; -1
        // for the node itself or a topic that is not ours.
        int device;
        size_t frames;
    } cases[] = {
        {"two frames", "spBv1.0/g/DCMD/n/b", Command({frameMetric, frameMetric}), K::kFrames, 1, 2},
        {"no protobuf", "spBv1.0/g/DCMD/n/a", garbage, K::kMalformed, 0, 0},
        {"an empty payload", "spBv1.0/g/DCMD/n/a", {}, K::kUnknown, 0, 0},
        {"a frame as a string", "spBv1.0/g/DCMD/n/a", Command({asString}), K::kUnknown, 0, 0},
        {"rebirth to a device", "spBv1.0/g/DCMD/n/a", Command({rebirth}), K::kUnknown, 0, 0},
        {"rebirth", "spBv1.0/g/NCMD/n", Command({rebirth}), K::kRebirth, -1, 0},
        {"rebirth false", "spBv1.0/g/NCMD/n", Command({noRebirth}), K::kUnknown, -1, 0},
        {"a frame to the node", "spBv1.0/g/NCMD/n", Command({frameMetric}), K::kUnknown, -1, 0},
        {"an unknown device", "spBv1.0/g/DCMD/n/c", Command({frameMetric}), K::kOffTopic, -1, 0},
        {"another node", "spBv1.0/g/DCMD/m/a", Command({frameMetric}), K::kOffTopic, -1, 0},
    };
    for (const Case& c : cases) {
        K got = edge_.Read(c.topic, c.payload.data(), c.payload.size());
        EXPECT_EQ(got.kind, c.kind) << c.what;
        EXPECT_EQ(got.device, c.device) << c.what;
        ASSERT_EQ(got.frames.size(), c.frames) << c.what;
        for (const std::vector<uint8_t>& f : got.frames) {
            EXPECT_EQ(f, frame) << c.what;
        }
    }
    // The + matches any device name, so commands for devices the node does not have can arrive,
    // and Read has to sort them out as off topic.
    EXPECT_EQ(edge_.CommandTopics(),
              (std::vector<std::string>{"spBv1.0/g/NCMD/n", "spBv1.0/g/DCMD/n/+"}));
}

} // namespace
} // namespace limbridge
