// What of limctl watch's table is shown, and in which order: the summary of
// the whole fleet, the rows that matter first (losing, down, connecting,
// then up), a filter, and the window of rows that fits the screen.
//
// The view holds only the user's choices (sort, filter, scroll position);
// the rows are built anew at each refresh and handed in.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/limctl/WatchTable.h"

namespace watchview {

enum class Sort { Matters, Id, Address, Received, Dropped };
enum class Filter { All, NotUp, Losing, Down, Connecting, Up };

struct Summary {
    size_t total = 0;
    size_t up = 0;
    size_t connecting = 0;
    size_t down = 0;
    size_t losing = 0; // of any link state
};

Summary Count(const std::vector<watchtable::Row>& rows);
// "500 devices: 490 up, 6 connecting, 4 down, 2 losing".
std::string SummaryText(const Summary& s);

const char* SortName(Sort s);
const char* FilterName(Filter f);

class View {
public:
    Sort sort() const { return sort_; }
    Filter filter() const { return filter_; }

    // The rows the filter keeps, in the sort's order (ties by id).
    std::vector<watchtable::Row> Arrange(std::vector<watchtable::Row> rows) const;

    // The keys' effects. A new sort or filter goes back to the top.
    void NextSort();
    void NextFilter();
    void Scroll(long rows);
    void Top() { top_ = 0; }
    void Bottom() { top_ = SIZE_MAX / 2; }

    // The first row shown in a window of `height` rows over `shown` rows:
    // the scroll position, kept within the rows.
    size_t First(size_t shown, size_t height);

private:
    Sort sort_ = Sort::Matters;
    Filter filter_ = Filter::All;
    size_t top_ = 0;
};

} // namespace watchview
