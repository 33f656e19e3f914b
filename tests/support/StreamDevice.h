// StreamDevice: a device stand-in that moves frames as fast as a socket
// takes them, for tests of load. It listens on 127.0.0.1 (or, with
// Listen(false), only binds, so that attempts are refused until Listen()),
// accepts one connection, and on one thread of its own sends numbered frames
// (param0 = serial, param1 = the low 32 bits of plat::SteadyMs() when the
// frame was made) as fast as its socket takes them or at a set pace,
// reads everything (or nothing, or at a set rate), counts what it reads,
// checks that the host's frames of one type come in serial order, and
// answers keep-alives between whole frames of its own.
//
// Unlike FakePeer it keeps no copy of the frames it reads, so millions of
// them cost nothing.
//
// Thread contract: every public operation may be called from any thread;
// the thread ends in the destructor or Stop. Every loop of the thread is
// bounded by the stop flag and a poll time-out.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace limtest {

class StreamDevice {
public:
    struct Plan {
        uint32_t frameType = 900;
        uint32_t frameSize = 80;
        // Frames to send; 0: none.
        uint64_t frames = 0;
        // Frames a second; 0: as fast as the socket takes them.
        double rate = 0;
        bool answerKeepAlives = true;
        // Bytes a second it reads; 0: all it can. Reading can be switched
        // off altogether with SetReading.
        uint64_t readRate = 0;
        // The host's frames of this type are checked for serial order.
        uint32_t checkedType = 901;
    };

    explicit StreamDevice(const Plan& plan, bool listen = true);
    ~StreamDevice();

    StreamDevice(const StreamDevice&) = delete;
    StreamDevice& operator=(const StreamDevice&) = delete;

    uint16_t Port() const { return port_; }
    void Listen();
    void SetReading(bool on) { reading_ = on; }
    void Stop();

    bool Connected() const { return connected_; }
    int Accepted() const { return accepted_; }
    uint64_t Sent() const { return sent_; }
    bool DoneSending() const { return doneSending_; }
    uint64_t BytesRead() const { return bytesRead_; }
    uint64_t KeepAlives() const { return keepAlives_; }
    // Frames of the checked type, and how many of them broke the serial
    // order (a gap or a step back).
    uint64_t Checked() const { return checked_; }
    uint64_t OutOfOrder() const { return outOfOrder_; }
    uint32_t FirstChecked() const { return firstChecked_; }
    // Steady-clock ms at which each keep-alive arrived.
    std::vector<int64_t> KeepAliveTimes() const;

private:
    void Loop();
    void ReadSome(int fd, std::vector<uint8_t>& pending);
    bool WriteSome(int fd);

    const Plan plan_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> listening_{false};
    std::atomic<bool> reading_{true};
    std::atomic<bool> connected_{false};
    std::atomic<int> accepted_{0};
    std::atomic<uint64_t> sent_{0};
    std::atomic<bool> doneSending_{false};
    std::atomic<uint64_t> bytesRead_{0};
    std::atomic<uint64_t> keepAlives_{0};
    std::atomic<uint64_t> checked_{0};
    std::atomic<uint64_t> outOfOrder_{0};
    std::atomic<uint32_t> firstChecked_{0};
    uint32_t nextChecked_ = 0;
    mutable std::mutex lock_;
    std::vector<int64_t> keepAliveTimes_;
    // The frame sent, made once: filling a frame of megabytes byte by byte
    // for every send cost a sanitized build more than the link under test.
    // Thread only after the constructor; the serial and time are rewritten
    // for each copy.
    std::vector<uint8_t> frame_;
    // Thread only: what is being written, and the replies that wait for the
    // next frame boundary.
    std::vector<uint8_t> out_;
    size_t outOffset_ = 0;
    std::vector<uint8_t> replies_;
    int64_t startMs_ = 0;
    std::thread thread_;
};

} // namespace limtest
