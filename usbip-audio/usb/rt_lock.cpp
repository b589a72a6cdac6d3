#include "usbip-audio/usb/rt_lock.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace vx::usbip {

PiMutex::PiMutex() {
    pthread_mutexattr_t attr;
    ::pthread_mutexattr_init(&attr);
    // Without support for it the mutex stays a plain one: the audio still flows, only the bound on
    // a pacing thread's wait is lost.
    inherits_ =
        ::pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0 && ::pthread_mutex_init(&mutex_, &attr) == 0;
    if (!inherits_) {
        ::pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_NONE);
        ::pthread_mutex_init(&mutex_, &attr);
    }
    ::pthread_mutexattr_destroy(&attr);
}

PiMutex::~PiMutex() { ::pthread_mutex_destroy(&mutex_); }

void PiMutex::lock() { ::pthread_mutex_lock(&mutex_); }

bool PiMutex::try_lock() { return ::pthread_mutex_trylock(&mutex_) == 0; }

void PiMutex::unlock() { ::pthread_mutex_unlock(&mutex_); }

void PiCondition::notify_one() { wake(1); }

void PiCondition::notify_all() { wake(INT_MAX); }

void PiCondition::wake(int count) {
    sequence_.fetch_add(1);
    // A waiter counted itself before it gave the mutex back; one that has not yet reached the
    // kernel finds the sequence moved on and returns at once.
    if (waiters_.load() != 0)
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&sequence_), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr,
                  0);
}

void PiCondition::wait(std::unique_lock<PiMutex>& lock) {
    wait_until(lock, std::chrono::steady_clock::time_point::max());
}

void PiCondition::wait_until(std::unique_lock<PiMutex>& lock, std::chrono::steady_clock::time_point deadline) {
    timespec at{};
    const timespec* until = nullptr;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
        const auto since_epoch = deadline.time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
        at.tv_sec = static_cast<time_t>(seconds.count());
        at.tv_nsec =
            static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
        until = &at;
    }
    const std::uint32_t seen = sequence_.load();
    waiters_.fetch_add(1);
    lock.unlock();
    // An absolute time on CLOCK_MONOTONIC, the clock of std::chrono::steady_clock.
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&sequence_), FUTEX_WAIT_BITSET_PRIVATE, seen, until, nullptr,
              FUTEX_BITSET_MATCH_ANY);
    waiters_.fetch_sub(1);
    lock.lock();
}

}  // namespace vx::usbip
