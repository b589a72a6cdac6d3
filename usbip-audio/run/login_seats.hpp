#pragma once
// Who sits at this machine's seats, as the login manager tells it. The audio sockets follow it: the
// call's audio belongs to the person at the seat.

#include <sys/types.h>

#include <memory>
#include <vector>

namespace vx::usbip {

struct SeatUsers {
    // Users whose session is in the foreground of a seat (login screens left out). Empty where no
    // seat is known: no logind, a machine without a display, or a seat showing its login screen.
    std::vector<uid_t> active;
    // Users with a session on a seat that is in the background there (another user switched in).
    std::vector<uid_t> background;

    bool operator==(const SeatUsers&) const = default;
};

// Any thread, one at a time.
class LoginSeats {
public:
    virtual ~LoginSeats() = default;
    virtual SeatUsers read() = 0;
};

// sd-login's seats and sessions.
std::unique_ptr<LoginSeats> open_login_seats();

}  // namespace vx::usbip
