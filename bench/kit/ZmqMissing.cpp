#include "bench/kit/ZmqPushPull.h"

namespace bench {

ZmqFigures ZmqPushPull(uint32_t, int64_t, int64_t) {
    return {};
}

} // namespace bench
