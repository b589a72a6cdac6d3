#include "base/queue.hpp"
#include "base/doorbell.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vx::base {
namespace {

namespace asio = boost::asio;

TEST(Queue, ManyProducersLoseNothingAndKeepEachProducersOrder) {
    constexpr int producers = 3;
    constexpr int per_producer = 1'000'000;
    auto [tx, rx] = make_queue<std::pair<int, int>>();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([p, sender = tx]() mutable {
            for (int i = 0; i < per_producer; ++i) ASSERT_EQ(sender.try_push({p, i}), PushResult::ok);
        });
    }
    tx.close();
    std::vector<int> next(producers, 0);
    long total = 0;
    while (auto item = rx.pop_blocking()) {
        auto [p, i] = *item;
        ASSERT_EQ(i, next[p]) << "producer " << p;  // no loss, no duplicate, order kept
        ++next[p];
        ++total;
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(total, long{producers} * per_producer);
}

TEST(Queue, EndsOnlyAfterDeliveringWhatWasQueued) {
    auto [tx, rx] = make_queue<int>();
    for (int i = 0; i < 5; ++i) tx.try_push(i);
    tx.close();
    EXPECT_FALSE(rx.ended());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rx.pop_blocking(), i);
    EXPECT_TRUE(rx.ended());
    EXPECT_EQ(rx.pop_blocking(), std::nullopt);
}

TEST(Queue, SenderLearnsThatTheReceiverIsGone) {
    auto [tx, rx] = make_queue<int>();
    EXPECT_FALSE(tx.receiver_gone());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.receiver_gone());
    EXPECT_EQ(tx.try_push(1), PushResult::receiver_gone);
}

TEST(Queue, BoundedQueueRefusesWithoutBlocking) {
    auto [tx, rx] = make_queue<int>(20);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(tx.try_push(i), PushResult::ok);
    EXPECT_EQ(tx.try_push(20), PushResult::full);
    EXPECT_EQ(rx.try_pop(), 0);
    EXPECT_EQ(tx.try_push(20), PushResult::ok);
}

TEST(Queue, AwaitablePushWaitsForRoomAndPopDrainsToTheEnd) {
    asio::io_context io;
    auto [tx, rx] = make_queue<int>(2);
    std::vector<int> got;
    bool producer_done = false;
    asio::co_spawn(
        io,
        [&, sender = std::move(tx)]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < 10; ++i) EXPECT_TRUE(co_await sender.push(i));
            producer_done = true;
            sender.close();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&, receiver = std::move(rx)]() mutable -> asio::awaitable<void> {
            while (auto v = co_await receiver.pop()) got.push_back(*v);
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(producer_done);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(Queue, AttachedDoorbellRingsOnArrivalAndOnEnd) {
    auto bell = std::make_shared<Doorbell>();
    auto [tx, rx] = make_queue<int>();
    rx.attach(bell);
    const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(50); };
    EXPECT_FALSE(bell->wait_until(soon()));
    tx.try_push(1);
    EXPECT_TRUE(bell->wait_until(soon()));
    tx.close();
    EXPECT_TRUE(bell->wait_until(soon()));
}

TEST(Doorbell, CancelledWaitEndsWithoutARing) {
    asio::io_context io;
    Doorbell bell;
    asio::cancellation_signal cancel;
    bool aborted = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                co_await bell.wait();
            } catch (const boost::system::system_error& e) {
                aborted = e.code() == asio::error::operation_aborted;
            }
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    io.run_for(std::chrono::milliseconds(10));
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_TRUE(aborted);
}

}  // namespace
}  // namespace vx::base
