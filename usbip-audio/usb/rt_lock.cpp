#include "usbip-audio/usb/rt_lock.hpp"

#include <cerrno>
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

PiCondition::PiCondition() {
    pthread_condattr_t attr;
    ::pthread_condattr_init(&attr);
    ::pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);  // the clock of std::chrono::steady_clock
    ::pthread_cond_init(&cond_, &attr);
    ::pthread_condattr_destroy(&attr);
}

PiCondition::~PiCondition() { ::pthread_cond_destroy(&cond_); }

void PiCondition::notify_one() { ::pthread_cond_signal(&cond_); }

void PiCondition::notify_all() { ::pthread_cond_broadcast(&cond_); }

void PiCondition::wait(std::unique_lock<PiMutex>& lock) { ::pthread_cond_wait(&cond_, &lock.mutex()->mutex_); }

void PiCondition::wait_until(std::unique_lock<PiMutex>& lock, std::chrono::steady_clock::time_point deadline) {
    if (deadline == std::chrono::steady_clock::time_point::max()) return wait(lock);
    const auto since_epoch = deadline.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    timespec at{};
    at.tv_sec = static_cast<time_t>(seconds.count());
    at.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
    ::pthread_cond_timedwait(&cond_, &lock.mutex()->mutex_, &at);
}

}  // namespace vx::usbip
