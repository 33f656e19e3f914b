// The command line of limsim, parsed into one plain record.
#pragma once

#include <cstdint>
#include <string>

struct SimOptions {
    // Devices.
    std::string address = "127.0.0.1"; // TCP listen address
    uint32_t addressNet = 0;           // the same, network byte order
    int firstPort = 0;                 // 0: the system picks a port per device
    int devices = 1;
    std::string portFile; // written with one port per line once all listen
    double durationS = 0; // 0: run until SIGINT or SIGTERM
    bool quiet = false;   // no line per frame

    // Traffic of its own.
    bool echo = false;
    double sendRate = 0; // frames per second per connection
    bool flood = false;  // own frames as fast as the host reads them
    uint32_t sendSize = 64;
    uint32_t sendType = 3000;
    bool stamp = false; // the time each is made in its second and third parameters

    // Faults.
    bool noKeepAliveReply = false;
    int replyDelayMs = 0;
    double silenceAfterS = 0;
    double silenceForS = 0;
    double dropAfterS = 0;
    uint64_t dropAfterFrames = 0;
    uint64_t dropLimit = 0; // 0: no limit on how many links the simulator drops
    double refuseForS = 0;
    uint32_t splitBytes = 0;
    int splitGapMs = 2;
    uint32_t garbageBytes = 0;
    uint64_t badCheckEvery = 0;
    uint64_t shortLengthEvery = 0;

    // Discovery.
    std::string discoveryLocal; // empty: no discovery
    uint32_t discoveryLocalNet = 0;
};

// Parses argv[1..]. Returns false with a message for the user on bad input;
// *help or *version is set when the usage text or the version was asked for.
bool ParseSimOptions(int argc, char** argv, SimOptions* options, bool* help, bool* version,
                     std::string* error);

extern const char kSimUsage[];
