// The shipped fault points: no call ever fails on purpose. Kept alone in its
// file so that a test program that defines FaultHit itself takes its own.
#include "platform/FaultPoint.h"

namespace plat {

bool FaultHit(FaultSite) {
    return false;
}

} // namespace plat
