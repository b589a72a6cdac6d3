#pragma once

#include "base/stop.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace vx::base {

// The grid of a periodic step. A tick missed by a slow step is due at once, and later ticks keep to
// the original grid, so a stall of 3.5 periods gives three immediate ticks and then the grid again.
class IntervalGrid {
public:
    using Clock = std::chrono::steady_clock;

    // The first tick is due at `first`.
    IntervalGrid(Clock::time_point first, Clock::duration period) : next_(first), period_(period) {}

    // The deadline of the coming tick; the grid moves on by one period.
    Clock::time_point advance() {
        const auto due = next_;
        next_ += period_;
        return due;
    }
    Clock::duration period() const { return period_; }

private:
    Clock::time_point next_;
    Clock::duration period_;
};

// A periodic timer for coroutines. The first tick is at once.
class Interval {
public:
    template <class Executor>
    Interval(const Executor& ex, std::chrono::steady_clock::duration period)
        : timer_(ex), grid_(std::chrono::steady_clock::now(), period) {}

    // Waits for the next tick on the grid (not at all when it is already due).
    boost::asio::awaitable<void> tick() {
        const auto due = grid_.advance();
        if (due <= std::chrono::steady_clock::now()) co_return;
        timer_.expires_at(due);
        co_await timer_.async_wait(boost::asio::use_awaitable);
    }

private:
    boost::asio::steady_timer timer_;
    IntervalGrid grid_;
};

// The same for a plain thread: tick() sleeps until the next tick and returns false once `stop` fired.
class BlockingInterval {
public:
    BlockingInterval(std::chrono::steady_clock::duration period, StopToken stop)
        : grid_(std::chrono::steady_clock::now(), period), stop_(std::move(stop)) {}

    bool tick() {
        const auto due = grid_.advance();
        if (stop_.stop_requested()) return false;
        if (due <= std::chrono::steady_clock::now()) return true;
        return !stop_.wait_until(due);
    }

private:
    IntervalGrid grid_;
    StopToken stop_;
};

}  // namespace vx::base
