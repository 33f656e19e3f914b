#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "core/LimAnalyze.h"
#include "core/LimFrame.h"

namespace {

// The keep-alive for connection key 1, byte for byte as it goes on the wire.
constexpr uint8_t kKeepAliveKey1[40] = {
    0xA5, 0x96, 0xEC, 0xF5, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x87, 0x96, 0xEC, 0xF4,
};

std::vector<uint8_t> Frame(uint32_t total, uint32_t type = 1000) {
    std::vector<uint8_t> f(total < 40 ? 40 : total, 0x5A);
    std::memset(f.data(), 0, 40);
    lim::SetWord(f.data(), lim::kWordMagic, lim::kMagic);
    lim::SetWord(f.data(), lim::kWordFixed, lim::kFixedWord);
    lim::SetWord(f.data(), lim::kWordType, type);
    lim::SetWord(f.data(), lim::kWordTotalLength, total);
    lim::FixCheckWord(f.data());
    return f;
}

TEST(LimFrame, KeepAliveMatchesGoldenBytes) {
    uint8_t* f = nullptr;
    ASSERT_TRUE(lim::NewHeaderFrame(&f, 1, lim::kTypeKeepAlive));
    EXPECT_EQ(0, std::memcmp(f, kKeepAliveKey1, sizeof kKeepAliveKey1));
    EXPECT_EQ(0xF4EC9687u, lim::CheckWord(f));
    lim::SetWord(f, lim::kWordType, lim::kTypeKeepAliveReply);
    EXPECT_EQ(0xF4EC9686u, lim::CheckWord(f));
    lim::DeleteFrame(f);
}

TEST(LimFrame, RouteIsOutsideTheCheckWordEveryOtherWordInside) {
    std::vector<uint8_t> f(kKeepAliveKey1, kKeepAliveKey1 + 40);
    lim::SetRoute(f.data(), 0xDEADBEEF);
    EXPECT_TRUE(lim::HasValidCheckWord(f.data()));
    for (int w = 0; w < 10; ++w) {
        if (w == lim::kWordRoute) {
            continue;
        }
        std::vector<uint8_t> g(kKeepAliveKey1, kKeepAliveKey1 + 40);
        lim::SetWord(g.data(), w, lim::GetWord(g.data(), w) ^ 0x00010000u);
        EXPECT_FALSE(lim::HasValidCheckWord(g.data())) << "word " << w;
    }
}

TEST(LimFrame, CopyTakesTotalLengthBytes) {
    std::vector<uint8_t> f = Frame(100);
    f.push_back(0xEE); // a byte behind the frame must not be copied
    uint8_t* c = lim::CopyFrame(f.data());
    EXPECT_EQ(0, std::memcmp(c, f.data(), 100));
    lim::DeleteFrame(c);
}

// Frames made together share memory that goes with the last of them: each is
// whole and apart from its neighbours, whatever the sizes (small ones share
// a block, large ones stand alone), and they may go in any order, on other
// threads than the one that made them.
TEST(LimFrame, FramesMadeTogetherAreEachTheirOwnAndGoInAnyOrderOnAnyThread) {
    const std::vector<uint32_t> lengths = {40, 80, 41, 2048, 2049, 40, 5000, 300, 40};
    std::vector<uint32_t> many(700, 80); // more than one block's worth
    many.insert(many.end(), lengths.begin(), lengths.end());
    const std::vector<uint32_t>* sets[] = {&lengths, &many};
    for (const std::vector<uint32_t>* set : sets) {
        const uint32_t n = static_cast<uint32_t>(set->size());
        std::vector<uint8_t*> frames(n, nullptr);
        ASSERT_EQ(n, lim::AllocFrames(set->data(), n, frames.data()));
        for (uint32_t i = 0; i < n; ++i) {
            std::memset(frames[i], static_cast<int>(i & 0xFF), (*set)[i]);
        }
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* f = frames[i];
            for (uint32_t b = 0; b < (*set)[i]; ++b) {
                ASSERT_EQ(i & 0xFF, f[b]) << "frame " << i << " byte " << b;
            }
        }
        // Every other frame here, the rest (the last of each block among
        // them) on another thread.
        for (uint32_t i = 0; i < n; i += 2) {
            lim::DeleteFrame(frames[i]);
        }
        std::thread other([&] {
            for (uint32_t i = 1; i < n; i += 2) {
                lim::DeleteFrame(frames[i]);
            }
        });
        other.join();
    }
    lim::DeleteFrame(nullptr);
    uint8_t* none = reinterpret_cast<uint8_t*>(1);
    EXPECT_EQ(0u, lim::AllocFrames(nullptr, 0, &none));
}

// One FindFrame call on a buffer built from pieces.
struct FindCase {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t consumed;
    int32_t frameOffset; // -1: no frame
    int32_t frameLength;
    uint32_t maxFrameLength = LimAnalyze::kNoLimit; // the owner's buffer
};

void PrintTo(const FindCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

std::vector<uint8_t> Garbage(size_t n) {
    return std::vector<uint8_t>(n, 0x11);
}

std::vector<uint8_t> Truncated(std::vector<uint8_t> f, size_t n) {
    f.resize(n);
    return f;
}

std::vector<uint8_t> BadCheck(std::vector<uint8_t> f) {
    f[36] ^= 0xFF;
    return f;
}

// A header whose check word holds but which claims to be shorter than itself.
std::vector<uint8_t> ShortClaim(uint32_t total) {
    std::vector<uint8_t> f = Frame(40);
    lim::SetWord(f.data(), lim::kWordTotalLength, total);
    lim::FixCheckWord(f.data());
    return f;
}

class FindFrameTable : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindFrameTable, Consumes) {
    const FindCase& c = GetParam();
    LimAnalyze analyze(c.maxFrameLength);
    const uint8_t* frame = reinterpret_cast<const uint8_t*>(1);
    int32_t length = -7;
    uint32_t r =
        analyze.FindFrame(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &frame, &length);
    EXPECT_EQ(c.consumed, r);
    if (c.frameOffset < 0) {
        EXPECT_EQ(nullptr, frame);
        EXPECT_EQ(0, length);
    } else {
        EXPECT_EQ(c.bytes.data() + c.frameOffset, frame);
        EXPECT_EQ(c.frameLength, length);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindFrameTable,
    ::testing::Values(
        FindCase{"Only39Bytes", Garbage(39), 0, -1, 0},
        FindCase{"FortyWithoutMagicKeepsLastByte", Garbage(40), 39, -1, 0},
        FindCase{"WholeHeaderOnly", Frame(40), 40, 0, 40},
        FindCase{"GarbageFrameTail", Cat({Garbage(5), Frame(100), Garbage(30)}), 105, 5, 100},
        FindCase{"PartialHeaderAfterGarbage", Cat({Garbage(10), Truncated(Frame(40), 35)}), 10, -1,
                 0},
        FindCase{"WrongCheckWordCostsFourBytes", Cat({BadCheck(Frame(40)), Frame(40)}), 4, -1, 0},
        FindCase{"IncompleteBody", Truncated(Frame(200), 120), 0, -1, 0},
        FindCase{"IncompleteBodyAfterGarbage", Cat({Garbage(7), Truncated(Frame(200), 120)}), 7, -1,
                 0},
        FindCase{"TwoBackToBackFirstOnly", Cat({Frame(60), Frame(40)}), 60, 0, 60},
        FindCase{"TotalLengthZeroIsNoFrame", ShortClaim(0), 4, -1, 0},
        FindCase{"TotalLength39IsNoFrame", ShortClaim(39), 4, -1, 0},
        FindCase{"TotalLengthHugeWaits", Cat({Garbage(3), ShortClaim(0xFFFFFFFFu)}), 3, -1, 0},
        FindCase{"ThreeMagicBytesAtTheEndStay",
                 Cat({Garbage(37), std::vector<uint8_t>{0xA5, 0x96, 0xEC}}), 37, -1, 0},
        FindCase{"TwoMagicBytesAtTheEndStay", Cat({Garbage(38), std::vector<uint8_t>{0xA5, 0x96}}),
                 38, -1, 0},
        FindCase{"NearMagicAtTheEndKeepsOneByte",
                 Cat({Garbage(37), std::vector<uint8_t>{0xA5, 0x96, 0x00}}), 39, -1, 0},
        FindCase{"FalseStartsBeforeMagic",
                 Cat({std::vector<uint8_t>{0xA5, 0xA5, 0x96, 0x00, 0xA5}, Frame(40)}), 45, 5, 40},
        // A header announcing more than the owner's buffer holds costs its
        // magic, as a wrong check word does, even when more bytes would come.
        FindCase{"OverBoundCostsFourBytes", Cat({ShortClaim(101), Frame(40)}), 4, -1, 0, 100},
        FindCase{"OverBoundAfterGarbage", Cat({Garbage(3), ShortClaim(0xFFFFFFFFu)}), 7, -1, 0,
                 100},
        FindCase{"OverSessionBuffer", ShortClaim(2048001), 4, -1, 0, 2048000},
        FindCase{"AllOnesOverSessionBuffer", ShortClaim(0xFFFFFFFFu), 4, -1, 0, 2048000},
        FindCase{"ExactlyTheBoundIsAFrame", Frame(100), 100, 0, 100, 100},
        FindCase{"WithinTheBoundIncompleteWaits", Truncated(Frame(100), 60), 0, -1, 0, 100}),
    [](const ::testing::TestParamInfo<FindCase>& info) { return std::string(info.param.name); });

// Feeds a stream as a receiver does, in pieces of `piece` bytes, and returns
// the types of the frames found, checking that none is reported before its
// last byte is in.
std::vector<uint32_t> TypesFedInPieces(const LimAnalyze& analyze,
                                       const std::vector<uint8_t>& stream, size_t piece) {
    std::vector<uint8_t> held;
    std::vector<uint32_t> types;
    for (size_t at = 0; at < stream.size(); at += piece) {
        size_t n = std::min(piece, stream.size() - at);
        held.insert(held.end(), stream.begin() + at, stream.begin() + at + n);
        uint32_t consumed = 0;
        for (int guard = 0; guard < 1000 && consumed < held.size(); ++guard) {
            const uint8_t* f = nullptr;
            int32_t len = 0;
            uint32_t r = analyze.FindFrame(held.data() + consumed,
                                           static_cast<uint32_t>(held.size() - consumed), &f, &len);
            if (r == 0) {
                break;
            }
            if (f != nullptr) {
                EXPECT_LE(static_cast<size_t>(f - held.data()) + len, held.size());
                types.push_back(lim::Type(f));
            }
            consumed += r;
        }
        held.erase(held.begin(), held.begin() + consumed);
    }
    return types;
}

// Fed in pieces of every size from 1 up, a stream must yield each frame
// exactly once.
TEST(FindFrame, StreamSplitAtEveryPieceSizeYieldsEachFrameOnce) {
    std::vector<uint8_t> stream = Cat({Garbage(3), Frame(40, 1), BadCheck(Frame(40, 99)),
                                       Frame(77, 2), ShortClaim(12), Garbage(9), Frame(41, 3)});
    LimAnalyze analyze;
    for (size_t piece = 1; piece <= 64; ++piece) {
        EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), TypesFedInPieces(analyze, stream, piece))
            << "piece size " << piece;
    }
}

// Headers that announce more than the owner holds must not stall the frames
// behind them, however the stream is cut.
TEST(FindFrame, OverLongHeadersDoNotHoldUpTheFramesBehindThem) {
    std::vector<uint8_t> stream =
        Cat({ShortClaim(0xFFFFFFFFu), Frame(40, 1), ShortClaim(129), Frame(128, 2),
             ShortClaim(1000000), Garbage(5), Frame(41, 3)});
    LimAnalyze analyze(128);
    for (size_t piece = 1; piece <= 64; ++piece) {
        EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), TypesFedInPieces(analyze, stream, piece))
            << "piece size " << piece;
    }
}

} // namespace
