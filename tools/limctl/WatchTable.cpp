#include "tools/limctl/WatchTable.h"

#include <algorithm>

namespace watchtable {

namespace {

constexpr size_t kGap = 2;
constexpr size_t kMinWidth = 40;
// Enough of the last event to read its name or reason and its age.
constexpr size_t kMinLastEvent = 28;

struct Column {
    const char* header;
    bool right;
    size_t minWidth; // so that the table does not jump as values change
    std::string (*cell)(const Row&);
};

std::string Number(uint64_t v) {
    return std::to_string(v);
}

// Always shown, left of the counters.
const Column kFixed[] = {
    {"id", true, 2, [](const Row& r) { return std::to_string(r.id); }},
    {"address:port", false, 0, [](const Row& r) { return r.where; }},
    {"state", false, 10, [](const Row& r) { return r.state; }},
};

// In the order they give way when the width runs short: the last first.
const Column kCounters[] = {
    {"rx", true, 6, [](const Row& r) { return Number(r.rxFrames); }},
    {"tx", true, 6, [](const Row& r) { return Number(r.txFrames); }},
    {"reconn", true, 0, [](const Row& r) { return Number(r.reconnects); }},
    {"ka miss", true, 0, [](const Row& r) { return Number(r.kaMissed); }},
    {"ka ok", true, 5, [](const Row& r) { return Number(r.kaAnswered); }},
    {"t/o", true, 0, [](const Row& r) { return Number(r.timeouts); }},
    {"rx bytes", true, 10, [](const Row& r) { return Number(r.rxBytes); }},
    {"tx bytes", true, 10, [](const Row& r) { return Number(r.txBytes); }},
    {"rx drop", true, 0, [](const Row& r) { return Number(r.rxDropped); }},
    {"tx drop", true, 0, [](const Row& r) { return Number(r.txDropped); }},
};

size_t WidthOf(const Column& c, const std::vector<Row>& rows) {
    size_t w = std::max(c.minWidth, std::string(c.header).size());
    for (const Row& r : rows) {
        w = std::max(w, c.cell(r).size());
    }
    return w;
}

void Append(std::string* line, const std::string& text, size_t width, bool right) {
    if (!line->empty()) {
        line->append(kGap, ' ');
    }
    std::string cell = Fit(text, width);
    if (right) {
        line->append(width - cell.size(), ' ');
    }
    *line += cell;
    if (!right) {
        line->append(width - cell.size(), ' ');
    }
}

} // namespace

std::string Fit(const std::string& text, size_t width) {
    return text.size() <= width ? text : text.substr(0, width);
}

std::vector<std::string> Layout(const std::vector<Row>& rows, size_t width, size_t first,
                                size_t count) {
    width = std::max(width, kMinWidth);
    std::vector<const Column*> shown;
    std::vector<size_t> widths;
    size_t used = 0;
    for (const Column& c : kFixed) {
        shown.push_back(&c);
        widths.push_back(WidthOf(c, rows));
        used += widths.back() + kGap;
    }
    for (const Column& c : kCounters) {
        size_t w = WidthOf(c, rows);
        if (used + w + kGap + kMinLastEvent > width) {
            break;
        }
        shown.push_back(&c);
        widths.push_back(w);
        used += w + kGap;
    }
    const size_t last = used < width ? width - used : 0;

    std::vector<std::string> lines;
    std::string header;
    for (size_t i = 0; i < shown.size(); ++i) {
        Append(&header, shown[i]->header, widths[i], shown[i]->right);
    }
    lines.push_back(Fit(header + std::string(kGap, ' ') + "last event", width));
    const size_t stop = first + std::min(count, rows.size() - std::min(first, rows.size()));
    for (size_t at = first; at < stop; ++at) {
        const Row& r = rows[at];
        std::string line;
        for (size_t i = 0; i < shown.size(); ++i) {
            Append(&line, shown[i]->cell(r), widths[i], shown[i]->right);
        }
        line.append(kGap, ' ');
        line += Fit(r.lastEvent, last);
        lines.push_back(Fit(line, width));
    }
    return lines;
}

} // namespace watchtable
