#include "gearlink/FatalStop.h"

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

void FatalStop() {
    std::fflush(stdout);
    plat::SleepMs(30000);
    std::exit(1);
}
