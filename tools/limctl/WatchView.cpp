#include "tools/limctl/WatchView.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <tuple>

namespace watchview {

namespace {

using watchtable::Link;
using watchtable::Row;

int Rank(const Row& r) {
    if (r.losing) {
        return 0;
    }
    switch (r.link) {
        case Link::Down:
            return 1;
        case Link::Connecting:
            return 2;
        case Link::Up:
            return 3;
    }
    return 3;
}

bool Keeps(Filter f, const Row& r) {
    switch (f) {
        case Filter::All:
            return true;
        case Filter::NotUp:
            return r.link != Link::Up || r.losing;
        case Filter::Losing:
            return r.losing;
        case Filter::Down:
            return r.link == Link::Down;
        case Filter::Connecting:
            return r.link == Link::Connecting;
        case Filter::Up:
            return r.link == Link::Up;
    }
    return true;
}

} // namespace

Summary Count(const std::vector<Row>& rows) {
    Summary s;
    s.total = rows.size();
    for (const Row& r : rows) {
        s.up += r.link == Link::Up;
        s.connecting += r.link == Link::Connecting;
        s.down += r.link == Link::Down;
        s.losing += r.losing;
    }
    return s;
}

std::string SummaryText(const Summary& s) {
    char text[160];
    std::snprintf(text, sizeof text, "%zu device%s: %zu up, %zu connecting, %zu down, %zu losing",
                  s.total, s.total == 1 ? "" : "s", s.up, s.connecting, s.down, s.losing);
    return text;
}

const char* SortName(Sort s) {
    switch (s) {
        case Sort::Matters:
            return "state";
        case Sort::Id:
            return "id";
        case Sort::Address:
            return "address";
        case Sort::Received:
            return "rx";
        case Sort::Dropped:
            return "drops";
    }
    return "";
}

const char* FilterName(Filter f) {
    switch (f) {
        case Filter::All:
            return "all";
        case Filter::NotUp:
            return "not up";
        case Filter::Losing:
            return "losing";
        case Filter::Down:
            return "down";
        case Filter::Connecting:
            return "connecting";
        case Filter::Up:
            return "up";
    }
    return "";
}

std::vector<Row> View::Arrange(std::vector<Row> rows) const {
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [this](const Row& r) { return !Keeps(filter_, r); }),
               rows.end());
    auto key = [this](const Row& r) -> std::tuple<int, uint64_t, uint64_t> {
        switch (sort_) {
            case Sort::Matters:
                return {Rank(r), 0, 0};
            case Sort::Id:
                return {0, 0, 0};
            case Sort::Address:
                return {0, r.addressKey, 0};
            case Sort::Received:
                return {0, UINT64_MAX - r.rxFrames, 0};
            case Sort::Dropped:
                return {0, UINT64_MAX - (r.rxDropped + r.txDropped), 0};
        }
        return {0, 0, 0};
    };
    std::sort(rows.begin(), rows.end(), [&key](const Row& a, const Row& b) {
        auto ka = key(a);
        auto kb = key(b);
        return ka != kb ? ka < kb : a.id < b.id;
    });
    return rows;
}

void View::NextSort() {
    sort_ = sort_ == Sort::Dropped ? Sort::Matters : static_cast<Sort>(static_cast<int>(sort_) + 1);
    top_ = 0;
}

void View::NextFilter() {
    filter_ =
        filter_ == Filter::Up ? Filter::All : static_cast<Filter>(static_cast<int>(filter_) + 1);
    top_ = 0;
}

void View::Scroll(long rows) {
    if (rows < 0) {
        size_t back = static_cast<size_t>(-rows);
        top_ = top_ > back ? top_ - back : 0;
    } else {
        top_ += static_cast<size_t>(rows);
    }
}

size_t View::First(size_t shown, size_t height) {
    const size_t last = shown > height ? shown - height : 0;
    top_ = std::min(top_, last);
    return top_;
}

} // namespace watchview
