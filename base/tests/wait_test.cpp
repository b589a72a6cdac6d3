#include "base/wait.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <thread>

namespace vx::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Event { first, second, third };

TEST(FairPick, NothingWhenNoEventIsReady) {
    FairPick<Event, 3> pick;
    EXPECT_FALSE(pick.pick([](Event) { return false; }));
}

TEST(FairPick, OnlyAReadyEventIsPicked) {
    FairPick<Event, 3> pick;
    for (int i = 0; i < 100; ++i) EXPECT_EQ(pick.pick([](Event e) { return e == Event::second; }), Event::second);
}

TEST(FairPick, EventsReadyTogetherEachGetTheirTurn) {
    FairPick<Event, 3> pick;
    std::array<int, 3> picked{};
    for (int i = 0; i < 3000; ++i) ++picked[static_cast<std::size_t>(*pick.pick([](Event) { return true; }))];
    for (const int count : picked) EXPECT_GT(count, 500);
}

// How long sleep_on_bell slept with the given deadline, the bell rung from another thread after
// `ring_after` (not at all without it).
Clock::duration sleep_with(Clock::duration deadline, std::optional<Clock::duration> ring_after) {
    boost::asio::io_context io;
    auto bell = std::make_shared<Doorbell>();
    const auto start = Clock::now();
    Clock::duration slept{};
    // Named: the coroutine reads its captures while it runs.
    auto sleeper = [&]() -> boost::asio::awaitable<void> {
        co_await sleep_on_bell(bell, start + deadline);
        slept = Clock::now() - start;
    };
    boost::asio::co_spawn(io, sleeper(), boost::asio::detached);
    std::thread ringer([&] {
        if (!ring_after) return;
        std::this_thread::sleep_for(*ring_after);
        bell->ring();
    });
    io.run();
    ringer.join();
    return slept;
}

TEST(SleepOnBell, ReturnsAtTheDeadlineWithoutARing) {
    const auto slept = sleep_with(50ms, std::nullopt);
    EXPECT_GE(slept, 50ms);
    EXPECT_LT(slept, 2s);
}

TEST(SleepOnBell, ARingEndsTheSleepBeforeTheDeadline) { EXPECT_LT(sleep_with(60s, 20ms), 30s); }

}  // namespace
}  // namespace vx::base
