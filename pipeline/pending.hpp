#pragma once
// An operation spawned beside the task that owns it: the owner polls for the result as one of the
// sources it scans, and the operation rings the owner's doorbell when it is done. Abandoning it drops
// a late result (closing whatever it holds); a cancellable one is also cancelled.

#include "base/doorbell.hpp"
#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace vx::pipeline {

// T is a result (a value or a `base::Error`), so that a throwing operation can answer as a failure.
template <class T>
class Pending {
    static_assert(std::is_constructible_v<T, std::unexpected<base::Error>>);

public:
    // `ex` must be the owner's strand: cancellation is emitted from the owner.
    template <class Executor>
    static Pending spawn(const Executor& ex, boost::asio::awaitable<T> operation, std::shared_ptr<base::Doorbell> bell,
                         bool cancellable) {
        auto state = std::make_shared<State>();
        state->bell = std::move(bell);
        state->cancellable = cancellable;
        boost::asio::co_spawn(ex, run(state, std::move(operation)),
                              boost::asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                                  // A cancelled or failed operation leaves no result; the owner has gone or will see
                                  // none.
                                  std::lock_guard lock(state->mutex);
                                  state->finished = true;
                              }));
        return Pending(std::move(state));
    }

    Pending(Pending&&) noexcept = default;
    Pending& operator=(Pending&& other) noexcept {
        if (this != &other) {
            abandon();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Pending() { abandon(); }

    bool ready() const {
        std::lock_guard lock(state_->mutex);
        return state_->value.has_value();
    }

    std::optional<T> take() {
        std::lock_guard lock(state_->mutex);
        auto v = std::move(state_->value);
        state_->value.reset();
        return v;
    }

    void abandon() {
        if (!state_) return;
        bool cancel = false;
        {
            std::lock_guard lock(state_->mutex);
            state_->abandoned = true;
            state_->value.reset();
            cancel = state_->cancellable && !state_->finished;
        }
        if (cancel) state_->signal.emit(boost::asio::cancellation_type::terminal);
        state_.reset();
    }

private:
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        bool abandoned = false;
        bool finished = false;
        bool cancellable = false;
        std::shared_ptr<base::Doorbell> bell;
        boost::asio::cancellation_signal signal;
    };

    explicit Pending(std::shared_ptr<State> state) : state_(std::move(state)) {}

    static boost::asio::awaitable<void> run(std::shared_ptr<State> state, boost::asio::awaitable<T> operation) {
        // An operation that throws still answers: as a failure, or its owner would wait for ever.
        std::optional<T> value;
        try {
            value.emplace(co_await std::move(operation));
        } catch (const std::exception& e) {
            value.emplace(base::fail(base::Error("the operation failed", {e.what()})));
        } catch (...) {
            value.emplace(base::fail("the operation failed"));
        }
        {
            std::lock_guard lock(state->mutex);
            state->finished = true;
            if (state->abandoned) co_return;  // `value` goes with this frame
            state->value.emplace(std::move(*value));
        }
        state->bell->ring();
    }

    std::shared_ptr<State> state_;
};

}  // namespace vx::pipeline
