// Entry point of each DLL. Loading and unloading do no work of their own:
// workers are started and stopped only by the host's calls, so every reason
// (process and thread attach and detach) simply succeeds.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
