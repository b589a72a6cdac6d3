// Runs inside testing/with_keyring.sh: the remembered login goes to a private gnome-keyring.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/core/tests/test_app.hpp"
#include "apps/desktop/model/libsecret_store.hpp"
#include "base/log.hpp"
#include "testing/fake_account_server.hpp"

namespace vx::desktop::test {
namespace {

using fake::FakeAccountServer;
using fake::Route;
using fake::RouteScript;
using nlohmann::json;

// A password with blanks at its ends: it must reach the server exactly so.
const std::string padded_password = "  two words  ";

// Runs a task on the app's runtime and waits for its result.
template <class T>
T run_on(TestApp& t, boost::asio::awaitable<T> task) {
    // The future's get() blocks the calling thread until the coroutine has finished and rethrows
    // what it threw. Call it from the test's own thread: a runtime thread waiting here could not
    // help to run the task.
    return boost::asio::co_spawn(t.app->runtime(), std::move(task), boost::asio::use_future).get();
}

// Each test gets its own server and app, while the keyring entry outlives them both. That is why
// the entry is removed on either side of a test.
class AccountCommands : public ::testing::Test {
protected:
    // The keyring is emptied before the app exists, so an entry left by an aborted run cannot pass
    // for this test's login. The server has to start before the billing client is made, since the
    // client is built from its URL.
    void SetUp() override {
        (void)keyring->remove();
        fake::FakeServerOptions options;
        // The third value is the balance in seconds: ann's 1000 comes back as balanceSeconds after
        // a login.
        options.users = {{"ann", "password1", 1000, false}, {"bob", padded_password, 70, false}};
        server = std::move(*FakeAccountServer::start(options));
        TestAppOptions app_options;
        app_options.billing = account::new_billing_client(server->url());
        // The app and the fixture share one store object, so remembered_user() reads the same
        // entry that the commands write.
        app_options.credential_store = keyring;
        t = make_test_app(std::move(app_options));
    }
    void TearDown() override { (void)keyring->remove(); }

    // Replies carry "ok" with either "value" or "error". Indexing the returned temporary with an
    // absent key gives null, so a comparison fails without throwing. A const json has no such
    // fallback, which is why tests that keep the reply first assert on "ok" where later lines
    // depend on it.
    json call(const std::string& name, json args = json::object()) {
        return json::parse(t.call(name, std::move(args)));
    }
    // Login and register take the same three arguments, so one helper serves both.
    json sign_in(const std::string& command, const std::string& user, const std::string& password, bool remember) {
        return call(command, {{"username", user}, {"password", password}, {"remember", remember}});
    }
    // Reads the account object directly, past the commands, so that a test can compare what a
    // reply said with what the app holds.
    AccountSnapshot snapshot() { return t.state().account->account_snapshot(); }
    // How the page names the stand-in server: "127.0.0.1:<port>".
    std::string server_host() const { return "127.0.0.1:" + std::to_string(server->port()); }
    // The remembered user, when the keyring holds a usable entry.
    std::optional<std::string> remembered_user() {
        // A failed read, an absent entry and an entry that does not parse all end as nullopt, so a
        // test expecting nullopt does not tell them apart.
        auto entry = keyring->read();
        if (!entry || !*entry) return std::nullopt;
        auto login = parse_remembered((*entry)->expose());
        return login ? std::optional(login->username) : std::nullopt;
    }
    // Gives the bare token so that tests can search logs and payloads for it; an empty string
    // means that none is held.
    std::string token() {
        auto held = t.state().account->current_token();
        return held ? held->expose() : "";
    }

    // Members are destroyed in reverse order: the app goes first, while the server and the keyring
    // it works with still exist.
    std::shared_ptr<LibsecretStore> keyring = std::make_shared<LibsecretStore>(std::chrono::seconds(5));
    std::unique_ptr<FakeAccountServer> server;
    TestApp t;
};

// The event log holds replies beside events in the order they were sent, which makes the order
// testable: the page hears of the new account before its own call returns.
TEST_F(AccountCommands, LoginRemembersOnlyWhenAskedAndTheEventPrecedesTheReply) {
    const json remembered = sign_in("login", "ann", "password1", true);
    ASSERT_EQ(remembered["ok"], true) << remembered;
    EXPECT_EQ(remembered["value"]["signedIn"], true);
    EXPECT_EQ(remembered["value"]["username"], "ann");
    EXPECT_EQ(remembered["value"]["balanceSeconds"], 1000);
    EXPECT_EQ(remembered["value"]["remembered"], true);
    EXPECT_EQ(remembered_user(), "ann");
    const auto log = t.events->log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].name, "account-changed");
    // The event carries the same object as the reply, so a page may update itself from either.
    EXPECT_EQ(json::parse(log[0].payload), remembered["value"]);
    EXPECT_EQ(log[1].name, "reply");

    // This login happens while ann is still signed in. It clears the entry written by the first
    // one but leaves the session open.
    const json forgotten = sign_in("login", "ann", "password1", false);
    EXPECT_EQ(forgotten["value"]["remembered"], false);
    EXPECT_EQ(remembered_user(), std::nullopt) << "a login without remember removes the earlier entry";
    EXPECT_TRUE(snapshot().signed_in);
}

// Carol's registration writes an entry and dave's, without remember, removes it. The two refusals
// that follow both ask to be remembered, so the last lines show that a refused registration
// neither writes an entry nor replaces dave as the signed-in user.
TEST_F(AccountCommands, RegisterRemembersOnlyWhenAskedAndRefusalsHaveTheirTexts) {
    EXPECT_EQ(sign_in("register", "carol", "password3", true)["value"]["username"], "carol");
    EXPECT_EQ(remembered_user(), "carol");
    EXPECT_EQ(sign_in("register", "dave", "password4", false)["value"]["remembered"], false);
    EXPECT_EQ(remembered_user(), std::nullopt);

    EXPECT_EQ(sign_in("register", "dave", "password4", true)["error"], "该用户名已被注册");
    server->set_registration_open(false);
    EXPECT_EQ(sign_in("register", "erin", "password5", true)["error"], "暂未开放注册，请联系管理员创建账号");
    EXPECT_EQ(snapshot().username, "dave");
    EXPECT_EQ(remembered_user(), std::nullopt);
}

TEST_F(AccountCommands, TheUserNameIsTrimmedOfUnicodeWhiteSpaceAndThePasswordSentExactly) {
    // Without this, requests[0] below might be an earlier request instead of the login.
    server->clear_requests();
    // The name is wrapped in an ideographic space, a tab, a blank, a no-break space, an em space
    // and a line feed. Trimming that knew only ASCII blanks would leave some of them in place.
    const json reply = sign_in("login", "\u3000\t bob\u00a0\u2003\n", padded_password, false);
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["value"]["username"], "bob");
    const auto requests = server->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].route, Route::login);
    const json body = json::parse(requests[0].body);
    EXPECT_EQ(body["username"], "bob");
    EXPECT_EQ(body["password"], padded_password);
}

// Ann's remembered login is the state to preserve. The three failing calls pass remember as false,
// which on success would remove her entry, so finding "ann" afterwards shows that the keyring is
// left alone when a sign-in fails.
TEST_F(AccountCommands, AFailedLoginChangesNothing) {
    ASSERT_EQ(sign_in("login", "ann", "password1", true)["ok"], true);
    const AccountSnapshot before = snapshot();
    const std::string token_before = token();
    // Drops the event of ann's own login. events() leaves replies out, so it can stay empty
    // although three calls are answered below.
    t.events->clear();

    EXPECT_EQ(sign_in("login", "ann", "wrong-password", false)["error"], "用户名或密码错误");
    server->stop();
    // Unreachable is a record that names the server, so the page can tell it from a wrong password.
    EXPECT_EQ(sign_in("login", "bob", padded_password, false)["error"],
              json({{"code", "unreachable"}, {"server", server_host()}, {"message", "无法连接服务器，请检查网络"}}));
    EXPECT_EQ(sign_in("register", "newcomer", padded_password, false)["error"]["code"], "unreachable");

    // Comparing the whole snapshot also catches a change of balance or update time, which a check
    // of the user name would miss.
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(token(), token_before);
    EXPECT_EQ(remembered_user(), "ann");
    EXPECT_TRUE(t.events->events().empty());
}

// Signing out locally must not depend on the server: the reply is still ok, and the token, the
// entry and the signed-in state are gone. The failure shows up as one warning in the log.
TEST_F(AccountCommands, LogoutWithTheServerDownStillSignsOutAndWarnsWithoutTheToken) {
    ASSERT_EQ(sign_in("login", "ann", "password1", true)["ok"], true);
    const std::string held = token();
    // An empty token would spoil the search below, because find("") matches at position 0 of every
    // line.
    ASSERT_FALSE(held.empty());
    server->stop();
    t.events->clear();
    auto capture = std::make_shared<base::CaptureSink>();
    // The sink is installed after the login, so the captured lines belong to the logout.
    base::ScopedSink scoped(capture);

    EXPECT_EQ(t.call("logout"), R"({"ok":true,"value":null})");

    EXPECT_FALSE(snapshot().signed_in);
    EXPECT_EQ(token(), "");
    EXPECT_EQ(remembered_user(), std::nullopt);
    const auto changed = t.events->events_named("account-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(json::parse(changed[0].payload)["signedIn"], false);
    std::vector<std::string> warnings;
    for (const auto& line : capture->lines()) {
        // Warnings are picked by level, source and command, while the token is searched for in
        // every captured line, whatever its level.
        if (line.starts_with("WARN vexorandel_desktop::account: logout: ")) warnings.push_back(line);
        EXPECT_EQ(line.find(held), std::string::npos) << line;
    }
    EXPECT_EQ(warnings.size(), 1u);
}

// The token is copied before the logout, since the app drops its own. The copy then serves to ask
// the server, through a separate client, whether that token still works.
TEST_F(AccountCommands, LogoutWithAServerThatAnswersEndsTheTokenThere) {
    ASSERT_EQ(sign_in("login", "ann", "password1", true)["ok"], true);
    const std::string held = token();
    server->clear_requests();
    EXPECT_EQ(t.call("logout"), R"({"ok":true,"value":null})");
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].route, Route::logout);
    EXPECT_EQ(requests[0].body, "");
    EXPECT_FALSE(snapshot().signed_in);
    // The server ended the token: it no longer opens the account there.
    auto client = account::new_billing_client(server->url());
    EXPECT_EQ(run_on(t, account::get_me(client, base::Secret(held))).error(),
              account::BillingError::refused("unauthorized"));
}

// With no token there is nothing to end on the server, yet account-changed is still emitted once,
// so a page showing stale data is corrected.
TEST_F(AccountCommands, LogoutWhileSignedOutSendsNothingButStillSignsOut) {
    EXPECT_EQ(t.call("logout"), R"({"ok":true,"value":null})");
    EXPECT_TRUE(server->requests().empty());
    EXPECT_EQ(t.events->events_named("account-changed").size(), 1u);
}

TEST_F(AccountCommands, RefreshAndInfoReplyTheSnapshot) {
    const json signed_out = call("refresh_account");
    EXPECT_EQ(signed_out["value"]["signedIn"], false);
    EXPECT_TRUE(t.events->events().empty()) << "signed out, nothing is asked and nothing emitted";

    ASSERT_EQ(sign_in("login", "ann", "password1", false)["ok"], true);
    // The balance changes on the server alone; the app still holds 1000 until the refresh fetches
    // 640.
    server->set_balance("ann", 640);
    t.events->clear();
    const json refreshed = call("refresh_account");
    EXPECT_EQ(refreshed["value"]["balanceSeconds"], 640);
    EXPECT_NE(refreshed["value"]["updatedAt"], 0);
    ASSERT_EQ(t.events->events_named("account-changed").size(), 1u);
    // Compared as text, not as parsed JSON, so the key order of the reply counts too.
    EXPECT_EQ(t.call("account_info"), R"({"ok":true,"value":)" + snapshot_json(snapshot()) + "}");
}

// The command replies ok even when the server cannot be used; the failure is told by "reachable"
// inside the value.
TEST_F(AccountCommands, ServerConfigSaysReachableOnlyForAGoodAnswerAndNamesTheServer) {
    const std::string name = R"("server":")" + server_host() + R"("})";
    EXPECT_EQ(t.call("server_config"), R"({"ok":true,"value":{"allowRegister":true,"reachable":true,)" + name + "}");
    server->set_registration_open(false);
    EXPECT_EQ(t.call("server_config"), R"({"ok":true,"value":{"allowRegister":false,"reachable":true,)" + name + "}");

    // One reply covers three failures: an incomplete 200, a 500 and a stopped server. The
    // incomplete answer says allowRegister true, yet the reply says false, so nothing is taken
    // from an answer that fails the check.
    const std::string unreachable = R"({"ok":true,"value":{"allowRegister":false,"reachable":false,)" + name + "}";
    server->script(Route::config, RouteScript::answer(200, R"({"allowRegister":true})").once());
    EXPECT_EQ(t.call("server_config"), unreachable) << "an answer without leaseSeconds";
    server->script(Route::config, RouteScript::answer(500, R"({"error":"internal"})").once());
    EXPECT_EQ(t.call("server_config"), unreachable);
    server->stop();
    EXPECT_EQ(t.call("server_config"), unreachable);
}

// The calls cover a good login, a refused one, a refresh and a logout that fails at the server, so
// error texts and warnings are searched as well as normal output. The event log includes the
// replies, so one loop covers both.
TEST_F(AccountCommands, NoPasswordOrTokenReachesAnEventOrAReply) {
    auto capture = std::make_shared<base::CaptureSink>();
    base::ScopedSink scoped(capture);
    ASSERT_EQ(sign_in("login", "bob", padded_password, true)["ok"], true);
    const std::string held = token();
    (void)sign_in("login", "bob", "secret-wrong-password", true);
    (void)call("refresh_account");
    server->stop();
    (void)call("logout");
    for (const auto& entry : t.events->log()) {
        for (const std::string& secret : {padded_password, held, std::string("secret-wrong-password")}) {
            EXPECT_EQ(entry.payload.find(secret), std::string::npos) << entry.name << ": " << entry.payload;
        }
    }
    for (const auto& line : capture->lines()) {
        EXPECT_EQ(line.find(held), std::string::npos) << line;
        EXPECT_EQ(line.find("secret-wrong-password"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace vx::desktop::test
