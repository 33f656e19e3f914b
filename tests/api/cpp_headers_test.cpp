// The public headers compiled as C++ (pedantic, every warning an error), and
// the frame helpers run from C++.
#include "gearlink.h"
#include "gearscout.h"
#include "lim_frame.h"

#include "frame_checks.h"

int main() {
    int failures = CheckFrameHelpers();
    printf("c++ headers: frame helpers %s\n", failures == 0 ? "passed" : "FAILED");
    return failures == 0 ? 0 : 1;
}
