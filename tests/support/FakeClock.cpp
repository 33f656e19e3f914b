#include "tests/support/FakeClock.h"

namespace limtest {

std::atomic<int64_t> FakeClock::seconds{1000};

} // namespace limtest
