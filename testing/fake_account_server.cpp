/*
 * Runs an in-memory account service over HTTP or TLS on one background thread, so tests can send
 * it real requests and inspect it from their own thread. Each connection carries one request,
 * which is recorded, matched to a route, shaped by that route's script if one is set, and
 * otherwise answered from the users, tokens, sessions and leases in State. One mutex guards State
 * and another guards the recordings and scripts; neither is taken while the other is held. stop()
 * ends the thread but leaves both sets of data readable.
 */
#include "testing/fake_account_server.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace vx::fake {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// Makes each awaited operation return its error code as a value in a tuple instead of throwing, so
// the coroutines below can end quietly when a client disconnects.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Answer {
    unsigned status = 200;
    std::string body;
};

Answer refuse(unsigned status, const char* code) { return Answer{status, json{{"error", code}}.dump()}; }

std::int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Two digits come out per byte, high half first: 0xaf becomes "af", and 16 bytes give 32
// characters. The generator is per thread because tokens are made both on the server's thread and
// on a test's thread through issue_token().
std::string random_hex(std::size_t bytes) {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        const auto byte = generator() & 0xff;
        out += digits[byte >> 4];
        out += digits[byte & 0xf];
    }
    return out;
}

// regex_match must cover the whole name, so "ab" fails on length and "a-b" on the dash.
bool valid_username(const std::string& name) {
    static const std::regex pattern("[A-Za-z0-9_]{3,32}");
    return std::regex_match(name, pattern);
}

// The unsigned case has to come first, because is_number_integer() is also true for unsigned
// values and a value above INT64_MAX would not fit the result. Fractions such as 3.0 are stored as
// floats and yield nullopt, as do strings and null.
std::optional<std::int64_t> integer_of(const json& value) {
    if (value.is_number_unsigned()) {
        const auto raw = value.get<std::uint64_t>();
        if (raw > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(raw);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// Keeps the grant time on the steady clock beside the lease, so a change of the system clock
// cannot expire a lease early or late. The times shown to clients come from unix_seconds()
// instead.
struct LeaseEntry {
    FakeLease lease;
    SteadyClock::time_point granted_at;
};

}  // namespace

const char* route_name(Route route) {
    switch (route) {
        case Route::config: return "config";
        case Route::login: return "login";
        case Route::registration: return "register";
        case Route::logout: return "logout";
        case Route::me: return "me";
        case Route::lease: return "lease";
        case Route::finish: return "finish";
        case Route::unknown: break;
    }
    return "unknown";
}

// The server's bookkeeping, shared by every connection under one mutex.
class State {
public:
    explicit State(const FakeServerOptions& options)
        : lease_seconds_(options.lease_seconds),
          registration_open_(options.registration_open),
          stt_model_(options.stt_model),
          tts_model_(options.tts_model),
          new_user_balance_(options.new_user_balance),
          lease_grace_(options.lease_grace),
          lease_key_(options.lease_key) {
        // Keyed by name, so when the options list a name twice the later entry wins.
        for (const auto& user : options.users) users_[user.name] = user;
    }

    // Holds the mutex for the whole request, so checks and updates inside a route are one step to
    // other threads. The mutex is not recursive: a caller must not hold it already, and the
    // private methods below rely on it being held.
    Answer handle(Route route, const std::string& target, const std::optional<std::string>& bearer,
                  const std::string& body, bool array_form) {
        std::lock_guard lock(mutex_);
        // Expiry has no timer of its own; it happens here, before the route runs, so that every
        // route sees overdue leases as timed out. A request answered by a scripted status does not
        // get this far and expires nothing.
        expire_leases();
        switch (route) {
            case Route::config: return config(array_form);
            case Route::login: return login(body, array_form);
            case Route::registration: return register_user(body, array_form);
            case Route::logout: return logout(bearer);
            case Route::me: return me(bearer, array_form);
            case Route::lease: return lease(bearer, body, array_form);
            case Route::finish: return finish(bearer, target, body);
            case Route::unknown: break;
        }
        return refuse(404, "not_found");
    }

    // The members from here to new_token() are public for FakeAccountServer's methods, which must
    // lock this mutex before touching them.
    std::mutex mutex_;
    std::map<std::string, FakeUser> users_;
    std::map<std::string, std::string> tokens_;  // token -> user
    std::map<std::int64_t, FakeSession> sessions_;
    std::map<std::int64_t, LeaseEntry> leases_;
    std::int64_t lease_seconds_;
    bool registration_open_;
    std::optional<std::string> stt_model_;
    std::optional<std::string> tts_model_;
    std::int64_t new_user_balance_;
    std::chrono::milliseconds lease_grace_;
    std::optional<std::string> lease_key_;
    bool upstream_available_ = true;
    // Ids count up from 1 and are not reused, so the order of the maps' keys is also the order of
    // creation. me() depends on that to list the newest sessions first.
    std::int64_t next_session_ = 1;
    std::int64_t next_lease_ = 1;

    // Adds a token without removing earlier ones, so a user can be signed in several times at
    // once. The caller holds mutex_.
    std::string new_token(const std::string& user) {
        std::string token = "tok-" + random_hex(16);
        tokens_[token] = user;
        return token;
    }

private:
    // Charges an abandoned lease in full. The balance was already reduced when the lease was
    // granted, so only the used counts and the session change here. With 600 seconds granted and a
    // grace of 10000 ms, a lease is overdue 610 seconds after its grant.
    void expire_leases() {
        const auto now = SteadyClock::now();
        for (auto& [id, entry] : leases_) {
            auto& lease = entry.lease;
            // Settled leases are skipped, otherwise each later request would add the same grant to
            // the session again.
            if (lease.finished || lease.timed_out) continue;
            if (now < entry.granted_at + std::chrono::seconds(lease.granted) + lease_grace_) continue;
            lease.timed_out = true;
            lease.used = lease.granted;
            auto& session = sessions_[lease.session_id];
            session.used += lease.granted;
            session.state = "timeout";
            session.ended_at = unix_seconds();
        }
    }

    // The user behind a bearer token, or the refusal to send.
    std::variant<FakeUser*, Answer> authorise(const std::optional<std::string>& bearer) {
        if (!bearer) return refuse(401, "unauthorized");
        const auto token = tokens_.find(*bearer);
        if (token == tokens_.end()) return refuse(401, "unauthorized");
        auto user = users_.find(token->second);
        if (user == users_.end()) return refuse(401, "unauthorized");
        if (user->second.disabled) return refuse(403, "disabled");
        return &user->second;
    }

    static std::optional<std::pair<std::string, std::string>> credentials(const std::string& body) {
        // With exceptions turned off, malformed JSON becomes a discarded value, which is not an
        // object and so fails the next check like any other wrong shape.
        const json value = json::parse(body, nullptr, false);
        if (!value.is_object()) return std::nullopt;
        const auto name = value.find("username");
        const auto password = value.find("password");
        if (name == value.end() || password == value.end() || !name->is_string() || !password->is_string()) {
            return std::nullopt;
        }
        return std::pair{name->get<std::string>(), password->get<std::string>()};
    }

    Answer config(bool array_form) {
        json value = array_form ? json::array({registration_open_, lease_seconds_})
                                : json{{"allowRegister", registration_open_}, {"leaseSeconds", lease_seconds_}};
        // The model names appear only in the object form; the array form stays at its two
        // positional values.
        if (!array_form && stt_model_) value["sttModel"] = *stt_model_;
        if (!array_form && tts_model_) value["ttsModel"] = *tts_model_;
        return Answer{200, value.dump()};
    }

    Answer logged_in(const FakeUser& user, bool array_form) {
        const std::string token = new_token(user.name);
        json value =
            array_form ? json::array({token, json::array({user.name, user.balance})})
                       : json{{"token", token}, {"user", {{"username", user.name}, {"balanceSeconds", user.balance}}}};
        return Answer{200, value.dump()};
    }

    // The password is checked before the disabled flag, so a wrong password gives 401 even for a
    // disabled account, and an unknown name gets the same answer as a wrong password.
    Answer login(const std::string& body, bool array_form) {
        const auto given = credentials(body);
        if (!given) return refuse(400, "invalid_input");
        const auto user = users_.find(given->first);
        if (user == users_.end() || user->second.password != given->second) return refuse(401, "invalid_credentials");
        if (user->second.disabled) return refuse(403, "disabled");
        return logged_in(user->second, array_form);
    }

    Answer register_user(const std::string& body, bool array_form) {
        if (!registration_open_) return refuse(403, "registration_closed");
        const auto given = credentials(body);
        // The length is counted in bytes, so a password of fewer than eight characters can pass if
        // some of them take several bytes in UTF-8.
        if (!given || !valid_username(given->first) || given->second.size() < 8) return refuse(400, "invalid_input");
        if (users_.contains(given->first)) return refuse(409, "username_taken");
        auto& user = users_[given->first];
        user = FakeUser{given->first, given->second, new_user_balance_, false};
        return logged_in(user, array_form);
    }

    // Erasing the token is itself the check: erase() returns 0 for an unknown token, so a second
    // logout with the same token gets 401. The user is not looked up, so a disabled user can still
    // log out.
    Answer logout(const std::optional<std::string>& bearer) {
        if (!bearer || !tokens_.erase(*bearer)) return refuse(401, "unauthorized");
        return Answer{200, R"({"ok":true})"};
    }

    Answer me(const std::optional<std::string>& bearer, bool array_form) {
        auto who = authorise(bearer);
        if (auto* refusal = std::get_if<Answer>(&who)) return *refusal;
        const FakeUser& user = *std::get<FakeUser*>(who);
        std::int64_t month = 0;
        json recent = json::array();
        // Walks the ids downwards to put the newest session first.
        for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it) {
            const FakeSession& s = it->second;
            if (s.user != user.name) continue;
            month += s.used;
            // Skips instead of breaking off, because the sum above must still take in sessions
            // beyond the ten that are listed. With twelve sessions of 60 seconds the list holds
            // ten and the sum is 720.
            if (recent.size() >= 10) continue;
            const json ended = s.ended_at ? json(*s.ended_at) : json(nullptr);
            recent.push_back(array_form ? json::array({s.id, s.started_at, ended, s.used, s.state})
                                        : json{{"id", s.id},
                                               {"startedAt", s.started_at},
                                               {"endedAt", ended},
                                               {"usedSeconds", s.used},
                                               {"state", s.state}});
        }
        json value = array_form ? json::array({user.name, user.balance, month, recent})
                                : json{{"username", user.name},
                                       {"balanceSeconds", user.balance},
                                       {"monthUsedSeconds", month},
                                       {"recentSessions", recent}};
        return Answer{200, value.dump()};
    }

    // Reserves time up front: the grant leaves the balance here, and finish() pays back what was
    // not used. All refusals come before the first change, so a refused request leaves balance,
    // sessions and ids as they were.
    Answer lease(const std::optional<std::string>& bearer, const std::string& body, bool array_form) {
        auto who = authorise(bearer);
        if (auto* refusal = std::get_if<Answer>(&who)) return *refusal;
        FakeUser& user = *std::get<FakeUser*>(who);
        const json request = json::parse(body, nullptr, false);
        // The key has to be present even for a new session, which is asked for with an explicit
        // null; leaving it out is an error.
        if (!request.is_object() || !request.contains("sessionId")) return refuse(400, "invalid_input");
        const json& session_value = request["sessionId"];
        std::optional<std::int64_t> session_id;
        if (!session_value.is_null()) {
            session_id = integer_of(session_value);
            if (!session_id) return refuse(400, "invalid_input");
            const auto session = sessions_.find(*session_id);
            // Another user's session gets the same answer as one that does not exist.
            if (session == sessions_.end() || session->second.user != user.name) return refuse(404, "not_found");
            if (session->second.state != "active") return refuse(409, "lease_finished");
        }
        if (!upstream_available_) return refuse(503, "upstream_unavailable");
        if (user.balance <= 0) return refuse(402, "insufficient_balance");

        // The last lease shrinks to what is left: with lease_seconds_ at 600 and a balance of 250,
        // 250 are granted and the balance becomes 0, so the next request is refused with 402 until
        // a finish pays something back.
        const std::int64_t granted = std::min(lease_seconds_, user.balance);
        user.balance -= granted;
        // Only now is an id used up for a new session; a renewal keeps the session it named, so
        // one session can gather several leases.
        if (!session_id) {
            session_id = next_session_++;
            sessions_[*session_id] = FakeSession{*session_id, user.name, unix_seconds(), std::nullopt, 0, "active"};
        }
        const std::int64_t id = next_lease_++;
        leases_[id] =
            LeaseEntry{FakeLease{id, *session_id, user.name, granted, 0, false, false, false, 0}, SteadyClock::now()};
        const std::string stt = lease_key_ ? *lease_key_ : "stt-" + random_hex(12);
        const std::string tts = lease_key_ ? *lease_key_ : "tts-" + random_hex(12);
        json value = array_form ? json::array({id, *session_id, granted, user.balance, json::array({stt, tts})})
                                : json{{"leaseId", id},
                                       {"sessionId", *session_id},
                                       {"grantedSeconds", granted},
                                       {"balanceSeconds", user.balance},
                                       {"keys", {{"stt", stt}, {"tts", tts}}}};
        return Answer{200, value.dump()};
    }

    // Settles a lease once and refunds the unused part. It checks the token itself instead of
    // calling authorise(), so a user who was disabled during a lease can still finish it.
    Answer finish(const std::optional<std::string>& bearer, const std::string& target, const std::string& body) {
        if (!bearer || !tokens_.contains(*bearer)) return refuse(401, "unauthorized");
        const std::string& user_name = tokens_[*bearer];
        // At most 18 digits are accepted, which keeps the number below the 64-bit limit, so stoll
        // cannot overflow.
        static const std::regex path("/api/lease/([0-9]{1,18})/finish");
        std::smatch match;
        if (!std::regex_match(target, match, path)) return refuse(404, "not_found");
        const auto entry = leases_.find(std::stoll(match[1].str()));
        if (entry == leases_.end() || entry->second.lease.user != user_name) return refuse(404, "not_found");
        FakeLease& lease = entry->second.lease;
        // Counted before the body and the lease's state are checked, so a malformed or repeated
        // finish shows up in the count too.
        ++lease.finish_count;
        const json request = json::parse(body, nullptr, false);
        if (!request.is_object() || !request.contains("usedSeconds") || !request.contains("endSession") ||
            !integer_of(request["usedSeconds"]) || !request["endSession"].is_boolean()) {
            return refuse(400, "invalid_input");
        }
        if (lease.finished || lease.timed_out) return refuse(409, "lease_finished");
        // A reported time outside the grant is pulled into it: with 600 granted, 700 counts as 600
        // and -5 as 0. Reporting 450 puts 150 back on the balance.
        const std::int64_t used = std::clamp<std::int64_t>(*integer_of(request["usedSeconds"]), 0, lease.granted);
        lease.finished = true;
        lease.used = used;
        lease.end_session = request["endSession"].get<bool>();
        FakeUser& user = users_[user_name];
        user.balance += lease.granted - used;
        auto& session = sessions_[lease.session_id];
        session.used += used;
        // A session that has already ended or timed out keeps its state and end time; the used
        // seconds above are added in any case.
        if (lease.end_session && session.state == "active") {
            session.state = "ended";
            session.ended_at = unix_seconds();
        }
        return Answer{200, json{{"balanceSeconds", user.balance}}.dump()};
    }
};

// Member order matters: state is built from options, and the acceptor is declared after the
// io_context it uses so that it is destroyed first.
struct FakeAccountServer::Impl {
    FakeServerOptions options;
    State state;
    std::optional<asio::io_context> io;
    std::optional<tcp::acceptor> acceptor;
    std::optional<ssl::context> tls;
    std::thread thread;
    std::uint16_t port = 0;

    mutable std::mutex record_mutex;
    std::vector<RecordedRequest> recorded;
    std::map<Route, RouteScript> scripts;

    explicit Impl(FakeServerOptions o) : options(std::move(o)), state(options) {}

    // Returns a copy, so replacing or clearing the script does not affect a request that has
    // already taken it. A positive count drops by one per request and the script is erased at
    // zero; a count that starts at zero or below never runs out.
    RouteScript take_script(Route route) {
        std::lock_guard lock(record_mutex);
        const auto it = scripts.find(route);
        if (it == scripts.end()) return RouteScript{};
        RouteScript script = it->second;
        if (it->second.times > 0 && --it->second.times == 0) scripts.erase(it);
        return script;
    }

    // Targets are compared as a whole, so a query string makes a route unknown. For a finish only
    // the two ends are compared; "/api/lease/abc/finish" is therefore recorded as Route::finish
    // and refused later by the stricter pattern in State::finish().
    static Route route_of(http::verb method, std::string_view target) {
        const bool get = method == http::verb::get;
        const bool post = method == http::verb::post;
        if (get && target == "/api/config") return Route::config;
        if (post && target == "/api/login") return Route::login;
        if (post && target == "/api/register") return Route::registration;
        if (post && target == "/api/logout") return Route::logout;
        if (get && target == "/api/me") return Route::me;
        if (post && target == "/api/lease") return Route::lease;
        if (post && target.starts_with("/api/lease/") && target.ends_with("/finish")) return Route::finish;
        return Route::unknown;
    }

    static std::string head(unsigned status, std::size_t length) {
        return "HTTP/1.1 " + std::to_string(status) + " " +
               std::string(http::obsolete_reason(static_cast<http::status>(status))) +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
               "\r\nConnection: close\r\n\r\n";
    }

    // Works for both a plain socket and a TLS stream, and leaves closing to connection().
    template <class Stream>
    asio::awaitable<void> serve(Stream& stream) {
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.body_limit(1024 * 1024);
        auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
        (void)read;
        // Also taken when the body exceeds the limit of 1 MiB: the connection then ends with no
        // answer and nothing is recorded.
        if (read_ec) co_return;
        const auto& request = parser.get();
        const std::string target(request.target());
        const Route route = route_of(request.method(), target);

        RecordedRequest record{std::string(request.method_string()), target, {}, request.body(), route};
        std::optional<std::string> bearer;
        for (const auto& field : request) {
            record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            // Beast matches the field name without regard to case, but the "Bearer " prefix must
            // match exactly; its seven characters are cut off.
            if (field.name() == http::field::authorization && field.value().starts_with("Bearer ")) {
                bearer = std::string(field.value().substr(7));
            }
        }
        {
            // Recorded before any delay or hang, so a test can see that a request arrived while
            // its client is still waiting.
            std::lock_guard lock(record_mutex);
            recorded.push_back(std::move(record));
        }

        const RouteScript script = take_script(route);
        auto executor = co_await asio::this_coro::executor;
        // The wait suspends only this coroutine, so the single thread goes on serving other
        // connections. The state is read after the delay, so a change made meanwhile affects the
        // answer.
        if (script.delay.count() > 0) {
            asio::steady_timer timer(executor, script.delay);
            co_await timer.async_wait(use_tuple);
        }
        if (script.hang) {
            // Nothing is meant to end this wait but stop(), which destroys the suspended coroutine
            // together with its socket.
            asio::steady_timer timer(executor, SteadyClock::time_point::max());
            co_await timer.async_wait(use_tuple);
            co_return;
        }
        const Answer answer = script.status ? Answer{*script.status, script.body}
                                            : state.handle(route, target, bearer, request.body(), script.array_form);
        std::string bytes;
        if (script.close_mid_body) {
            // The announced length exceeds what is sent, so the client sees the stream end too
            // soon. A 40-byte body is announced as 140 bytes and only its first 20 follow.
            bytes = head(answer.status, answer.body.size() + 100) + answer.body.substr(0, answer.body.size() / 2);
        } else {
            bytes = head(answer.status, answer.body.size()) + answer.body;
        }
        co_await asio::async_write(stream, asio::buffer(bytes), use_tuple);
    }

    asio::awaitable<void> connection(tcp::socket socket) {
        if (!tls) {
            co_await serve(socket);
            boost::system::error_code ignored;
            // Ends the sending side so that the client reads end of stream after the answer. An
            // error here only means the peer has already gone.
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
        if (ec) co_return;
        co_await serve(stream);
        // Sends the TLS closing message, so that the client can tell an orderly end from a dropped
        // connection.
        co_await stream.async_shutdown(use_tuple);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
            // A closed acceptor ends the loop; any other failure concerns a single connection
            // attempt, and the next one is awaited.
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
            if (ec) continue;
            // Each connection gets its own coroutine, so a slow or hanging one does not hold up
            // the accept loop.
            asio::co_spawn(acceptor->get_executor(), connection(std::move(socket)), asio::detached);
        }
    }
};

FakeAccountServer::FakeAccountServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeAccountServer::~FakeAccountServer() { stop(); }

// Everything that can fail on bad options, such as the address, a port in use or unreadable PEM
// text, runs before the thread exists. Those Boost errors come back as a failed Result, with
// nothing left to stop.
base::Result<std::unique_ptr<FakeAccountServer>> FakeAccountServer::start(FakeServerOptions options) {
    auto impl = std::make_unique<Impl>(std::move(options));
    try {
        impl->io.emplace(1);
        if (!impl->options.tls_cert_pem.empty()) {
            impl->tls.emplace(ssl::context::tls_server);
            impl->tls->use_certificate_chain(asio::buffer(impl->options.tls_cert_pem));
            impl->tls->use_private_key(asio::buffer(impl->options.tls_key_pem), ssl::context::pem);
        }
        const tcp::endpoint endpoint(asio::ip::make_address(impl->options.bind), impl->options.port);
        impl->acceptor.emplace(*impl->io);
        impl->acceptor->open(endpoint.protocol());
        impl->acceptor->set_option(tcp::acceptor::reuse_address(true));
        impl->acceptor->bind(endpoint);
        impl->acceptor->listen();
        // With port 0 the system picks a free port, so the real number has to be read back after
        // binding. Since the socket is already listening, clients may connect as soon as start()
        // returns.
        impl->port = impl->acceptor->local_endpoint().port();
    } catch (const boost::system::system_error& e) {
        return base::fail(base::Error("starting the fake account server", {e.code().message()}));
    }
    asio::co_spawn(*impl->io, impl->accept_loop(), asio::detached);
    // The pointer stays good when impl is moved below, because only the unique_ptr moves and not
    // the object it owns.
    impl->thread = std::thread([io = &*impl->io] { io->run(); });
    return std::unique_ptr<FakeAccountServer>(new FakeAccountServer(std::move(impl)));
}

// The thread must be joined before anything is torn down, since its coroutines use the acceptor
// and the context. A second call, including the one from the destructor, finds no context and
// returns at once.
void FakeAccountServer::stop() {
    if (!impl_->io) return;
    impl_->io->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->acceptor.reset();
    // Destroying the context destroys every connection's coroutine and with it its socket.
    impl_->io.reset();
}

std::uint16_t FakeAccountServer::port() const { return impl_->port; }

// The host is fixed text and does not follow the bind option.
std::string FakeAccountServer::url() const {
    return (impl_->tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

// Replaces the route's earlier script together with what was left of its count.
void FakeAccountServer::script(Route route, RouteScript script) {
    std::lock_guard lock(impl_->record_mutex);
    impl_->scripts[route] = std::move(script);
}

void FakeAccountServer::clear_scripts() {
    std::lock_guard lock(impl_->record_mutex);
    impl_->scripts.clear();
}

std::vector<RecordedRequest> FakeAccountServer::requests() const {
    std::lock_guard lock(impl_->record_mutex);
    return impl_->recorded;
}

void FakeAccountServer::clear_requests() {
    std::lock_guard lock(impl_->record_mutex);
    impl_->recorded.clear();
}

void FakeAccountServer::add_user(FakeUser user) {
    std::lock_guard lock(impl_->state.mutex_);
    // The name is read for the key before the assignment moves the user. An existing user of that
    // name is overwritten, while tokens already issued to it stay valid.
    impl_->state.users_[user.name] = std::move(user);
}

void FakeAccountServer::set_balance(const std::string& user, std::int64_t seconds) {
    std::lock_guard lock(impl_->state.mutex_);
    // An unknown name is ignored rather than created.
    if (auto it = impl_->state.users_.find(user); it != impl_->state.users_.end()) it->second.balance = seconds;
}

void FakeAccountServer::set_disabled(const std::string& user, bool disabled) {
    std::lock_guard lock(impl_->state.mutex_);
    // Tokens are kept, so they are refused with 403 while the flag is set and work again once it
    // is cleared.
    if (auto it = impl_->state.users_.find(user); it != impl_->state.users_.end()) it->second.disabled = disabled;
}

// An open lease is already deducted: a user with 1000 seconds and one running lease of 600 shows
// 400 here. An unknown user gives nullopt.
std::optional<std::int64_t> FakeAccountServer::balance(const std::string& user) const {
    std::lock_guard lock(impl_->state.mutex_);
    const auto it = impl_->state.users_.find(user);
    if (it == impl_->state.users_.end()) return std::nullopt;
    return it->second.balance;
}

// Applies to leases granted from now on; running ones keep their grant and their expiry.
void FakeAccountServer::set_lease_seconds(std::int64_t seconds) {
    std::lock_guard lock(impl_->state.mutex_);
    impl_->state.lease_seconds_ = seconds;
}

void FakeAccountServer::set_registration_open(bool open) {
    std::lock_guard lock(impl_->state.mutex_);
    impl_->state.registration_open_ = open;
}

void FakeAccountServer::set_speech_models(std::optional<std::string> stt, std::optional<std::string> tts) {
    std::lock_guard lock(impl_->state.mutex_);
    impl_->state.stt_model_ = std::move(stt);
    impl_->state.tts_model_ = std::move(tts);
}

void FakeAccountServer::set_upstream_available(bool available) {
    std::lock_guard lock(impl_->state.mutex_);
    impl_->state.upstream_available_ = available;
}

std::string FakeAccountServer::issue_token(const std::string& user) {
    std::lock_guard lock(impl_->state.mutex_);
    // Only existence is checked, so a disabled user gets a token too, and authorise() then answers
    // it with 403.
    if (!impl_->state.users_.contains(user)) return {};
    return impl_->state.new_token(user);
}

// Running leases are untouched. They belong to the user's name and not to a token, so they can
// still be finished after a new sign-in.
void FakeAccountServer::revoke_tokens(const std::string& user) {
    std::lock_guard lock(impl_->state.mutex_);
    std::erase_if(impl_->state.tokens_, [&](const auto& entry) { return entry.second == user; });
}

// Copies in order of grant. Nothing is expired here, so an overdue lease looks open until the next
// request reaches State::handle(); the same goes for sessions().
std::vector<FakeLease> FakeAccountServer::leases() const {
    std::lock_guard lock(impl_->state.mutex_);
    std::vector<FakeLease> out;
    for (const auto& [id, entry] : impl_->state.leases_) out.push_back(entry.lease);
    return out;
}

std::vector<FakeSession> FakeAccountServer::sessions() const {
    std::lock_guard lock(impl_->state.mutex_);
    std::vector<FakeSession> out;
    for (const auto& [id, session] : impl_->state.sessions_) out.push_back(session);
    return out;
}

}  // namespace vx::fake
