// The tools' argument and frame-text helpers: what they accept and refuse.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/LimFrame.h"
#include "tests/support/TestFrames.h"
#include "tools/common/Announcement.h"
#include "tools/common/FrameText.h"
#include "tools/common/ToolArgs.h"
#include "tools/limctl/WatchTable.h"
#include "tools/limctl/WatchView.h"

namespace {

using limtool::Bytes;

struct AddressCase {
    const char* text;
    bool ok;
    uint32_t hostOrder;
};

void PrintTo(const AddressCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class DottedIPv4 : public ::testing::TestWithParam<AddressCase> {};

TEST_P(DottedIPv4, AcceptsFourDecimalOctetsAsTheLibrariesDo) {
    const AddressCase& c = GetParam();
    uint32_t net = 0xDEADBEEF;
    EXPECT_EQ(limtool::ParseDottedIPv4(c.text, &net), c.ok) << c.text;
    EXPECT_EQ(net, c.ok ? htonl(c.hostOrder) : 0xDEADBEEF) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DottedIPv4,
    ::testing::Values(AddressCase{"127.0.0.1", true, 0x7F000001}, AddressCase{"0.0.0.0", true, 0},
                      AddressCase{"255.255.255.255", true, 0xFFFFFFFF},
                      AddressCase{"198.18.0.2", true, 0xC6120002}, AddressCase{"", false, 0},
                      AddressCase{"1.2.3", false, 0}, AddressCase{"1.2.3.4.5", false, 0},
                      AddressCase{"256.1.1.1", false, 0}, AddressCase{"1.2.3.04", true, 0x01020304},
                      AddressCase{"192.168.001.010", true, 0xC0A8010A},
                      AddressCase{"1..3.4", false, 0}, AddressCase{" 1.2.3.4", false, 0},
                      AddressCase{"1.2.3.4 ", false, 0}, AddressCase{"localhost", false, 0},
                      AddressCase{"1.2.3.-4", false, 0}, AddressCase{"1.2.3.4:80", false, 0},
                      AddressCase{"1234.1.1.1", false, 0}));

TEST(Numbers, PortsAndCountsAreStrict) {
    int port = 7;
    EXPECT_TRUE(limtool::ParsePort("1", &port));
    EXPECT_EQ(port, 1);
    EXPECT_TRUE(limtool::ParsePort("65535", &port));
    EXPECT_EQ(port, 65535);
    for (const char* bad : {"0", "65536", "-1", "", "80x", "+80", "99999999999999999999999"}) {
        port = 7;
        EXPECT_FALSE(limtool::ParsePort(bad, &port)) << bad;
        EXPECT_EQ(port, 7) << bad;
    }
    uint64_t v = 0;
    EXPECT_TRUE(limtool::ParseUnsigned("18446744073709551615", UINT64_MAX, &v));
    EXPECT_EQ(v, UINT64_MAX);
    EXPECT_FALSE(limtool::ParseUnsigned("18446744073709551616", UINT64_MAX, &v));
    double d = 0;
    EXPECT_TRUE(limtool::ParseDecimal("2.5", 10, &d));
    EXPECT_DOUBLE_EQ(d, 2.5);
    for (const char* bad : {"", "-1", "1e3", "nan", "inf", "11", "1.2.3"}) {
        EXPECT_FALSE(limtool::ParseDecimal(bad, 10, &d)) << bad;
    }
}

struct HexCase {
    const char* text;
    bool ok;
    Bytes bytes;
};

void PrintTo(const HexCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class HexText : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexText, ParsesPairsWithSeparators) {
    const HexCase& c = GetParam();
    Bytes out{0x55};
    std::string error;
    EXPECT_EQ(limtool::ParseHex(c.text, &out, &error), c.ok) << c.text;
    if (c.ok) {
        EXPECT_EQ(out, c.bytes) << c.text;
    } else {
        EXPECT_EQ(out, Bytes{0x55}) << c.text;
        EXPECT_FALSE(error.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HexText,
                         ::testing::Values(HexCase{"a596ECf5", true, {0xA5, 0x96, 0xEC, 0xF5}},
                                           HexCase{"a5 96:ec-f5\n", true, {0xA5, 0x96, 0xEC, 0xF5}},
                                           HexCase{"0xa596 0xecf5", true, {0xA5, 0x96, 0xEC, 0xF5}},
                                           HexCase{"", true, {}}, HexCase{"a59", false, {}},
                                           HexCase{"a5 9 6", false, {}}, HexCase{"zz", false, {}},
                                           HexCase{"a5,96", false, {}}));

TEST(SplitFrames, TakesOnlyWholeFramesBackToBack) {
    Bytes a = limtest::MakeFrame(3000, 40);
    Bytes b = limtest::MakeFrame(3001, 100);
    std::vector<Bytes> frames;
    std::string error;
    ASSERT_TRUE(limtool::SplitFrames(limtest::Concat({a, b}), &frames, &error)) << error;
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], a);
    EXPECT_EQ(frames[1], b);

    // A wrong check word is the library's to set, not a reason to refuse.
    Bytes wrongCheck = a;
    wrongCheck[36] ^= 0xFF;
    EXPECT_TRUE(limtool::SplitFrames(wrongCheck, &frames, &error));

    Bytes shortLength = a;
    lim::SetWord(shortLength.data(), lim::kWordTotalLength, 39);
    Bytes longLength = a;
    lim::SetWord(longLength.data(), lim::kWordTotalLength, 41);
    Bytes noMagic = a;
    noMagic[0] = 0xA4;
    Bytes trailing = limtest::Concat({a, Bytes{1, 2, 3}});
    const std::vector<std::pair<Bytes, const char*>> bad = {
        {Bytes{}, "no bytes"},
        {Bytes(a.begin(), a.begin() + 39), "39 bytes"},
        {shortLength, "below the 40-byte header"},
        {longLength, "only 40 bytes given"},
        {noMagic, "no LIM magic"},
        {trailing, "frame 2 at byte 40"},
    };
    for (const auto& [bytes, why] : bad) {
        error.clear();
        EXPECT_FALSE(limtool::SplitFrames(bytes, &frames, &error)) << why;
        EXPECT_NE(error.find(why), std::string::npos) << error;
    }
}

TEST(MakeFrame, MatchesTheWireFormat) {
    Bytes f = limtool::MakeFrame(10, 40, 0);
    lim::SetRoute(f.data(), 1);
    EXPECT_EQ(f, Bytes(limtest::kKeepAliveKey1, limtest::kKeepAliveKey1 + 40));

    Bytes big = limtool::MakeFrame(3000, 64, 5);
    EXPECT_EQ(lim::TotalLength(big.data()), 64u);
    EXPECT_EQ(lim::GetWord(big.data(), lim::kWordParam0), 5u);
    EXPECT_TRUE(lim::HasValidCheckWord(big.data()));
    EXPECT_EQ(limtool::HeaderCheckWord(big.data()), lim::CheckWord(big.data()));
    EXPECT_EQ(big[40], 5);
    EXPECT_EQ(big[63], 5 + 23);
}

TEST(HexDump, GroupsByFourAndMarksTheCut) {
    const uint8_t bytes[] = {0xA5, 0x96, 0xEC, 0xF5, 0x00, 0x01, 0x02};
    EXPECT_EQ(limtool::HexDump(bytes, 7, 0), "a596ecf5 000102");
    EXPECT_EQ(limtool::HexDump(bytes, 7, 5), "a596ecf5 00 ..(+2)");
    EXPECT_EQ(limtool::HexDump(bytes, 0, 5), "");
}

// Device 1 of 2 at 198.18.0.2:40001, as limsim writes it to the group.
const uint8_t kAnnouncement[40] = {0xa5, 0x96, 0xec, 0xf5, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                   0x00, 0x00, 0x65, 0x00, 0x00, 0x00, 0xc6, 0x12, 0x00, 0x02,
                                   0x41, 0x9c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00,
                                   0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x6d, 0x18, 0xec, 0xf6};

TEST(Announcement, GoldenBytesBothWays) {
    limtool::Announcement a;
    ASSERT_TRUE(limtool::ParseDottedIPv4("198.18.0.2", &a.addressNet));
    a.port = 40001;
    a.index = 0;
    a.count = 2;
    Bytes built = limtool::BuildAnnouncement(a);
    EXPECT_EQ(built, Bytes(kAnnouncement, kAnnouncement + 40));
    EXPECT_TRUE(lim::HasValidCheckWord(built.data()));

    limtool::Announcement read;
    ASSERT_TRUE(limtool::ParseAnnouncement(kAnnouncement, 40, &read));
    EXPECT_EQ(limtool::FormatIPv4(read.addressNet), "198.18.0.2");
    EXPECT_EQ(read.port, 40001);
    EXPECT_EQ(read.index, 0u);
    EXPECT_EQ(read.count, 2u);
}

TEST(Announcement, MalformedOnesAreRefused) {
    struct Bad {
        const char* why;
        int word;
        uint32_t value;
    };
    const Bad cases[] = {{"another type", 3, 100},       {"port 0", 5, 0},
                         {"port above 65535", 5, 65536}, {"index not below count", 6, 2},
                         {"no devices", 7, 0},           {"not header-only", 8, 44}};
    for (const Bad& c : cases) {
        Bytes f(kAnnouncement, kAnnouncement + 40);
        limtool::SetFrameWord(f.data(), c.word, c.value);
        limtool::Announcement a;
        EXPECT_FALSE(limtool::ParseAnnouncement(f.data(), f.size(), &a)) << c.why;
    }
    limtool::Announcement a;
    EXPECT_FALSE(limtool::ParseAnnouncement(kAnnouncement, 39, &a));
}

// A busy row: long counters and an address as wide as they come.
watchtable::Row BusyRow() {
    watchtable::Row r;
    r.id = 65535;
    r.where = "198.18.255.254:65535";
    r.state = "connecting";
    r.rxFrames = r.txFrames = 123456789;
    r.rxBytes = r.txBytes = 123456789012ULL;
    r.reconnects = r.kaMissed = r.kaAnswered = r.timeouts = 99999;
    r.rxDropped = r.txDropped = 123456789;
    r.lastEvent = "keep-alive unanswered, 12345.6 s ago";
    return r;
}

TEST(WatchTable, NoLineIsWiderThanTheTerminal) {
    for (size_t width : {40u, 79u, 80u, 100u, 132u, 200u}) {
        watchtable::Row quiet;
        quiet.id = 1;
        quiet.where = "127.0.0.1:1";
        quiet.state = "up";
        quiet.lastEvent = "-";
        std::vector<std::string> lines = watchtable::Layout({BusyRow(), quiet}, width);
        ASSERT_EQ(lines.size(), 3u);
        for (const std::string& l : lines) {
            EXPECT_LE(l.size(), width) << width << ": " << l;
        }
        // The columns line up: every row has its address where the header says.
        size_t column = lines[0].find("address:port");
        EXPECT_EQ(lines[1].find("198.18.255.254:65535"), column) << lines[1];
        EXPECT_EQ(lines[2].find("127.0.0.1:1"), column) << lines[2];
    }
}

TEST(WatchTable, CountersGiveWayFromTheRightAsTheWidthShrinks) {
    watchtable::Row r;
    r.id = 1;
    r.where = "127.0.0.1:40001";
    r.state = "up";
    r.lastEvent = "connected, 1.0 s ago";
    std::string at80 = watchtable::Layout({r}, 80)[0];
    std::string at132 = watchtable::Layout({r}, 132)[0];
    for (const char* always : {"id", "address:port", "state", " rx ", " tx ", "last event"}) {
        EXPECT_NE(at80.find(always), std::string::npos) << at80;
    }
    EXPECT_EQ(at80.find("rx bytes"), std::string::npos) << at80;
    for (const char* wide : {"reconn", "ka miss", "ka ok", "t/o", "rx bytes", "tx bytes"}) {
        EXPECT_NE(at132.find(wide), std::string::npos) << at132;
    }
    // The drop counters come last, on a wide terminal.
    std::string at200 = watchtable::Layout({r}, 200)[0];
    for (const char* drops : {"rx drop", "tx drop"}) {
        EXPECT_EQ(at132.find(drops), std::string::npos) << at132;
        EXPECT_NE(at200.find(drops), std::string::npos) << at200;
    }
    // The counters give way before the last event does.
    EXPECT_NE(watchtable::Layout({r}, 62)[1].find("connected, 1.0 s ago"), std::string::npos);
}

// The fleet view: what matters first, filters, and a scroll that stays within
// the rows.
TEST(WatchView, OrdersFiltersAndScrolls) {
    using watchtable::Link;
    auto row = [](int32_t id, Link link, bool losing) {
        watchtable::Row r;
        r.id = id;
        r.link = link;
        r.losing = losing;
        r.rxFrames = static_cast<uint64_t>(id);
        return r;
    };
    const std::vector<watchtable::Row> rows = {
        row(1, Link::Up, false),         row(2, Link::Down, false), row(3, Link::Up, true),
        row(4, Link::Connecting, false), row(5, Link::Down, false), row(6, Link::Up, false)};
    auto ids = [](const std::vector<watchtable::Row>& r) {
        std::vector<int32_t> out;
        for (const auto& x : r) {
            out.push_back(x.id);
        }
        return out;
    };
    watchview::View view;
    EXPECT_EQ(ids(view.Arrange(rows)), (std::vector<int32_t>{3, 2, 5, 4, 1, 6}));
    view.NextSort(); // id
    EXPECT_EQ(ids(view.Arrange(rows)), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
    view.NextSort(); // address: all equal, by id
    view.NextSort(); // rx, most first
    EXPECT_EQ(ids(view.Arrange(rows)), (std::vector<int32_t>{6, 5, 4, 3, 2, 1}));
    view.NextSort();
    view.NextSort();
    EXPECT_EQ(view.sort(), watchview::Sort::Matters);
    view.NextFilter(); // not up: the losing one that is up counts
    EXPECT_EQ(ids(view.Arrange(rows)), (std::vector<int32_t>{3, 2, 5, 4}));
    view.NextFilter(); // losing
    EXPECT_EQ(ids(view.Arrange(rows)), (std::vector<int32_t>{3}));

    watchview::Summary s = watchview::Count(rows);
    EXPECT_EQ(watchview::SummaryText(s), "6 devices: 3 up, 1 connecting, 2 down, 1 losing");

    view.Scroll(-5);
    EXPECT_EQ(view.First(100, 10), 0u);
    view.Scroll(95);
    EXPECT_EQ(view.First(100, 10), 90u) << "the last page is full";
    view.Scroll(-3);
    EXPECT_EQ(view.First(100, 10), 87u);
    view.Bottom();
    EXPECT_EQ(view.First(5, 10), 0u) << "fewer rows than the window";
}

} // namespace
