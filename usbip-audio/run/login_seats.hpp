#pragma once
// Who sits at this machine's seats, as the login manager tells it, and a descriptor that wakes when
// that changes. The audio sockets follow it: the call's audio belongs to the person at the seat.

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
    // Readable when the seats or sessions may have changed; -1 when no change can be watched.
    virtual int changes_fd() const = 0;
    // Takes the pending change notes, so that the descriptor waits for the next change.
    virtual void flush() = 0;
};

// sd-login's seats and its monitor of sessions and seats.
std::unique_ptr<LoginSeats> open_login_seats();

}  // namespace vx::usbip
