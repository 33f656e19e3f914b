// A tool run as a child process for tests: argv in, standard output and
// standard error captured to a file, every wait bounded.
//
// Not thread-safe: one test thread owns each object. The destructor kills a
// child that still runs (SIGKILL) and reaps it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace limtest {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `argv[0]` with the arguments, output (both streams) to
    // `outputPath`. False when it cannot be started.
    bool Start(const std::vector<std::string>& argv, const std::string& outputPath);
    // Waits for the exit. Returns the exit status, 128+signal for a signal,
    // or -1 when it still runs after `timeoutMs`.
    int Wait(int timeoutMs);
    // SIGTERM, then the wait.
    int Stop(int timeoutMs);
    // Sends a signal to a child that still runs.
    void Signal(int sig);
    std::string Output() const;

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string outputPath_;
};

// Runs a command to its end (at most `timeoutMs`) and returns its status;
// *output gets what it printed.
int RunToEnd(const std::vector<std::string>& argv, int timeoutMs, std::string* output);

// A fresh directory under /tmp for one test, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Waits up to `timeoutMs` for a file to exist with at least `lines` lines and
// returns its lines (empty on time-out).
std::vector<std::string> WaitForLines(const std::string& path, size_t lines, int timeoutMs);

} // namespace limtest
