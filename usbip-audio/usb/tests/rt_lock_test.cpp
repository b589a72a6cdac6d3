#include "usbip-audio/usb/rt_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace vx::usbip {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The pacing thread waits for locks that normal threads hold (the ring, the device state, the
// session's queue); their holder must then run at the pacing thread's priority.
TEST(PiMutex, InheritsPriorityOnLinux) {
    PiMutex mutex;
    EXPECT_TRUE(mutex.inherits_priority());
}

TEST(PiCondition, WaitsUntilItsDeadlineOrANotification) {
    PiMutex mutex;
    PiCondition condition;
    std::unique_lock lock(mutex);
    const auto start = Clock::now();
    condition.wait_until(lock, start + 30ms);
    EXPECT_GE(Clock::now() - start, 30ms);
    bool ready = false;
    std::thread notifier([&] {
        std::this_thread::sleep_for(20ms);
        std::lock_guard inner(mutex);
        ready = true;
        condition.notify_one();
    });
    const auto asked = Clock::now();
    while (!ready) condition.wait_until(lock, Clock::time_point::max());
    EXPECT_LT(Clock::now() - asked, 5s);
    lock.unlock();
    notifier.join();
}

}  // namespace
}  // namespace vx::usbip
