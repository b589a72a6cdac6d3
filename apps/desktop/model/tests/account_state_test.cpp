/*
 * Runs an Account against a fake account server and an in-memory credential store, and checks its
 * snapshot, the stored entry and the emitted events after each step. The fixture runs an
 * io_context on a thread of its own: coroutines go there, while the test thread blocks on their
 * futures or lets several of them overlap. The store is filled before start(), because a
 * remembered login is picked up when the account is created. Races are staged with one delayed
 * profile answer, or with a store whose removal waits for a signal. The tests without the fixture
 * cover the text forms, the error messages and the store that marks a login as forgotten.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "apps/desktop/model/account_state.hpp"
#include "apps/desktop/model/forget_marked_store.hpp"
#include "apps/desktop/model/tests/memory_credential_store.hpp"
#include "base/log.hpp"
#include "testing/fake_account_server.hpp"
#include "testing/support.hpp"

namespace vx::desktop {
namespace {

using fake::FakeAccountServer;
using fake::Route;
using fake::RouteScript;
using namespace std::chrono_literals;

// Records every "account-changed" payload.
class Events {
public:
    // The callback keeps a pointer to this object, so an Events must outlive the tasks that hold
    // its emitter. The lock is needed because coroutines emit on the runner thread while the test
    // thread reads.
    AccountEmitter emitter() {
        return [this](const AccountSnapshot& s) {
            std::lock_guard lock(mutex_);
            seen_.push_back(s);
        };
    }
    // Returns a copy made under the lock, so a test can index into it while later events still
    // arrive.
    std::vector<AccountSnapshot> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::size_t count() const { return seen().size(); }

private:
    mutable std::mutex mutex_;
    std::vector<AccountSnapshot> seen_;
};

// Each test gets a fresh server, store and event list. The test thread plays the part of the
// program's other threads, and `runner` is the only thread that runs `io`.
class AccountStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::FakeServerOptions options;
        // The balances differ on purpose: a snapshot showing 1000 holds ann's profile and one
        // showing 70 holds bob's, which is how the late-answer tests tell whose data landed.
        options.users = {{"ann", "password1", 1000, false}, {"bob", "password2", 70, false}};
        server = std::move(*FakeAccountServer::start(options));
        store = std::make_shared<test::MemoryCredentialStore>();
        // Started last, when the server and the store are in place. The work guard exists since
        // construction, so run() does not return at once for want of tasks.
        runner = std::thread([this] { io.run(); });
    }
    void TearDown() override {
        // The guard must go before the join: while it lives, run() never returns and join() would
        // wait for ever. Without the join, destroying a running std::thread would end the whole
        // process.
        work.reset();
        runner.join();
    }

    template <class T>
    T await(boost::asio::awaitable<T> task) {
        // Blocks the caller until the coroutine has finished and rethrows what it threw. Call it
        // from the test thread only: on the runner thread it would wait for a task that this same
        // thread has to run.
        return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
    }

    // Each call makes a new account and client over the same store, so a second start() in a test
    // stands for the next program start.
    std::shared_ptr<Account> start() { return init_account(account::new_billing_client(server->url()), store, pool); }

    void remember(const std::string& user, const std::string& token) {
        // Sets the entry directly rather than through store(), so the failure switches of the
        // memory store play no part in the preparation.
        store->entry = remembered_text(Remembered{user, base::Secret(token)});
    }

    account::LoggedIn login(const std::string& user, const std::string& password) {
        // Uses a client of its own, so the account under test knows nothing of this login until
        // the answer is handed to remember_login.
        auto client = account::new_billing_client(server->url());
        return *await(account::post_login(client, user, base::Secret(password)));
    }

    std::unique_ptr<FakeAccountServer> server;
    std::shared_ptr<test::MemoryCredentialStore> store;
    base::BlockingPool pool{2};
    boost::asio::io_context io;
    // Optional so that TearDown can drop the guard while `io` itself lives on.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
    std::thread runner;
    Events events;
};

TEST(RememberedLogin, ReadsObjectsAndArraysAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool usable;
    };
    const Case cases[] = {
        {R"({"username":"ann","token":"t1"})", true},
        {" \n{\"username\":\"ann\",\"token\":\"t1\"}\t ", true},
        {R"({"username":"ann","token":"t1","extra":[1]})", true},
        {R"(["ann","t1"])", true},
        {"not json", false},
        {R"({"username":"ann"})", false},
        {R"({"username":"ann","token":5})", false},
        {R"({"username":"ann","token":"a","token":"b"})", false},
        {R"({"username":"ann","token":"t1"} x)", false},
        {R"(["ann"])", false},
        {R"(["ann","t1","x"])", false},
        {"", false},
        // The token goes into a request header: a line break there would add headers of its own.
        {R"({"username":"ann","token":"t1\r\nX-Evil: 1"})", false},
        {R"(["ann","t\u00e91"])", false},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_remembered(c.text);
        EXPECT_EQ(parsed.has_value(), c.usable) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->username, "ann");
            EXPECT_EQ(parsed->token.expose(), "t1");
        }
    }
    // The writer has to escape the quote inside the token; unescaped, it would end the JSON string
    // early and the entry could not be read at the next start.
    EXPECT_EQ(remembered_text(Remembered{"ann", base::Secret("t\"1")}).expose(),
              R"({"username":"ann","token":"t\"1"})");
}

TEST(SnapshotJson, HasTheFixedKeyOrderWithoutWhiteSpace) {
    AccountSnapshot s;
    // An empty optional is written as null and its key stays, so the page finds the same ten keys
    // in every snapshot.
    EXPECT_EQ(snapshot_json(s),
              R"({"signedIn":false,"username":"","balanceSeconds":0,"monthUsedSeconds":0,"recentSessions":[],)"
              R"("updatedAt":0,"offline":false,"remembered":false,"ended":null,"notice":null})");
    s.signed_in = true;
    s.username = "张三";
    // A negative balance goes out as it is and is not raised to zero.
    s.balance_seconds = -5;
    s.month_used_seconds = 61;
    // The values stand for id, startedAt, endedAt, usedSeconds and state. The first session has no
    // end yet, which must come out as "endedAt":null, and the order of the list is kept.
    s.recent_sessions = {{7, 100, std::nullopt, 30, "active"}, {6, 50, 90, 40, "ended"}};
    s.updated_at = 1700000000123;
    s.offline = true;
    s.remembered = true;
    s.ended = "outOfBalance";
    s.notice = "expired";
    EXPECT_EQ(
        snapshot_json(s),
        R"({"signedIn":true,"username":"张三","balanceSeconds":-5,"monthUsedSeconds":61,"recentSessions":[)"
        R"({"id":7,"startedAt":100,"endedAt":null,"usedSeconds":30,"state":"active"},)"
        R"({"id":6,"startedAt":50,"endedAt":90,"usedSeconds":40,"state":"ended"}],)"
        R"("updatedAt":1700000000123,"offline":true,"remembered":true,"ended":"outOfBalance","notice":"expired"})");
}

TEST(AccountErrorMessage, MapsCodesExactly) {
    using account::BillingError;
    // Codes are compared with regard to case: "network" gives the connection message, while
    // "Network" falls through to the general server error, as do the empty code and unknown ones.
    // For an unreachable server the detail text does not reach the user.
    const std::pair<BillingError, const char*> cases[] = {
        {BillingError::unreachable("HTTP 502 Bad Gateway"), "无法连接服务器，请检查网络"},
        {BillingError::refused("network"), "无法连接服务器，请检查网络"},
        {BillingError::refused("disabled"), "该账号已被停用，请联系管理员"},
        {BillingError::refused("unauthorized"), "登录已失效，请重新登录"},
        {BillingError::refused("invalid_input"), "用户名需为 3\u201332 位字母、数字或下划线，密码至少 8 位"},
        {BillingError::refused("username_taken"), "该用户名已被注册"},
        {BillingError::refused("invalid_credentials"), "用户名或密码错误"},
        {BillingError::refused("registration_closed"), "暂未开放注册，请联系管理员创建账号"},
        {BillingError::refused("insufficient_balance"), "余额已用完，请联系管理员充值后再开始同传"},
        {BillingError::refused("upstream_unavailable"), "翻译服务暂时不可用，请稍后重试"},
        {BillingError::refused("Network"), "服务器出错，请稍后重试"},
        {BillingError::refused(""), "服务器出错，请稍后重试"},
        {BillingError::refused("teapot"), "服务器出错，请稍后重试"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(account_error_message(error), text) << error.display();
}

// A start that can't use the entry signs nobody in, but must not delete or rewrite the entry
// either, so the text is compared again after each start.
TEST_F(AccountStateTest, UnusableRememberedEntriesGiveASignedOutStartAndStay) {
    for (const char* text : {"", "not json", R"({"username":"ann"})"}) {
        store->entry = base::Secret(text);
        const auto account = start();
        EXPECT_FALSE(account->account_snapshot().signed_in) << text;
        EXPECT_FALSE(account->current_token().has_value());
        ASSERT_TRUE(store->entry.has_value());
        EXPECT_EQ(store->entry->expose(), text);
    }
    store->entry.reset();
    EXPECT_FALSE(start()->account_snapshot().signed_in);
    store->fail_all = true;
    EXPECT_FALSE(start()->account_snapshot().signed_in);
    // Covers all five starts above, three with unusable texts, one with no entry and one with a
    // failing store: without a token none of them may contact the server.
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(AccountStateTest, RememberedStartIsSignedInUntilTheFirstProfileFillsIn) {
    remember("ann", server->issue_token("ann"));
    const auto account = start();
    AccountSnapshot expected;
    expected.signed_in = true;
    expected.remembered = true;
    expected.username = "ann";
    // Compares whole snapshots, so the balance, the sessions and updated_at must still have their
    // defaults: before the first profile only the name and the two flags are known.
    EXPECT_EQ(account->account_snapshot(), expected);

    await(account->refresh_me(events.emitter()));
    const auto after = account->account_snapshot();
    EXPECT_EQ(after.balance_seconds, 1000);
    // The bound tells milliseconds from seconds: a present time in milliseconds is above 1.6e12,
    // while the same time in seconds is about 1.7e9 and would fail.
    EXPECT_GT(after.updated_at, 1'600'000'000'000);
    EXPECT_TRUE(after.remembered);
    ASSERT_EQ(events.count(), 1u);
    // The page must be sent the same state that account_snapshot() returns, not one from before
    // the update.
    EXPECT_EQ(events.seen()[0], after);
}

TEST_F(AccountStateTest, LoginWithRememberStoresTheAnswerAndWithoutItRemovesTheEntry) {
    const auto account = start();
    const auto first = await(account->remember_login(events.emitter(), login("ann", "password1"), true));
    EXPECT_TRUE(first.signed_in);
    EXPECT_TRUE(first.remembered);
    EXPECT_EQ(first.balance_seconds, 1000);
    ASSERT_TRUE(store->entry.has_value());
    const auto stored = parse_remembered(store->entry->expose());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->username, "ann");
    // The stored token has to be the one in use, or the next start would sign in with a different
    // one.
    EXPECT_EQ(stored->token.expose(), account->current_token()->expose());
    EXPECT_EQ(events.count(), 1u);  // only the profile refresh emits

    // Logging in without remembering also has to remove ann's entry from the first login; left
    // there, it would sign ann in at the next start although bob was the last user.
    const auto second = await(account->remember_login(events.emitter(), login("bob", "password2"), false));
    EXPECT_FALSE(second.remembered);
    EXPECT_EQ(second.username, "bob");
    EXPECT_EQ(second.balance_seconds, 70);
    EXPECT_FALSE(store->entry.has_value());
}

TEST_F(AccountStateTest, AFailedStoreStillSignsInButIsNotRemembered) {
    auto capture = std::make_shared<base::CaptureSink>();
    base::ScopedSink scoped(capture);
    // Lets only the write of the new entry fail. The session goes ahead with the token in memory,
    // and `remembered` stays false so that the page does not promise a sign-in at the next start.
    store->fail_store = true;
    const auto account = start();
    const auto snapshot = await(account->remember_login(events.emitter(), login("ann", "password1"), true));
    EXPECT_TRUE(snapshot.signed_in);
    EXPECT_FALSE(snapshot.remembered) << "the page says a login that was not kept";
    EXPECT_TRUE(capture->contains("WARN vexorandel_desktop::account: remembering the login failed: store refused"))
        << (capture->lines().empty() ? "" : capture->lines().front());
}

TEST_F(AccountStateTest, UnreachableServerMarksOfflineAndKeepsTheSignIn) {
    remember("ann", server->issue_token("ann"));
    const auto account = start();
    await(account->refresh_me(events.emitter()));
    const auto token = account->current_token()->expose();
    // once() limits the script to a single request, after which the server answers from its own
    // data again. The body is no JSON, so there is no error code to go by and the answer counts as
    // unreachable.
    server->script(Route::me, RouteScript::answer(502, "<html></html>").once());
    await(account->refresh_me(events.emitter()));
    auto s = account->account_snapshot();
    EXPECT_TRUE(s.offline);
    EXPECT_TRUE(s.signed_in);
    EXPECT_EQ(s.balance_seconds, 1000);
    EXPECT_EQ(account->current_token()->expose(), token);

    // The error code decides here, not the status: a 401 alone might suggest a sign-out, but with
    // the code "network" the account stays signed in and goes offline.
    server->script(Route::me, RouteScript::answer(401, R"({"error":"network"})").once());
    account->set_balance(events.emitter(), 5);
    // A balance that arrives proves the server was reached, so set_balance also clears the offline
    // mark.
    EXPECT_FALSE(account->account_snapshot().offline);
    await(account->refresh_me(events.emitter()));
    EXPECT_TRUE(account->account_snapshot().offline) << "a refusal coded network counts as unreachable";
    await(account->refresh_me(events.emitter()));
    EXPECT_FALSE(account->account_snapshot().offline);
    // One event for each of the four refreshes and one for set_balance; the two refreshes that
    // failed emit as well, since they changed the offline mark.
    EXPECT_EQ(events.count(), 5u);
}

TEST_F(AccountStateTest, RefusalsSignOutWithANoticeAndForgetTheLogin) {
    const std::pair<const char*, const char*> cases[] = {{"unauthorized", "expired"}, {"disabled", "disabled"}};
    for (const auto& [code, notice] : cases) {
        remember("ann", server->issue_token("ann"));
        const auto account = start();
        server->script(Route::me, RouteScript::answer(401, std::string(R"({"error":")") + code + "\"}").once());
        // A fresh recorder for each case, so that exactly one event can be expected every time
        // round.
        Events seen;
        await(account->refresh_me(seen.emitter()));
        AccountSnapshot expected;
        // Everything but the notice is back at its default: the name, the balance and the
        // remembered flag of the former user must not outlive the sign-out.
        expected.notice = notice;
        EXPECT_EQ(account->account_snapshot(), expected) << code;
        EXPECT_FALSE(account->current_token().has_value());
        EXPECT_FALSE(store->entry.has_value());
        ASSERT_EQ(seen.count(), 1u);
        EXPECT_EQ(seen.seen()[0], expected);
    }
}

// A remembered login that stays in the store would sign the user in again at the next start: the
// sign-out says so in its notice (a server's reason comes first) and in the log. Where nothing was
// remembered, a store that is not there (no keyring service) is no reason for a warning.
TEST_F(AccountStateTest, ASignOutWarnsOnlyWhenARememberedLoginMayStayBehind) {
    // Before says what the store held or how it behaved when the account was made, AtSignOut how
    // it behaves when the entry has to be removed. The outcome depends on the pair: a store that
    // is absent at sign-out matters only if a login may have been kept earlier.
    enum class Before { remembered_at_start, unreadable_at_start, nothing_at_start, remembered_by_login, no_store };
    enum class AtSignOut { fails, absent };
    struct Case {
        const char* what;
        Before before;
        AtSignOut at_sign_out;
        // `notice` is the reason handed to the sign-out and `shown` the one found in the snapshot
        // afterwards. They differ only where no reason was given and forgetting failed: nullopt
        // then becomes forget_failed_notice, while "expired" stays "expired".
        std::optional<std::string> notice;
        std::optional<std::string> shown;
        const char* logged;  // the warning's cause, or nullptr for none
    };
    const std::string forget_failed(forget_failed_notice);
    const Case cases[] = {
        {"remembered, the store fails", Before::remembered_at_start, AtSignOut::fails, std::nullopt, forget_failed,
         "store unavailable"},
        {"remembered, the store fails, expired", Before::remembered_at_start, AtSignOut::fails, "expired", "expired",
         "store unavailable"},
        {"remembered, the keyring service went away", Before::remembered_at_start, AtSignOut::absent, std::nullopt,
         forget_failed, "the credential store that keeps it is not there"},
        {"remembered at login, the keyring service went away", Before::remembered_by_login, AtSignOut::absent,
         std::nullopt, forget_failed, "the credential store that keeps it is not there"},
        {"unreadable at start, then no service", Before::unreadable_at_start, AtSignOut::absent, std::nullopt,
         forget_failed, "the credential store that keeps it is not there"},
        {"no keyring service all along", Before::no_store, AtSignOut::absent, std::nullopt, std::nullopt, nullptr},
        {"no keyring service all along, expired", Before::no_store, AtSignOut::absent, "expired", "expired", nullptr},
        {"nothing remembered, then no service", Before::nothing_at_start, AtSignOut::absent, std::nullopt, std::nullopt,
         nullptr},
    };
    // Brings the shared store into the state a case needs and returns an account made over it. The
    // switches left by the case before are reset first, and the order matters: start() and the
    // login both use the store, so each switch is set just ahead of the step it is meant for.
    const auto prepare = [&](const Case& c) {
        store->entry.reset();
        store->fail_all = false;
        store->absent = c.before == Before::no_store;
        if (c.before == Before::remembered_at_start || c.before == Before::unreadable_at_start)
            remember("ann", server->issue_token("ann"));
        // The entry is there, but reading it fails during start() alone. The account then can't
        // know whether a login is kept, which is why this case expects the warning too.
        store->fail_all = c.before == Before::unreadable_at_start;
        auto account = start();
        store->fail_all = false;
        if (c.before == Before::remembered_by_login || c.before == Before::no_store) {
            // Remembering is asked for in both cases, but with no store the answer has to be
            // false, and the later sign-out then has nothing to warn about.
            const auto signed_in = await(account->remember_login(nullptr, login("ann", "password1"), true));
            EXPECT_EQ(signed_in.remembered, c.before == Before::remembered_by_login) << c.what;
        }
        // Set last, so that only the sign-out meets the failing or absent store.
        store->fail_all = c.at_sign_out == AtSignOut::fails;
        store->absent = c.at_sign_out == AtSignOut::absent;
        return account;
    };
    for (const auto& c : cases) {
        const auto account = prepare(c);
        auto log = std::make_shared<base::CaptureSink>();
        // Installed after prepare(), so that warnings from the start or the login are not taken
        // for one from the sign-out.
        base::ScopedSink scoped(log);
        Events seen;
        await(account->sign_out_async(seen.emitter(), c.notice));
        EXPECT_FALSE(account->account_snapshot().signed_in) << c.what;
        EXPECT_EQ(account->account_snapshot().notice, c.shown) << c.what;
        ASSERT_EQ(seen.count(), 1u) << c.what;
        EXPECT_EQ(seen.seen()[0].notice, c.shown) << c.what;
        const std::string warning = "WARN vexorandel_desktop::account: forgetting the remembered login failed: ";
        // Where no warning is expected the search is for the single word "forgetting", so the case
        // fails even if the warning appears with another cause. Otherwise the full text with its
        // cause must be there.
        EXPECT_EQ(log->contains(c.logged ? warning + c.logged : "forgetting"), c.logged != nullptr)
            << c.what << testing::PrintToString(log->lines());
        // The blocking form, on a plain thread, says the same.
        const auto again = prepare(c);
        again->sign_out(nullptr, c.notice);
        EXPECT_EQ(again->account_snapshot().notice, c.shown) << c.what;
    }
    store->fail_all = false;
    store->absent = false;
}

TEST_F(AccountStateTest, OtherRefusalsAndAMissingTokenChangeNothing) {
    remember("ann", server->issue_token("ann"));
    const auto account = start();
    // Unlike the 502 without a code, this answer carries a code that is neither a sign-out reason
    // nor "network": the account does not go offline, and no event is sent.
    server->script(Route::me, RouteScript::answer(503, R"({"error":"upstream_unavailable"})").once());
    const auto before = account->account_snapshot();
    await(account->refresh_me(events.emitter()));
    EXPECT_EQ(account->account_snapshot(), before);
    EXPECT_EQ(events.count(), 0u);

    store->entry.reset();
    // Drops the request of the first account, so the check below sees only what the signed-out one
    // sends. Without a token, refresh_me must return without a request and without an event.
    server->clear_requests();
    const auto signed_out = start();
    await(signed_out->refresh_me(events.emitter()));
    EXPECT_TRUE(server->requests().empty());
    EXPECT_EQ(events.count(), 0u);
}

TEST_F(AccountStateTest, BillingEndedRulesAcrossRefreshAndSignOut) {
    remember("ann", server->issue_token("ann"));
    const auto account = start();
    // The number is the billing end code: 0 gives "outOfBalance" and 2 "unauthorized", while 3 and
    // 255 clear the reason. The refresh that follows must leave the reason alone, as a profile
    // says nothing about it.
    account->set_billing_ended(events.emitter(), 0);
    await(account->refresh_me(events.emitter()));
    EXPECT_EQ(account->account_snapshot().ended, "outOfBalance");
    account->set_billing_ended(events.emitter(), 3);
    await(account->refresh_me(events.emitter()));
    EXPECT_FALSE(account->account_snapshot().ended.has_value());
    account->set_billing_ended(events.emitter(), 255);
    EXPECT_FALSE(account->account_snapshot().ended.has_value());
    // Three calls of set_billing_ended and two refreshes.
    EXPECT_EQ(events.count(), 5u) << "clearing an empty reason still emits";

    account->set_billing_ended(events.emitter(), 2);
    account->sign_out(events.emitter(), "expired");
    const auto s = account->account_snapshot();
    EXPECT_FALSE(s.ended.has_value());
    EXPECT_EQ(s.notice, "expired");
    const auto seen = events.seen();
    ASSERT_EQ(seen.size(), 7u);
    // Index 5 is the event of set_billing_ended with code 2, index 6 that of the sign-out, which
    // clears `ended` and puts its own notice in place.
    EXPECT_EQ(seen[5].ended, "unauthorized");
    EXPECT_EQ(seen[6], s);
}

TEST_F(AccountStateTest, ALateRefusalForASignedOutUserLeavesTheNextOneAlone) {
    remember("ann", server->issue_token("ann"));
    const auto account = start();
    // The delay has to be set before once() takes the script, hence the small function called on
    // the spot.
    server->script(Route::me, [] {
        auto s = RouteScript::answer(401, R"({"error":"unauthorized"})");
        s.delay = 400ms;
        return std::move(s).once();
    }());
    auto late = boost::asio::co_spawn(io, account->refresh_me(events.emitter()), boost::asio::use_future);
    // Time for the request to leave with ann's token; its answer comes 400 ms after the request,
    // so the sign-out and bob's login are meant to fall in between.
    std::this_thread::sleep_for(100ms);
    account->sign_out(events.emitter(), std::nullopt);
    await(account->remember_login(events.emitter(), login("bob", "password2"), true));
    // The refusal has been dealt with only once this returns; checked earlier, bob's state would
    // prove nothing.
    late.get();

    const auto s = account->account_snapshot();
    EXPECT_TRUE(s.signed_in);
    EXPECT_EQ(s.username, "bob");
    EXPECT_FALSE(s.notice.has_value());
    ASSERT_TRUE(store->entry.has_value());
    EXPECT_EQ(parse_remembered(store->entry->expose())->username, "bob");
}

TEST_F(AccountStateTest, ALateProfileOfTheFormerUserIsNotApplied) {
    remember("ann", server->issue_token("ann"));
    const auto account = start();
    // Here the server's normal answer is merely late, so it is a valid profile of ann with 1000
    // seconds. Bob's 70 at the end shows that it was dropped, not just that it failed.
    server->script(Route::me, RouteScript::delayed(400ms).once());
    auto late = boost::asio::co_spawn(io, account->refresh_me(events.emitter()), boost::asio::use_future);
    std::this_thread::sleep_for(100ms);
    await(account->remember_login(events.emitter(), login("bob", "password2"), false));
    late.get();
    EXPECT_EQ(account->account_snapshot().username, "bob");
    EXPECT_EQ(account->account_snapshot().balance_seconds, 70);
}

TEST_F(AccountStateTest, BalanceAndBillingEndOfAFormerSignInAreDropped) {
    struct Case {
        const char* name;
        // Applies a late result under a given sign-in number; `marked` tells whether it reached
        // the snapshot. Both setters must follow the same rule.
        std::function<void(Account&, const AccountEmitter&, std::uint64_t sign_in)> mark;
        std::function<bool(const AccountSnapshot&)> marked;
    };
    const Case cases[] = {
        {"balance", [](Account& a, const AccountEmitter& e, std::uint64_t s) { a.set_balance(e, 5, s); },
         [](const AccountSnapshot& s) { return s.balance_seconds == 5; }},
        {"billing end", [](Account& a, const AccountEmitter& e, std::uint64_t s) { a.set_billing_ended(e, 0, s); },
         [](const AccountSnapshot& s) { return s.ended == "outOfBalance"; }},
    };
    for (const auto& c : cases) {
        remember("ann", server->issue_token("ann"));
        const auto account = start();
        // Taken while ann is signed in, as a run would take it at its start. The sign-out and
        // bob's login move the account on, so this number no longer matches.
        const std::uint64_t anns_run = account->sign_in_generation();
        account->sign_out(nullptr, std::nullopt);
        await(account->remember_login(nullptr, login("bob", "password2"), false));
        const std::size_t before = events.count();

        c.mark(*account, events.emitter(), anns_run);
        EXPECT_FALSE(c.marked(account->account_snapshot())) << c.name << " of ann's run landed on bob";
        EXPECT_EQ(account->account_snapshot().username, "bob") << c.name;
        EXPECT_EQ(events.count(), before) << c.name;

        // The same call with the current number must land and emit once. This shows that the first
        // call was dropped because of its number and not because the call has no effect.
        c.mark(*account, events.emitter(), account->sign_in_generation());
        EXPECT_TRUE(c.marked(account->account_snapshot())) << c.name;
        EXPECT_EQ(events.count(), before + 1) << c.name;
    }
}

TEST_F(AccountStateTest, AnOlderProfileAnswerDoesNotOverwriteANewerOne) {
    remember("ann", server->issue_token("ann"));
    const auto account = start();
    // The balance of 111 marks the first, slow answer. The second request gets the server's own
    // 1000 seconds at once and so overtakes it.
    server->script(Route::me, [] {
        auto s = RouteScript::answer(
            200, R"({"username":"ann","balanceSeconds":111,"monthUsedSeconds":0,"recentSessions":[]})");
        s.delay = 400ms;
        return std::move(s).once();
    }());
    auto older = boost::asio::co_spawn(io, account->refresh_me(events.emitter()), boost::asio::use_future);
    std::this_thread::sleep_for(100ms);
    await(account->refresh_me(events.emitter()));
    EXPECT_EQ(account->account_snapshot().balance_seconds, 1000);
    older.get();
    EXPECT_EQ(account->account_snapshot().balance_seconds, 1000) << "the answer asked for first came last";
    // The outdated answer must not emit either: the page would get an event without any change.
    EXPECT_EQ(events.count(), 1u);
}

// A profile asked for before a run was finished, and answered slowly, carries the balance from
// before the run: it must not replace the run's final balance.
TEST_F(AccountStateTest, ASlowProfileAskedBeforeTheFinalBalanceDoesNotOverwriteIt) {
    remember("ann", server->issue_token("ann"));
    const auto account = start();
    server->script(Route::me, [] {
        auto s = RouteScript::answer(
            200, R"({"username":"ann","balanceSeconds":1000,"monthUsedSeconds":0,"recentSessions":[]})");
        s.delay = 400ms;
        return std::move(s).once();
    }());
    auto slow = boost::asio::co_spawn(io, account->refresh_me(events.emitter()), boost::asio::use_future);
    // Waits for the request to arrive instead of sleeping, so the profile has surely been asked
    // for before set_balance is called; the test depends on that order.
    ASSERT_TRUE(vx::test::wait_until([&] { return !server->requests().empty(); }));
    account->set_balance(events.emitter(), 940, account->sign_in_generation());
    slow.get();
    EXPECT_EQ(account->account_snapshot().balance_seconds, 940) << "the older profile landed after the final balance";
    EXPECT_EQ(events.count(), 1u);

    // The refresh that follows the finish is newer and applies.
    await(account->refresh_me(events.emitter()));
    // The fake server was never told of the run and still has 1000, so seeing 1000 instead of 940
    // proves that the newer profile was applied.
    EXPECT_EQ(account->account_snapshot().balance_seconds, 1000);
    EXPECT_EQ(events.count(), 2u);
}

// A store whose removal waits for the test's signal, so a sign-out can be caught half-way.
class GatedStore final : public CredentialStore {
public:
    base::Result<std::optional<base::Secret>> read() override {
        std::lock_guard lock(mutex_);
        return entry;
    }
    base::Status store(const base::Secret& secret) override {
        std::lock_guard lock(mutex_);
        entry = secret;
        return {};
    }
    // Reports that the removal has begun, then waits without holding the mutex, so a login that
    // gets ahead could still store its entry, which the late reset would then wipe. A promise can
    // be set only once, so one store allows a single removal.
    base::Result<Removal> remove() override {
        removing.set_value();
        release.wait();
        std::lock_guard lock(mutex_);
        entry.reset();
        return Removal::removed;
    }

    std::optional<base::Secret> entry;
    std::promise<void> removing;
    // Must be given a shared state before remove() runs, as waiting on an empty future is
    // undefined.
    std::shared_future<void> release;

private:
    std::mutex mutex_;
};

TEST_F(AccountStateTest, AStaleSignOutLeavesALoginMadeMeanwhileAlone) {
    auto gated = std::make_shared<GatedStore>();
    gated->entry = remembered_text(Remembered{"ann", base::Secret(server->issue_token("ann"))});
    std::promise<void> release;
    gated->release = release.get_future().share();
    const auto account = init_account(account::new_billing_client(server->url()), gated, pool);
    // Bob's token is fetched ahead, so the overlap below is between the sign-out and
    // remember_login, not the login request.
    const auto bob = login("bob", "password2");

    auto signing_out = boost::asio::co_spawn(
        io, account->handle_account_error_async(events.emitter(), account::BillingError::refused("unauthorized")),
        boost::asio::use_future);
    // From here on the sign-out is known to be inside remove(), and the login starts while the old
    // entry is about to be deleted.
    gated->removing.get_future().wait();
    auto logging_in =
        boost::asio::co_spawn(io, account->remember_login(events.emitter(), bob, true), boost::asio::use_future);
    // Give the login every chance to get ahead of the removal that is still under way.
    (void)logging_in.wait_for(300ms);
    release.set_value();
    signing_out.get();
    const auto snapshot = logging_in.get();

    EXPECT_TRUE(snapshot.signed_in);
    EXPECT_EQ(snapshot.username, "bob");
    EXPECT_FALSE(snapshot.notice.has_value());
    // The login's own answer and the account's state must agree after both tasks are done, so the
    // older sign-out has not touched the state afterwards.
    EXPECT_EQ(account->account_snapshot(), snapshot);
    ASSERT_TRUE(account->current_token().has_value());
    EXPECT_EQ(account->current_token()->expose(), bob.token.expose());
    auto stored = gated->read();
    // Two layers are checked: the read has to succeed, and it has to find an entry.
    ASSERT_TRUE(stored && *stored) << "the new login must stay remembered";
    EXPECT_EQ(parse_remembered((*stored)->expose())->username, "bob");
}

TEST_F(AccountStateTest, APendingTaskKeepsTheAccountAlive) {
    remember("ann", server->issue_token("ann"));
    server->script(Route::me, [] {
        auto s = RouteScript::answer(401, R"({"error":"unauthorized"})");
        s.delay = 300ms;
        return std::move(s).once();
    }());
    auto account = start();
    std::weak_ptr<Account> weak = account;
    auto pending = boost::asio::co_spawn(io, account->refresh_me(events.emitter()), boost::asio::use_future);
    // Drops the test's only owning reference while the answer is still 300 ms away. The weak
    // pointer watches the account without keeping it alive.
    account.reset();
    EXPECT_FALSE(weak.expired()) << "the task made by refresh_me holds the account";
    pending.get();
    // The refusal signed the account out and forgot the login, all on the living account.
    EXPECT_FALSE(store->entry.has_value());
    ASSERT_EQ(events.count(), 1u);
    EXPECT_EQ(events.seen()[0].notice, "expired");
}

// An earlier login that stays remembered (a keyring left locked) after a login without remembering:
// the login says so, and the next start uses the earlier login no more; once the keyring lets it go,
// it is deleted.
TEST_F(AccountStateTest, ALoginWithoutRememberingWhoseForgetFailsSaysSoAndTheNextStartIsSignedOut) {
    const auto folder = vx::test::TempDir::make("vx-forget-mark");
    const auto mark = folder.path() / "config" / "forget-login";
    auto marked = std::make_shared<ForgetMarkedStore>(store, mark);
    // Goes through the marking store; the fixture's start() would read the inner store directly
    // and sign ann in despite the mark.
    auto start_with_mark = [&] { return init_account(account::new_billing_client(server->url()), marked, pool); };
    remember("ann", server->issue_token("ann"));
    const auto account = start_with_mark();
    ASSERT_EQ(account->account_snapshot().username, "ann");

    // Set after ann's start, so the only removal that fails is the one made by bob's login without
    // remembering.
    store->fail_remove = true;
    const auto bob = await(account->remember_login(events.emitter(), login("bob", "password2"), false));
    EXPECT_TRUE(bob.signed_in);
    EXPECT_EQ(bob.username, "bob");
    EXPECT_EQ(bob.notice, std::string(forget_failed_notice)) << "the user is told that ann stays remembered";
    ASSERT_TRUE(store->entry.has_value());
    EXPECT_TRUE(std::filesystem::exists(mark));

    // Still locked at the next start: nobody is signed in.
    EXPECT_FALSE(start_with_mark()->account_snapshot().signed_in);
    // The entry is still there although nobody was signed in: the mark alone keeps it from being
    // used.
    EXPECT_TRUE(store->entry.has_value());
    // Unlocked at the one after: the earlier login is deleted, the mark with it.
    store->fail_remove = false;
    EXPECT_FALSE(start_with_mark()->account_snapshot().signed_in);
    EXPECT_FALSE(store->entry.has_value());
    EXPECT_FALSE(std::filesystem::exists(mark));

    // A login that is remembered is used again from then on.
    await(account->remember_login(nullptr, login("bob", "password2"), true));
    // Storing bob's login must leave no mark behind, or this start would ignore the new entry as
    // well.
    EXPECT_EQ(start_with_mark()->account_snapshot().username, "bob");
}

TEST(ForgetMarkedStore, TheMarkIsPrivateAndAStoreClearsIt) {
    const auto folder = vx::test::TempDir::make("vx-forget-mark");
    // The folder "made" does not exist yet, so remove() has to create it, and its permissions can
    // be checked along with those of the file.
    const auto mark = folder.path() / "made" / "forget-login";
    auto memory = std::make_shared<test::MemoryCredentialStore>();
    memory->entry = base::Secret("earlier");
    memory->fail_remove = true;
    ForgetMarkedStore marked(memory, mark);
    const auto removed = marked.remove();
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().one_line(), "the keyring is locked and was not unlocked");
    // Masked to the permission bits: the mark must be readable and writable by its owner alone,
    // which is 0600, and its folder open to the owner alone, 0700.
    EXPECT_EQ(std::filesystem::status(mark).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::status(mark.parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    ASSERT_TRUE(marked.read().has_value());
    // The read itself succeeds and reports no entry, although "earlier" is still in the inner
    // store. To callers a marked login looks like none, not like an error.
    EXPECT_FALSE(marked.read()->has_value()) << "a marked entry is never used";

    // Removal is still set to fail here, so clearing the mark after a store must not depend on
    // removing the old entry first.
    ASSERT_TRUE(marked.store(base::Secret("newer")).has_value());
    EXPECT_FALSE(std::filesystem::exists(mark));
    EXPECT_EQ((*marked.read())->expose(), "newer");
}

TEST(ForgetMarkedStore, AFailureTheMarkCannotNoteCarriesBothCauses) {
    const auto folder = vx::test::TempDir::make("vx-forget-mark");
    // A file where the mark's folder would be.
    std::ofstream(folder.path() / "blocked") << "x";
    auto memory = std::make_shared<test::MemoryCredentialStore>();
    memory->fail_remove = true;
    ForgetMarkedStore marked(memory, folder.path() / "blocked" / "forget-login");
    const auto removed = marked.remove();
    ASSERT_FALSE(removed.has_value());
    // The keyring's cause has to come first and the failure to write the mark second. Only this
    // fixed beginning is compared, the text after it is left open.
    EXPECT_TRUE(
        removed.error().one_line().starts_with("the keyring is locked and was not unlocked: marking it as forgotten: "))
        << removed.error().one_line();
}

}  // namespace
}  // namespace vx::desktop
