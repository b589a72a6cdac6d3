/*
 * Implements an epoch counter with three kinds of listeners: blocked threads, parked asynchronous
 * handlers and attached doorbells. Each change bumps the epoch under the state mutex, takes the
 * parked handlers out of the list, and wakes everyone after unlocking. Whoever removes a handler
 * from the list, be it notify, cancel or the destructor, is the one that completes it, so it runs
 * once.
 */
#include "base/notifier.hpp"

#include "base/doorbell.hpp"

#include <algorithm>

namespace vx::base {

Notifier::Notifier() : state_(std::make_shared<State>()) {}

Notifier::~Notifier() {
    std::vector<Waiter> waiters;
    {
        std::lock_guard lock(state_->mutex);
        waiters.swap(state_->waiters);
    }
    for (auto& w : waiters) complete(std::move(w.handler), boost::asio::error::operation_aborted);
}

std::uint64_t Notifier::epoch() const {
    std::lock_guard lock(state_->mutex);
    return state_->epoch;
}

void Notifier::notify() {
    std::vector<Waiter> waiters;
    std::vector<std::shared_ptr<Doorbell>> bells;
    {
        std::lock_guard lock(state_->mutex);
        ++state_->epoch;
        waiters.swap(state_->waiters);
        auto& list = state_->bells;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const auto& weak) {
                                      // The strong reference keeps the bell alive until it is rung
                                      // below, after the lock is gone; expired bells are dropped
                                      // from the list on the way.
                                      auto bell = weak.lock();
                                      if (!bell) return true;
                                      bells.push_back(std::move(bell));
                                      return false;
                                  }),
                   list.end());
    }
    state_->changed.notify_all();
    for (auto& w : waiters) complete(std::move(w.handler), {});
    for (auto& b : bells) b->ring();
}

void Notifier::attach(const std::shared_ptr<Doorbell>& bell) {
    std::lock_guard lock(state_->mutex);
    state_->bells.push_back(bell);
}

void Notifier::wait_change(std::uint64_t seen) const {
    std::unique_lock lock(state_->mutex);
    // The predicate returns at once if the epoch has already moved and absorbs spurious wake-ups.
    state_->changed.wait(lock, [&] { return state_->epoch != seen; });
}

bool Notifier::wait_change_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(state_->mutex);
    // The result is the predicate's final value, so a change that coincides with the deadline
    // still counts as true.
    return state_->changed.wait_until(lock, deadline, [&] { return state_->epoch != seen; });
}

std::uint64_t Notifier::reserve_id() {
    std::lock_guard lock(state_->mutex);
    return state_->next_id++;
}

void Notifier::enqueue(std::uint64_t seen, Handler handler, std::uint64_t id) {
    {
        std::lock_guard lock(state_->mutex);
        // Compared under the same lock that notify bumps under. A notify that came first is seen
        // here, say seen 4 against epoch 5, and the handler completes at once; a later one finds
        // the waiter in the list.
        if (state_->epoch == seen) {
            state_->waiters.push_back(Waiter{id, std::move(handler)});
            return;
        }
    }
    complete(std::move(handler), {});
}

void Notifier::cancel(State& state, std::uint64_t id) {
    Handler handler;
    {
        std::lock_guard lock(state.mutex);
        auto it = std::find_if(state.waiters.begin(), state.waiters.end(), [&](const Waiter& w) { return w.id == id; });
        // Nothing is parked under this id, for example because notify took the waiter first, so
        // there is nothing to complete.
        if (it == state.waiters.end()) return;
        handler = std::move(it->handler);
        state.waiters.erase(it);
    }
    complete(std::move(handler), boost::asio::error::operation_aborted);
}

void Notifier::complete(Handler handler, boost::system::error_code ec) {
    // Posted, never run inline: the waiter resumes on its own executor, outside our locks.
    auto ex = std::move(handler.executor);
    // The local ex holds the waiter's executor until the handler has been queued on it.
    boost::asio::post(ex, [f = std::move(handler.function), ec]() mutable { f(ec); });
}

}  // namespace vx::base
