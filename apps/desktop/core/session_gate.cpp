/*
 * Keeps an epoch and counts of closers and starts under one mutex. A ticket is current while its
 * epoch matches and no closer is in. The closer's wait releases the mutex, so leave_start can
 * count down and wake it.
 */
#include "apps/desktop/core/session_gate.hpp"

namespace vx::desktop {

std::optional<SessionGate::Ticket> SessionGate::enter_start() {
    std::lock_guard lock(mutex_);
    if (closers_ > 0) return std::nullopt;
    ++starts_;
    return Ticket{epoch_};
}

void SessionGate::leave_start() {
    {
        std::lock_guard lock(mutex_);
        --starts_;
    }
    settled_.notify_all();
}

bool SessionGate::current(Ticket ticket) const {
    std::lock_guard lock(mutex_);
    return closers_ == 0 && ticket.epoch == epoch_;
}

void SessionGate::supersede() {
    std::lock_guard lock(mutex_);
    ++epoch_;
}

bool SessionGate::close_and_settle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    ++closers_;
    ++epoch_;
    // After a timeout the closer still counts, so reopen() is owed either way.
    return settled_.wait_until(lock, deadline, [this] { return starts_ == 0; });
}

void SessionGate::reopen() {
    std::lock_guard lock(mutex_);
    --closers_;
}

bool SessionGate::closed() const {
    std::lock_guard lock(mutex_);
    return closers_ > 0;
}

}  // namespace vx::desktop
