#include "base/stop.hpp"

#include "base/doorbell.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace vx::base {

namespace detail {
struct StopState {
    StopState() : event_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~StopState() {
        if (event_fd >= 0) ::close(event_fd);
    }
    std::atomic<bool> fired{false};
    int event_fd;
    Notifier notifier;

    void fire() {
        if (fired.exchange(true)) return;
        if (event_fd >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(event_fd, &one, sizeof one);
        }
        notifier.notify();
    }
};
}  // namespace detail

bool StopToken::stop_requested() const { return state_ && state_->fired.load(); }

boost::asio::awaitable<void> StopToken::wait() const {
    if (!state_) {
        // A default token never fires: park until the waiting task is cancelled.
        Notifier never;
        co_await never.async_wait_change(never.epoch(), boost::asio::use_awaitable);
        co_return;
    }
    auto state = state_;
    for (;;) {
        const auto seen = state->notifier.epoch();
        if (state->fired.load()) co_return;
        co_await state->notifier.async_wait_change(seen, boost::asio::use_awaitable);
    }
}

bool StopToken::wait_until(std::chrono::steady_clock::time_point deadline) const {
    if (!state_) {
        std::this_thread::sleep_until(deadline);
        return false;
    }
    for (;;) {
        const auto seen = state_->notifier.epoch();
        if (state_->fired.load()) return true;
        if (!state_->notifier.wait_change_until(seen, deadline)) return state_->fired.load();
    }
}

void StopToken::attach(const std::shared_ptr<Doorbell>& bell) const {
    if (!state_) return;
    state_->notifier.attach(bell);
    if (state_->fired.load()) bell->ring();
}

int StopToken::fd() const { return state_ ? state_->event_fd : -1; }

StopSource::StopSource() : state_(std::make_shared<detail::StopState>()) {}
StopSource::~StopSource() {
    if (state_) state_->fire();
}
StopSource::StopSource(StopSource&&) noexcept = default;
StopSource& StopSource::operator=(StopSource&& other) noexcept {
    if (this != &other) {
        if (state_) state_->fire();
        state_ = std::move(other.state_);
    }
    return *this;
}

void StopSource::request_stop() {
    if (state_) state_->fire();
}
bool StopSource::stop_requested() const { return state_ && state_->fired.load(); }

}  // namespace vx::base
