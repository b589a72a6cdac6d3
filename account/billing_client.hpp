#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "account/http_transport.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"

namespace vx::account {

// The failure of an account-server call: the server's refusal code, or why it could not be reached.
class BillingError {
public:
    enum class Kind { refused, unreachable };

    static BillingError refused(std::string code) { return BillingError(Kind::refused, std::move(code)); }
    static BillingError unreachable(std::string description) {
        return BillingError(Kind::unreachable, std::move(description));
    }

    Kind kind() const noexcept { return kind_; }
    // The refusal code, or the description of the transport failure.
    const std::string& text() const noexcept { return text_; }
    // "billing server refused: {}" / "billing server unreachable: {}".
    std::string display() const;
    base::Error to_error() const { return base::Error(display()); }

    friend bool operator==(const BillingError&, const BillingError&) = default;

private:
    BillingError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

template <class T>
using BillingResult = std::expected<T, BillingError>;

// The machine code of an error: the refusal code, or "network" for every unreachable failure.
std::string billing_error_code(const BillingError& error);

struct ServerConfig {
    bool allow_register = false;
    std::int64_t lease_seconds = 0;
    // The speech service's model names, when the server names them ("sttModel", "ttsModel"; older
    // servers send none). A value that is not a plausible model name counts as absent.
    std::optional<std::string> stt_model{};
    std::optional<std::string> tts_model{};
};

struct LoginUser {
    std::string username;
    std::int64_t balance_seconds = 0;
};

struct LoggedIn {
    base::Secret token;
    LoginUser user;
};

struct UsageSession {
    std::int64_t id = 0;
    std::int64_t started_at = 0;
    std::optional<std::int64_t> ended_at;
    std::int64_t used_seconds = 0;
    std::string state;
    friend bool operator==(const UsageSession&, const UsageSession&) = default;
};

struct Me {
    std::string username;
    std::int64_t balance_seconds = 0;
    std::int64_t month_used_seconds = 0;
    std::vector<UsageSession> recent_sessions;
};

struct LeaseKeys {
    base::Secret stt;
    base::Secret tts;
};

struct Lease {
    std::int64_t lease_id = 0;
    std::int64_t session_id = 0;
    std::int64_t granted_seconds = 0;
    std::int64_t balance_seconds = 0;
    LeaseKeys keys;
};

// Stateless apart from the base address; copies share one transport.
struct BillingClient {
    std::string base_url;  // never ends in '/'
    std::shared_ptr<HttpTransport> transport;
};

// Strips every trailing '/' from the address. A transport that cannot be built is fatal.
BillingClient new_billing_client(std::string base_url, TransportOptions options = {});
// The built-in account server address, fixed at build time.
BillingClient default_billing_client();

enum class Method { get, post };

// The calls take the client by value: their frames outlive the caller's expression while they wait.
// Sends one request and classifies the outcome; on a 2xx answer it yields the parsed JSON value
// for the caller to decode.
boost::asio::awaitable<BillingResult<nlohmann::json>> send_request(BillingClient client, Method method,
                                                                   std::string_view path,
                                                                   std::optional<base::Secret> token,
                                                                   std::optional<nlohmann::json> body);

boost::asio::awaitable<BillingResult<ServerConfig>> get_server_config(BillingClient client);
boost::asio::awaitable<BillingResult<LoggedIn>> post_login(BillingClient client, std::string username,
                                                           base::Secret password);
boost::asio::awaitable<BillingResult<LoggedIn>> post_register(BillingClient client, std::string username,
                                                              base::Secret password);
boost::asio::awaitable<BillingResult<void>> post_logout(BillingClient client, base::Secret token);
boost::asio::awaitable<BillingResult<Me>> get_me(BillingClient client, base::Secret token);
boost::asio::awaitable<BillingResult<Lease>> post_lease(BillingClient client, base::Secret token,
                                                        std::optional<std::int64_t> session_id);
// The balance the server reports after the finish; 0 when the answer carries no usable one.
boost::asio::awaitable<BillingResult<std::int64_t>> post_lease_finish(BillingClient client, base::Secret token,
                                                                      std::int64_t lease_id, std::int64_t used_seconds,
                                                                      bool end_session);

// Decoders of the answer records: an object, or an array holding the values in field order.
base::Result<ServerConfig> decode_server_config(const nlohmann::json& value);
base::Result<LoggedIn> decode_logged_in(const nlohmann::json& value);
base::Result<Me> decode_me(const nlohmann::json& value);
base::Result<Lease> decode_lease(const nlohmann::json& value);
std::int64_t finish_balance(const nlohmann::json& value);

// Takes the bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace vx::account
