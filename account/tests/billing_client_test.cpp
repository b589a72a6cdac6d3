/*
 * Runs the billing client over real sockets against a fake account server, covering normal calls,
 * odd answers, header contents, timeouts and TLS. The fake answers from its own account state
 * unless a test scripts a route, and it records the requests it gets, so tests can check both what
 * the client made of an answer and what it sent. `run_task` drives one client coroutine to its
 * end. The main fixture starts a new server for each test, which is why balances and request
 * positions can be given as fixed numbers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "account/billing_client.hpp"
#include "testing/fake_account_server.hpp"
#include "testing/support.hpp"
#include "testing/test_certificates.hpp"

namespace vx::account {
namespace {

using fake::FakeAccountServer;
using fake::Route;
using fake::RouteScript;
using vx::test::run_task;
using namespace std::chrono_literals;

TransportOptions options(std::chrono::milliseconds connect, std::chrono::milliseconds overall) {
    TransportOptions o;
    o.connect_timeout = connect;
    o.overall_timeout = overall;
    return o;
}

TransportOptions trusting(std::string ca_pem) {
    TransportOptions o;
    o.extra_ca_pem = std::move(ca_pem);
    return o;
}

// Header names are case-insensitive, so tests compare them in lower case. The parameter is an
// unsigned char because `tolower` is undefined for negative values.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

class BillingClientTest : public ::testing::Test {
protected:
    // `ann` has 1000 s to spend, while the last field makes `bob` a disabled account. The client
    // comes last because its address is known once the server has started. A failed assertion here
    // keeps the test body from running.
    void SetUp() override {
        fake::FakeServerOptions options;
        options.users = {{"ann", "password1", 1000, false}, {"bob", "password2", 50, true}};
        auto started = FakeAccountServer::start(options);
        ASSERT_TRUE(started.has_value()) << started.error().one_line();
        server = std::move(*started);
        client = new_billing_client(server->url());
    }

    // Sends one request of its own, which counts in the positions that tests look up later. It
    // returns a value, so it cannot use ASSERT; a failed login gives an empty token.
    base::Secret login() {
        auto result = run_task(post_login(client, "ann", base::Secret("password1")));
        EXPECT_TRUE(result.has_value());
        return result ? result->token : base::Secret();
    }

    std::unique_ptr<FakeAccountServer> server;
    BillingClient client;
};

TEST_F(BillingClientTest, TrailingSlashesOfTheBaseAreDropped) {
    for (const char* tail : {"", "/", "//", "///"}) {
        // Cleared in each round, so that position 0 is the request made with this tail.
        server->clear_requests();
        const auto trailing = new_billing_client(server->url() + tail);
        EXPECT_EQ(trailing.base_url, server->url());
        ASSERT_TRUE(run_task(get_server_config(trailing)).has_value());
        ASSERT_EQ(server->requests().size(), 1u);
        EXPECT_EQ(server->requests()[0].target, "/api/config");
    }
    // An empty base stays empty and does not fail when the client is made.
    EXPECT_EQ(new_billing_client("").base_url, "");
}

TEST_F(BillingClientTest, LoginProfileLeaseAndFinishAgainstRealState) {
    const auto token = login();
    const auto me = run_task(get_me(client, token));
    ASSERT_TRUE(me.has_value()) << me.error().display();
    EXPECT_EQ(me->username, "ann");
    EXPECT_EQ(me->balance_seconds, 1000);

    const auto lease = run_task(post_lease(client, token, std::nullopt));
    ASSERT_TRUE(lease.has_value()) << lease.error().display();
    EXPECT_EQ(lease->granted_seconds, 600);
    EXPECT_EQ(lease->balance_seconds, 400);
    // Passing the session id makes this a renewal. The first lease took 600 of 1000 s, so just 400
    // s are left to grant, and the balance falls to 0.
    const auto renewal = run_task(post_lease(client, token, lease->session_id));
    ASSERT_TRUE(renewal.has_value());
    EXPECT_EQ(renewal->granted_seconds, 400);
    EXPECT_EQ(renewal->session_id, lease->session_id);

    // Finishing gives back what was not used: 600 - 100 = 500 on a balance of 0, then 400 - 10 =
    // 390 more, which makes 890.
    EXPECT_EQ(run_task(post_lease_finish(client, token, lease->lease_id, 100, false)), 500);
    EXPECT_EQ(run_task(post_lease_finish(client, token, renewal->lease_id, 10, true)), 890);
    // A lease can be finished once; the repeat is refused instead of giving time back twice.
    const auto again = run_task(post_lease_finish(client, token, renewal->lease_id, 10, true));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), BillingError::refused("lease_finished"));

    const auto requests = server->requests();
    ASSERT_GE(requests.size(), 4u);
    // Login and profile are requests 0 and 1, so the two lease requests follow at 2 and 3. A new
    // session is asked for with an explicit null, not by leaving the field out.
    EXPECT_EQ(requests[2].body, R"({"sessionId":null})");
    EXPECT_EQ(requests[3].body, R"({"sessionId":)" + std::to_string(lease->session_id) + "}");
    EXPECT_EQ(requests[4].target, "/api/lease/" + std::to_string(lease->lease_id) + "/finish");
}

// Each refusal must arrive as the server's own code, since callers such as the lease keeper choose
// their next step by comparing that string.
TEST_F(BillingClientTest, ServerRefusalsCarryTheCode) {
    const auto wrong = run_task(post_login(client, "ann", base::Secret("nope")));
    EXPECT_EQ(wrong.error(), BillingError::refused("invalid_credentials"));
    const auto disabled = run_task(post_login(client, "bob", base::Secret("password2")));
    EXPECT_EQ(disabled.error(), BillingError::refused("disabled"));
    const auto unauthorized = run_task(get_me(client, base::Secret("stale")));
    EXPECT_EQ(unauthorized.error(), BillingError::refused("unauthorized"));
    server->set_registration_open(false);
    EXPECT_EQ(run_task(post_register(client, "carl", base::Secret("longenough"))).error(),
              BillingError::refused("registration_closed"));
    // An empty balance does not block the login in the next statement; the lease is what gets
    // refused.
    server->set_balance("ann", 0);
    EXPECT_EQ(run_task(post_lease(client, login(), std::nullopt)).error(),
              BillingError::refused("insufficient_balance"));
}

// The same records sent as JSON arrays instead of objects must decode to the same values.
TEST_F(BillingClientTest, ArrayFormRecordsDecode) {
    for (Route route : {Route::config, Route::login, Route::me, Route::lease}) {
        server->script(route, RouteScript::arrays());
    }
    ASSERT_TRUE(run_task(get_server_config(client)).has_value());
    const auto token = login();
    // The lease has to come before the profile, because it opens the one session that the profile
    // is then expected to list.
    const auto lease = run_task(post_lease(client, token, std::nullopt));
    ASSERT_TRUE(lease.has_value()) << lease.error().display();
    const auto me = run_task(get_me(client, token));
    ASSERT_TRUE(me.has_value()) << me.error().display();
    ASSERT_EQ(me->recent_sessions.size(), 1u);
    EXPECT_EQ(me->recent_sessions[0].id, lease->session_id);
}

// One scripted answer and the error that the client must make of it.
struct AnswerCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    Route route;
    unsigned status;
    std::string body;
    BillingError::Kind kind;
    std::string text;  // exact, or a prefix when it ends in '*'
    // GoogleTest finds this by argument lookup and prints the name instead of the raw bytes of the
    // struct.
    friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};

class AnswerClassification : public BillingClientTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerClassification, MapsStatusAndBody) {
    const AnswerCase& c = GetParam();
    server->script(c.route, RouteScript::answer(c.status, c.body));
    // A placeholder with empty text; the branch taken below overwrites it.
    BillingError error = BillingError::unreachable("");
    // The token can be any string because a scripted route answers without checking it. A case for
    // a route not named here would end up calling the config route, so it needs a branch of its
    // own.
    switch (c.route) {
        case Route::me: error = run_task(get_me(client, base::Secret("t"))).error(); break;
        case Route::logout: error = run_task(post_logout(client, base::Secret("t"))).error(); break;
        case Route::lease: error = run_task(post_lease(client, base::Secret("t"), 1)).error(); break;
        default: error = run_task(get_server_config(client)).error(); break;
    }
    EXPECT_EQ(error.kind(), c.kind);
    // With the star removed, the 19 characters of "unexpected answer: " are compared and the
    // decoder's own detail after them is left open.
    if (c.text.ends_with('*')) {
        EXPECT_TRUE(error.text().starts_with(c.text.substr(0, c.text.size() - 1))) << error.text();
    } else {
        EXPECT_EQ(error.text(), c.text);
    }
}

using Kind = BillingError::Kind;
// The cases mark the borders between three results. A refusal needs an error status and a JSON
// object whose `error` is a string: a number, an array, a 200 or a 302 does not count. A body that
// is empty or not exactly one JSON document, as with trailing text or a byte order mark, is
// reported by its status line. A 200 with valid JSON of the wrong shape is an unexpected answer,
// and that includes whole numbers written as 3600.0 or too large for 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerClassification,
    ::testing::Values(
        AnswerCase{"EmptyOk", Route::config, 200, "", Kind::unreachable, "HTTP 200 OK"},
        AnswerCase{"EmptyNoContent", Route::config, 204, "", Kind::unreachable, "HTTP 204 No Content"},
        AnswerCase{"EmptyLogout", Route::logout, 200, "", Kind::unreachable, "HTTP 200 OK"},
        AnswerCase{"RefusalWithCode", Route::me, 401, R"({"error":"unauthorized"})", Kind::refused, "unauthorized"},
        AnswerCase{"RefusalWithNumber", Route::me, 401, R"({"error":401})", Kind::unreachable, "HTTP 401 Unauthorized"},
        AnswerCase{"RefusalWithoutError", Route::me, 403, R"({"message":"x"})", Kind::unreachable,
                   "HTTP 403 Forbidden"},
        AnswerCase{"HtmlPage", Route::me, 500, "<html>oops</html>", Kind::unreachable,
                   "HTTP 500 Internal Server Error"},
        AnswerCase{"BadGatewayArray", Route::me, 502, R"(["error"])", Kind::unreachable, "HTTP 502 Bad Gateway"},
        AnswerCase{"Teapot", Route::me, 418, "{}", Kind::unreachable, "HTTP 418 I'm a teapot"},
        AnswerCase{"UnknownStatus", Route::me, 499, "{}", Kind::unreachable, "HTTP 499 <unknown status code>"},
        AnswerCase{"OkButRefusalShaped", Route::me, 200, R"({"error":"disabled"})", Kind::unreachable,
                   "unexpected answer: *"},
        AnswerCase{"TrailingText", Route::me, 200, R"({"username":"a"} x)", Kind::unreachable, "HTTP 200 OK"},
        AnswerCase{"ByteOrderMark", Route::config, 200, "\xEF\xBB\xBF{\"allowRegister\":true,\"leaseSeconds\":1}",
                   Kind::unreachable, "HTTP 200 OK"},
        AnswerCase{
            "FractionalGrant", Route::lease, 200,
            R"({"leaseId":1,"sessionId":1,"grantedSeconds":3600.5,"balanceSeconds":0,"keys":{"stt":"a","tts":"b"}})",
            Kind::unreachable, "unexpected answer: *"},
        AnswerCase{
            "WholeFloatGrant", Route::lease, 200,
            R"({"leaseId":1,"sessionId":1,"grantedSeconds":3600.0,"balanceSeconds":0,"keys":{"stt":"a","tts":"b"}})",
            Kind::unreachable, "unexpected answer: *"},
        AnswerCase{
            "HugeNumber", Route::lease, 200,
            R"({"leaseId":1,"sessionId":1,"grantedSeconds":99999999999999999999,"balanceSeconds":0,"keys":{"stt":"a","tts":"b"}})",
            Kind::unreachable, "unexpected answer: *"},
        AnswerCase{"RedirectNotFollowed", Route::me, 302, R"({"error":"moved"})", Kind::unreachable, "HTTP 302 Found"}),
    [](const auto& info) { return std::string(info.param.name); });

// `allowRegister` comes first as false and last as true, and true must win. The nested value under
// `x` stands before `leaseSeconds`, so reading 5 shows that unknown content is skipped whole.
TEST_F(BillingClientTest, DuplicateKeysCountWithTheirLastValueAndUnknownKeysAreIgnored) {
    server->script(
        Route::config,
        RouteScript::answer(200, R"({"allowRegister":false,"x":[1,{"y":2}],"leaseSeconds":5,"allowRegister":true})"));
    const auto config = run_task(get_server_config(client));
    ASSERT_TRUE(config.has_value()) << config.error().display();
    EXPECT_TRUE(config->allow_register);
    EXPECT_EQ(config->lease_seconds, 5);
}

// The byte FF cannot occur in UTF-8, so it has to come out as U+FFFD, which is EF BF BD. The
// letter after it is a z because a hex digit there would be read as part of the escape.
TEST_F(BillingClientTest, InvalidUtf8IsReplacedNotRefused) {
    server->script(
        Route::me,
        RouteScript::answer(
            200, "{\"username\":\"a\xFFz\",\"balanceSeconds\":1,\"monthUsedSeconds\":2,\"recentSessions\":[]}"));
    const auto me = run_task(get_me(client, base::Secret("t")));
    ASSERT_TRUE(me.has_value()) << me.error().display();
    EXPECT_EQ(me->username, "a\xEF\xBF\xBDz");
}

TEST_F(BillingClientTest, FinishBalanceRules) {
    // A balance that is missing, fractional or not in an object counts as 0 and the finish still
    // succeeds, whereas a fractional grant makes a lease answer fail. A negative balance is kept
    // as it is.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"{}", 0}, {R"({"balanceSeconds":12.5})", 0}, {R"({"balanceSeconds":-20})", -20}, {"[1]", 0}};
    for (const auto& [body, balance] : cases) {
        server->script(Route::finish, RouteScript::answer(200, body));
        // The negative used time must reach the server unchanged; the client does not clamp it.
        EXPECT_EQ(run_task(post_lease_finish(client, base::Secret("t"), 9, -3, false)), balance) << body;
    }
    const auto requests = server->requests();
    EXPECT_EQ(requests.back().target, "/api/lease/9/finish");
    // Both sides are parsed so that key order and spacing do not matter.
    EXPECT_EQ(nlohmann::json::parse(requests.back().body),
              nlohmann::json::parse(R"({"usedSeconds":-3,"endSession":false})"));
}

// Whole sets of names are compared, so an extra header such as User-Agent would fail the test just
// as a missing one would.
TEST_F(BillingClientTest, SendsExactlyTheExpectedHeaders) {
    const auto token = login();
    (void)run_task(get_me(client, token));
    (void)run_task(post_logout(client, token));
    (void)run_task(get_server_config(client));
    const auto requests = server->requests();
    // The four requests are, in order, login, profile, logout and config; the checks below rely on
    // these positions.
    ASSERT_EQ(requests.size(), 4u);
    auto names = [](const fake::RecordedRequest& r) {
        std::set<std::string> out;
        for (const auto& [name, value] : r.headers) out.insert(lower(name));
        return out;
    };
    EXPECT_EQ(names(requests[0]), (std::set<std::string>{"host", "content-type", "content-length"}));
    EXPECT_EQ(names(requests[1]), (std::set<std::string>{"host", "authorization"}));
    // Logout sends no body, so it has no Content-Type but still states a length, which is checked
    // to be 0 further down.
    EXPECT_EQ(names(requests[2]), (std::set<std::string>{"host", "authorization", "content-length"}));
    EXPECT_EQ(names(requests[3]), (std::set<std::string>{"host"}));
    // `name` must be given in lower case, since only the recorded key is converted. A missing
    // header gives an empty string.
    auto header = [](const fake::RecordedRequest& r, const std::string& name) {
        for (const auto& [key, value] : r.headers) {
            if (lower(key) == name) return value;
        }
        return std::string();
    };
    EXPECT_EQ(header(requests[0], "content-type"), "application/json");
    EXPECT_EQ(header(requests[1], "authorization"), "Bearer " + token.expose());
    // The port belongs in Host because it is not the default one for plain HTTP.
    EXPECT_EQ(header(requests[1], "host"), "127.0.0.1:" + std::to_string(server->port()));
    EXPECT_EQ(header(requests[2], "content-length"), "0");
}

TEST_F(BillingClientTest, ATokenThatCouldForgeHeadersIsNeverSent) {
    server->clear_requests();
    // A CR LF pair, a lone LF, the DEL character and a non-ASCII letter: each lies outside
    // printable ASCII.
    for (const char* token : {"t\r\nX-Evil: 1", "t\n", "t\x7f", "t\xc3\xa9"}) {
        const auto me = run_task(get_me(client, base::Secret(token)));
        ASSERT_FALSE(me.has_value());
        EXPECT_EQ(me.error().kind(), Kind::unreachable);
        EXPECT_NE(me.error().text().find("bearer token"), std::string::npos) << me.error().text();
    }
    // Nothing may have reached the server, which shows that the token is checked before the
    // request goes out.
    EXPECT_TRUE(server->requests().empty());

    // The other direction: in the raw string \r\n are JSON escapes, so the decoded token holds a
    // real line break. It must be rejected on arrival, before it could be stored or used.
    server->script(
        Route::login,
        RouteScript::answer(200, R"({"token":"a\r\nX-Evil: 1","user":{"username":"ann","balanceSeconds":1}})"));
    const auto login = run_task(post_login(client, "ann", base::Secret("password1")));
    ASSERT_FALSE(login.has_value());
    EXPECT_EQ(login.error().text(), "unexpected answer: field `token`: holds characters other than printable ASCII");
}

TEST_F(BillingClientTest, ATaskOwnsItsCopyOfTheClient) {
    // The client made for the call is gone before the task first runs.
    auto task = get_server_config(new_billing_client(server->url()));
    // An Asio awaitable does not start its body until it is awaited, so a client taken by
    // reference would already be destroyed here.
    const auto config = run_task(std::move(task));
    ASSERT_TRUE(config.has_value()) << config.error().display();
}

// Both names lead to the same server, one through the resolver and one as a literal address.
TEST_F(BillingClientTest, HostNamesAreLookedUpAndAddressLiteralsNeedNoLookup) {
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        const auto named = new_billing_client("http://" + host + ":" + std::to_string(server->port()));
        const auto config = run_task(get_server_config(named));
        EXPECT_TRUE(config.has_value()) << host << ": " << config.error().display();
    }
}

TEST_F(BillingClientTest, BrokenTransfersAreUnreachable) {
    // A transfer that breaks off partway must give an error, not a partly read answer.
    server->script(Route::config, RouteScript::cut_off());
    const auto cut = run_task(get_server_config(client));
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind(), Kind::unreachable);

    // The body is 1048588 bytes, 12 more than the default limit. Leading spaces are valid JSON, so
    // size is what stops it, and the word "limit" in the error tells this apart from a decoding
    // failure.
    server->script(Route::config, RouteScript::answer(200, std::string(1024 * 1024 + 10, ' ') + "{}"));
    const auto large = run_task(get_server_config(client));
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ(large.error().kind(), Kind::unreachable);
    EXPECT_NE(large.error().text().find("limit"), std::string::npos) << large.error().text();
}

TEST_F(BillingClientTest, StoppedServerIsUnreachableAndTheClientStaysUsable) {
    // Read before the stop, to have the address that the error text is searched for.
    const std::string url = server->url();
    server->stop();
    const auto refused = run_task(get_server_config(client));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), Kind::unreachable);
    EXPECT_EQ(refused.error().text().find(url), std::string::npos) << "the address must not leak";
    // The lease keeper does not count this code as a refusal, so an outage leads to another
    // attempt instead of ending the run.
    EXPECT_EQ(billing_error_code(refused.error()), "network");
}

// Plain HTTP to another host would carry the token unencrypted. The error has to mention https,
// which tells this rule apart from a failed lookup or connection.
TEST(BillingClientPlainHttp, OnlyToThisMachine) {
    const auto client = new_billing_client("http://example.com");
    const auto result = run_task(get_me(client, base::Secret("secret-token")));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), BillingError::Kind::unreachable);
    EXPECT_NE(result.error().text().find("https"), std::string::npos);
}

// The server accepts the connection and then stays silent, so the connect timeout has already been
// met and the 400 ms overall limit must end the call. The lower bound leaves 50 ms of tolerance.
TEST(BillingClientTimeouts, SilentServerHitsTheOverallTimeout) {
    auto server = *FakeAccountServer::start({});
    server->script(Route::config, RouteScript::hanging());
    const auto client = new_billing_client(server->url(), options(2s, 400ms));
    const auto started = std::chrono::steady_clock::now();
    const auto result = run_task(get_server_config(client));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().text().find("timed out"), std::string::npos) << result.error().text();
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 3s);
}

TEST(BillingClientTimeouts, FullBacklogHitsTheConnectTimeout) {
    // A listener that never accepts, its queue filled up, leaves new connection attempts unanswered.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The port is left at 0, so the system picks a free one at `bind`, and `getsockname` reads it
    // back for the client's URL.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::vector<int> fillers;
    // Even a backlog of 0 leaves room for a connection on Linux, so several are opened. They are
    // non-blocking because those that find the queue full would otherwise hang the test itself,
    // and they stay open until the client has given up.
    for (int i = 0; i < 8; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(s);
    }
    // Gives the filling connections time to settle in the queue before the client tries.
    std::this_thread::sleep_for(50ms);

    // The overall limit of 5 s is far above the 2 s bound below, so finishing in time shows that
    // the 300 ms connect limit was the one that fired.
    const auto client =
        new_billing_client("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), options(300ms, 5s));
    const auto started = std::chrono::steady_clock::now();
    const auto result = run_task(get_server_config(client));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "connecting: timed out");
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
    for (int s : fillers) ::close(s);
    ::close(listener);
}

class BillingClientTls : public ::testing::Test {
protected:
    // The certificate is made out to `names`, so a test can choose whether it matches the host in
    // the server's URL. `certs` is filled for the caller, who needs the CA from it to build a
    // trusting client.
    std::unique_ptr<FakeAccountServer> start(const std::vector<std::string>& names, fake::TestCertificates& certs) {
        certs = fake::make_test_certificates(names);
        fake::FakeServerOptions options;
        options.tls_cert_pem = certs.cert_pem;
        options.tls_key_pem = certs.key_pem;
        return std::move(*FakeAccountServer::start(options));
    }
};

// The positive case for the two tests below: trusted CA and matching name together let the request
// through.
TEST_F(BillingClientTls, VerifiedCertificateAndHostNameSucceed) {
    fake::TestCertificates certs;
    auto server = start({"localhost"}, certs);
    const auto client = new_billing_client(server->url(), trusting(certs.ca_pem));
    const auto result = run_task(get_server_config(client));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->lease_seconds, 600);
}

TEST_F(BillingClientTls, UntrustedCertificateFails) {
    fake::TestCertificates certs;
    auto server = start({"localhost"}, certs);
    // The same certificate as in the passing case, but the client is not given its CA, so trust is
    // the one thing that differs.
    const auto client = new_billing_client(server->url());
    const auto result = run_task(get_server_config(client));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), BillingError::Kind::unreachable);
    EXPECT_NE(result.error().text().find("TLS handshake"), std::string::npos) << result.error().text();
    // The handshake fails before any HTTP is written, so the server has recorded no request.
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(BillingClientTls, WrongHostNameFails) {
    fake::TestCertificates certs;
    auto server = start({"other.example"}, certs);
    // The CA is trusted here, which leaves the host name as the reason for the failure.
    const auto client = new_billing_client(server->url(), trusting(certs.ca_pem));
    const auto result = run_task(get_server_config(client));
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().text().find("TLS handshake"), std::string::npos) << result.error().text();
    EXPECT_TRUE(server->requests().empty());
}

}  // namespace
}  // namespace vx::account
