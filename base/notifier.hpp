#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vx::base {

class Doorbell;

// A change counter that plain threads and coroutines can wait on. Every queue, slot and signal of
// this kit is built on it: read `epoch()` first, then check your condition, then wait for a change
// of that epoch, and no wake-up can slip between the check and the wait.
class Notifier {
public:
    Notifier();
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    std::uint64_t epoch() const;
    // Bumps the epoch, wakes every waiter and rings every attached doorbell. Any thread.
    void notify();
    // Rings `bell` on every later notify, for as long as the bell lives.
    void attach(const std::shared_ptr<Doorbell>& bell);

    // Blocks until the epoch differs from `seen`.
    void wait_change(std::uint64_t seen) const;
    // Blocks until the epoch differs from `seen` or the deadline passes; false on time-out.
    bool wait_change_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const;

    // Completes with no error once the epoch differs from `seen`, with operation_aborted when the
    // operation is cancelled or the notifier is destroyed first.
    template <class Token>
    auto async_wait_change(std::uint64_t seen, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler, std::uint64_t seen_epoch) {
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                // The tracked executor counts as work, so a runtime does not run dry under a parked waiter.
                boost::asio::any_io_executor ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                                                      boost::asio::execution::outstanding_work.tracked);
                Handler erased{std::move(ex), std::move(handler)};
                const std::uint64_t id = reserve_id();
                // The slot is armed before the handler is parked: once parked, another thread may
                // complete it and the waiting coroutine may already run on.
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr<State>(state_), id](boost::asio::cancellation_type) {
                        if (auto s = weak.lock()) cancel(*s, id);
                    });
                }
                enqueue(seen_epoch, std::move(erased), id);
            },
            token, seen);
    }

private:
    struct Handler {
        boost::asio::any_io_executor executor;
        std::move_only_function<void(boost::system::error_code)> function;
    };
    struct Waiter {
        std::uint64_t id;
        Handler handler;
    };
    struct State {
        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        std::uint64_t epoch = 0;
        std::uint64_t next_id = 1;
        std::vector<Waiter> waiters;
        std::vector<std::weak_ptr<Doorbell>> bells;
    };

    std::uint64_t reserve_id();
    // Completes `handler` at once when the epoch moved already, else parks it under `id`.
    void enqueue(std::uint64_t seen, Handler handler, std::uint64_t id);
    static void cancel(State& state, std::uint64_t id);
    static void complete(Handler handler, boost::system::error_code ec);

    std::shared_ptr<State> state_;
};

}  // namespace vx::base
