/*
 * Sorts local users into those whose session is in front at a seat and those who have only
 * background sessions. read() asks sd-login afresh on each call and keeps nothing in between; it
 * gathers both lists seat by seat, then takes the active users out of the background list.
 */
#include "usbip-audio/run/login_seats.hpp"

#include <systemd/sd-login.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vx::usbip {
namespace {

struct FreeList {
    char** items = nullptr;
    int count = 0;
    // sd-login hands out an allocated array of allocated strings, so both levels are freed.
    ~FreeList() {
        for (int i = 0; i < count; ++i) std::free(items[i]);
        std::free(items);
    }
};

// A person's session: the login screen's own sessions ("greeter") and remote ones do not count.
bool user_session(const char* session) {
    char* type = nullptr;
    const bool user = sd_session_get_class(session, &type) >= 0 && type && std::strcmp(type, "user") == 0;
    std::free(type);
    // A negative answer, when sd-login cannot tell, counts as local; an unreadable class above
    // counts as no user.
    return user && sd_session_is_remote(session) <= 0;
}

void add_once(std::vector<uid_t>& to, uid_t uid) {
    if (std::find(to.begin(), to.end(), uid) == to.end()) to.push_back(uid);
}

class SdLoginSeats final : public LoginSeats {
public:
    SeatUsers read() override {
        SeatUsers users;
        FreeList seats;
        // Errors come back negative; raising them to 0 means no seats are visited and the result
        // is empty.
        seats.count = std::max(0, sd_get_seats(&seats.items));
        for (int s = 0; s < seats.count; ++s) {
            char* active = nullptr;
            uid_t active_uid = 0;
            if (sd_seat_get_active(seats.items[s], &active, &active_uid) >= 0 && active && user_session(active))
                add_once(users.active, active_uid);
            FreeList sessions;
            uid_t* uids = nullptr;
            unsigned n_uids = 0;
            sessions.count = std::max(0, sd_seat_get_sessions(seats.items[s], &sessions.items, &uids, &n_uids));
            for (int i = 0; i < sessions.count && static_cast<unsigned>(i) < n_uids; ++i) {
                // With no active session on the seat, active is null and each user session there
                // counts as background.
                if ((active && std::strcmp(sessions.items[i], active) == 0) || !user_session(sessions.items[i]))
                    continue;
                add_once(users.background, uids[i]);
            }
            std::free(uids);
            std::free(active);
        }
        // A user in front of one seat is not in the background because of a session on another.
        std::erase_if(users.background, [&](uid_t uid) {
            return std::find(users.active.begin(), users.active.end(), uid) != users.active.end();
        });
        return users;
    }
};

}  // namespace

std::unique_ptr<LoginSeats> open_login_seats() { return std::make_unique<SdLoginSeats>(); }

}  // namespace vx::usbip
