/*
 * Starts a program with fork and execv, sends its output to a file and follows it by polling
 * waitpid until a deadline. A negative `status_` means that the child has not been reaped; signals
 * are sent only in that state, because a reaped process id may already belong to another process.
 * Start comes first, then Wait or Stop, and Output may be read at any time since it opens the file
 * anew. RunToEnd puts these steps together in a directory of its own.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace limtest {

namespace {

// A child killed by SIGKILL (9) gives 137, as a shell would report it.
int DecodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

} // namespace

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& outputPath) {
    outputPath_ = outputPath;
    // The array is built before the fork and points into `argv`, so the child needs no memory
    // allocation between fork and execv.
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // O_CLOEXEC closes this descriptor at the exec; the copies made by dup2 stay open as the
    // child's two output streams.
    int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(out);
        return false;
    }
    if (pid == 0) {
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) {
            dup2(devnull, STDIN_FILENO);
        }
        execv(args[0], args.data());
        // A failed exec shows only as status 127, because Start has already returned true. _exit
        // leaves alone the stdio buffers copied from the parent.
        _exit(127);
    }
    close(out);
    pid_ = pid;
    status_ = -1;
    return true;
}

int ChildProcess::Wait(int timeoutMs) {
    if (pid_ <= 0) {
        return -1;
    }
    if (status_ >= 0) {
        return status_;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = DecodeStatus(status);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // The child goes on running and `status_` stays negative, so Wait can be called again.
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int ChildProcess::Stop(int timeoutMs) {
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGTERM);
    }
    return Wait(timeoutMs);
}

void ChildProcess::Signal(int sig) {
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, sig);
    }
}

std::string ChildProcess::Output() const {
    std::ifstream in(outputPath_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

int RunToEnd(const std::vector<std::string>& argv, int timeoutMs, std::string* output) {
    TempDir dir;
    // Declared after the directory, so it is destroyed first: the child is dead before its output
    // file is removed.
    ChildProcess child;
    if (!child.Start(argv, dir.File("output"))) {
        return -1;
    }
    int status = child.Wait(timeoutMs);
    if (status < 0) {
        child.Stop(2000);
    }
    *output = child.Output();
    return status;
}

TempDir::TempDir() {
    char pattern[] = "/tmp/limtools-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "/tmp";
}

TempDir::~TempDir() {
    // When mkdtemp failed the path is /tmp itself, which must not be deleted.
    if (path_ != "/tmp") {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

std::vector<std::string> WaitForLines(const std::string& path, size_t lines, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // The file is read from its start on each turn, so it may appear or grow between turns.
        std::ifstream in(path);
        std::vector<std::string> found;
        std::string line;
        while (std::getline(in, line)) {
            found.push_back(line);
        }
        if (found.size() >= lines) {
            return found;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

} // namespace limtest
