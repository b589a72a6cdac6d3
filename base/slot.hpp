#pragma once

#include "base/notifier.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace vx::base {

// Holds the latest published value with a version that grows by one per publish. Readers wait for a
// version newer than the one they have; older values are simply replaced. Any thread.
template <class T>
class Slot {
public:
    struct Versioned {
        std::uint64_t version;
        T value;
    };

    void publish(T value) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            value_ = std::move(value);
            ++version_;
        }
        notifier_.notify();
    }

    // No publication follows; waiters wake up with nullopt once they have the last value.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        notifier_.notify();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::optional<Versioned> latest() const {
        std::lock_guard lock(mutex_);
        if (!value_) return std::nullopt;
        return Versioned{version_, *value_};
    }

    std::uint64_t version() const {
        std::lock_guard lock(mutex_);
        return version_;
    }

    // The latest value once its version exceeds `seen`; nullopt when the slot closed first.
    boost::asio::awaitable<std::optional<Versioned>> wait_newer(std::uint64_t seen) {
        for (;;) {
            const auto epoch = notifier_.epoch();
            bool done = false;
            if (auto v = newer(seen, done); v || done) co_return v;
            co_await notifier_.async_wait_change(epoch, boost::asio::use_awaitable);
        }
    }

    // The same for plain threads, giving up (nullopt) at the deadline.
    std::optional<Versioned> wait_newer_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            const auto epoch = notifier_.epoch();
            bool done = false;
            if (auto v = newer(seen, done); v || done) return v;
            if (!notifier_.wait_change_until(epoch, deadline)) return newer(seen, done);
        }
    }

    void attach(const std::shared_ptr<Doorbell>& bell) { notifier_.attach(bell); }

private:
    std::optional<Versioned> newer(std::uint64_t seen, bool& closed) const {
        std::lock_guard lock(mutex_);
        closed = closed_;
        if (version_ > seen && value_) return Versioned{version_, *value_};
        return std::nullopt;
    }

    mutable std::mutex mutex_;
    std::optional<T> value_;
    std::uint64_t version_ = 0;
    bool closed_ = false;
    Notifier notifier_;
};

}  // namespace vx::base
