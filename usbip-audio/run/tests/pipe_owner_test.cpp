// The audio sockets as two local users meet them: each user's client runs in a process of its own
// under `setpriv`, as that uid, against the pipe servers of this process (root).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "base/log.hpp"
#include "testing/support.hpp"
#include "usbip-audio/run/tests/pipe_client.hpp"

namespace vx::usbip {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t first_user = 65534;
constexpr uid_t second_user = 65533;

// One client of a socket, run as `uid` through setpriv: what the test writes goes to the socket,
// what the socket sends comes back here.
class UserClient {
public:
    UserClient(const fs::path& relay, uid_t uid, const fs::path& socket) {
        int to_child[2], from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
        const std::string id = std::to_string(uid);
        const std::string reuid = "--reuid=" + id, regid = "--regid=" + id;
        const char* argv[] = {"/usr/bin/setpriv", reuid.c_str(),  regid.c_str(), "--clear-groups",
                              relay.c_str(),      socket.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        vx::test::Environment env(vx::test::environment_for_another_user(relay.parent_path()));
        ::posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), env.get());
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        in_ = to_child[1];
        out_ = from_child[0];
    }
    ~UserClient() { leave(); }
    UserClient(const UserClient&) = delete;
    UserClient& operator=(const UserClient&) = delete;

    void send(std::string_view bytes) { (void)!::write(in_, bytes.data(), bytes.size()); }
    // Up to `n` bytes within the timeout; fewer when the socket ended first.
    std::string read(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (got.size() < n && !ended_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[4096];
            const ssize_t r = ::read(out_, buffer, std::min(sizeof buffer, n - got.size()));
            if (r <= 0) {
                ended_ = true;
                break;
            }
            got.append(buffer, static_cast<std::size_t>(r));
        }
        return got;
    }
    std::string line(std::chrono::milliseconds timeout = 5s) {
        std::string got;
        while (got.empty() || got.back() != '\n') {
            const std::string c = read(1, timeout);
            if (c.empty()) break;
            got += c;
        }
        return got;
    }
    // True when the service closed the connection within the timeout, having sent nothing.
    bool refused(std::chrono::milliseconds timeout = 5s) { return read(1, timeout).empty() && ended_; }
    // True when the service ended the connection within the timeout, whatever it sent before.
    bool ends(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!ended_ && std::chrono::steady_clock::now() < deadline)
            (void)read(1u << 20, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now()));
        return ended_;
    }
    // Drops the connection and waits for the client to end.
    void leave() {
        // Its output first: a client still passing on audio that nobody reads ends there too.
        if (out_ >= 0) ::close(out_);
        out_ = -1;
        if (in_ >= 0) ::close(in_);
        in_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool ended_ = false;
};

class PipeOwner : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as two other users";
        dir = test::fresh_dir("owner");
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms(0755));
        relay = dir / "socket_relay";  // where the other users may run it
        fs::copy_file(VX_SOCKET_RELAY, relay);
        PipeOptions o = test::options_in(dir);
        o.seats = seats;
        // Both users count as members of the service's group here, until a test removes one.
        o.peer_allowed = [removed = removed](uid_t uid, gid_t) {
            std::lock_guard lock(removed->mutex);
            return !removed->uids.contains(uid);
        };
        o.max_clients_per_user = 2;
        o.control_idle_timeout = 3s;
        o.refusal_hold = 100ms;
        pipes.emplace(create_devices(40, false), o);
    }
    UserClient as(uid_t uid, const char* socket) { return UserClient(relay, uid, dir / socket); }
    std::size_t mic_fill() const { return pipes->devices.mic->ring->len(); }
    // The user's status line as the control socket gives it.
    std::string status_of(uid_t uid) {
        UserClient c = as(uid, control_pipe_name);
        c.send("{\"cmd\":\"status\"}\n");
        return c.line();
    }
    // A connection of `uid` to the microphone socket, known to be served.
    std::unique_ptr<UserClient> holding_mic(uid_t uid) {
        auto c = std::make_unique<UserClient>(relay, uid, dir / mic_pipe_name);
        const std::size_t before = mic_fill();
        c->send(std::string(400, 'a'));
        EXPECT_TRUE(vx::test::wait_until([&] { return mic_fill() == before + 400; })) << "uid " << uid << " not served";
        return c;
    }
    void remove_from_group(uid_t uid) {
        std::lock_guard lock(removed->mutex);
        removed->uids.insert(uid);
    }

    struct Removed {
        std::mutex mutex;
        std::set<uid_t> uids;
    };
    std::shared_ptr<Removed> removed = std::make_shared<Removed>();
    std::shared_ptr<test::FakeLoginSeats> seats = std::make_shared<test::FakeLoginSeats>();
    std::size_t speaker_fill() const { return pipes->devices.speaker->ring->len(); }

    std::shared_ptr<base::CaptureSink> log = std::make_shared<base::CaptureSink>();
    base::ScopedSink scoped{log};
    fs::path dir, relay;
    std::optional<test::Pipes> pipes;
};

TEST_F(PipeOwner, TheAudioBelongsToOneUserAtATime) {
    // The first user's microphone connection makes it the owner of both audio sockets.
    UserClient first_mic = as(first_user, mic_pipe_name);
    first_mic.send(std::string(400, 'a'));
    ASSERT_TRUE(vx::test::wait_until([&] { return mic_fill() == 400; })) << mic_fill();

    // The other user hears nothing of the call and cannot speak into it; the owner's ring is
    // neither cleared nor read for it.
    pipes->devices.speaker->ring->write(std::vector<std::uint8_t>(1000, 7));
    UserClient second_speaker = as(second_user, speaker_pipe_name);
    EXPECT_TRUE(second_speaker.refused()) << "the second user hears the first user's call";
    EXPECT_EQ(speaker_fill(), 1000u);
    UserClient second_mic = as(second_user, mic_pipe_name);
    second_mic.send(std::string(800, 'b'));
    EXPECT_TRUE(second_mic.refused()) << "the second user speaks into the first user's call";
    EXPECT_EQ(mic_fill(), 400u);
    EXPECT_TRUE(log->contains("refused a client of uid 65533: the audio is in use by uid 65534"));

    // Root is never refused.
    test::PipeClient root(dir / speaker_pipe_name);
    EXPECT_EQ(root.recv(1920).size(), 1920u);

    // Once the owner has gone, the other user may take the audio.
    first_mic.leave();
    std::string heard;
    ASSERT_TRUE(vx::test::wait_until(
        [&] {
            UserClient second = as(second_user, speaker_pipe_name);
            heard = second.read(1920, 1s);
            return heard.size() == 1920;
        },
        10s))
        << "the audio stays with a user who has left";
    UserClient second_now = as(second_user, speaker_pipe_name);
    EXPECT_EQ(second_now.read(1920).size(), 1920u);
    UserClient first_again = as(first_user, mic_pipe_name);
    first_again.send(std::string(400, 'a'));
    EXPECT_TRUE(first_again.refused());
}

constexpr const char* held_by_other = "\"otherUserHoldsAudio\":true,";
constexpr const char* not_held_by_other = "\"otherUserHoldsAudio\":false,";

TEST_F(PipeOwner, AGroupMemberHoldingTheAudioLosesItWhenTheSeatUserComes) {
    // Nobody at the seat: a member of the group may take the audio.
    auto member = holding_mic(second_user);
    EXPECT_TRUE(status_of(first_user).contains(held_by_other));
    EXPECT_TRUE(status_of(second_user).contains(not_held_by_other));

    const auto switched = std::chrono::steady_clock::now();
    seats->set({.active = {first_user}, .background = {}});
    EXPECT_TRUE(member->refused(3s)) << "the member keeps the audio beside the seat's user";
    EXPECT_LT(std::chrono::steady_clock::now() - switched, 2s);
    // The service writes why it ended a client after ending it: the client may see its end first.
    EXPECT_TRUE(
        vx::test::eventually_logged(*log, "ended an audio client of uid 65533: another user is at the seat", 2s));

    UserClient seat_user = as(first_user, speaker_pipe_name);
    EXPECT_EQ(seat_user.read(1920).size(), 1920u);
    EXPECT_TRUE(as(second_user, mic_pipe_name).refused()) << "the member speaks into the seat user's call";
    // The member is told why, even while the seat's user has no run.
    seat_user.leave();
    EXPECT_TRUE(status_of(second_user).contains(held_by_other));
    EXPECT_TRUE(status_of(first_user).contains(not_held_by_other));
}

TEST_F(PipeOwner, ASeatUserWhoseSessionGoesToTheBackgroundLosesTheAudio) {
    seats->set({.active = {first_user}, .background = {}});
    auto first = holding_mic(first_user);

    const auto switched = std::chrono::steady_clock::now();
    seats->set({.active = {second_user}, .background = {first_user}});
    EXPECT_TRUE(first->refused(3s)) << "a user switched away keeps the audio";
    EXPECT_LT(std::chrono::steady_clock::now() - switched, 2s);

    auto second = holding_mic(second_user);
    EXPECT_TRUE(as(first_user, speaker_pipe_name).refused()) << "a user switched away hears the call";
    EXPECT_TRUE(status_of(first_user).contains(held_by_other));

    // Back at the login screen, the user switched away still has no claim; the other may go on.
    seats->set({.active = {}, .background = {first_user, second_user}});
    EXPECT_TRUE(second->refused(3s));
}

TEST_F(PipeOwner, AnIdleConnectionOfAUserRemovedFromTheGroupEndsWithinTwoSeconds) {
    // No seat change is announced: only the periodic check can see this.
    auto member = holding_mic(second_user);
    UserClient speaker = as(second_user, speaker_pipe_name);
    EXPECT_EQ(speaker.read(1920).size(), 1920u);
    const auto removed_at = std::chrono::steady_clock::now();
    remove_from_group(second_user);
    EXPECT_TRUE(member->refused(3s)) << "an idle connection keeps the audio after its user left the group";
    EXPECT_LT(std::chrono::steady_clock::now() - removed_at, 2s);
    // The speaker's client sees its end too (what was in flight may still arrive).
    EXPECT_TRUE(speaker.ends(3s));
    EXPECT_TRUE(vx::test::eventually_logged(
        *log, "ended an audio client of uid 65533: its user may no longer use the audio service", 2s));
    // The audio is free again.
    EXPECT_NE(holding_mic(first_user), nullptr);
}

TEST_F(PipeOwner, AUserGetsAShareOfTheControlSocketAndIdleClientsAreClosed) {
    const auto connected = std::chrono::steady_clock::now();  // before the service's idle timers start
    UserClient idle_one = as(first_user, control_pipe_name);
    UserClient idle_two = as(first_user, control_pipe_name);
    // Both admitted before the third arrives: a client started under a sanitizer can take longer
    // than any fixed pause.
    for (UserClient* client : {&idle_one, &idle_two}) {
        client->send("{\"cmd\":\"status\"}\n");
        ASSERT_TRUE(client->line().starts_with("{\"mic\":"));
    }
    UserClient over = as(first_user, control_pipe_name);
    EXPECT_TRUE(over.refused(2s)) << "one user may hold the control socket without end";

    // Everyone else still gets answers.
    UserClient other = as(second_user, control_pipe_name);
    other.send("{\"cmd\":\"status\"}\n");
    EXPECT_TRUE(other.line().starts_with("{\"mic\":"));
    test::PipeClient root(dir / control_pipe_name);
    root.send("{\"cmd\":\"status\"}\n");
    EXPECT_TRUE(root.line().starts_with("{\"mic\":"));

    // Clients that never finish a request are closed after the idle time.
    idle_one.send("{\"cmd\":");
    EXPECT_TRUE(idle_one.refused(10s));
    EXPECT_TRUE(idle_two.refused(10s));
    EXPECT_GE(std::chrono::steady_clock::now() - connected, 2900ms) << "closed before its idle time";
}

}  // namespace
}  // namespace vx::usbip
