#include "base/blocking_pool.hpp"
#include "base/interval.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace vx::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(IntervalGrid, MissedTicksAreDueAtOnceThenTheGridHolds) {
    const auto t0 = Clock::time_point{};
    IntervalGrid grid(t0, 100ms);
    std::vector<Clock::duration> due;
    for (int i = 0; i < 6; ++i) due.push_back(grid.advance() - t0);
    EXPECT_EQ(due, (std::vector<Clock::duration>{0ms, 100ms, 200ms, 300ms, 400ms, 500ms}));
}

TEST(Interval, StalledStepTicksThreeTimesAtOnceThenOnTheGrid) {
    asio::io_context io;
    Clock::time_point start;
    Clock::time_point stall_ended;
    std::vector<Clock::time_point> ticks;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            start = Clock::now();
            Interval interval(co_await asio::this_coro::executor, 100ms);
            co_await interval.tick();            // at once
            std::this_thread::sleep_for(350ms);  // the slow step
            stall_ended = Clock::now();
            for (int i = 0; i < 4; ++i) {
                co_await interval.tick();
                ticks.push_back(Clock::now());
            }
        },
        asio::detached);
    io.run();
    ASSERT_EQ(ticks.size(), 4u);
    // The ticks due at 100, 200 and 300 ms are all past: they come at once, not a period apart.
    EXPECT_LT(ticks[2] - stall_ended, 60ms);
    // The next keeps its place on the grid, 400 ms from the start, not a period after the stall ended. A
    // machine that stretched the stall past 400 ms makes it due at once; it is never early either way.
    EXPECT_GE(ticks[3] - start, 400ms);
    EXPECT_LT(ticks[3] - std::max(stall_ended, start + 400ms), 200ms);
}

TEST(BlockingInterval, StopsTickingOnceStopped) {
    StopSource stop;
    BlockingInterval interval(10ms, stop.token());
    EXPECT_TRUE(interval.tick());
    EXPECT_TRUE(interval.tick());
    stop.request_stop();
    EXPECT_FALSE(interval.tick());
}

TEST(BlockingPool, RunsJobsAndHandsResultsBackToTheCaller) {
    BlockingPool pool(2);
    asio::io_context io;
    int value = 0;
    std::string error;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await run_blocking(pool, [] { return 6 * 7; });
            value = r.value();
            auto failed = co_await run_blocking(pool, []() -> Result<int> { return fail("no disk"); });
            error = failed.error().one_line();
            auto done = co_await run_blocking(pool, [] {});
            EXPECT_TRUE(done);
        },
        asio::detached);
    io.run();
    EXPECT_EQ(value, 42);
    EXPECT_EQ(error, "no disk");
}

TEST(BlockingPool, ShutdownGivesUpOnAHungJobWithinTheWait) {
    auto release = std::make_shared<StopSource>();
    auto pool = std::make_unique<BlockingPool>(1);
    StopSource started;
    pool->submit([token = release->token(), &started](bool run) {
        if (!run) return;
        started.request_stop();
        token.wait_for(10s);
    });
    bool queued_ran = true;
    pool->submit([&](bool run) { queued_ran = run; });
    ASSERT_TRUE(started.token().wait_for(5s));  // the hanging job holds the only thread
    const auto start = Clock::now();
    pool.reset();
    // The two-second wait, not the job's ten; a loaded machine may wake the shutdown a little late.
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_GT(Clock::now() - start, 1900ms);
    EXPECT_FALSE(queued_ran);  // never started: told so instead of silently dropped
    release->request_stop();
}

TEST(BlockingPool, AGrowingPoolStartsAThreadForAJobThatFindsEveryThreadBusyUpToItsMost) {
    auto release = std::make_shared<StopSource>();
    BlockingPool pool(1, 2s, 4);
    auto started = std::make_shared<std::atomic<int>>(0);
    const auto hold = [&] {
        pool.submit([token = release->token(), started](bool run) {
            if (!run) return;
            ++*started;
            token.wait_for(10s);
        });
    };
    for (int i = 0; i < 5; ++i) hold();
    const auto deadline = Clock::now() + 5s;
    while (started->load() < 4 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(started->load(), 4);  // four long jobs run at once on a pool that began with one thread
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(started->load(), 4);  // the fifth waits: the pool grows no further
    release->request_stop();
    const auto all = Clock::now() + 5s;
    while (started->load() < 5 && Clock::now() < all) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(started->load(), 5);
}

}  // namespace
}  // namespace vx::base
