#include "base/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vx::base {
namespace {

using namespace std::chrono_literals;

ProcessSpec spec_of(std::vector<std::string> argv) {
    ProcessSpec spec;
    spec.argv = std::move(argv);
    return spec;
}

Result<ProcessResult> sh(std::string script, std::chrono::milliseconds timeout = 10s) {
    auto spec = spec_of({"sh", "-c", std::move(script)});
    spec.timeout = timeout;
    return run_process(spec);
}

TEST(RunProcess, JoinsOutputBeforeErrorOutputAndKeepsTheExitCode) {
    auto r = sh("echo err >&2; echo out; exit 7");
    ASSERT_TRUE(r) << r.error().one_line();
    EXPECT_EQ(r->output, "out\nerr\n");
    EXPECT_EQ(r->exit_code, 7);
    EXPECT_FALSE(r->succeeded());
    EXPECT_EQ(r->status_text(), "exit code: 7");
}

TEST(RunProcess, ErrorOutputCanBeKeptApart) {
    std::string error_output;
    auto spec = spec_of({"sh", "-c", "echo err >&2; echo out"});
    spec.error_output = &error_output;
    auto r = run_process(spec);
    ASSERT_TRUE(r) << r.error().one_line();
    EXPECT_EQ(r->output, "out\n");
    EXPECT_EQ(error_output, "err\n");
}

TEST(RunProcess, ChildGetsEmptyInputExtraEnvironmentAndNoInheritedDescriptors) {
    auto spec = spec_of({"sh", "-c", "cat; echo \"$VX_PROBE\"; ls /proc/self/fd | wc -l"});
    spec.extra_env = {"VX_PROBE=seen"};
    auto r = run_process(spec);
    ASSERT_TRUE(r) << r.error().one_line();
    // 0, 1, 2 and the one ls opens for /proc/self/fd.
    EXPECT_EQ(r->output, "seen\n4\n");
    EXPECT_TRUE(r->succeeded());
}

TEST(RunProcess, ChildDoesNotInheritBlockedSignals) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &term, &old);
    auto r = sh("kill -TERM $$; sleep 5");
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(r) << r.error().one_line();
    EXPECT_EQ(r->signal, SIGTERM);
    EXPECT_EQ(r->status_text(), "signal: 15");
}

TEST(RunProcess, TimeoutKillsTheWholeProcessGroup) {
    const auto start = std::chrono::steady_clock::now();
    auto r = sh("sleep 30 & sleep 30", 200ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().one_line(), "running sh: timed out after 200 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RunProcess, AGrandchildHoldingTheOutputOpenDoesNotDelayTheResult) {
    const auto start = std::chrono::steady_clock::now();
    auto r2 = sh("echo done; (sleep 3) & exit 0");
    ASSERT_TRUE(r2) << r2.error().one_line();
    EXPECT_EQ(r2->output, "done\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST(RunProcess, AMissingProgramIsAnError) {
    auto r = run_process(spec_of({"vx-no-such-program"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().one_line(), "running vx-no-such-program: program not found");
    auto r2 = run_process(spec_of({"/nonexistent/vx"}));
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().one_line(), "running /nonexistent/vx: No such file or directory");
}

TEST(RunProcess, WithoutCaptureTheChildWritesToOurStreams) {
    auto spec = spec_of({"sh", "-c", "exit 3"});
    spec.capture = false;
    auto r = run_process(spec);
    ASSERT_TRUE(r) << r.error().one_line();
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(r->output, "");
}

TEST(RunProcess, RunsAsAnotherUserWithOnlyTheGivenEnvironment) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    auto spec = spec_of({"/bin/sh", "-c", "echo $(id -u) $(id -g) $(id -G) \"$HOME\" \"${VX_INHERITED-unset}\""});
    ::setenv("VX_INHERITED", "yes", 1);  // must not reach the child
    spec.user = ProcessUser{65534, 65534, "nobody"};
    spec.inherit_env = false;
    spec.extra_env = {"HOME=/nonexistent"};
    auto result = run_process(spec);
    ASSERT_TRUE(result) << result.error().report();
    EXPECT_TRUE(result->succeeded()) << result->output;
    ::unsetenv("VX_INHERITED");
    EXPECT_EQ(result->output, "65534 65534 65534 /nonexistent unset\n");
}

TEST(RunProcess, AnotherUsersChildIsStillKilledAtTheTimeOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    auto spec = spec_of({"/bin/sh", "-c", "sleep 30"});
    spec.user = ProcessUser{65534, 65534, "nobody"};
    spec.timeout = 200ms;
    auto result = run_process(spec);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().report().find("timed out after 200 ms"), std::string::npos);
}

TEST(RunProcess, KeepsOnlyTheLastPartOfEachStreamBeyondTheLimit) {
    auto spec = spec_of({"sh", "-c", "printf 0123456789abcdef; printf ERR0123456789 >&2"});
    spec.output_limit = 6;
    auto r = run_process(spec);
    ASSERT_TRUE(r) << r.error().one_line();
    EXPECT_EQ(r->output, "abcdef456789");
}

TEST(RunProcess, ByDefaultKeepsTheLastMebibyteOfAFloodOfOutput) {
    auto r = sh("head -c 3000000 /dev/zero | tr '\\0' x; echo end");
    ASSERT_TRUE(r) << r.error().one_line();
    ASSERT_EQ(r->output.size(), std::size_t{1} << 20);
    EXPECT_EQ(r->output.substr(r->output.size() - 6), "xxend\n");
}

// poll refuses more descriptors than RLIMIT_NOFILE allows, which is the one failure a test can cause.
TEST(RunProcess, AFailingWaitKillsTheChildAndIsAnError) {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    std::thread squeeze([&] {
        std::this_thread::sleep_for(200ms);
        rlimit tight = old;
        tight.rlim_cur = 1;
        ::setrlimit(RLIMIT_NOFILE, &tight);
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = sh("sleep 20", 60s);
    squeeze.join();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().one_line(), "running sh: waiting for it: Invalid argument");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace vx::base
