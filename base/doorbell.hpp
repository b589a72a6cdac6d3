#pragma once

#include "base/notifier.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace vx::base {

// A wake-up flag for a task that waits on several sources: each source rings it, the task checks
// every source without blocking, then sleeps here. A ring while nobody waits is kept until the next wait.
class Doorbell {
public:
    // Any thread.
    void ring() {
        {
            std::lock_guard lock(mutex_);
            rung_ = true;
        }
        notifier_.notify();
    }

    // Returns at once when rung since the last wait, else sleeps until the next ring; clears the ring.
    boost::asio::awaitable<void> wait() {
        for (;;) {
            const auto seen = notifier_.epoch();
            if (take()) co_return;
            co_await notifier_.async_wait_change(seen, boost::asio::use_awaitable);
        }
    }

    // The same for plain threads; false when the deadline passed first.
    bool wait_until(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            const auto seen = notifier_.epoch();
            if (take()) return true;
            if (!notifier_.wait_change_until(seen, deadline)) return take();
        }
    }

private:
    bool take() {
        std::lock_guard lock(mutex_);
        const bool was = rung_;
        rung_ = false;
        return was;
    }

    std::mutex mutex_;
    bool rung_ = false;
    Notifier notifier_;
};

}  // namespace vx::base
