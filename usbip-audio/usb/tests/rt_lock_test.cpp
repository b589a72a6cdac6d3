/*
 * Checks a mutex that lends its waiter's priority to the thread holding it, and the condition
 * variable used with it. The first test observes the loan from outside: one thread holds the lock,
 * a real-time thread blocks on it, and the main thread reads the holder's priority from /proc
 * before, during and after. Atomic flags order these steps, and the test is skipped where
 * real-time scheduling is refused. The second test covers a wait that times out and one that is
 * notified.
 */
#include "usbip-audio/usb/rt_lock.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace vx::usbip {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The "priority" that /proc shows for a thread of this process: the kernel's effective one, which
// includes what a priority-inheriting lock lends (20 at nice 0, -1 - p at SCHED_FIFO p).
std::optional<int> effective_priority(pid_t tid) {
    std::ifstream file(fmt::format("/proc/self/task/{}/stat", tid));
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The thread name stands in parentheses and may itself contain spaces or parentheses, so
    // fields are counted from the last one. An empty file, as when the thread is gone, gives no
    // result.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(name_end + 2));
    std::string field;
    // The text after the name starts at field 3, the thread state; field 18 is the priority.
    for (int i = 3; i <= 18 && fields >> field; ++i) {
        if (i == 18) return std::stoi(field);
    }
    return std::nullopt;
}

template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = Clock::now() + 5s;
    while (!condition() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // One more check after the deadline, so that a condition met during the last sleep still
    // counts.
    return condition();
}

// The pacing thread waits for locks that normal threads hold (the ring, the device state, the
// session's queue); their holder must then run at the pacing thread's priority, and only then.
TEST(PiMutex, ANormalHolderRunsAtTheRealTimePriorityOfItsWaiterWhileItWaits) {
    constexpr int waiter_priority = 10;
    PiMutex mutex;
    std::atomic<pid_t> holder_tid{0};
    std::atomic<bool> release{false}, released{false}, finish{false};
    std::thread holder([&] {
        mutex.lock();
        // Set only once the lock is held, so whoever sees a thread id knows that the waiter will
        // have to block.
        holder_tid = ::gettid();
        while (!release) std::this_thread::sleep_for(1ms);
        mutex.unlock();
        released = true;
        while (!finish) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(eventually([&] { return holder_tid != 0; }));
    const auto normal = effective_priority(holder_tid);
    ASSERT_TRUE(normal);

    std::atomic<int> raised{-1};  // 1 once the waiter runs at real-time priority, 0 when not allowed
    std::thread waiter([&] {
        sched_param param{};
        param.sched_priority = waiter_priority;
        if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) != 0) {
            raised = 0;
            return;
        }
        // Set before the lock is requested, because the waiter cannot report anything while
        // blocked. It therefore does not prove that the wait has begun, and the main thread polls
        // for the loan.
        raised = 1;
        std::lock_guard lock(mutex);
    });
    // Both flags are needed for the holder to leave its two loops, and the waiter gets the lock
    // only after the first. Joining is required before the thread objects are destroyed.
    const auto end = [&] {
        release = true;
        finish = true;
        holder.join();
        waiter.join();
    };
    ASSERT_TRUE(eventually([&] { return raised != -1; }));
    if (raised == 0) {
        end();
        GTEST_SKIP() << "real-time priority is not allowed here (SCHED_FIFO refused)";
    }
    // For priority 10 this is -11, against 20 for a normal thread at nice 0.
    const int boosted = -1 - waiter_priority;
    const bool lent = eventually([&] { return effective_priority(holder_tid) == boosted; });
    const auto during = effective_priority(holder_tid);
    release = true;
    // The flag follows the unlock, so the next reading cannot still show a rightful loan.
    ASSERT_TRUE(eventually([&] { return released.load(); }));
    const auto after = effective_priority(holder_tid);
    end();
    EXPECT_TRUE(lent) << "the holder ran at " << during.value_or(0) << " while a SCHED_FIFO " << waiter_priority
                      << " thread waited; normal is " << *normal;
    EXPECT_EQ(after, normal) << "the lent priority stays after the unlock";
}

TEST(PiCondition, WaitsUntilItsDeadlineOrANotification) {
    PiMutex mutex;
    PiCondition condition;
    std::unique_lock lock(mutex);
    const auto start = Clock::now();
    // Nobody notifies yet, so only the deadline can end this wait.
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
