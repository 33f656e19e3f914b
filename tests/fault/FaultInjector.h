// FaultInjector: makes chosen calls at the fault points of platform/FaultPoint.h
// fail, for tests that drive each failure through the exported interfaces.
//
// A test program that links FaultInjector.cpp gets its definition of
// plat::FaultHit instead of the shipped one, in every library code it links
// statically. Each site counts its calls from the moment it is armed; calls
// nth to nth + count - 1 fail (count < 0: every call from the nth on).
//
// Thread contract: every function may be called from any thread; the workers
// of the libraries reach FaultHit from their own threads while a test arms
// and reads the sites from its own.
#pragma once

#include "platform/FaultPoint.h"

class FaultInjector {
public:
    static void Arm(plat::FaultSite site, int nth, int count = 1);
    // Every call at the site from now on first sleeps `microseconds` (outside
    // the injector's lock, so that calls on several threads overlap) and then
    // answers as before. 0 ends the hold.
    static void Hold(plat::FaultSite site, int microseconds);
    static void Disarm(plat::FaultSite site);
    static void DisarmAll();
    // Calls at the site since it was last armed or disarmed, and how many of
    // them were made to fail.
    static int Calls(plat::FaultSite site);
    static int Failed(plat::FaultSite site);
};
