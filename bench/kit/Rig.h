// The setting of the traffic benchmarks: `devices` fake devices reached
// through the library, and as many reached through plain TCP connections
// (the floor), every one connected before the constructor returns. `spare`
// devices more on each side are left for the benchmark to open itself; each
// farm serves from `farmThreads` threads.
#pragma once

#include "bench/kit/BareHost.h"
#include "bench/kit/DeviceFarm.h"
#include "bench/kit/LibHost.h"

namespace bench {

struct Rig {
    // Ends the process with a line naming `program` when the devices cannot
    // all be opened within `openCapNs` and connected 10 s later.
    Rig(const char* program, int devices, int64_t openCapNs, int farmThreads = 2, int spare = 0);

    DeviceFarm libFarm, floorFarm;
    BareHost bare;
    LibHost lib;
};

} // namespace bench
