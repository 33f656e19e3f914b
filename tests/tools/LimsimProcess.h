// limsim started for one test: on 127.0.0.1 with port 0 and a port file, its
// log captured, killed at the end of the test. `--duration 60` bounds it even
// if a test forgets it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace limtest {

class LimsimProcess {
public:
    // Waits (at most 10 s) until `devices` ports are listed.
    LimsimProcess(const std::string& path, const std::vector<std::string>& extra,
                  size_t devices = 1);

    bool Ready() const { return started_ && !ports_.empty(); }
    uint16_t Port(size_t i = 0) const { return ports_.at(i); }
    std::string PortText(size_t i = 0) const { return std::to_string(ports_.at(i)); }
    const std::vector<uint16_t>& Ports() const { return ports_; }
    std::string Log() const { return child_.Output(); }
    // SIGTERM; the exit status.
    int Stop() { return child_.Stop(5000); }

private:
    TempDir dir_;
    ChildProcess child_;
    bool started_ = false;
    std::vector<uint16_t> ports_;
};

} // namespace limtest
