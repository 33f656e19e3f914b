#include "bench/kit/Rig.h"

#include <cstdio>

namespace bench {

Rig::Rig(const char* program, int devices, int64_t openCapNs, int farmThreads, int spare)
    : libFarm(devices + spare, farmThreads),
      floorFarm(devices + spare, farmThreads),
      bare(devices + spare),
      lib(devices + spare) {
    libFarm.Run();
    floorFarm.Run();
    for (int i = 0; i < devices; ++i) {
        if (!bare.Connect(i, floorFarm.Port(i))) {
            std::fprintf(stderr, "%s: plain TCP connection %d failed\n", program, i);
            std::exit(1);
        }
    }
    int opened = lib.OpenAll(libFarm, 0, devices, NowNs() + openCapNs);
    if (opened < devices || !lib.WaitConnected(devices, NowNs() + 10 * kSec)) {
        std::fprintf(Report(),
                     "%s: %d of %d devices opened within %s, %d connected: not measured\n", program,
                     opened, devices, Cut(openCapNs).c_str(), lib.Connected());
        LibHost::Finish(5 * kSec);
    }
}

} // namespace bench
