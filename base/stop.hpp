#pragma once

#include "base/notifier.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace vx::base {

namespace detail {
struct StopState;
}

// The observing side of a one-shot stop signal. Cheap to copy; any thread.
class StopToken {
public:
    StopToken() = default;  // never fires

    bool stop_requested() const;
    // Returns once the signal fired.
    boost::asio::awaitable<void> wait() const;
    // Plain threads: true when the signal fired before the deadline.
    bool wait_until(std::chrono::steady_clock::time_point deadline) const;
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> d) const {
        return wait_until(std::chrono::steady_clock::now() + d);
    }
    // Rings `bell` when the signal fires.
    void attach(const std::shared_ptr<Doorbell>& bell) const;
    // A descriptor that becomes readable when the signal fires, for poll(); -1 for a default token.
    int fd() const;

private:
    friend class StopSource;
    explicit StopToken(std::shared_ptr<detail::StopState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::StopState> state_;
};

// The owning side: fires on request_stop() or when destroyed, whichever comes first.
class StopSource {
public:
    StopSource();
    ~StopSource();
    StopSource(StopSource&&) noexcept;
    StopSource& operator=(StopSource&&) noexcept;
    StopSource(const StopSource&) = delete;
    StopSource& operator=(const StopSource&) = delete;

    void request_stop();
    bool stop_requested() const;
    StopToken token() const { return StopToken(state_); }

private:
    std::shared_ptr<detail::StopState> state_;
};

}  // namespace vx::base
