/*
 * Feeds literal JSON, URLs, host names and byte strings to the account client's free functions and
 * compares the results, with no server or event loop running. JSON text is parsed first, so the
 * decoders see a json value and their own checks decide what is accepted. The decode_ functions
 * and parse_url return a result that is tested with has_value() before use, while finish_balance
 * and lossy_utf8 have no failure result and fall back to 0 or to replacement characters. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "account/billing_client.hpp"

namespace vx::account {
namespace {

using nlohmann::json;

TEST(LeaseDecoding, AcceptsObjectAndArrayForms) {
    const auto object = decode_lease(json::parse(
        R"({"leaseId":7,"sessionId":3,"grantedSeconds":600,"balanceSeconds":1000,"keys":{"stt":"a","tts":"b"},"extra":1})"));
    // The array form is positional: lease id, session id, granted, balance, then the keys as a
    // nested stt, tts pair. It carries the same values as the object, so one loop can check both;
    // the object's "extra" key must be ignored.
    const auto array = decode_lease(json::parse(R"([7,3,600,1000,["a","b"]])"));
    for (const auto* lease : {&object, &array}) {
        // ASSERT leaves the test before the dereferences below. The streamed error() is evaluated
        // only on failure, which is when there is an error to read.
        ASSERT_TRUE(lease->has_value()) << lease->error().one_line();
        EXPECT_EQ((*lease)->lease_id, 7);
        EXPECT_EQ((*lease)->session_id, 3);
        EXPECT_EQ((*lease)->granted_seconds, 600);
        EXPECT_EQ((*lease)->balance_seconds, 1000);
        EXPECT_EQ((*lease)->keys.stt.expose(), "a");
        EXPECT_EQ((*lease)->keys.tts.expose(), "b");
    }
}

TEST(LeaseDecoding, GrantMustBeAStrictSigned64BitInteger) {
    struct Case {
        const char* granted;
        bool ok;
    };
    // Type and range are checked, not the sign, so -5 passes. 3600.0 and 1e3 are whole numbers in
    // value, but the parser stores them as floating point and they are refused.
    // 9223372036854775808 is one above the signed maximum; the parser keeps it as unsigned, and an
    // unchecked conversion would turn it negative.
    const Case cases[] = {
        {"600", true},
        {"-5", true},
        {"9223372036854775807", true},
        {"-9223372036854775808", true},
        {"3600.5", false},
        {"3600.0", false},
        {"1e3", false},
        {"9223372036854775808", false},
        {"\"600\"", false},
        {"null", false},
        {"true", false},
        {"[600]", false},
    };
    for (const auto& c : cases) {
        // The case text is spliced in unquoted, so each row chooses the JSON type as well as the
        // value; the string row brings its own quotes.
        const std::string text = std::string(R"({"leaseId":1,"sessionId":1,"grantedSeconds":)") + c.granted +
                                 R"(,"balanceSeconds":0,"keys":{"stt":"a","tts":"b"}})";
        const auto lease = decode_lease(json::parse(text));
        EXPECT_EQ(lease.has_value(), c.ok) << c.granted;
    }
}

TEST(LeaseDecoding, MissingKeyOrWrongShapeIsNamed) {
    // grantedSeconds is the one field left out, so the error has to name it. The refusals after it
    // cover an array one element short, a bare string, and a key that is a number.
    const auto missing =
        decode_lease(json::parse(R"({"leaseId":1,"sessionId":1,"balanceSeconds":0,"keys":["a","b"]})"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().one_line().find("grantedSeconds"), std::string::npos);
    EXPECT_FALSE(decode_lease(json::parse(R"([1,1,600,0])")).has_value());
    EXPECT_FALSE(decode_lease(json::parse(R"("lease")")).has_value());
    EXPECT_FALSE(
        decode_lease(
            json::parse(
                R"({"leaseId":1,"sessionId":1,"grantedSeconds":1,"balanceSeconds":0,"keys":{"stt":"a","tts":5}})"))
            .has_value());
}

// The four entries give endedAt as absent, null, a number, and null in third place of the array
// form. Array and object entries may be mixed within one list.
TEST(MeDecoding, EndedAtMayBeAbsentOrNullAndExtraKeysAreIgnored) {
    const auto me =
        decode_me(json::parse(R"({"username":"ann","balanceSeconds":5,"monthUsedSeconds":6,"recentSessions":[
        {"id":1,"startedAt":100,"usedSeconds":3,"state":"active"},
        {"id":2,"startedAt":101,"endedAt":null,"usedSeconds":4,"state":"x","note":"ignored"},
        {"id":3,"startedAt":102,"endedAt":200,"usedSeconds":5,"state":"ended"},
        [4,103,null,6,"timeout"]]})"));
    ASSERT_TRUE(me.has_value()) << me.error().one_line();
    ASSERT_EQ(me->recent_sessions.size(), 4u);
    EXPECT_FALSE(me->recent_sessions[0].ended_at.has_value());
    EXPECT_FALSE(me->recent_sessions[1].ended_at.has_value());
    // An empty optional compares unequal to 200, so this also checks that a value is present.
    EXPECT_EQ(me->recent_sessions[2].ended_at, 200);
    EXPECT_EQ(me->recent_sessions[3], (UsageSession{4, 103, std::nullopt, 6, "timeout"}));
}

// An error body must not decode into a user with default values. An empty object is not taken for
// an empty session list, and one fractional endedAt fails the whole answer although that field is
// optional.
TEST(MeDecoding, ARefusalShapedBodyFailsDecoding) {
    EXPECT_FALSE(decode_me(json::parse(R"({"error":"disabled"})")).has_value());
    EXPECT_FALSE(
        decode_me(json::parse(R"({"username":"a","balanceSeconds":1,"monthUsedSeconds":1,"recentSessions":{}})"))
            .has_value());
    EXPECT_FALSE(
        decode_me(
            json::parse(
                R"({"username":"a","balanceSeconds":1,"monthUsedSeconds":1,"recentSessions":[{"id":1,"startedAt":1,"endedAt":1.5,"usedSeconds":1,"state":"s"}]})"))
            .has_value());
}

TEST(ConfigAndLoginDecoding, ReadBothForms) {
    const auto config = decode_server_config(json::parse(R"([true,600])"));
    ASSERT_TRUE(config.has_value());
    EXPECT_TRUE(config->allow_register);
    EXPECT_EQ(config->lease_seconds, 600);
    // The number 1 is not accepted as a boolean.
    EXPECT_FALSE(decode_server_config(json::parse(R"({"allowRegister":1,"leaseSeconds":600})")).has_value());

    // The outer value is an object and the user inside it an array, so the form is chosen
    // separately at each level.
    const auto login = decode_logged_in(json::parse(R"({"token":"t","user":["ann",42]})"));
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->token.expose(), "t");
    EXPECT_EQ(login->user.username, "ann");
    EXPECT_EQ(login->user.balance_seconds, 42);
}

// Unlike the required fields, an unusable model name does not fail the decoding: it becomes
// nullopt and the rest of the config stays usable. A number, null, an empty string and a name
// containing a quote all count as unusable.
TEST(ConfigDecoding, TakesTheSpeechModelNamesWhenPresentAndPlausible) {
    struct Row {
        const char* name;
        const char* answer;
        std::optional<std::string> stt;
        std::optional<std::string> tts;
    };
    const Row rows[] = {
        {"an older server names none", R"({"allowRegister":true,"leaseSeconds":600})", std::nullopt, std::nullopt},
        {"the array form names none", R"([true,600])", std::nullopt, std::nullopt},
        {"both named", R"({"allowRegister":true,"leaseSeconds":600,"sttModel":"stt-rt-v6","ttsModel":"tts-rt-v3"})",
         "stt-rt-v6", "tts-rt-v3"},
        {"one named", R"({"allowRegister":true,"leaseSeconds":600,"sttModel":"stt-rt-v6"})", "stt-rt-v6", std::nullopt},
        {"not a text", R"({"allowRegister":true,"leaseSeconds":600,"sttModel":6,"ttsModel":null})", std::nullopt,
         std::nullopt},
        {"empty or odd", R"({"allowRegister":true,"leaseSeconds":600,"sttModel":"","ttsModel":"a\"b"})", std::nullopt,
         std::nullopt},
    };
    for (const auto& row : rows) {
        const auto config = decode_server_config(json::parse(row.answer));
        ASSERT_TRUE(config.has_value()) << row.name;
        EXPECT_EQ(config->stt_model, row.stt) << row.name;
        EXPECT_EQ(config->tts_model, row.tts) << row.name;
    }
}

// 0 stands for every unusable answer, so a caller cannot tell it from a real balance of zero.
// Negative balances pass through unchanged, and the array form is not read here.
TEST(FinishBalance, TakesOnlyAWholeSigned64BitBalance) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {R"({"balanceSeconds":120})", 120},
        {R"({"balanceSeconds":-20})", -20},
        {R"({})", 0},
        {R"({"balanceSeconds":12.5})", 0},
        {R"({"balanceSeconds":"5"})", 0},
        {R"({"balanceSeconds":9223372036854775808})", 0},
        {R"([120])", 0},
        {R"(null)", 0},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(finish_balance(json::parse(text)), expected) << text;
}

TEST(LossyUtf8, ReplacesEachBrokenSequence) {
    // A sequence cut short, like E4 BD, gives one replacement character (EF BF BD). C0 can never
    // start valid UTF-8 and ED A0 would begin a surrogate, so there every byte is replaced
    // separately. The literals around "b" are split because a hex escape would otherwise swallow
    // that letter as another digit.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xE4\xBD\xA0", "\xE4\xBD\xA0"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE4\xBD", "\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(lossy_utf8(in), out);
}

TEST(StatusText, UsesTheStandardPhrases) {
    // The match is exact, so 203 is expected without a hyphen. A code with no known phrase, such
    // as 499, keeps its number and gets a placeholder.
    const std::pair<unsigned, const char*> cases[] = {
        {200, "200 OK"},           {204, "204 No Content"},
        {401, "401 Unauthorized"}, {404, "404 Not Found"},
        {418, "418 I'm a teapot"}, {499, "499 <unknown status code>"},
        {502, "502 Bad Gateway"},  {203, "203 Non Authoritative Information"},
        {302, "302 Found"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text);
}

TEST(ParseUrl, SplitsHostPortAndTarget) {
    const auto url = parse_url("https://[::1]:8443/api/me");
    ASSERT_TRUE(url.has_value());
    EXPECT_TRUE(url->tls);
    // The brackets only delimit an IPv6 address within the URL and are stripped from the host.
    EXPECT_EQ(url->host, "::1");
    EXPECT_EQ(url->port, "8443");
    EXPECT_EQ(url->target, "/api/me");
    const auto plain = parse_url("http://localhost/api/config");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->port, "80");
    // In order: unsupported scheme, empty host, user info before the host, port 0, a port above
    // 65535, and a space in the target.
    for (const char* bad : {"ftp://x/", "https://:1/", "https://user@host/", "https://host:0/", "https://host:70000/",
                            "https://host/a b"}) {
        EXPECT_FALSE(parse_url(bad).has_value()) << bad;
    }
}

TEST(LoopbackHosts, OnlyThisMachine) {
    for (const char* host : {"localhost", "127.0.0.1", "127.8.9.1", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(is_loopback_host(host)) << host;
    for (const char* host : {"example.com", "10.0.0.1", "localhost.example.com", "0.0.0.0", "::"})
        EXPECT_FALSE(is_loopback_host(host)) << host;
}

TEST(BillingErrors, CodesAndDisplay) {
    // A refusal keeps the server's own word as its code, while an unreachable error gives
    // "network" and leaves the detail to display().
    EXPECT_EQ(billing_error_code(BillingError::refused("disabled")), "disabled");
    EXPECT_EQ(billing_error_code(BillingError::unreachable("x")), "network");
    EXPECT_EQ(BillingError::refused("unauthorized").display(), "billing server refused: unauthorized");
    EXPECT_EQ(BillingError::unreachable("HTTP 502 Bad Gateway").display(),
              "billing server unreachable: HTTP 502 Bad Gateway");
    // The newline is escaped to the four characters \x0a, so text from the server cannot break the
    // message into two lines.
    EXPECT_EQ(BillingError::refused("a\nb").display(), "billing server refused: a\\x0ab");
}

}  // namespace
}  // namespace vx::account
