/*
 * Turns deadlines into doorbell rings: an alarm wraps one Asio timer that rings when it expires,
 * and a sleeping coroutine waits on a bell of its own until the clock reads the deadline. Both
 * sleeps go through the virtual `now` and `ring_at`, so a clock that overrides these two also
 * governs the sleeps.
 */
#include "account/keeper_clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace vx::account {
namespace {

class TimerAlarm final : public KeeperClock::Alarm {
public:
    TimerAlarm(const boost::asio::any_io_executor& executor, KeeperClock::Clock::time_point deadline,
               std::shared_ptr<base::Doorbell> bell)
        : timer_(executor, deadline) {
        // The handler holds the bell weakly, so a pending timer does not keep it alive.
        timer_.async_wait([weak = std::weak_ptr<base::Doorbell>(bell)](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto bell = weak.lock()) bell->ring();
        });
    }
    ~TimerAlarm() override { timer_.cancel(); }

private:
    boost::asio::steady_timer timer_;
};

class SteadyKeeperClock final : public KeeperClock {
public:
    Clock::time_point now() const override { return Clock::now(); }
    std::unique_ptr<Alarm> ring_at(const boost::asio::any_io_executor& executor, Clock::time_point deadline,
                                   std::shared_ptr<base::Doorbell> bell) override {
        return std::make_unique<TimerAlarm>(executor, deadline, std::move(bell));
    }
};

}  // namespace

boost::asio::awaitable<void> KeeperClock::sleep_until(Clock::time_point deadline) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto bell = std::make_shared<base::Doorbell>();
    // Must live until the loop below ends, as its destructor cancels the timer that wakes the
    // wait.
    const auto alarm = ring_at(executor, deadline, bell);
    while (now() < deadline) co_await bell->wait();
}

boost::asio::awaitable<void> KeeperClock::sleep_for(Clock::duration duration) {
    co_await sleep_until(now() + duration);
}

std::shared_ptr<KeeperClock> steady_keeper_clock() { return std::make_shared<SteadyKeeperClock>(); }

}  // namespace vx::account
