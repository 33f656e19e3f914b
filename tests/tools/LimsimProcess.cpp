/*
 * Runs limsim with fixed arguments ahead of the caller's, then polls its port file until each
 * device has a line and turns those lines into port numbers.
 */
#include "LimsimProcess.h"

namespace limtest {

LimsimProcess::LimsimProcess(const std::string& path, const std::vector<std::string>& extra,
                             size_t devices) {
    std::vector<std::string> argv = {path, "--port-file", dir_.File("ports"), "--duration", "60"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    started_ = child_.Start(argv, dir_.File("log"));
    for (const std::string& line : WaitForLines(dir_.File("ports"), devices, 10000)) {
        ports_.push_back(static_cast<uint16_t>(std::stoi(line)));
    }
}

} // namespace limtest
