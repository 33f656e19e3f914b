// IoPool: a few I/O threads that step every pooled worker.
//
// A pooled CDP owns no thread. It tells, after each step, which sockets it
// waits on and how long it may wait at most (the same WaitSocket list and
// time-out as a worker with a thread of its own would wait on); its I/O
// thread turns that into watches of one poller and one entry in one timer
// set, and steps the worker again when a socket is ready, the time is up or
// the worker is woken. A wake (an inbox push, a room raise, a stop request)
// puts the worker on its thread's ready list and raises the thread's one wake
// event, so a worker needs no descriptor of its own for its wake.
//
// Threads. Each worker stays on the thread it was attached to; a thread steps
// its workers one after another, so one worker's steps never overlap. A thread
// is started when the first worker comes to it and runs until the pool goes.
//
// Thread contract. Attach and Detach run on owners' threads (never on an I/O
// thread); Wake on any thread. The pool must outlive every worker attached to
// it, and every worker must have been detached before the pool is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class CDP;
class IoThread;

class IoPool {
public:
    // At most this many I/O threads, whatever the machine.
    static constexpr int kMaxThreads = 4;
    // What the machine suggests: a thread per core, two at least (so that a
    // worker in a long step never holds every other link), kMaxThreads at
    // most.
    static int DefaultThreads();

    explicit IoPool(int threads = DefaultThreads());
    ~IoPool();

    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    // Gives the worker to the thread with the fewest workers (starting that
    // thread when it has not run yet) and steps it soon. False when the thread
    // or its poller cannot be made, or its tables cannot take one more
    // worker; nothing is left behind then.
    bool Attach(CDP* worker);
    // Waits until the worker has been stepped to its end (its stop was asked
    // for) and is off its thread: at most for a step under way, and the
    // steps its stop still needs.
    void WaitDetached(CDP* worker);

    int Threads() const { return static_cast<int>(threads_.size()); }

private:
    std::mutex lock_;
    std::vector<std::unique_ptr<IoThread>> threads_;
    unsigned spreadNext_ = 0;
};

// For the pooled worker (CDP): its thread's poller, whether its thread has a
// wake event, and a wake of the worker (nullptr thread: no-op).
namespace plat {
struct Poller;
}
plat::Poller* IoPoolPoller(IoThread* thread);
bool IoPoolCanWake(IoThread* thread);
void IoPoolWake(IoThread* thread, CDP* worker);
