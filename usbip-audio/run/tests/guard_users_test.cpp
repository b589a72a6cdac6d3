/*
 * Checks how the guard is spread over the logged-in users: whether it runs in this process, who
 * gets a child process, and with what environment. A fake fills the three hooks of GuardDeps and
 * records the calls, so make_guard is tested without starting a process. The guard it returns asks
 * for the active users, runs a child for each but root, and turns the results into lines or
 * warnings. Tests that read warnings must install their CaptureSink before they call the guard.
 */
#include "usbip-audio/run/guard_users.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "base/log.hpp"

namespace vx::usbip {
namespace {

// The uid decides the outcome: 1001 gives an error without a process result, as after a timeout,
// 1002 a child that ran and exited with 1, and other uids a child that succeeded.
struct FakeRun {
    std::vector<std::uint32_t> users;
    std::vector<std::uint32_t> children;
    int in_process_runs = 0;

    // The hooks keep a pointer to this object, so it must stay in place and outlive the guard
    // built from them.
    GuardDeps deps() {
        GuardDeps d;
        d.in_process = [this]() -> base::Result<std::vector<std::string>> {
            ++in_process_runs;
            return std::vector<std::string>{"own"};
        };
        // Returns the list as it is at the time of the call, so a test may change the users
        // between two runs.
        d.users = [this] { return users; };
        d.child = [this](std::uint32_t uid) -> base::Result<base::ProcessResult> {
            children.push_back(uid);
            if (uid == 1001) return base::fail("running /proc/self/exe: timed out after 10000 ms");
            base::ProcessResult r;
            if (uid == 1002) {
                r.exit_code = 1;
                r.output = "cannot connect to the sound server\n";
            } else {
                r.exit_code = 0;
                r.output = "default playback device moved to USB Headphones\n";
            }
            return r;
        };
        return d;
    }
};

TEST(GuardInProcess, ConsoleRunsAndASetPulseServerStayInProcess) {
    struct Case {
        bool service_mode;
        const char* pulse_server;
        bool in_process;
    };
    // Service mode without a server address is the one case that needs children. An empty address
    // counts as unset, as the fourth case shows.
    for (const auto& c : {Case{false, nullptr, true}, Case{false, "unix:/x", true}, Case{true, "unix:/x", true},
                          Case{true, "", false}, Case{true, nullptr, false}}) {
        EXPECT_EQ(guard_in_process(c.service_mode, c.pulse_server), c.in_process)
            << c.service_mode << " " << (c.pulse_server ? c.pulse_server : "(unset)");
    }
}

TEST(MakeGuard, InProcessStartsNoChild) {
    FakeRun fake;
    // An active user is present on purpose: without one, the absence of children would prove
    // nothing.
    fake.users = {1000};
    auto lines = make_guard(true, fake.deps())();
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, std::vector<std::string>{"own"});
    EXPECT_EQ(fake.in_process_runs, 1);
    EXPECT_TRUE(fake.children.empty());
}

TEST(MakeGuard, EachActiveUserButRootGetsAChildAndItsLines) {
    FakeRun fake;
    fake.users = {0, 1000, 1003};
    auto lines = make_guard(false, fake.deps())();
    ASSERT_TRUE(lines);
    // Uid 0 is passed over without a child or a line. The children's output loses its newline and
    // gains the user's number in front.
    EXPECT_EQ(fake.children, (std::vector<std::uint32_t>{1000, 1003}));
    EXPECT_EQ(fake.in_process_runs, 0);
    EXPECT_EQ(*lines, (std::vector<std::string>{"user 1000: default playback device moved to USB Headphones",
                                                "user 1003: default playback device moved to USB Headphones"}));
}

TEST(MakeGuard, AFailingChildIsAWarningAndTheOthersStillRun) {
    auto capture = std::make_shared<base::CaptureSink>();
    base::ScopedSink scoped(capture);
    FakeRun fake;
    // The two failing users come first, so a child for 1000 proves that neither failure ends the
    // loop.
    fake.users = {1001, 1002, 1000};
    auto lines = make_guard(false, fake.deps())();
    ASSERT_TRUE(lines);  // never fatal
    EXPECT_EQ(fake.children, (std::vector<std::uint32_t>{1001, 1002, 1000}));
    EXPECT_EQ(lines->size(), 1u);
    const auto logged = capture->lines();
    // Counts by level, since other lines may be captured as well.
    const auto warns =
        std::count_if(logged.begin(), logged.end(), [](const std::string& l) { return l.starts_with("WARN"); });
    EXPECT_EQ(warns, 2) << ::testing::PrintToString(logged);
    // The two failures are worded differently: an error from starting or waiting carries its own
    // text, while a child that ran gives its exit code and its output without the final newline.
    EXPECT_TRUE(capture->contains(
        "default-device guard for user 1001 failed: running /proc/self/exe: timed out after 10000 ms"));
    EXPECT_TRUE(capture->contains(
        "default-device guard for user 1002 failed (exit code: 1): cannot connect to the sound server"));
}

// The watchdog runs the guard every 3 s; a user whose guard keeps failing must not fill the log.
TEST(MakeGuard, ARepeatedFailureIsWarnedOncePerUserAndMinute) {
    auto capture = std::make_shared<base::CaptureSink>();
    base::ScopedSink scoped(capture);
    FakeRun fake;
    fake.users = {1001, 1002, 1000};
    // The same guard serves all five steps. Users 1001 and 1002 fail in each, which makes 10
    // failures but 2 warnings, while 5 steps with 3 users still give 15 children.
    auto guard = make_guard(false, fake.deps());
    for (int step = 0; step < 5; ++step) ASSERT_TRUE(guard());
    EXPECT_EQ(fake.children.size(), 15u);  // every step still runs every child
    const auto logged = capture->lines();
    const auto warns =
        std::count_if(logged.begin(), logged.end(), [](const std::string& l) { return l.starts_with("WARN"); });
    EXPECT_EQ(warns, 2) << ::testing::PrintToString(logged);
}

TEST(MakeGuard, NoActiveUserIsNoWork) {
    FakeRun fake;
    // An empty user list is a success with no lines, as on a machine where nobody is logged in.
    auto lines = make_guard(false, fake.deps())();
    ASSERT_TRUE(lines);
    EXPECT_TRUE(lines->empty());
    EXPECT_TRUE(fake.children.empty());
}

TEST(GuardChildSpec, RunsTheHiddenCommandAsTheUserInACleanEnvironment) {
    // This uid must have an account on the machine running the test, because a uid without one is
    // refused.
    auto spec = guard_child_spec(65534, "/proc/self/exe", std::chrono::seconds(10));
    ASSERT_TRUE(spec) << spec.error().one_line();
    EXPECT_EQ(spec->argv, (std::vector<std::string>{"/proc/self/exe", "guard-user"}));
    ASSERT_TRUE(spec->user);
    EXPECT_EQ(spec->user->uid, 65534u);
    // The service's own variables must not reach the user's process; the child gets just what
    // extra_env lists.
    EXPECT_FALSE(spec->inherit_env);
    EXPECT_EQ(spec->timeout, std::chrono::seconds(10));
    const auto& env = spec->extra_env;
    auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
    EXPECT_TRUE(has("XDG_RUNTIME_DIR=/run/user/65534"));
    EXPECT_TRUE(has("PULSE_SERVER=unix:/run/user/65534/pulse/native"));
    // The home folder depends on the machine's account data, so the test asks for an absolute path
    // and no particular one.
    EXPECT_TRUE(std::any_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("HOME=/"); }));
    // Left out so that the child falls back to the state folder below the user's HOME.
    EXPECT_FALSE(
        std::any_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("XDG_STATE_HOME="); }));
}

TEST(GuardChildSpec, AUidWithoutAnAccountIsAnError) {
    // The number fits in 32 bits, whose highest value is 4294967295, so the error comes from the
    // missing account and not from an overflow.
    EXPECT_FALSE(guard_child_spec(4'000'000'000u, "/proc/self/exe", std::chrono::seconds(10)));
}

}  // namespace
}  // namespace vx::usbip
