// Who holds the call's audio as the seats and the connections stand, without sockets' traffic: each
// connection is one end of a socket pair, so a shut-down shows at the other end.

#include "usbip-audio/run/audio_access.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.hpp"

namespace vx::usbip::test {
namespace {

// These three must differ from root and from the user running the test: both of those are admitted
// whatever the seats say, which would turn the expected refusals into admissions.
constexpr uid_t seat_user = 4'000'001;
constexpr uid_t member = 4'000'002;
constexpr uid_t other_member = 4'000'003;

// Leaving out the second list means that nobody is switched away, so `seats({})` stands for no
// seat user at all.
SeatUsers seats(std::vector<uid_t> active, std::vector<uid_t> background = {}) {
    SeatUsers s;
    s.active = std::move(active);
    s.background = std::move(background);
    return s;
}

// One admitted or refused connection; `service` is the end the access shuts down.
struct Connection {
    base::UniqueFd service, client;
    // Declared after the sockets and so destroyed before them: the descriptor given to `admit` is
    // still open when the ticket goes.
    std::optional<AudioAccess::Ticket> ticket;
    std::string refusal;

    // Nothing is ever sent on the pair, so the client's end turns readable only at end of stream,
    // where `recv` returns 0. The zero timeout makes this a look at the present state: a shut-down
    // must already have happened when it is called.
    bool shut_down() const {
        pollfd p{client.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) return false;
        char c;
        return ::recv(client.get(), &c, 1, MSG_DONTWAIT) == 0;
    }
};

// The uid serves as the gid too, which is harmless because the membership checks in these tests
// ignore the gid. On a refusal `ticket` stays empty and both ends stay open.
std::unique_ptr<Connection> connect(AudioAccess& access, uid_t uid) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
    auto c = std::make_unique<Connection>();
    c->service = base::UniqueFd(fds[0]);
    c->client = base::UniqueFd(fds[1]);
    auto admitted = access.admit(uid, uid, c->service.get());
    if (admitted.ticket) c->ticket.emplace(std::move(*admitted.ticket));
    c->refusal = admitted.refusal;
    return c;
}

TEST(AudioAccess, WhoMayTakeTheAudio) {
    struct Case {
        const char* what;
        SeatUsers seats;
        std::optional<uid_t> holder;  // connected first
        uid_t asking;
        bool admitted;
        bool told_held_by_other;  // the status reply's answer to the one asking, before it asks
    };
    // The two answers are checked apart because a refusal need not mean that someone else holds
    // the audio: the member switched away from a login screen is refused, yet `held_by_other` is
    // false for it.
    const Case cases[] = {
        {"no seat user, nobody holds: a member may", seats({}), std::nullopt, member, true, false},
        {"no seat user: the first member holds it", seats({}), member, other_member, false, true},
        {"no seat user: the holder adds connections", seats({}), member, member, true, false},
        {"the seat's user, nobody connected", seats({seat_user}), std::nullopt, seat_user, true, false},
        {"a member away from the seat while a seat has a user", seats({seat_user}), std::nullopt, member, false, true},
        {"a user switched away, another at the seat", seats({seat_user}, {member}), std::nullopt, member, false, true},
        {"a user switched away, the seat at its login screen", seats({}, {member}), std::nullopt, member, false, false},
        {"root always", seats({seat_user}), seat_user, 0, true, false},
        {"the service's own user always", seats({seat_user}), seat_user, ::getuid(), true, false},
    };
    for (const Case& c : cases) {
        // A fresh object per row keeps one row's holder out of the next. The check lets everyone
        // in, so a refusal can only come from the seats or the holder.
        auto access = std::make_shared<AudioAccess>([](uid_t, gid_t) { return true; });
        access->set_seats(c.seats);
        std::unique_ptr<Connection> first;
        if (c.holder) {
            first = connect(*access, *c.holder);
            ASSERT_TRUE(first->ticket.has_value()) << c.what;
        }
        // Must come before `connect`, since an admission may itself change who holds the audio.
        EXPECT_EQ(access->held_by_other(c.asking), c.told_held_by_other) << c.what;
        const auto asking = connect(*access, c.asking);
        EXPECT_EQ(asking->ticket.has_value(), c.admitted) << c.what << ": " << asking->refusal;
        if (first) {
            // Neither a refused nor an additional admitted connection may end the one that was
            // there first.
            EXPECT_FALSE(first->shut_down()) << c.what;
        }
    }
}

TEST(AudioAccess, TheHolderGoesWhenItsRightGoesAndTheAudioIsFreeAgain) {
    std::atomic<bool> member_allowed{true};
    // Reads the flag by reference, so clearing it later takes the member's right away while its
    // connection stands.
    auto access = std::make_shared<AudioAccess>([&](uid_t uid, gid_t) { return uid != member || member_allowed; });
    access->set_seats(seats({}));
    const auto held = connect(*access, member);
    ASSERT_TRUE(held->ticket);
    // With the right intact, a recheck reports nothing and leaves the connection open.
    EXPECT_TRUE(access->recheck().empty());
    EXPECT_FALSE(held->shut_down());

    member_allowed = false;
    EXPECT_EQ(
        access->recheck(),
        std::vector<std::string>{"ended an audio client of uid 4000002: its user may no longer use the audio service"});
    EXPECT_TRUE(held->shut_down());
    // Ended, but not yet let go by its server: it no longer stands in anyone's way, nor is it ended twice.
    EXPECT_FALSE(access->held_by_other(other_member));
    EXPECT_TRUE(access->recheck().empty());
    EXPECT_TRUE(connect(*access, other_member)->ticket);
}

TEST(AudioAccess, ASeatUserWhoComesBeforeTheNextCheckEndsWhatAMemberHolds) {
    auto access = std::make_shared<AudioAccess>([](uid_t, gid_t) { return true; });
    access->set_seats(seats({}));
    const auto held = connect(*access, member);
    access->set_seats(seats({seat_user}));
    // No `recheck` runs in this test, so the member's connection has to be shut down by the time
    // this admission returns.
    const auto seat = connect(*access, seat_user);
    EXPECT_TRUE(seat->ticket);
    EXPECT_TRUE(held->shut_down());
    EXPECT_FALSE(access->held_by_other(seat_user));
    // The answer depends on who asks: the seat's user now holds the audio, so the member is told
    // so although its old ticket still exists.
    EXPECT_TRUE(access->held_by_other(member));
}

}  // namespace
}  // namespace vx::usbip::test
