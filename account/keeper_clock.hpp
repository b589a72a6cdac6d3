#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/doorbell.hpp"

namespace vx::account {

// The lease keeper's time: the steady clock in the program, a virtual one in tests, so that the
// keeper's figures can be checked to the millisecond without waiting.
class KeeperClock {
public:
    using Clock = std::chrono::steady_clock;

    // Cancels its ring when destroyed.
    class Alarm {
    public:
        virtual ~Alarm() = default;
    };

    virtual ~KeeperClock() = default;
    virtual Clock::time_point now() const = 0;
    // Rings `bell` once `deadline` is reached (at once when it has passed).
    virtual std::unique_ptr<Alarm> ring_at(const boost::asio::any_io_executor& executor, Clock::time_point deadline,
                                           std::shared_ptr<base::Doorbell> bell) = 0;

    boost::asio::awaitable<void> sleep_until(Clock::time_point deadline);
    boost::asio::awaitable<void> sleep_for(Clock::duration duration);
};

// The steady clock, with Asio timers.
std::shared_ptr<KeeperClock> steady_keeper_clock();

}  // namespace vx::account
