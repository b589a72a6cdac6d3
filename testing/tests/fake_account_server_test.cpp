// The fake keeps real state: what it books must add up like the real server's would.
#include <gtest/gtest.h>

#include <thread>

#include "account/billing_client.hpp"
#include "testing/fake_account_server.hpp"
#include "testing/support.hpp"

namespace vx::fake {
namespace {

using account::BillingError;
using vx::test::run_task;
using namespace std::chrono_literals;

class FakeServerTest : public ::testing::Test {
protected:
    void start(FakeServerOptions options = {}) {
        options.users = {{"ann", "password1", 1000, false}, {"bob", "password2", 100, false}};
        server = std::move(*FakeAccountServer::start(options));
        client = account::new_billing_client(server->url());
    }
    base::Secret token(const std::string& user) { return base::Secret(server->issue_token(user)); }

    std::unique_ptr<FakeAccountServer> server;
    account::BillingClient client;
};

TEST_F(FakeServerTest, LeasesReserveAndFinishesRefundTheUnusedPart) {
    start();
    const auto ann = token("ann");
    const auto lease = *run_task(account::post_lease(client, ann, std::nullopt));
    EXPECT_EQ(lease.granted_seconds, 600);
    EXPECT_EQ(lease.balance_seconds, 400);
    EXPECT_EQ(run_task(account::post_lease_finish(client, ann, lease.lease_id, 1000, false)), 400)
        << "used is capped at the grant";

    const auto second = *run_task(account::post_lease(client, ann, lease.session_id));
    EXPECT_EQ(second.granted_seconds, 400);
    EXPECT_EQ(run_task(account::post_lease_finish(client, ann, second.lease_id, -5, true)), 400)
        << "negative counts as 0";
    EXPECT_EQ(run_task(account::post_lease_finish(client, ann, second.lease_id, 1, true)).error(),
              BillingError::refused("lease_finished"));
    EXPECT_EQ(run_task(account::post_lease(client, ann, lease.session_id)).error(),
              BillingError::refused("lease_finished"))
        << "an ended session takes no more leases";

    const auto me = *run_task(account::get_me(client, ann));
    ASSERT_EQ(me.recent_sessions.size(), 1u);
    EXPECT_EQ(me.recent_sessions[0].state, "ended");
    EXPECT_EQ(me.recent_sessions[0].used_seconds, 600);
    EXPECT_TRUE(me.recent_sessions[0].ended_at.has_value());
    EXPECT_EQ(me.month_used_seconds, 600);

    const auto bob = token("bob");
    EXPECT_EQ(run_task(account::post_lease_finish(client, bob, lease.lease_id, 1, true)).error(),
              BillingError::refused("not_found"));
    EXPECT_EQ(run_task(account::post_lease(client, bob, lease.session_id)).error(), BillingError::refused("not_found"));
    EXPECT_EQ(run_task(account::post_lease(client, bob, std::nullopt))->granted_seconds, 100);
    EXPECT_EQ(run_task(account::post_lease(client, bob, std::nullopt)).error(),
              BillingError::refused("insufficient_balance"));
}

TEST_F(FakeServerTest, AnUnfinishedLeaseTimesItsSessionOut) {
    FakeServerOptions options;
    options.lease_seconds = 1;
    options.lease_grace = 100ms;
    start(options);
    const auto ann = token("ann");
    const auto lease = *run_task(account::post_lease(client, ann, std::nullopt));
    std::this_thread::sleep_for(1200ms);
    const auto me = *run_task(account::get_me(client, ann));
    ASSERT_EQ(me.recent_sessions.size(), 1u);
    EXPECT_EQ(me.recent_sessions[0].state, "timeout");
    EXPECT_EQ(me.recent_sessions[0].used_seconds, 1);
    EXPECT_EQ(run_task(account::post_lease_finish(client, ann, lease.lease_id, 1, true)).error(),
              BillingError::refused("lease_finished"));
}

TEST_F(FakeServerTest, AccountRulesAndRefusals) {
    start();
    EXPECT_EQ(run_task(account::post_register(client, "ab", base::Secret("longenough"))).error(),
              BillingError::refused("invalid_input"));
    EXPECT_EQ(run_task(account::post_register(client, "carl", base::Secret("short"))).error(),
              BillingError::refused("invalid_input"));
    EXPECT_EQ(run_task(account::post_register(client, "ann", base::Secret("longenough"))).error(),
              BillingError::refused("username_taken"));
    const auto carl = run_task(account::post_register(client, "carl", base::Secret("longenough")));
    ASSERT_TRUE(carl.has_value());
    EXPECT_EQ(carl->user.balance_seconds, 0);
    EXPECT_TRUE(run_task(account::post_login(client, "carl", base::Secret("longenough"))).has_value());

    const auto ann = token("ann");
    ASSERT_TRUE(run_task(account::post_logout(client, ann)).has_value());
    EXPECT_EQ(run_task(account::get_me(client, ann)).error(), BillingError::refused("unauthorized"));

    const auto bob = token("bob");
    server->set_disabled("bob", true);
    EXPECT_EQ(run_task(account::get_me(client, bob)).error(), BillingError::refused("disabled"));
    EXPECT_EQ(run_task(account::post_lease(client, bob, std::nullopt)).error(), BillingError::refused("disabled"));
    server->set_upstream_available(false);
    EXPECT_EQ(run_task(account::post_lease(client, token("carl"), std::nullopt)).error(),
              BillingError::refused("upstream_unavailable"));
}

TEST_F(FakeServerTest, ScriptsApplyAsManyTimesAsAskedAndEveryRequestIsRecorded) {
    start();
    server->script(Route::config, RouteScript::answer(500, "{}").once());
    EXPECT_FALSE(run_task(account::get_server_config(client)).has_value());
    EXPECT_TRUE(run_task(account::get_server_config(client)).has_value());
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].route, Route::config);
    EXPECT_EQ(requests[0].method, "GET");
}

}  // namespace
}  // namespace vx::fake
