#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/billing_client.hpp"
#include "apps/desktop/credential_store.hpp"
#include "base/blocking_pool.hpp"
#include "base/secret.hpp"

namespace vx::desktop {

// What the interface knows of the account; every change is pushed whole as "account-changed".
struct AccountState {
    std::string username;
    std::vector<account::UsageSession> recent_sessions;
    std::optional<std::string> ended;   // "outOfBalance", "disabled", "unauthorized", "unreachable"
    std::optional<std::string> notice;  // "disabled", "expired"
    std::int64_t balance_seconds = 0;
    std::int64_t month_used_seconds = 0;
    std::int64_t updated_at = 0;  // wall-clock milliseconds of the last applied profile; 0 for none
    bool signed_in = false;
    bool offline = false;
    bool remembered = false;

    friend bool operator==(const AccountState&, const AccountState&) = default;
};

using AccountSnapshot = AccountState;

// The JSON of "account-changed": fixed key order, no white space.
std::string snapshot_json(const AccountSnapshot& snapshot);

// The remembered login as kept in the credential store.
struct Remembered {
    std::string username;
    base::Secret token;
};
base::Secret remembered_text(const Remembered& login);
// nullopt for anything unusable: not JSON, a missing, repeated or non-string key, trailing text.
std::optional<Remembered> parse_remembered(std::string_view text);

// Emits "account-changed" with the snapshot; a failure to deliver is the emitter's to drop.
using AccountEmitter = std::function<void(const AccountSnapshot&)>;

// The user text for an account-server failure.
std::string account_error_message(const account::BillingError& error);

class Account;

// Reads the remembered login once (blocking; at start-up on the main thread); failures there mean a
// signed-out start, silently. The program passes default_billing_client().
std::shared_ptr<Account> init_account(account::BillingClient client, std::shared_ptr<CredentialStore> store,
                                      base::BlockingPool& pool);

// The signed-in account: client, bearer token and state. The token and the state each have their
// own lock, never held together, and neither while the network or an emitter is waited on.
// `pool` runs the credential store's blocking calls for tasks and must outlive the account.
class Account {
public:
    const account::BillingClient& client() const { return client_; }
    std::optional<base::Secret> current_token() const;
    AccountSnapshot account_snapshot() const;

    // GET /api/me with the current token and apply the answer, unless the user changed meanwhile.
    boost::asio::awaitable<void> refresh_me(AccountEmitter emit);
    // After a successful login or registration; stores or deletes the remembered login first.
    boost::asio::awaitable<AccountSnapshot> remember_login(AccountEmitter emit, account::LoggedIn login,
                                                           bool remember);
    // The same failure rules as handle_account_error, with the store's calls on the pool.
    boost::asio::awaitable<void> handle_account_error_async(AccountEmitter emit, account::BillingError error);
    boost::asio::awaitable<void> sign_out_async(AccountEmitter emit, std::optional<std::string> notice);

    void apply_profile(const AccountEmitter& emit, const account::Me& me);
    void set_balance(const AccountEmitter& emit, std::int64_t seconds);
    // Blocks on the credential store; plain threads only.
    void sign_out(const AccountEmitter& emit, std::optional<std::string> notice);
    // Blocks on the credential store when it signs out; plain threads only.
    void handle_account_error(const AccountEmitter& emit, const account::BillingError& error);
    // 0 outOfBalance, 1 disabled, 2 unauthorized, 3 unreachable; anything else clears it.
    void set_billing_ended(const AccountEmitter& emit, std::uint8_t reason);

    Account(account::BillingClient client, std::shared_ptr<CredentialStore> store, base::BlockingPool& pool,
            std::optional<Remembered> remembered);

private:
    // Which sign-in the state belongs to; bumped by every login and sign-out.
    std::uint64_t generation() const;
    void apply_profile_if(const AccountEmitter& emit, const account::Me& me, std::optional<std::uint64_t> generation);
    // What an error asks for, done only while the sign-in it concerns is still the current one.
    enum class ErrorAction { none, offline, sign_out_disabled, sign_out_expired };
    ErrorAction mark_error(const account::BillingError& error, std::optional<std::uint64_t> generation);
    static std::optional<std::string> sign_out_notice(ErrorAction action);
    boost::asio::awaitable<void> act_on_error(AccountEmitter emit, ErrorAction action);
    void clear_for_sign_out(std::optional<std::string> notice);
    void emit_snapshot(const AccountEmitter& emit) const;

    account::BillingClient client_;
    std::shared_ptr<CredentialStore> store_;
    base::BlockingPool& pool_;

    mutable std::mutex token_mutex_;
    std::optional<base::Secret> token_;

    mutable std::mutex state_mutex_;
    AccountState state_;
    std::uint64_t generation_ = 0;
};

}  // namespace vx::desktop
