// The library's last resort for states that no host call can bring about (a
// worker without its parent, a notification that cannot be built): it holds
// the calling thread for 30 s, so that the trace is seen, and ends the
// process with exit status 1.
#pragma once

[[noreturn]] void FatalStop();
