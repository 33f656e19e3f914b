// Where no terminal library is at hand the watch table is printed anew as
// plain lines each interval.
#include "tools/limctl/LiveScreen.h"

std::unique_ptr<LiveScreen> LiveScreen::Open() {
    return nullptr;
}
