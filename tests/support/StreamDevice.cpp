#include "tests/support/StreamDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/LimAnalyze.h"
#include "core/LimFrame.h"
#include "platform/platform.h"
#include "tests/support/FakePeer.h"
#include "tests/support/TestFrames.h"

namespace limtest {

StreamDevice::StreamDevice(const Plan& plan, bool listen)
    : plan_(plan), frame_(MakeFrame(plan.frameType, plan.frameSize)) {
    listener_ = BoundLoopbackSocket(&port_);
    if (listen) {
        Listen();
    }
    thread_ = std::thread(&StreamDevice::Loop, this);
}

StreamDevice::~StreamDevice() {
    Stop();
    if (listener_ >= 0) {
        close(listener_);
    }
}

void StreamDevice::Listen() {
    if (listener_ >= 0 && ::listen(listener_, 4) == 0) {
        listening_ = true;
    }
}

void StreamDevice::Stop() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::vector<int64_t> StreamDevice::KeepAliveTimes() const {
    std::lock_guard<std::mutex> hold(lock_);
    return keepAliveTimes_;
}

void StreamDevice::ReadSome(int fd, std::vector<uint8_t>& pending) {
    uint8_t buffer[256 * 1024];
    size_t most = sizeof buffer;
    if (plan_.readRate > 0) {
        // Paced by the 10 ms poll: a tenth of the second's share a read.
        const uint64_t share = plan_.readRate / 100;
        most = share < most ? (share > 0 ? share : 1) : most;
    }
    const ssize_t got = recv(fd, buffer, most, MSG_DONTWAIT);
    if (got <= 0) {
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            connected_ = false;
        }
        return;
    }
    bytesRead_ += static_cast<uint64_t>(got);
    pending.insert(pending.end(), buffer, buffer + got);
    LimAnalyze scanner;
    size_t used = 0;
    for (;;) {
        const uint8_t* frame = nullptr;
        int32_t length = 0;
        const uint32_t r = scanner.FindFrame(
            pending.data() + used, static_cast<uint32_t>(pending.size() - used), &frame, &length);
        if (r == 0) {
            break;
        }
        if (length > 0) {
            const uint32_t type = lim::Type(frame);
            if (type == lim::kTypeKeepAlive) {
                ++keepAlives_;
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    keepAliveTimes_.push_back(plat::SteadyMs());
                }
                if (plan_.answerKeepAlives) {
                    size_t at = replies_.size();
                    replies_.insert(replies_.end(), frame, frame + length);
                    lim::SetWord(replies_.data() + at, lim::kWordType, lim::kTypeKeepAliveReply);
                    lim::FixCheckWord(replies_.data() + at);
                }
            } else if (type == plan_.checkedType) {
                const uint32_t serial = lim::GetWord(frame, lim::kWordParam0);
                if (checked_ == 0) {
                    firstChecked_ = serial;
                } else if (serial != nextChecked_) {
                    ++outOfOrder_;
                }
                nextChecked_ = serial + 1;
                ++checked_;
            }
        }
        used += r;
        if (used >= pending.size()) {
            break;
        }
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
}

bool StreamDevice::WriteSome(int fd) {
    if (outOffset_ == out_.size()) {
        out_.clear();
        outOffset_ = 0;
        // Between whole frames: replies first, then more frames.
        out_.swap(replies_);
        uint64_t due = plan_.frames;
        if (plan_.rate > 0) {
            const double seconds = static_cast<double>(plat::SteadyMs() - startMs_) / 1000.0;
            const auto paced = static_cast<uint64_t>(seconds * plan_.rate) + 1;
            due = paced < due ? paced : due;
        }
        // A chunk of about 64 KiB (one frame at least), so that big frames
        // do not make a big buffer.
        for (int i = 0; (i == 0 || out_.size() < 65536) && i < 512 && sent_ < due; ++i) {
            lim::SetWord(frame_.data(), lim::kWordParam0, static_cast<uint32_t>(sent_));
            lim::SetWord(frame_.data(), lim::kWordParam1, static_cast<uint32_t>(plat::SteadyMs()));
            lim::FixCheckWord(frame_.data());
            out_.insert(out_.end(), frame_.begin(), frame_.end());
            ++sent_;
        }
        if (sent_ >= plan_.frames) {
            doneSending_ = true;
        }
        if (out_.empty()) {
            return false;
        }
    }
    const ssize_t n =
        send(fd, out_.data() + outOffset_, out_.size() - outOffset_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
        outOffset_ += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        connected_ = false;
    }
    return true;
}

void StreamDevice::Loop() {
    int fd = -1;
    std::vector<uint8_t> pending;
    while (!stop_) {
        if (fd < 0) {
            // A socket that is bound but not listening polls as hung up at
            // once: until Listen() there is nothing to wait on but the time.
            pollfd p{listening_ ? listener_ : -1, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0 || (p.revents & POLLIN) == 0) {
                continue;
            }
            fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                ++accepted_;
                connected_ = true;
                startMs_ = plat::SteadyMs();
            }
            continue;
        }
        bool due = plan_.frames > 0 && sent_ < plan_.frames;
        if (due && plan_.rate > 0) {
            const double seconds = static_cast<double>(plat::SteadyMs() - startMs_) / 1000.0;
            due = static_cast<uint64_t>(seconds * plan_.rate) + 1 > sent_;
        }
        const bool wantWrite = outOffset_ < out_.size() || !replies_.empty() || due;
        pollfd p[2] = {
            {fd, static_cast<short>((reading_ ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), 0},
            {listener_, POLLIN, 0}};
        if (poll(p, 2, 10) > 0) {
            if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && reading_) {
                ReadSome(fd, pending);
            }
            if ((p[0].revents & POLLOUT) != 0) {
                WriteSome(fd);
            }
            if ((p[1].revents & POLLIN) != 0) {
                // A new connection replaces the old one, which the host has
                // given up (a device that reads nothing never sees it close).
                const int next = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (next >= 0) {
                    close(fd);
                    fd = next;
                    ++accepted_;
                    pending.clear();
                    out_.clear();
                    outOffset_ = 0;
                    replies_.clear();
                    continue;
                }
            }
        }
        if (plan_.readRate > 0 && reading_) {
            usleep(10000);
        }
        if (!connected_) {
            close(fd);
            fd = -1;
            pending.clear();
            out_.clear();
            outOffset_ = 0;
            replies_.clear();
        }
    }
    if (fd >= 0) {
        close(fd);
    }
}

} // namespace limtest
