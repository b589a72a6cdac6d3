#pragma once

#include "base/notifier.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vx::base {

enum class PushResult {
    ok,
    full,           // bounded queue at capacity; nothing waited
    receiver_gone,  // nobody will ever read this item
};

namespace detail {
template <class T>
struct QueueState {
    explicit QueueState(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::deque<T> items;
    const std::size_t capacity;  // 0: unbounded
    std::size_t senders = 1;
    bool receiver_alive = true;
    Notifier changed;

    bool has_room() const { return capacity == 0 || items.size() < capacity; }
};
}  // namespace detail

template <class T>
class Receiver;

// The sending end of a queue. Copies count as further senders; the queue ends, once drained,
// when the last sender is destroyed or closed. Every method may be called from any thread.
template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { close(); }

    PushResult try_push(T item) {
        if (!state_) return PushResult::receiver_gone;
        return try_push_keep(item);
    }

    // Waits for room in a bounded queue; false when the receiver is gone.
    boost::asio::awaitable<bool> push(T item) {
        for (;;) {
            if (!state_) co_return false;
            const auto seen = state_->changed.epoch();
            const auto r = try_push_keep(item);
            if (r == PushResult::ok) co_return true;
            if (r == PushResult::receiver_gone) co_return false;
            co_await state_->changed.async_wait_change(seen, boost::asio::use_awaitable);
        }
    }

    // The same for plain threads.
    bool push_blocking(T item) {
        for (;;) {
            if (!state_) return false;
            const auto seen = state_->changed.epoch();
            const auto r = try_push_keep(item);
            if (r == PushResult::ok) return true;
            if (r == PushResult::receiver_gone) return false;
            state_->changed.wait_change(seen);
        }
    }

    bool receiver_gone() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

    // Gives up this sender before its destruction.
    void close() {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->changed.notify();
        state_.reset();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}

    // Moves the item in only when it was accepted, so a waiting push can try again with it.
    PushResult try_push_keep(T& item) {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return PushResult::receiver_gone;
            if (!state_->has_room()) return PushResult::full;
            state_->items.push_back(std::move(item));
        }
        state_->changed.notify();
        return PushResult::ok;
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

// The one receiving end. Its destruction tells the senders that nobody reads any more.
template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        release();
        state_ = std::move(other.state_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    std::optional<T> try_pop() {
        std::optional<T> item;
        bool was_full = false;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->items.empty()) return std::nullopt;
            was_full = !state_->has_room();
            item.emplace(std::move(state_->items.front()));
            state_->items.pop_front();
        }
        if (was_full) state_->changed.notify();  // a sender may be waiting for room
        return item;
    }

    // True once every sender is gone and every queued item was taken.
    bool ended() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0 && state_->items.empty();
    }

    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

    // The next item, or nullopt once the queue ended.
    boost::asio::awaitable<std::optional<T>> pop() {
        for (;;) {
            const auto seen = state_->changed.epoch();
            if (auto item = try_pop()) co_return item;
            if (ended()) co_return std::nullopt;
            co_await state_->changed.async_wait_change(seen, boost::asio::use_awaitable);
        }
    }

    std::optional<T> pop_blocking() {
        for (;;) {
            const auto seen = state_->changed.epoch();
            if (auto item = try_pop()) return item;
            if (ended()) return std::nullopt;
            state_->changed.wait_change(seen);
        }
    }

    // As pop_blocking, but gives up at the deadline (nullopt; check ended() to tell the two apart).
    std::optional<T> pop_until(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            const auto seen = state_->changed.epoch();
            if (auto item = try_pop()) return item;
            if (ended()) return std::nullopt;
            if (!state_->changed.wait_change_until(seen, deadline)) return try_pop();
        }
    }

    // Rings `bell` whenever an item arrives or the queue ends.
    void attach(const std::shared_ptr<Doorbell>& bell) { state_->changed.attach(bell); }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}

    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->items.clear();
        }
        state_->changed.notify();
        state_.reset();
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

// A queue of `capacity` items, or unbounded with 0.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity = 0) {
    auto state = std::make_shared<detail::QueueState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vx::base
