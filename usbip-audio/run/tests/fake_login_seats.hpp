#pragma once
// Seats a test sets by hand: a switch of the seat's user is one call, seen by the service as
// logind's monitor would show it.

#include <sys/eventfd.h>

#include <cstdint>
#include <mutex>

#include "base/fd.hpp"
#include "usbip-audio/run/login_seats.hpp"

namespace vx::usbip::test {

class FakeLoginSeats final : public LoginSeats {
public:
    explicit FakeLoginSeats(bool watchable = true)
        : changes_(watchable ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1) {}

    // Any thread.
    void set(SeatUsers users) {
        {
            std::lock_guard lock(mutex_);
            users_ = std::move(users);
        }
        const std::uint64_t one = 1;
        if (changes_.valid()) (void)!::write(changes_.get(), &one, sizeof one);
    }
    SeatUsers read() override {
        std::lock_guard lock(mutex_);
        return users_;
    }
    int changes_fd() const override { return changes_.get(); }
    void flush() override {
        std::uint64_t count = 0;
        if (changes_.valid()) (void)!::read(changes_.get(), &count, sizeof count);
    }

private:
    base::UniqueFd changes_;
    std::mutex mutex_;
    SeatUsers users_;
};

}  // namespace vx::usbip::test
