// The keeper in real time against the fake account server, with grants of 2-3 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "account/lease_keeper.hpp"
#include "base/log.hpp"
#include "testing/fake_account_server.hpp"

namespace vx::account {
namespace {

using namespace std::chrono_literals;
using fake::FakeAccountServer;

// Written by the end callback on one thread and polled by the test on another, hence the mutex. It
// is held through a shared_ptr so that a callback running late still has a valid record to write
// to.
struct EndRecord {
    std::mutex mutex;
    std::optional<BillingEndReason> reason;
    std::thread::id thread;
};

// Two threads run the io_context, which leaves the test thread free to sleep and block on futures
// while the keeper works. A test calls start_server before start_keeper, because the client and
// token come from it.
class LiveKeeperTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 2; ++i) runners.emplace_back([this] { io.run(); });
    }
    void TearDown() override {
        // Dropping the guard alone would still let run() wait for pending timers and requests;
        // stop() abandons them. The threads must be joined before the vector is destroyed, since
        // destroying a joinable std::thread terminates the process.
        work.reset();
        io.stop();
        for (auto& t : runners) t.join();
    }

    void start_server(std::int64_t balance, std::int64_t lease_seconds) {
        fake::FakeServerOptions options;
        options.users = {{"ann", "password1", balance, false}};
        options.lease_seconds = lease_seconds;
        server = std::move(*FakeAccountServer::start(options));
        client = new_billing_client(server->url());
        token = base::Secret(server->issue_token("ann"));
    }

    BillingSession start_keeper(KeeperTimings timings = {}) {
        // Blocking on get() works because the runners drive the coroutine; called on those
        // threads, such waits could use up the ones needed to finish it.
        auto first = boost::asio::co_spawn(io, post_lease(client, token, std::nullopt), boost::asio::use_future).get();
        EXPECT_TRUE(first.has_value());
        auto [publisher, receiver] = pipeline::new_key_channels();
        // The first pair is published before the publisher is moved into the inputs, so the
        // receiver has keys from the start.
        publisher.publish_keys(first->keys.stt, first->keys.tts);
        keys.emplace(std::move(receiver));
        KeeperInputs inputs{client,
                            token,
                            std::move(publisher),
                            std::move(*first),
                            std::chrono::steady_clock::now(),
                            [end = end](BillingEndReason reason) {
                                std::lock_guard lock(end->mutex);
                                end->reason = reason;
                                end->thread = std::this_thread::get_id();
                            },
                            steady_keeper_clock(),
                            timings};
        return start_lease_keeper(io.get_executor(), std::move(inputs));
    }

    // The reason the end callback was given, once it ran; none when `limit` passed first.
    std::optional<BillingEndReason> wait_for_end(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                std::lock_guard lock(end->mutex);
                // The reason and the deadline are checked under one lock, so a reason that arrives
                // just at the limit is still returned.
                if (end->reason || std::chrono::steady_clock::now() > deadline) return end->reason;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    // Waits until every lease the server granted is finished or `limit` passes.
    std::vector<fake::FakeLease> settled_leases(std::chrono::milliseconds limit = 3s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto leases = server->leases();
            const bool all = std::all_of(leases.begin(), leases.end(), [](const auto& l) { return l.finished; });
            if (all || std::chrono::steady_clock::now() > deadline) return leases;
            std::this_thread::sleep_for(20ms);
        }
    }

    std::shared_ptr<base::CaptureSink> log = std::make_shared<base::CaptureSink>();
    base::ScopedSink scoped{log};
    boost::asio::io_context io;
    // Keeps run() from returning while nothing is queued. It is optional so that TearDown can
    // release it early, and it must be declared after io, which initialises it.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
    std::vector<std::thread> runners;
    std::unique_ptr<FakeAccountServer> server;
    BillingClient client;
    base::Secret token;
    // Empty until start_keeper creates the channel.
    std::optional<pipeline::KeyReceiver> keys;
    std::shared_ptr<EndRecord> end = std::make_shared<EndRecord>();
};

TEST_F(LiveKeeperTest, EveryLeaseIsFinishedOnceAndOnlyTheLastEndsTheSession) {
    start_server(1000, 2);
    auto session = start_keeper();
    // With 2 s grants, renewals fall near 1, 2 and 3 s. That makes about four leases, and asking
    // for three leaves room for a slow machine.
    std::this_thread::sleep_for(3500ms);
    const auto balance = stop_keeper(std::move(session)).wait_for(5s);
    ASSERT_TRUE(balance.has_value());
    EXPECT_EQ(*balance, server->balance("ann"));

    const auto leases = settled_leases();
    ASSERT_GE(leases.size(), 3u) << "renewed about every second";
    for (const auto& lease : leases) {
        EXPECT_TRUE(lease.finished) << lease.id;
        EXPECT_EQ(lease.finish_count, 1) << lease.id;
        EXPECT_EQ(lease.end_session, lease.id == leases.back().id) << lease.id;
    }
    ASSERT_EQ(server->sessions().size(), 1u);
    EXPECT_EQ(server->sessions()[0].state, "ended");
    // A stop requested by the caller is not reported through the end callback; that is for endings
    // the keeper decides itself.
    EXPECT_FALSE(end->reason.has_value());
    EXPECT_TRUE(keys->closed());
}

TEST_F(LiveKeeperTest, ADirectionAskingForKeysGetsARenewedPairAndLearnsWhenBillingStops) {
    // A 600 s grant puts the timed renewal far beyond this test, so a second lease can only come
    // from the key request.
    start_server(1000, 600);
    auto session = start_keeper();
    // The copy watches the same channel as keys, so it sees the renewed pair and later the
    // closing.
    pipeline::KeyReceiver direction = *keys;
    pipeline::Timings timings;
    timings.key_fresh_for = 300ms;
    timings.key_wait = 2s;
    std::this_thread::sleep_for(400ms);  // the first pair is too old by now
    const auto started = std::chrono::steady_clock::now();
    const auto pair =
        boost::asio::co_spawn(io, pipeline::fresh_keys(direction, timings), boost::asio::use_future).get();
    ASSERT_TRUE(pair.has_value()) << pair.error().one_line();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    ASSERT_EQ(server->leases().size(), 2u) << "the request was answered by a renewal";

    EXPECT_TRUE(stop_keeper(std::move(session)).wait_for(3s).has_value());
    // The first lease took 600 of the 1000 seconds, which leaves 400 for the renewal.
    EXPECT_TRUE(log->contains("INFO vexorandel_account: lease 1 renewed as 2 (400s granted)"));
    EXPECT_TRUE(direction.closed());
    std::this_thread::sleep_for(400ms);  // a still fresh pair would be handed out even now
    const auto after =
        boost::asio::co_spawn(io, pipeline::fresh_keys(direction, timings), boost::asio::use_future).get();
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().one_line(), "billing stopped");
}

TEST_F(LiveKeeperTest, RunningOutOfBalanceCallsBackOnAThreadOfItsOwn) {
    // 3 s of balance in 2 s leases: a few short renewals (with the refunds), then a refusal.
    start_server(3, 2);
    auto session = start_keeper();
    ASSERT_EQ(wait_for_end(5s), BillingEndReason::out_of_balance);
    // The callback runs neither on the test thread nor on an io thread, so one that blocks does
    // not hold up the io_context.
    EXPECT_NE(end->thread, std::this_thread::get_id());
    for (const auto& runner : runners) EXPECT_NE(end->thread, runner.get_id());
    // Stopping a keeper that has already ended by itself must still deliver a result.
    EXPECT_TRUE(stop_keeper(std::move(session)).wait_for(3s).has_value());
    const auto leases = settled_leases();
    ASSERT_GE(leases.size(), 2u);
    // The last lease is used in full, so nothing is refunded and the balance ends at exactly 0.
    EXPECT_EQ(leases.back().used, leases.back().granted);
    for (const auto& lease : leases) {
        EXPECT_EQ(lease.finish_count, 1) << lease.id;
        EXPECT_EQ(lease.end_session, lease.id == leases.back().id) << lease.id;
    }
    EXPECT_EQ(server->balance("ann"), 0);
    EXPECT_TRUE(log->contains("renewal refused: billing server refused: insufficient_balance"));
}

TEST_F(LiveKeeperTest, AStoppedServerGivesAWarnLinePerRetryAndAnUnreachableEnd) {
    start_server(1000, 3);
    KeeperTimings timings;
    timings.retry_delay = 300ms;
    timings.finish_retry_delay = 100ms;
    auto session = start_keeper(timings);
    // The server goes down only after start_keeper has obtained the first lease, which needs a
    // live server.
    server->stop();
    EXPECT_EQ(wait_for_end(6s), BillingEndReason::unreachable);
    const auto result = stop_keeper(std::move(session)).wait_for(3s);
    // The result has two layers: the outer one is empty when the wait ran out, the inner one when
    // the final finish failed. Here the keeper answers in time, but with a failure.
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value()) << "the last finish could not reach the server";
    const auto lines = log->lines();
    const auto retries = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("WARN vexorandel_account: renewal failed, retrying: billing server unreachable: ");
    });
    // Tries near 1.5, 1.8, 2.1, 2.4 and 2.7 s make five, with perhaps a sixth at 3 s; the bounds
    // allow one either way.
    EXPECT_GE(retries, 4);  // renewal due at 1.5 s, then every 0.3 s until 3 s
    EXPECT_LE(retries, 7);
    EXPECT_TRUE(log->contains("INFO vexorandel_account: billing ends the session: Unreachable"));
}

TEST_F(LiveKeeperTest, FinishLeaseTriesThreeTimesAgainstAStoppedServer) {
    start_server(1000, 3);
    server->stop();
    KeeperTimings timings;
    timings.finish_retry_delay = 100ms;
    const auto started = std::chrono::steady_clock::now();
    const auto result =
        boost::asio::co_spawn(io, finish_lease(client, token, 5, 10, true, steady_keeper_clock(), timings),
                              boost::asio::use_future)
            .get();
    EXPECT_FALSE(result.has_value());
    // Two equal pauses of 100 ms would add up to only 200 ms, so this bound asks for more waiting
    // than that across the three attempts.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_TRUE(
            log->contains("WARN vexorandel_account: finishing lease 5 (attempt " + std::to_string(attempt) + "): "))
            << attempt;
    }
    // The three attempt warnings are the whole log; giving up adds no line of its own.
    EXPECT_EQ(log->lines().size(), 3u);
}

TEST_F(LiveKeeperTest, AQuitWaitOnAHangingServerReturnsWithinItsLimit) {
    start_server(1000, 600);
    // The finish request gets no answer, so only the limit given to wait_for can end the wait.
    server->script(fake::Route::finish, fake::RouteScript::hanging());
    auto session = start_keeper();
    std::this_thread::sleep_for(100ms);
    const auto started = std::chrono::steady_clock::now();
    const auto result = stop_keeper(std::move(session)).wait_for(5s);
    const auto took = std::chrono::steady_clock::now() - started;
    // Here the outer layer is empty: the time ran out before the keeper had any result, unlike
    // with a stopped server. The lower bound below shows that the full limit was used.
    EXPECT_FALSE(result.has_value());
    EXPECT_LT(took, 5100ms);
    EXPECT_GE(took, 4900ms);
}

}  // namespace
}  // namespace vx::account
