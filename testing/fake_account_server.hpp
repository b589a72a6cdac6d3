#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace vx::fake {

// The seven endpoints of the account server.
enum class Route { config, login, registration, logout, me, lease, finish, unknown };

// Per-route behaviour for one test. Without `status` the real handler answers (after `delay`).
struct RouteScript {
    std::optional<unsigned> status;  // answer this status with `body` as it stands
    std::string body;
    std::chrono::milliseconds delay{0};
    bool hang = false;            // never answer; the connection stays open until the server stops
    bool close_mid_body = false;  // announce a longer body, send part of it, close
    bool array_form = false;      // the real answer, with every record written as an array
    int times = -1;               // how many requests it applies to; -1 for all

    static RouteScript answer(unsigned status, std::string body) {
        RouteScript s;
        s.status = status;
        s.body = std::move(body);
        return s;
    }
    static RouteScript delayed(std::chrono::milliseconds delay) {
        RouteScript s;
        s.delay = delay;
        return s;
    }
    static RouteScript hanging() {
        RouteScript s;
        s.hang = true;
        return s;
    }
    static RouteScript cut_off() {
        RouteScript s;
        s.close_mid_body = true;
        return s;
    }
    static RouteScript arrays() {
        RouteScript s;
        s.array_form = true;
        return s;
    }
    RouteScript once() && {
        times = 1;
        return std::move(*this);
    }
};

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;
    Route route = Route::unknown;
};

struct FakeUser {
    std::string name;
    std::string password;
    std::int64_t balance = 0;
    bool disabled = false;
};

struct FakeLease {
    std::int64_t id = 0;
    std::int64_t session_id = 0;
    std::string user;
    std::int64_t granted = 0;
    std::int64_t used = 0;
    bool finished = false;
    bool end_session = false;
    bool timed_out = false;
    int finish_count = 0;  // finishes that reached the lease, accepted or refused
};

struct FakeSession {
    std::int64_t id = 0;
    std::string user;
    std::int64_t started_at = 0;
    std::optional<std::int64_t> ended_at;
    std::int64_t used = 0;
    std::string state;  // "active", "ended" or "timeout"
};

struct FakeServerOptions {
    std::string bind = "127.0.0.1";
    std::uint16_t port = 0;
    // With both set the server speaks TLS only.
    std::string tls_cert_pem;
    std::string tls_key_pem;
    std::int64_t lease_seconds = 600;
    // Set: both keys of every lease are this text, so a fake speech service that expects one key
    // accepts them. Unset: fresh random keys per lease.
    std::optional<std::string> lease_key;
    bool registration_open = true;
    // Set: the configuration answer names the speech service's models ("sttModel", "ttsModel").
    std::optional<std::string> stt_model;
    std::optional<std::string> tts_model;
    std::int64_t new_user_balance = 0;
    // How long past its grant an unfinished lease lives before its session is marked "timeout".
    std::chrono::milliseconds lease_grace{10000};
    std::vector<FakeUser> users;
};

// An account server in miniature with real state, on its own thread, for tests and the
// `fake-account-server` tool.
class FakeAccountServer {
public:
    static base::Result<std::unique_ptr<FakeAccountServer>> start(FakeServerOptions options);
    ~FakeAccountServer();
    FakeAccountServer(const FakeAccountServer&) = delete;
    FakeAccountServer& operator=(const FakeAccountServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>", or "https://localhost:<port>" with TLS.
    std::string url() const;
    // Closes the listener and every open connection; later requests are refused by the system.
    void stop();

    void script(Route route, RouteScript script);
    void clear_scripts();
    std::vector<RecordedRequest> requests() const;
    void clear_requests();

    void add_user(FakeUser user);
    void set_balance(const std::string& user, std::int64_t seconds);
    void set_disabled(const std::string& user, bool disabled);
    std::optional<std::int64_t> balance(const std::string& user) const;
    void set_lease_seconds(std::int64_t seconds);
    void set_registration_open(bool open);
    // The model names the configuration answer carries; none: left out, as older servers do.
    void set_speech_models(std::optional<std::string> stt, std::optional<std::string> tts);
    // While unavailable, leases are refused with "upstream_unavailable".
    void set_upstream_available(bool available);
    // Signs a user in without a request; empty when the user is unknown.
    std::string issue_token(const std::string& user);
    void revoke_tokens(const std::string& user);

    std::vector<FakeLease> leases() const;
    std::vector<FakeSession> sessions() const;

    struct Impl;

private:
    explicit FakeAccountServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

const char* route_name(Route route);

}  // namespace vx::fake
