// The keeper's timing and branch rules, on a virtual clock and an in-memory server.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "account/lease_keeper.hpp"
#include "account/tests/scripted_transport.hpp"
#include "account/tests/virtual_clock.hpp"
#include "base/log.hpp"

namespace vx::account {
namespace {

using nlohmann::json;
using test::ScriptedTransport;
using test::VirtualClock;

struct Finish {
    std::int64_t lease_id;
    std::int64_t used;
    bool end_session;
    double at;  // seconds on the virtual clock
};

// The account server's lease desk, in memory: what it grants and whether it answers.
class LeaseDesk {
public:
    enum class Mode { grant, refuse, unreachable };

    explicit LeaseDesk(std::shared_ptr<VirtualClock> clock) : clock_(std::move(clock)) {}

    base::Result<HttpResponse> answer(const HttpRequest& request) {
        std::lock_guard lock(mutex_);
        const double at = std::chrono::duration<double>(clock_->now() - origin).count();
        if (request.url.ends_with("/finish")) {
            if (finish_unreachable) return base::fail("connecting: Connection refused");
            const auto body = json::parse(*request.json_body);
            const auto id = std::stoll(request.url.substr(request.url.find("/lease/") + 7));
            finishes.push_back(Finish{id, body["usedSeconds"].get<std::int64_t>(), body["endSession"].get<bool>(), at});
            return HttpResponse{200, R"({"balanceSeconds":777})"};
        }
        lease_times.push_back(at);
        lease_bodies.push_back(*request.json_body);
        if (mode == Mode::unreachable) return base::fail("connecting: Connection refused");
        if (mode == Mode::refuse) return HttpResponse{402, json{{"error", refusal}}.dump()};
        const std::int64_t id = ++last_id;
        return HttpResponse{200,
                            json{{"leaseId", id},
                                 {"sessionId", 42},
                                 {"grantedSeconds", grant},
                                 {"balanceSeconds", 1000},
                                 {"keys", {{"stt", "stt-" + std::to_string(id)}, {"tts", "tts-" + std::to_string(id)}}}}
                                .dump()};
    }

    void reset(KeeperClock::Clock::time_point start, std::int64_t first_grant) {
        std::lock_guard lock(mutex_);
        origin = start;
        mode = Mode::grant;
        refusal = "insufficient_balance";
        finish_unreachable = false;
        grant = first_grant;
        last_id = 1;
        lease_times.clear();
        lease_bodies.clear();
        finishes.clear();
    }

    std::mutex mutex_;
    KeeperClock::Clock::time_point origin;
    Mode mode = Mode::grant;
    std::string refusal = "insufficient_balance";
    bool finish_unreachable = false;
    std::int64_t grant = 600;
    std::int64_t last_id = 1;
    std::vector<double> lease_times;
    std::vector<std::string> lease_bodies;
    std::vector<Finish> finishes;

private:
    std::shared_ptr<VirtualClock> clock_;
};

class KeeperTest : public ::testing::Test {
protected:
    // Starts a keeper on a first lease received now; times in the test count from here.
    void start(std::int64_t first_grant, std::int64_t balance = 1000,
               LeaseDesk::Mode renewals = LeaseDesk::Mode::grant) {
        origin = clock->now();
        desk.reset(origin, first_grant);
        desk.mode = renewals;
        end_record = std::make_shared<EndRecord>();
        auto [publisher, receiver] = pipeline::new_key_channels([clock = clock] { return clock->now(); });
        keys.emplace(std::move(receiver));
        Lease first;
        first.lease_id = 1;
        first.session_id = 42;
        first.granted_seconds = first_grant;
        first.balance_seconds = balance;
        KeeperInputs inputs{client,
                            base::Secret("token"),
                            std::move(publisher),
                            std::move(first),
                            clock->now(),
                            [end = end_record](BillingEndReason reason) {
                                std::lock_guard lock(end->mutex);
                                end->reason = reason;
                                end->thread = std::this_thread::get_id();
                            },
                            clock,
                            KeeperTimings{}};
        session.emplace(start_lease_keeper(io.get_executor(), std::move(inputs)));
        clock->advance_to(clock->now(), io);
    }

    KeeperClock::Clock::time_point time(double seconds) const {
        return origin +
               std::chrono::duration_cast<KeeperClock::Clock::duration>(std::chrono::duration<double>(seconds));
    }
    void at(double seconds) { clock->advance_to(time(seconds), io); }

    std::optional<BillingEndReason> end_reason() {
        // The callback runs on a thread of its own; give it a moment.
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard lock(end_record->mutex);
                if (end_record->reason) return end_record->reason;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

    std::vector<double> lease_times() {
        std::lock_guard lock(desk.mutex_);
        return desk.lease_times;
    }
    std::vector<Finish> finishes() {
        std::lock_guard lock(desk.mutex_);
        return desk.finishes;
    }

    KeeperClock::Clock::time_point origin;
    std::shared_ptr<base::CaptureSink> log = std::make_shared<base::CaptureSink>();
    base::ScopedSink scoped{log};
    boost::asio::io_context io;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    LeaseDesk desk{clock};
    std::shared_ptr<ScriptedTransport> transport =
        std::make_shared<ScriptedTransport>([this](const HttpRequest& r) { return desk.answer(r); });
    BillingClient client{"https://account.test", transport};
    std::optional<pipeline::KeyReceiver> keys;
    std::optional<BillingSession> session;
    // Shared with the callback's own thread, which may outlive the test.
    struct EndRecord {
        std::mutex mutex;
        std::optional<BillingEndReason> reason;
        std::thread::id thread;
    };
    std::shared_ptr<EndRecord> end_record = std::make_shared<EndRecord>();
    bool ended_now() {
        std::lock_guard lock(end_record->mutex);
        return end_record->reason.has_value();
    }
};

TEST_F(KeeperTest, A600sGrantRenewsAt570sAndEachReplacedLeaseIsFinishedOnce) {
    start(600);
    at(569.999);
    EXPECT_TRUE(lease_times().empty());
    at(570);
    ASSERT_EQ(lease_times(), (std::vector<double>{570}));
    EXPECT_EQ(desk.lease_bodies[0], R"({"sessionId":42})");
    ASSERT_EQ(finishes().size(), 1u);
    EXPECT_EQ(finishes()[0].lease_id, 1);
    EXPECT_EQ(finishes()[0].used, 570);
    EXPECT_FALSE(finishes()[0].end_session);
    EXPECT_TRUE(log->contains("INFO vexorandel_account: lease 1 renewed as 2 (600s granted)"));

    const auto pair = keys->take_current();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->stt.expose(), "stt-2");
    EXPECT_EQ(pair->issued, time(570));

    at(1140);
    EXPECT_EQ(lease_times(), (std::vector<double>{570, 1140}));
    at(1240.5);
    auto wait = stop_keeper(std::move(*session));
    session.reset();
    clock->advance_to(clock->now(), io);
    const auto result = wait.wait_for(std::chrono::seconds(1));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 777);
    const auto done = finishes();
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[2].lease_id, 3);
    EXPECT_EQ(done[2].used, 101);
    EXPECT_TRUE(done[2].end_session);
    EXPECT_TRUE(keys->closed()) << "the publishing end goes with the keeper";
}

TEST_F(KeeperTest, ShortGrantsRenewHalfWayThrough) {
    const std::pair<std::int64_t, double> cases[] = {{45, 22.5}, {59, 29.5}, {60, 30}, {50, 25}, {1, 0.5}};
    for (const auto& [grant, renewal] : cases) {
        start(grant);
        at(renewal - 0.001);
        EXPECT_TRUE(lease_times().empty()) << grant;
        at(renewal);
        EXPECT_EQ(lease_times(), (std::vector<double>{renewal})) << grant;
        session.reset();
        clock->advance_to(clock->now(), io);
    }
}

TEST_F(KeeperTest, ARefusalStopsRenewalsAndEndsTheRunAtExpiry) {
    start(600);
    desk.mode = LeaseDesk::Mode::refuse;
    at(570);
    ASSERT_EQ(lease_times().size(), 1u);
    EXPECT_TRUE(
        log->contains("INFO vexorandel_account: renewal refused: billing server refused: insufficient_balance"));
    keys->request_renewal();
    keys->request_renewal();
    at(599.999);
    EXPECT_EQ(lease_times().size(), 1u) << "no renewal after a refusal, asked for or due";
    EXPECT_FALSE(ended_now());
    at(600);
    EXPECT_EQ(end_reason(), BillingEndReason::out_of_balance);
    EXPECT_NE(end_record->thread, std::this_thread::get_id());
    EXPECT_TRUE(log->contains("INFO vexorandel_account: billing ends the session: OutOfBalance"));
    const auto done = finishes();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].lease_id, 1);
    EXPECT_EQ(done[0].used, 600);
    EXPECT_TRUE(done[0].end_session);
    EXPECT_EQ(done[0].at, 600);
    EXPECT_EQ(lease_times().size(), 1u);
}

TEST_F(KeeperTest, RefusalCodesGiveTheirReasons) {
    const std::pair<const char*, BillingEndReason> cases[] = {{"disabled", BillingEndReason::disabled},
                                                              {"unauthorized", BillingEndReason::unauthorized}};
    for (const auto& [code, reason] : cases) {
        start(60);
        desk.mode = LeaseDesk::Mode::refuse;
        desk.refusal = code;
        at(60);
        EXPECT_EQ(end_reason(), reason) << code;
    }
}

TEST_F(KeeperTest, AnUnreachableServerIsRetriedEvery5sAndEndsTheRunAtExpiry) {
    start(600);
    desk.mode = LeaseDesk::Mode::unreachable;
    at(599.999);
    EXPECT_EQ(lease_times(), (std::vector<double>{570, 575, 580, 585, 590, 595}));
    EXPECT_EQ(log->lines().size(), 6u);
    EXPECT_TRUE(
        log->contains("WARN vexorandel_account: renewal failed, retrying: billing server unreachable: connecting: "
                      "Connection refused"));
    at(600);
    EXPECT_EQ(end_reason(), BillingEndReason::unreachable);
    // At 600 s the retry and the expiry are due together; either may go first.
    EXPECT_LE(lease_times().size(), 7u);
    ASSERT_EQ(finishes().size(), 1u);
    EXPECT_EQ(finishes()[0].used, 600);
    EXPECT_TRUE(finishes()[0].end_session);
}

TEST_F(KeeperTest, OtherRefusalsAreRetriedLikeNetworkFailures) {
    start(600);
    desk.mode = LeaseDesk::Mode::refuse;
    desk.refusal = "upstream_unavailable";
    at(580);
    EXPECT_EQ(lease_times(), (std::vector<double>{570, 575, 580}));
}

TEST_F(KeeperTest, AStopMidLeaseFinishesTheMeasuredSeconds) {
    start(600);
    at(100.5);
    auto wait = stop_keeper(std::move(*session));
    session.reset();
    clock->advance_to(clock->now(), io);
    EXPECT_EQ(wait.wait_for(std::chrono::seconds(1)), std::optional<KeeperWait::Outcome>(777));
    ASSERT_EQ(finishes().size(), 1u);
    EXPECT_EQ(finishes()[0].used, 101);
    EXPECT_TRUE(finishes()[0].end_session);
    EXPECT_FALSE(ended_now());
}

TEST_F(KeeperTest, RequestsDuringASuccessfulRenewalAreDrained) {
    start(600);
    transport->hold();
    at(10);
    keys->request_renewal();
    clock->advance_to(clock->now(), io);
    ASSERT_EQ(transport->sent().size(), 1u) << "the renewal is on its way";
    keys->request_renewal();
    keys->request_renewal();
    transport->release();
    at(20);
    EXPECT_EQ(lease_times().size(), 1u);
    EXPECT_EQ(finishes().size(), 1u);
    EXPECT_EQ(finishes()[0].used, 10);
}

TEST_F(KeeperTest, RequestsDuringAFailedRenewalAreServedAtOnce) {
    start(600);
    desk.mode = LeaseDesk::Mode::unreachable;
    transport->hold();
    at(10);
    keys->request_renewal();
    clock->advance_to(clock->now(), io);
    keys->request_renewal();
    keys->request_renewal();
    transport->release();
    at(10);
    EXPECT_EQ(lease_times(), (std::vector<double>{10, 10, 10}));
    at(15);
    EXPECT_EQ(lease_times(), (std::vector<double>{10, 10, 10, 15}));
}

TEST_F(KeeperTest, RemainingSecondsCountsDownTheGrant) {
    start(600, 1000);
    const std::pair<double, std::int64_t> cases[] = {{0, 1600}, {100.4, 1500}, {100.5, 1499}, {600, 1000}, {700, 1000}};
    for (const auto& [seconds, remaining] : cases) {
        desk.mode = LeaseDesk::Mode::refuse;  // keeps the first lease in place
        at(seconds);
        EXPECT_EQ(session->remaining_seconds(), remaining) << seconds;
    }
}

TEST_F(KeeperTest, HostileGrantsAreCutToADayAndHugeBalancesSaturate) {
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t day = max_grant_seconds;
    struct Case {
        const char* name;
        std::int64_t grant;
        std::int64_t balance;
        std::int64_t remaining_at_100s;
    };
    const Case cases[] = {
        {"ten billion seconds", 10'000'000'000, 1000, 1000 + day - 100},
        {"the 64-bit limit", top, 1000, 1000 + day - 100},
        {"a balance at the limit", 600, top, top},
        {"a balance just below the limit", 600, top - 10, top},
        {"the lowest balance", 600, std::numeric_limits<std::int64_t>::min(),
         std::numeric_limits<std::int64_t>::min() + 500},
    };
    for (const auto& c : cases) {
        start(c.grant, c.balance, LeaseDesk::Mode::refuse);
        at(100);
        EXPECT_FALSE(ended_now()) << c.name;
        EXPECT_EQ(session->remaining_seconds(), c.remaining_at_100s) << c.name;
        const std::int64_t granted = std::min(c.grant, day);
        at(static_cast<double>(granted) - 0.001);
        EXPECT_FALSE(ended_now()) << c.name;
        at(static_cast<double>(granted));
        EXPECT_EQ(end_reason(), BillingEndReason::out_of_balance) << c.name;
        ASSERT_EQ(finishes().size(), 1u) << c.name;
        EXPECT_EQ(finishes()[0].used, granted) << c.name << ": the seconds that could be used, not the figure sent";
        session.reset();
        clock->advance_to(clock->now(), io);
    }
}

TEST_F(KeeperTest, AHostileRenewalIsCutToADayToo) {
    start(600);
    desk.grant = 10'000'000'000;
    at(570);
    ASSERT_EQ(lease_times().size(), 1u);
    EXPECT_TRUE(log->contains("lease 2 grants 10000000000s; taken as 86400s"));
    at(570 + 86400 - 30 - 0.001);
    EXPECT_EQ(lease_times().size(), 1u);
    EXPECT_FALSE(ended_now());
    at(570 + 86400 - 30);
    EXPECT_EQ(lease_times().size(), 2u);
    EXPECT_FALSE(ended_now());
}

TEST_F(KeeperTest, AZeroGrantIsDueAtOnce) {
    // A failed renewal is retried only in 5 s, so at most one renewal comes before the end.
    start(0, 1000, LeaseDesk::Mode::unreachable);
    EXPECT_EQ(end_reason(), BillingEndReason::unreachable);
    EXPECT_LE(lease_times().size(), 1u);
    ASSERT_EQ(finishes().size(), 1u);
    EXPECT_EQ(finishes()[0].used, 0);
}

TEST_F(KeeperTest, StopAfterTheKeeperEndedHandsOverItsResult) {
    start(60);
    desk.mode = LeaseDesk::Mode::refuse;
    at(60);
    ASSERT_EQ(end_reason(), BillingEndReason::out_of_balance);
    auto wait = stop_keeper(std::move(*session));
    session.reset();
    EXPECT_EQ(wait.wait_for(std::chrono::milliseconds(10)), std::optional<KeeperWait::Outcome>(777));
    EXPECT_EQ(finishes().size(), 1u);
}

TEST_F(KeeperTest, FinishRetriesThreeTimesThenGivesUp) {
    start(600);
    desk.finish_unreachable = true;
    at(50);
    auto wait = stop_keeper(std::move(*session));
    session.reset();
    clock->advance_to(clock->now(), io);
    EXPECT_FALSE(wait.wait_for(std::chrono::milliseconds(1)).has_value());
    at(59.999);
    EXPECT_FALSE(wait.wait_for(std::chrono::milliseconds(1)).has_value()) << "three waits of 5 s";
    at(65);
    EXPECT_EQ(wait.wait_for(std::chrono::milliseconds(10)), std::optional<KeeperWait::Outcome>(KeeperWait::Outcome{}));
    EXPECT_TRUE(log->contains("finishing lease 1 (attempt 3): billing server unreachable"));
    EXPECT_FALSE(log->contains("attempt 4"));
}

TEST_F(KeeperTest, DroppingTheSessionStopsTheKeeper) {
    start(600);
    at(30);
    session.reset();
    clock->advance_to(clock->now(), io);
    ASSERT_EQ(finishes().size(), 1u);
    EXPECT_EQ(finishes()[0].used, 30);
    EXPECT_TRUE(finishes()[0].end_session);
}

TEST(RoundedSeconds, HalvesGoAwayFromZero) {
    using std::chrono::milliseconds;
    EXPECT_EQ(rounded_seconds(milliseconds(100400)), 100);
    EXPECT_EQ(rounded_seconds(milliseconds(100500)), 101);
    EXPECT_EQ(rounded_seconds(milliseconds(-1500)), -2);
    EXPECT_EQ(rounded_seconds(milliseconds(0)), 0);
}

}  // namespace
}  // namespace vx::account
