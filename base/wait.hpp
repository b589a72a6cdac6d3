#pragma once
// Waiting on several sources at once, the way the long-running tasks do it.
//
// A task names what it waits for in an enum, and every source (a queue, the stop signal, a finished
// operation, a timer) rings one Doorbell. Each round the task asks a FairPick which event is ready,
// handles it in one `switch`, and when none is, sleeps on the bell until a ring or the next deadline
// (sleep_on_bell; BellTimer when a deadline outlives one sleep).
//
// When to use this kit, and when Asio's `||` / `&&` (boost/asio/experimental/awaitable_operators.hpp):
// - This kit: a loop that keeps serving several sources that are each checked without blocking
//   (queues, flags, due times), where no source may starve another and nothing is cancelled.
// - `a || b`, `a && b`: one wait over two or three awaitables whose losers may be cancelled, such as
//   an operation against its deadline. Not for a loop: every round would start and cancel the
//   waits again, and a cancelled receive may lose what it was about to hand over.
//
// A handle does not wait for detached tasks: a task spawned with `detached` (or with a completion
// that ignores it) keeps running after whatever started it is gone. It must own what it uses
// (shared_ptr, values) and be told to stop through its own StopToken or Doorbell.

#include "base/doorbell.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <random>

namespace vx::base {

// Picks one ready event of an enum with the values 0 … Count-1, searching from a random one each
// time, so that events ready at the same moment each get their turn.
template <class Event, std::size_t Count>
class FairPick {
public:
    FairPick() : random_(std::random_device{}()) {}

    // The first event, from a random start, for which `ready(event)` holds; nothing when none does.
    template <class Ready>
    std::optional<Event> pick(Ready&& ready) {
        const auto first = static_cast<std::size_t>(random_() % Count);
        for (std::size_t k = 0; k < Count; ++k) {
            const auto event = static_cast<Event>((first + k) % Count);
            if (ready(event)) return event;
        }
        return std::nullopt;
    }

private:
    std::minstd_rand random_;
};

// Rings a task's doorbell at a deadline, so the task sleeps on one bell for its sources and its
// times. Destroying it cancels the ring.
class BellTimer {
public:
    BellTimer(const boost::asio::any_io_executor& ex, std::shared_ptr<Doorbell> bell)
        : timer_(ex), bell_(std::move(bell)) {}

    // Replaces the previous deadline.
    void ring_at(std::chrono::steady_clock::time_point due) {
        timer_.expires_at(due);
        timer_.async_wait([bell = bell_](const boost::system::error_code& ec) {
            if (!ec) bell->ring();
        });
    }

private:
    boost::asio::steady_timer timer_;
    std::shared_ptr<Doorbell> bell_;
};

// Returns when `bell` rings (or rang since its last wait) or at `deadline`, whichever comes first.
boost::asio::awaitable<void> sleep_on_bell(const std::shared_ptr<Doorbell>& bell,
                                           std::chrono::steady_clock::time_point deadline);

}  // namespace vx::base
