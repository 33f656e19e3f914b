// The table of limctl watch, laid out for a given width.
//
// Columns take the width their contents need. The id, the address, the state
// and the last event always show; the counters join in order of use (frames
// first, bytes last) while they fit, and the last event takes what is left.
// No line is ever longer than the width, so a terminal never wraps one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace watchtable {

enum class Link { Connecting, Up, Down };

struct Row {
    int32_t id = 0;
    Link link = Link::Connecting;
    bool losing = false;     // the library dropped frames of it a moment ago
    std::string where;       // "192.0.2.10:5000"
    uint64_t addressKey = 0; // address and port as one number, to sort by
    std::string state;       // "connecting", "up", "down"
    uint64_t rxFrames = 0;   // "rx" and "tx" count frames
    uint64_t txFrames = 0;
    uint64_t reconnects = 0;
    uint64_t kaMissed = 0;
    uint64_t kaAnswered = 0;
    uint64_t timeouts = 0;
    uint64_t rxBytes = 0;
    uint64_t txBytes = 0;
    // Dropped by the library, toward the host and toward the device.
    uint64_t rxDropped = 0;
    uint64_t txDropped = 0;
    std::string lastEvent; // "-" when none yet
};

// The column header and one line for each row from `first` on, at most
// `count` of them, each at most `width` characters (at least 40 are
// assumed). Columns are as wide as all rows need, shown or not, so that the
// table keeps its shape while it scrolls.
std::vector<std::string> Layout(const std::vector<Row>& rows, size_t width, size_t first = 0,
                                size_t count = SIZE_MAX);

// `text` cut to `width` characters.
std::string Fit(const std::string& text, size_t width);

} // namespace watchtable
