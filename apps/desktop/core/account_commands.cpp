// Sign-in, registration, sign-out and the account's reads. Passwords and tokens travel as
// base::Secret from the moment they are read, so no log line, error text or event can carry them.
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "account/http_transport.hpp"
#include "apps/desktop/core/actions.hpp"
#include "apps/desktop/core/commands.hpp"
#include "base/log.hpp"

namespace vx::desktop::commands {
namespace {

constexpr std::string_view account_log = "vexorandel_desktop::account";

// Unicode's White_Space characters.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

struct Decoded {
    char32_t code;
    std::size_t length;
};

// The character that starts `text`; an invalid sequence decodes as one byte that is no white space.
Decoded decode_first(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xE  ? 3
                               : (lead >> 3) == 0x1E ? 4
                                                     : 0;
    if (length == 0 || length > text.size()) return {0xFFFD, 1};
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return {0xFFFD, 1};
        code = (code << 6) | (byte(i) & 0x3F);
    }
    return {code, length};
}

std::string trim_white_space(std::string_view text) {
    while (!text.empty()) {
        const Decoded first = decode_first(text);
        if (!is_white_space(first.code)) break;
        text.remove_prefix(first.length);
    }
    while (!text.empty()) {
        // Step back over continuation bytes to the start of the last character.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const Decoded last = decode_first(text.substr(start));
        if (start + last.length != text.size() || !is_white_space(last.code)) break;
        text.remove_suffix(last.length);
    }
    return std::string(text);
}

// The account server as the sign-in screen names it: its host, and its port when not the scheme's own.
std::string server_name(const std::string& url) {
    const auto parsed = account::parse_url(url);
    if (!parsed) return url;
    const bool usual_port = parsed->port == (parsed->tls ? "443" : "80");
    const bool ipv6 = parsed->host.find(':') != std::string::npos;
    const std::string host = ipv6 ? "[" + parsed->host + "]" : parsed->host;
    return usual_port ? host : host + ":" + parsed->port;
}

// An unreachable server is answered as a record, so the page can say which server it could not reach;
// a refusal keeps its own text.
Rejection sign_in_rejection(const account::BillingError& error, const std::string& url) {
    if (account::billing_error_code(error) != "network") return Rejection::text(account_error_message(error));
    nlohmann::ordered_json j;
    j["code"] = "unreachable";
    j["server"] = server_name(url);
    j["message"] = account_error_message(error);
    return Rejection::value(j);
}

enum class SignIn { login, registration };

Task sign_in(AppPtr app, Args args, SignIn kind) {
    auto username = args.text("username");
    if (!username) co_return std::unexpected(username.error());
    auto password_text = args.text("password");
    if (!password_text) co_return std::unexpected(password_text.error());
    base::Secret password(std::move(*password_text));
    auto remember = args.boolean("remember");
    if (!remember) co_return std::unexpected(remember.error());

    const std::shared_ptr<Account> account = app->state().account;
    std::string name = trim_white_space(*username);
    account::BillingResult<account::LoggedIn> answer;
    if (kind == SignIn::login) {
        answer = co_await account::post_login(account->client(), std::move(name), std::move(password));
    } else {
        answer = co_await account::post_register(account->client(), std::move(name), std::move(password));
    }
    // A refused or failed sign-in leaves the earlier one, its token and its remembered entry alone.
    if (!answer) co_return std::unexpected(sign_in_rejection(answer.error(), account->client().base_url));
    // Its profile refresh emits "account-changed" before the snapshot comes back for the reply.
    const AccountSnapshot snapshot =
        co_await account->remember_login(app->account_emitter(), std::move(*answer), *remember);
    co_return Reply::raw(snapshot_json(snapshot));
}

// Stops a running interpretation run and waits until its lease is booked, so the run's seconds are
// charged to the user who is signing out. Stopping joins the directions' audio threads, hence the pool.
boost::asio::awaitable<void> end_running_session(const AppPtr& app) {
    auto end = [app] { return end_session(*app); };
    auto session = co_await base::run_blocking(app->pool(), std::move(end));
    if (session) co_await finish_session(app, std::move(*session));
}

}  // namespace

Task login(AppPtr app, Args args) { return sign_in(std::move(app), std::move(args), SignIn::login); }

Task register_account(AppPtr app, Args args) { return sign_in(std::move(app), std::move(args), SignIn::registration); }

Task logout(AppPtr app, Args) {
    // From here to the sign-out no run may start for the user who is leaving; a start under way
    // is waited for (within the bound) and gives its lease back while the token is still good.
    auto close = [app] {
        return std::make_shared<GateClosure>(app->state().session_gate,
                                             std::chrono::steady_clock::now() + quit_finish_limit);
    };
    auto closure = co_await base::run_blocking(app->pool(), std::move(close));
    if (closure && !(*closure)->settled()) base::log_warn(account_log, "logout: a start has not settled");
    co_await end_running_session(app);
    const std::shared_ptr<Account> account = app->state().account;
    if (auto token = account->current_token()) {
        auto answer = co_await account::post_logout(account->client(), std::move(*token));
        // The user is signed out here whatever the server says; the token simply runs out there.
        if (!answer) base::log_warn(account_log, "logout: {}", answer.error().display());
    }
    co_await account->sign_out_async(app->account_emitter(), std::nullopt);
    co_return Reply::null();
}

Task refresh_account(AppPtr app, Args) {
    const std::shared_ptr<Account> account = app->state().account;
    co_await account->refresh_me(app->account_emitter());
    co_return Reply::raw(snapshot_json(account->account_snapshot()));
}

Answer account_info(App& app, const Args&) {
    return Reply::raw(snapshot_json(app.state().account->account_snapshot()));
}

Task server_config(AppPtr app, Args) {
    auto config = co_await account::get_server_config(app->state().account->client());
    nlohmann::ordered_json reply;
    reply["allowRegister"] = config ? config->allow_register : false;
    reply["reachable"] = config.has_value();
    reply["server"] = server_name(app->state().account->client().base_url);
    co_return Reply::raw(reply.dump());
}

}  // namespace vx::desktop::commands
