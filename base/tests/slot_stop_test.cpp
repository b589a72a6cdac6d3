#include "base/slot.hpp"
#include "base/stop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <thread>
#include <vector>

namespace vx::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Slot, EveryWaiterEndsUpWithTheLastOfManyPublishes) {
    constexpr int publishes = 100'000;
    Slot<int> slot;
    std::vector<int> last_seen(4, -1);
    std::vector<std::thread> waiters;
    for (std::size_t w = 0; w < last_seen.size(); ++w) {
        waiters.emplace_back([&, w] {
            std::uint64_t seen = 0;
            while (auto v = slot.wait_newer_until(seen, std::chrono::steady_clock::now() + 10s)) {
                seen = v->version;
                last_seen[w] = v->value;
                if (v->value == publishes) break;
            }
        });
    }
    asio::io_context io;
    int coroutine_seen = -1;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::uint64_t seen = 0;
            while (auto v = co_await slot.wait_newer(seen)) {
                seen = v->version;
                coroutine_seen = v->value;
                if (v->value == publishes) break;
            }
        },
        asio::detached);
    std::thread io_thread([&] { io.run(); });
    for (int i = 1; i <= publishes; ++i) slot.publish(i);
    for (auto& t : waiters) t.join();
    io_thread.join();
    for (int v : last_seen) EXPECT_EQ(v, publishes);
    EXPECT_EQ(coroutine_seen, publishes);
    EXPECT_EQ(slot.version(), std::uint64_t{publishes});
}

TEST(Slot, ClosingWakesWaitersWithNothing) {
    Slot<int> slot;
    std::thread closer([&] {
        std::this_thread::sleep_for(20ms);
        slot.close();
    });
    EXPECT_EQ(slot.wait_newer_until(0, std::chrono::steady_clock::now() + 5s).has_value(), false);
    EXPECT_TRUE(slot.closed());
    closer.join();
}

TEST(Stop, FiresWhenTheSourceIsDropped) {
    StopToken token;
    asio::io_context io;
    bool woke = false;
    {
        StopSource source;
        token = source.token();
        asio::co_spawn(
            io,
            [&, t = token]() -> asio::awaitable<void> {
                co_await t.wait();
                woke = true;
            },
            asio::detached);
        io.run_for(10ms);
        EXPECT_FALSE(token.stop_requested());
        EXPECT_FALSE(woke);
    }
    EXPECT_TRUE(token.stop_requested());
    io.run();
    EXPECT_TRUE(woke);
    pollfd p{token.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 1);
}

TEST(Stop, RequestStopIsOneShotAndVisibleToPlainThreads) {
    StopSource source;
    auto token = source.token();
    EXPECT_FALSE(token.wait_for(10ms));
    source.request_stop();
    source.request_stop();
    EXPECT_TRUE(token.wait_for(0ms));
    EXPECT_FALSE(StopToken().stop_requested());
}

}  // namespace
}  // namespace vx::base
