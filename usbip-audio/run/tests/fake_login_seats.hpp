#pragma once
// Seats a test sets by hand: a switch of the seat's user is one call, seen by the service at its
// next look, as a change at logind would be.

#include <mutex>

#include "usbip-audio/run/login_seats.hpp"

namespace vx::usbip::test {

class FakeLoginSeats final : public LoginSeats {
public:
    // Any thread.
    void set(SeatUsers users) {
        std::lock_guard lock(mutex_);
        users_ = std::move(users);
    }
    SeatUsers read() override {
        std::lock_guard lock(mutex_);
        return users_;
    }

private:
    std::mutex mutex_;
    SeatUsers users_;
};

}  // namespace vx::usbip::test
