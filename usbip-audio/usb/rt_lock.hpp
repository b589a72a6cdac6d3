#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace vx::usbip {

// A mutex shared by a pacing thread at real-time priority and threads at normal priority. Its
// holder runs at the priority of the highest thread waiting for it, so a normal thread inside a
// short critical section cannot keep the pacing thread waiting while other work takes the CPU.
// Uncontended, it costs what a plain mutex costs.
class PiMutex {
public:
    PiMutex();
    ~PiMutex();
    PiMutex(const PiMutex&) = delete;
    PiMutex& operator=(const PiMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    // Whether the system gave this mutex priority inheritance (a system without it gets a plain one).
    bool inherits_priority() const { return inherits_; }

private:
    friend class PiCondition;
    pthread_mutex_t mutex_;
    bool inherits_ = false;
};

// A condition to wait on with a PiMutex held, against the steady clock. A plain futex on a
// sequence number: the pthread condition took the mutex back with its waiters bit set, so every
// wait's unlock, once per isochronous transfer, was a system call of its own. Wake-ups may be spurious.
class PiCondition {
public:
    PiCondition() = default;
    PiCondition(const PiCondition&) = delete;
    PiCondition& operator=(const PiCondition&) = delete;

    void notify_one();
    void notify_all();
    void wait(std::unique_lock<PiMutex>& lock);
    // Returns at `deadline` at the latest (time_point::max() waits without end).
    void wait_until(std::unique_lock<PiMutex>& lock, std::chrono::steady_clock::time_point deadline);

private:
    void wake(int count);

    std::atomic<std::uint32_t> sequence_{0};
    std::atomic<std::uint32_t> waiters_{0};
};

}  // namespace vx::usbip
