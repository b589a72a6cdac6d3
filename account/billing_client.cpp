/*
 * Turns account-server calls into typed results. Each call coroutine builds a path and, where
 * needed, a JSON body and awaits send_request, which sends them over the client's transport and
 * sorts the answer into a JSON value, a refusal or an unreachable error. Where the answer carries
 * a record, a decoder then checks its shape and fields through RecordReader, and decoded() turns a
 * decoding failure into an unreachable error too. Callers thus handle one error type, and nothing
 * is retried or kept between calls.
 */
#include "account/billing_client.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

namespace vx::account {
namespace {

using nlohmann::json;
using base::Result;

#ifndef VX_ACCOUNT_URL
#error "VX_ACCOUNT_URL must be defined by the build"
#endif

// Server texts go into log lines and error texts; control characters must not forge lines there.
std::string printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
            out += buffer;
        } else if (c == '\\') {
            // Doubling the backslash keeps the escapes unambiguous: a newline prints as \x0a,
            // while those four characters sent literally print as \\x0a.
            out += "\\\\";
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// One record read either from an object by key or from an array by position.
class RecordReader {
public:
    // Keeps a reference to the value and a view of the record name, so both must outlive the
    // reader. field_count is the exact length demanded of the array form.
    RecordReader(const json& value, std::string_view record, std::size_t field_count)
        : value_(value), record_(record), field_count_(field_count) {}

    // Must pass before any field is read, because find() indexes arrays without a bounds check.
    // Objects pass whatever their keys: unknown ones are ignored, and missing ones show up later
    // in require().
    base::Status check_shape() const {
        if (value_.is_object()) return {};
        if (value_.is_array()) {
            if (value_.size() == field_count_) return {};
            return base::fail("invalid length " + std::to_string(value_.size()) + ", expected " + std::string(record_) +
                              " with " + std::to_string(field_count_) + " elements");
        }
        return base::fail("invalid type: " + std::string(value_.type_name()) + ", expected " + std::string(record_));
    }

    // nullptr when the field is absent (only possible for objects).
    const json* find(std::size_t index, std::string_view key) const {
        if (value_.is_array()) return &value_[index];
        const auto it = value_.find(key);
        return it == value_.end() ? nullptr : &*it;
    }

    // A field that is present but null counts as found here; the caller's type check then rejects
    // it.
    Result<const json*> require(std::size_t index, std::string_view key) const {
        const json* field = find(index, key);
        if (!field) return base::fail("missing field `" + std::string(key) + "`");
        return field;
    }

    Result<std::int64_t> integer(std::size_t index, std::string_view key) const {
        auto field = require(index, key);
        if (!field) return std::unexpected(field.error());
        return as_integer(**field, key);
    }

    Result<std::string> text(std::size_t index, std::string_view key) const {
        auto field = require(index, key);
        if (!field) return std::unexpected(field.error());
        if (!(*field)->is_string()) return base::fail(invalid(**field, key, "a string"));
        return (*field)->get<std::string>();
    }

    Result<bool> boolean(std::size_t index, std::string_view key) const {
        auto field = require(index, key);
        if (!field) return std::unexpected(field.error());
        if (!(*field)->is_boolean()) return base::fail(invalid(**field, key, "a boolean"));
        return (*field)->get<bool>();
    }

    // The library parses non-negative integers as unsigned, so they need a range check before the
    // cast: 9223372036854775807 passes, 9223372036854775808 fails. The unsigned test must come
    // first, because is_number_integer() is true for unsigned values too. Floats are refused even
    // when whole, so 5.0 is not taken as 5.
    static Result<std::int64_t> as_integer(const json& value, std::string_view key) {
        if (value.is_number_unsigned()) {
            const auto raw = value.get<std::uint64_t>();
            if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return base::fail("field `" + std::string(key) + "`: integer out of the signed 64-bit range");
            }
            return static_cast<std::int64_t>(raw);
        }
        if (value.is_number_integer()) return value.get<std::int64_t>();
        return base::fail(invalid(value, key, "an integer"));
    }

    static std::string invalid(const json& value, std::string_view key, std::string_view expected) {
        std::string kind = value.is_number_float() ? "floating point number" : std::string(value.type_name());
        return "field `" + std::string(key) + "`: invalid type: " + kind + ", expected " + std::string(expected);
    }

private:
    const json& value_;
    std::string_view record_;
    std::size_t field_count_;
};

// Each index must agree with the array order, and the count given to the reader with the number of
// fields. The first bad field ends the decoding.
Result<LoginUser> decode_login_user(const json& value) {
    RecordReader r(value, "struct LoginUser", 2);
    if (auto shape = r.check_shape(); !shape) return std::unexpected(shape.error());
    auto username = r.text(0, "username");
    if (!username) return std::unexpected(username.error());
    auto balance = r.integer(1, "balanceSeconds");
    if (!balance) return std::unexpected(balance.error());
    return LoginUser{std::move(*username), *balance};
}

Result<UsageSession> decode_usage_session(const json& value) {
    RecordReader r(value, "struct UsageSession", 5);
    if (auto shape = r.check_shape(); !shape) return std::unexpected(shape.error());
    UsageSession session;
    auto id = r.integer(0, "id");
    if (!id) return std::unexpected(id.error());
    auto started = r.integer(1, "startedAt");
    if (!started) return std::unexpected(started.error());
    // A missing or null end time leaves ended_at empty; require() would make absence an error. In
    // the array form the slot must still be there, as null, to reach the five elements. Any other
    // non-integer is an error.
    if (const json* ended = r.find(2, "endedAt"); ended && !ended->is_null()) {
        auto ended_at = RecordReader::as_integer(*ended, "endedAt");
        if (!ended_at) return std::unexpected(ended_at.error());
        session.ended_at = *ended_at;
    }
    auto used = r.integer(3, "usedSeconds");
    if (!used) return std::unexpected(used.error());
    auto state = r.text(4, "state");
    if (!state) return std::unexpected(state.error());
    session.id = *id;
    session.started_at = *started;
    session.used_seconds = *used;
    session.state = std::move(*state);
    return session;
}

Result<LeaseKeys> decode_keys(const json& value) {
    RecordReader r(value, "struct LeaseKeys", 2);
    if (auto shape = r.check_shape(); !shape) return std::unexpected(shape.error());
    auto stt = r.text(0, "stt");
    if (!stt) return std::unexpected(stt.error());
    auto tts = r.text(1, "tts");
    if (!tts) return std::unexpected(tts.error());
    return LeaseKeys{base::Secret(std::move(*stt)), base::Secret(std::move(*tts))};
}

// The whole answer must be one JSON value, white space around it allowed; a BOM is not white space.
std::optional<json> parse_answer(const std::string& text) {
    // The JSON library skips a leading BOM by itself, so it has to be refused before parsing.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // With exceptions off, a failed parse gives a discarded value. An empty body fails this way,
    // and so does text after the first value.
    json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

template <class T>
BillingResult<T> decoded(Result<T> result) {
    // The server did answer, but with something unusable; billing_error_code() therefore reports
    // "network" for it.
    if (!result) return std::unexpected(BillingError::unreachable("unexpected answer: " + result.error().one_line()));
    return std::move(*result);
}

json credentials_body(std::string username, const base::Secret& password) {
    // The password leaves its Secret wrapper here, so neither this JSON nor the request body made
    // from it may be logged.
    return json{{"username", std::move(username)}, {"password", password.expose()}};
}

}  // namespace

std::string BillingError::display() const {
    // The text is escaped only here; text() and billing_error_code() return it raw.
    return std::string(kind_ == Kind::refused ? "billing server refused: " : "billing server unreachable: ") +
           printable(text_);
}

std::string billing_error_code(const BillingError& error) {
    return error.kind() == BillingError::Kind::refused ? error.text() : "network";
}

// Walks the bytes once. A valid sequence is copied whole; a broken one becomes a single U+FFFD and
// scanning resumes at the byte that broke it. Each pass advances by at least one byte, so the loop
// ends on any input. The output can grow to three times the input, past the reserved size.
std::string lossy_utf8(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        const unsigned char c = at(i);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t need = 0;
        // Bounds for the second byte; later ones use 80 to BF. The tighter cases keep out overlong
        // forms (E0 needs at least A0, F0 at least 90), surrogates (ED stops at 9F) and values
        // above U+10FFFF (F4 stops at 8F).
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            out += replacement;
            ++i;
            continue;
        }
        // Replace the longest valid prefix of a broken sequence by one U+FFFD, as decoders commonly do.
        std::size_t k = 1;
        bool ok = true;
        for (; k <= need; ++k) {
            // Input that ends inside a sequence counts as broken; k then equals the bytes left, so
            // i lands exactly on n.
            if (i + k >= n) {
                ok = false;
                break;
            }
            const unsigned char b = at(i + k);
            const unsigned char lo = k == 1 ? low : 0x80;
            const unsigned char hi = k == 1 ? high : 0xBF;
            if (b < lo || b > hi) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(bytes.substr(i, need + 1));
            i += need + 1;
        } else {
            out += replacement;
            // k counts the bytes accepted so far, lead byte included, and the offending byte is
            // looked at afresh. For E2 82 41, k stops at 2: one U+FFFD replaces E2 82, and 41
            // comes out as "A".
            i += k;
        }
    }
    return out;
}

BillingClient new_billing_client(std::string base_url, TransportOptions options) {
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    auto transport = make_http_transport(std::move(options));
    if (!transport) {
        std::fprintf(stderr, "fatal: %s\n", transport.error().one_line().c_str());
        std::abort();
    }
    return BillingClient{std::move(base_url), std::move(*transport)};
}

BillingClient default_billing_client() { return new_billing_client(VX_ACCOUNT_URL); }

// path is only a view, and the coroutine does not copy what it points to; it must stay valid until
// the request URL is built, before the first suspension. The client copy in this frame keeps the
// transport alive while send() waits.
boost::asio::awaitable<BillingResult<json>> send_request(BillingClient client, Method method, std::string_view path,
                                                         std::optional<base::Secret> token, std::optional<json> body) {
    HttpRequest request;
    request.method = method == Method::post ? "POST" : "GET";
    request.url = client.base_url + std::string(path);
    request.bearer = std::move(token);
    // dump() throws on invalid UTF-8 by default; with replace, bad bytes in a user name or
    // password go out as U+FFFD instead.
    if (body) request.json_body = body->dump(-1, ' ', false, json::error_handler_t::replace);

    auto response = co_await client.transport->send(std::move(request));
    if (!response) co_return std::unexpected(BillingError::unreachable(response.error().one_line()));

    const unsigned status = response->status;
    // The body is repaired first because the parser rejects invalid UTF-8; one bad byte in a
    // message then does not lose the whole answer, error code included.
    auto value = parse_answer(lossy_utf8(response->body));
    const auto http_status = BillingError::unreachable("HTTP " + status_text(status));
    // This precedes the status checks, so even a 2xx answer fails when its body is empty or not
    // JSON.
    if (!value) co_return std::unexpected(http_status);
    if (status >= 200 && status <= 299) co_return std::move(*value);
    // Redirects are never followed (they would carry the bearer token elsewhere).
    if (status >= 300 && status <= 399) co_return std::unexpected(http_status);
    if (value->is_object()) {
        const auto error = value->find("error");
        // Outside 2xx and 3xx, a body like {"error":"busy"} becomes refused("busy"). Other JSON,
        // such as an array or a numeric error, falls back to the HTTP status and counts as
        // unreachable.
        if (error != value->end() && error->is_string()) {
            co_return std::unexpected(BillingError::refused(error->get<std::string>()));
        }
    }
    co_return std::unexpected(http_status);
}

// A model name as the speech service spells them ("stt-rt-v6"): short, lower-case letters, digits and
// "-._"; anything else is ignored, so that a bad value never ends up in a speech request.
std::optional<std::string> model_name(const json& value, std::string_view key) {
    // A failed check yields nullopt, never an error. The array form of a record has no keys, so it
    // cannot name a model.
    if (!value.is_object()) return std::nullopt;
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    auto name = it->get<std::string>();
    if (name.empty() || name.size() > 64) return std::nullopt;
    const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    });
    if (!plain) return std::nullopt;
    return name;
}

// The model names are read by key beside the reader and do not count towards its two elements.
// Only the two required fields can make the decoding fail.
Result<ServerConfig> decode_server_config(const json& value) {
    RecordReader r(value, "struct ServerConfig", 2);
    if (auto shape = r.check_shape(); !shape) return std::unexpected(shape.error());
    auto allow = r.boolean(0, "allowRegister");
    if (!allow) return std::unexpected(allow.error());
    auto seconds = r.integer(1, "leaseSeconds");
    if (!seconds) return std::unexpected(seconds.error());
    return ServerConfig{*allow, *seconds, model_name(value, "sttModel"), model_name(value, "ttsModel")};
}

Result<LoggedIn> decode_logged_in(const json& value) {
    RecordReader r(value, "struct LoggedIn", 2);
    if (auto shape = r.check_shape(); !shape) return std::unexpected(shape.error());
    auto token = r.text(0, "token");
    if (!token) return std::unexpected(token.error());
    // send() refuses the same tokens; checking here makes the login itself fail instead of every
    // later call. The message names the field but leaves the token out.
    if (!is_header_safe(*token)) return base::fail("field `token`: holds characters other than printable ASCII");
    auto user_field = r.require(1, "user");
    if (!user_field) return std::unexpected(user_field.error());
    auto user = decode_login_user(**user_field);
    if (!user) return std::unexpected(user.error());
    return LoggedIn{base::Secret(std::move(*token)), std::move(*user)};
}

Result<Me> decode_me(const json& value) {
    RecordReader r(value, "struct Me", 4);
    if (auto shape = r.check_shape(); !shape) return std::unexpected(shape.error());
    Me me;
    auto username = r.text(0, "username");
    if (!username) return std::unexpected(username.error());
    auto balance = r.integer(1, "balanceSeconds");
    if (!balance) return std::unexpected(balance.error());
    auto month = r.integer(2, "monthUsedSeconds");
    if (!month) return std::unexpected(month.error());
    auto sessions_field = r.require(3, "recentSessions");
    if (!sessions_field) return std::unexpected(sessions_field.error());
    const json& sessions = **sessions_field;
    if (!sessions.is_array()) return base::fail(RecordReader::invalid(sessions, "recentSessions", "a sequence"));
    // One malformed session discards the whole answer rather than being dropped from the list. An
    // empty list is accepted.
    for (const json& entry : sessions) {
        auto session = decode_usage_session(entry);
        if (!session) return std::unexpected(session.error().context("field `recentSessions`"));
        me.recent_sessions.push_back(std::move(*session));
    }
    me.username = std::move(*username);
    me.balance_seconds = *balance;
    me.month_used_seconds = *month;
    return me;
}

// The numbers are only checked to be signed 64-bit integers, so a zero or negative grant reaches
// the caller as it is.
Result<Lease> decode_lease(const json& value) {
    RecordReader r(value, "struct Lease", 5);
    if (auto shape = r.check_shape(); !shape) return std::unexpected(shape.error());
    auto lease_id = r.integer(0, "leaseId");
    if (!lease_id) return std::unexpected(lease_id.error());
    auto session_id = r.integer(1, "sessionId");
    if (!session_id) return std::unexpected(session_id.error());
    auto granted = r.integer(2, "grantedSeconds");
    if (!granted) return std::unexpected(granted.error());
    auto balance = r.integer(3, "balanceSeconds");
    if (!balance) return std::unexpected(balance.error());
    auto keys_field = r.require(4, "keys");
    if (!keys_field) return std::unexpected(keys_field.error());
    auto keys = decode_keys(**keys_field);
    // The inner decoder names only "stt" or "tts"; the context tells where they belong.
    if (!keys) return std::unexpected(keys.error().context("field `keys`"));
    return Lease{*lease_id, *session_id, *granted, *balance, std::move(*keys)};
}

// Lenient where the decoders are strict: an array, a missing field, a wrong type or an
// out-of-range number all give 0. Callers cannot tell this from a real balance of 0.
std::int64_t finish_balance(const json& value) {
    if (!value.is_object()) return 0;
    const auto it = value.find("balanceSeconds");
    if (it == value.end()) return 0;
    auto balance = RecordReader::as_integer(*it, "balanceSeconds");
    return balance ? *balance : 0;
}

boost::asio::awaitable<BillingResult<ServerConfig>> get_server_config(BillingClient client) {
    auto value = co_await send_request(client, Method::get, "/api/config", std::nullopt, std::nullopt);
    if (!value) co_return std::unexpected(value.error());
    co_return decoded(decode_server_config(*value));
}

boost::asio::awaitable<BillingResult<LoggedIn>> post_login(BillingClient client, std::string username,
                                                           base::Secret password) {
    auto value = co_await send_request(client, Method::post, "/api/login", std::nullopt,
                                       credentials_body(std::move(username), password));
    // The error passes on unchanged, so a refusal keeps the server's code.
    if (!value) co_return std::unexpected(value.error());
    co_return decoded(decode_logged_in(*value));
}

boost::asio::awaitable<BillingResult<LoggedIn>> post_register(BillingClient client, std::string username,
                                                              base::Secret password) {
    auto value = co_await send_request(client, Method::post, "/api/register", std::nullopt,
                                       credentials_body(std::move(username), password));
    if (!value) co_return std::unexpected(value.error());
    co_return decoded(decode_logged_in(*value));
}

boost::asio::awaitable<BillingResult<void>> post_logout(BillingClient client, base::Secret token) {
    // The answer's content is ignored, but it must still be JSON: an empty 204 comes back from
    // send_request as a failure.
    auto value = co_await send_request(client, Method::post, "/api/logout", std::move(token), std::nullopt);
    if (!value) co_return std::unexpected(value.error());
    co_return BillingResult<void>{};
}

boost::asio::awaitable<BillingResult<Me>> get_me(BillingClient client, base::Secret token) {
    auto value = co_await send_request(client, Method::get, "/api/me", std::move(token), std::nullopt);
    if (!value) co_return std::unexpected(value.error());
    co_return decoded(decode_me(*value));
}

boost::asio::awaitable<BillingResult<Lease>> post_lease(BillingClient client, base::Secret token,
                                                        std::optional<std::int64_t> session_id) {
    json body = json::object();
    // Without a session the key is sent as null rather than left out.
    body["sessionId"] = session_id ? json(*session_id) : json(nullptr);
    auto value = co_await send_request(client, Method::post, "/api/lease", std::move(token), std::move(body));
    if (!value) co_return std::unexpected(value.error());
    co_return decoded(decode_lease(*value));
}

boost::asio::awaitable<BillingResult<std::int64_t>> post_lease_finish(BillingClient client, base::Secret token,
                                                                      std::int64_t lease_id, std::int64_t used_seconds,
                                                                      bool end_session) {
    json body = json::object();
    body["usedSeconds"] = used_seconds;
    body["endSession"] = end_session;
    // The joined path is a temporary that send_request sees through a view. It lives until this
    // full expression ends, so the await must stay in the same statement.
    auto value = co_await send_request(client, Method::post, "/api/lease/" + std::to_string(lease_id) + "/finish",
                                       std::move(token), std::move(body));
    if (!value) co_return std::unexpected(value.error());
    // No decoded() here: any JSON in a 2xx answer counts as success, and an unusable balance does
    // not turn a finished lease into an error.
    co_return finish_balance(*value);
}

}  // namespace vx::account
