#include "pipeline/credentials.hpp"

#include "testing/support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vx::pipeline {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vx::test::run_task;

// A clock that moves only when the test says so.
struct ManualClock {
    std::shared_ptr<std::atomic<Clock::time_point>> now =
        std::make_shared<std::atomic<Clock::time_point>>(Clock::time_point{} + 1000h);
    NowFunction function() const {
        return [n = now] { return n->load(); };
    }
    void advance(Clock::duration d) { now->store(now->load() + d); }
};

Timings short_wait() {
    Timings t;
    t.key_wait = 200ms;
    return t;
}

std::size_t pending_requests(KeyPublisher& publisher) { return publisher.renewal_requests().size(); }

struct AgeCase {
    Clock::duration age;
    bool fresh;
};

class KeyAge : public ::testing::TestWithParam<AgeCase> {};

TEST_P(KeyAge, FreshBelowFortySecondsElseARequestAndAWait) {
    ManualClock clock;
    auto [publisher, receiver] = new_key_channels(clock.function());
    publisher.publish_keys(base::Secret("s1"), base::Secret("t1"));
    clock.advance(GetParam().age);

    const auto started = Clock::now();
    auto result = run_task(fresh_keys(receiver, short_wait()));
    if (GetParam().fresh) {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ((*result)->stt.expose(), "s1");
        EXPECT_EQ(pending_requests(publisher), 0u);
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text(), "billing server did not provide keys (network connection)");
        EXPECT_GE(Clock::now() - started, 190ms);
        EXPECT_EQ(pending_requests(publisher), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, KeyAge,
                         ::testing::Values(AgeCase{0s, true}, AgeCase{39900ms, true}, AgeCase{40000ms, false},
                                           AgeCase{41s, false}));

TEST(FreshKeys, EmptySlotAsksAndReturnsThePairPublishedLater) {
    auto [publisher, receiver] = new_key_channels();
    std::thread billing([&, &publisher = publisher] {
        auto request = publisher.renewal_requests().pop_blocking();
        ASSERT_TRUE(request.has_value());
        std::this_thread::sleep_for(30ms);
        publisher.publish_keys(base::Secret("stt"), base::Secret("tts"));
    });
    auto result = run_task(fresh_keys(receiver));
    billing.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ((*result)->stt.expose(), "stt");
    EXPECT_EQ((*result)->tts.expose(), "tts");
}

TEST(FreshKeys, PublisherLeavingEndsTheWaitAtOnce) {
    auto channels = new_key_channels();
    auto publisher = std::make_unique<KeyPublisher>(std::move(channels.first));
    Timings long_wait;
    long_wait.key_wait = 10s;
    std::thread billing([&] {
        std::this_thread::sleep_for(30ms);
        publisher.reset();
    });
    const auto started = Clock::now();
    auto result = run_task(fresh_keys(channels.second, long_wait));
    billing.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "billing stopped");
    EXPECT_LT(Clock::now() - started, 2s);
}

TEST(FreshKeys, AfterTheBillingEndIsGone) {
    ManualClock clock;
    auto [publisher, receiver] = new_key_channels(clock.function());
    publisher.publish_keys(base::Secret("a"), base::Secret("b"));
    { auto gone = std::move(publisher); }

    auto fresh = run_task(fresh_keys(receiver, short_wait()));
    ASSERT_TRUE(fresh.has_value()) << "a fresh pair is still handed out";

    clock.advance(40s);
    const auto started = Clock::now();
    auto stale = run_task(fresh_keys(receiver, short_wait()));
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().text(), "billing stopped");
    EXPECT_LT(Clock::now() - started, 150ms);
}

TEST(FreshKeys, TwoStaleWaitersEachAskOnceAndShareTheNewPair) {
    ManualClock clock;
    auto [publisher, receiver] = new_key_channels(clock.function());
    publisher.publish_keys(base::Secret("old"), base::Secret("old"));
    clock.advance(50s);

    KeyReceiver first = receiver;
    KeyReceiver second = receiver;
    asio::io_context io;
    SharedKeyPair got_first, got_second;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got_first = *co_await fresh_keys(first); }, asio::detached);
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got_second = *co_await fresh_keys(second); }, asio::detached);
    io.run_for(50ms);
    EXPECT_EQ(pending_requests(publisher), 2u);
    publisher.publish_keys(base::Secret("new"), base::Secret("new"));
    io.run();
    ASSERT_TRUE(got_first);
    EXPECT_EQ(got_first, got_second);
    EXPECT_EQ(got_first->stt.expose(), "new");
}

TEST(FreshKeys, AStalePublicationDoesNotEndTheWait) {
    // Only a pair that is fresh by the injected clock ends the wait; the deadline stays.
    ManualClock clock;
    auto [publisher, receiver] = new_key_channels(clock.function());
    asio::io_context io;
    std::optional<base::Result<SharedKeyPair>> result;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result = co_await fresh_keys(receiver, short_wait()); }, asio::detached);
    io.run_for(20ms);
    publisher.publish_keys(base::Secret("x"), base::Secret("x"));
    clock.advance(45s);
    io.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
}

TEST(FreshKeys, AnEndWithoutRequestsTakesAnyPair) {
    ManualClock clock;
    auto [publisher, receiver] = new_key_channels(clock.function());
    publisher.publish_keys(base::Secret("s"), base::Secret("t"));
    clock.advance(10min);
    auto quiet = receiver.without_requests();
    EXPECT_FALSE(quiet.can_request());
    auto result = run_task(fresh_keys(quiet, short_wait()));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(pending_requests(publisher), 0u);
}

TEST(KeyPublisher, PublishingStampsEachPairAnewAndNeedsNoReceiver) {
    ManualClock clock;
    auto [publisher, receiver] = new_key_channels(clock.function());
    { auto gone = std::move(receiver); }
    publisher.publish_keys(base::Secret("a"), base::Secret("b"));
    auto [p2, r2] = new_key_channels(clock.function());
    p2.publish_keys(base::Secret("a"), base::Secret("b"));
    const auto first = r2.take_current();
    clock.advance(60s);
    p2.publish_keys(base::Secret("a"), base::Secret("b"));
    EXPECT_TRUE(r2.has_unseen());
    const auto second = r2.take_current();
    EXPECT_FALSE(r2.has_unseen());
    EXPECT_NE(first, second);
    EXPECT_TRUE(r2.is_fresh(*second, Timings{}.key_fresh_for));
    EXPECT_FALSE(r2.is_fresh(*first, Timings{}.key_fresh_for));
}

TEST(KeyReceiver, ACopyStartsFromTheSameSeenPublication) {
    auto [publisher, receiver] = new_key_channels();
    publisher.publish_keys(base::Secret("a"), base::Secret("b"));
    receiver.take_current();
    KeyReceiver copy = receiver;
    EXPECT_FALSE(copy.has_unseen());
    EXPECT_TRUE(copy.can_request());
    publisher.publish_keys(base::Secret("c"), base::Secret("d"));
    EXPECT_TRUE(copy.has_unseen());
    EXPECT_TRUE(receiver.has_unseen());
}

}  // namespace
}  // namespace vx::pipeline
