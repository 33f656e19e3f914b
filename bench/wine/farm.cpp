// The devices of the wine benchmark, on the Linux side: serves N devices
// (listeners on 127.0.0.1 that answer keep-alives), writes their ports to a
// file, one a line, and serves until standard input closes.
//
//   wine_farm N PORT_FILE
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/kit/DeviceFarm.h"

using namespace bench;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: wine_farm N PORT_FILE\n");
        return 2;
    }
    const int n = std::atoi(argv[1]);
    // A listener and a connection each: no process holds more than the
    // machine's 20 000 open files.
    constexpr int kFarmDevices = 4000;
    RaiseFileLimit();
    std::vector<std::unique_ptr<DeviceFarm>> farms;
    FILE* out = std::fopen(argv[2], "w");
    if (out == nullptr) {
        return 1;
    }
    for (int first = 0; first < n; first += kFarmDevices) {
        farms.emplace_back(new DeviceFarm(std::min(kFarmDevices, n - first)));
        farms.back()->RunInChild();
        for (int i = 0; i < farms.back()->Devices(); ++i) {
            std::fprintf(out, "%d\n", farms.back()->Port(i));
        }
    }
    std::fclose(out);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}
