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
#include "apps/desktop/model/credential_store.hpp"
#include "base/blocking_pool.hpp"
#include "base/secret.hpp"

namespace vx::desktop {

// What the interface knows of the account; every change is pushed whole as "account-changed".
struct AccountState {
    std::string username;
    std::vector<account::UsageSession> recent_sessions;
    std::optional<std::string> ended;   // "outOfBalance", "disabled", "unauthorized", "unreachable"
    std::optional<std::string> notice;  // "disabled", "expired", or forget_failed_notice
    std::int64_t balance_seconds = 0;
    std::int64_t month_used_seconds = 0;
    std::int64_t updated_at = 0;  // wall-clock milliseconds of the last applied profile; 0 for none
    bool signed_in = false;
    bool offline = false;
    bool remembered = false;

    friend bool operator==(const AccountState&, const AccountState&) = default;
};

using AccountSnapshot = AccountState;

// The notice of a sign-out, or of a login without remembering, whose earlier remembered login could
// not be deleted from the keyring: it stays there, so the user is told.
inline constexpr std::string_view forget_failed_notice = "forgetFailed";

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
// own lock; the token's is only ever taken inside the state's, never the other way round, and
// neither is held while the network, the store or an emitter is waited on.
// `pool` runs the credential store's blocking calls for tasks and must outlive the account.
// Tasks keep the account alive while they wait, so it must be owned by a shared_ptr.
class Account : public std::enable_shared_from_this<Account> {
public:
    const account::BillingClient& client() const { return client_; }
    std::optional<base::Secret> current_token() const;
    AccountSnapshot account_snapshot() const;

    // GET /api/me with the current token and apply the answer, unless the user changed meanwhile.
    boost::asio::awaitable<void> refresh_me(AccountEmitter emit);
    // After a successful login or registration; stores or deletes the remembered login first.
    boost::asio::awaitable<AccountSnapshot> remember_login(AccountEmitter emit, account::LoggedIn login, bool remember);
    // The same failure rules as handle_account_error, with the store's calls on the pool. With
    // `sign_in`, only while that is still the current sign-in.
    boost::asio::awaitable<void> handle_account_error_async(AccountEmitter emit, account::BillingError error,
                                                            std::optional<std::uint64_t> sign_in = std::nullopt);
    boost::asio::awaitable<void> sign_out_async(AccountEmitter emit, std::optional<std::string> notice);

    // Which sign-in the account is at; every login and sign-out moves it on. A run reads it before
    // it takes the token (current_token) and hands it back with the balance and the end of
    // billing that the run reports, so that these never land on a user who signed in since.
    std::uint64_t sign_in_generation() const;

    void apply_profile(const AccountEmitter& emit, const account::Me& me);
    // Applied (and emitted) only while `sign_in` is still the current sign-in.
    void set_balance(const AccountEmitter& emit, std::int64_t seconds, std::uint64_t sign_in);
    // Without a sign-in to check: whoever is signed in now.
    void set_balance(const AccountEmitter& emit, std::int64_t seconds);
    // Blocks on the credential store; plain threads only.
    void sign_out(const AccountEmitter& emit, std::optional<std::string> notice);
    // Blocks on the credential store when it signs out; plain threads only.
    void handle_account_error(const AccountEmitter& emit, const account::BillingError& error);
    // 0 outOfBalance, 1 disabled, 2 unauthorized, 3 unreachable; anything else clears it. With
    // `sign_in`, only while that is still the current sign-in; without, for whoever is signed in.
    void set_billing_ended(const AccountEmitter& emit, std::uint8_t reason, std::uint64_t sign_in);
    void set_billing_ended(const AccountEmitter& emit, std::uint8_t reason);

    // `remembered` is the login read from the store, which then holds it; `store_may_hold_login`
    // says that the store may hold one all the same (it could not be read, or did not parse).
    Account(account::BillingClient client, std::shared_ptr<CredentialStore> store, base::BlockingPool& pool,
            std::optional<Remembered> remembered);
    Account(account::BillingClient client, std::shared_ptr<CredentialStore> store, base::BlockingPool& pool,
            std::optional<Remembered> remembered, bool store_may_hold_login);

private:
    // The tasks behind the public calls; `keep` holds the account from the moment a task is made,
    // before it first runs, until it ends.
    boost::asio::awaitable<void> refresh_task(std::shared_ptr<Account> keep, AccountEmitter emit);
    boost::asio::awaitable<AccountSnapshot> remember_task(std::shared_ptr<Account> keep, AccountEmitter emit,
                                                          account::LoggedIn login, bool remember);
    boost::asio::awaitable<void> error_task(std::shared_ptr<Account> keep, AccountEmitter emit,
                                            account::BillingError error, std::optional<std::uint64_t> sign_in);
    // Which sign-in the state belongs to; bumped by every login and sign-out.
    std::uint64_t generation() const;
    // `asked` orders the profile requests: an answer to an older request than the one last applied
    // is dropped. None: a profile handed in from outside, which counts as the newest.
    void apply_profile_if(const AccountEmitter& emit, const account::Me& me, std::optional<std::uint64_t> generation,
                          std::optional<std::uint64_t> asked = std::nullopt);
    void set_balance_if(const AccountEmitter& emit, std::int64_t seconds, std::optional<std::uint64_t> generation);
    void set_billing_ended_if(const AccountEmitter& emit, std::uint8_t reason, std::optional<std::uint64_t> generation);
    // What an error asks for, done only while the sign-in it concerns is still the current one.
    enum class ErrorAction { none, offline, sign_out_disabled, sign_out_expired };
    static std::optional<std::string> sign_out_notice(ErrorAction action);
    struct ErrorOutcome {
        ErrorAction action;
        std::uint64_t generation;  // the sign-in the error was judged for
    };
    ErrorOutcome judge_error(const account::BillingError& error, std::optional<std::uint64_t> generation);
    boost::asio::awaitable<void> act_on_error(AccountEmitter emit, ErrorOutcome outcome);
    // Signs out only while `generation` is still the current sign-in: a login that happened while
    // this sign-out waited keeps both its state and its remembered entry.
    boost::asio::awaitable<void> sign_out_of(std::shared_ptr<Account> keep, AccountEmitter emit,
                                             std::optional<std::string> notice, std::uint64_t generation);
    // Deletes the remembered login with store_order_ held. True when a login may still be kept:
    // the store is not there, yet held or may have held one; an error when the store failed.
    base::Result<bool> forget_locked();
    // The sign-out's notice once the remembered login was deleted, or may still be kept (logged):
    // only a login that may still be there is worth a warning.
    static std::optional<std::string> after_forgetting(std::optional<std::string> notice,
                                                       const base::Result<bool>& forgotten);
    // False, leaving everything as is, when the sign-in is no longer `generation`.
    bool clear_for_sign_out(std::optional<std::string> notice, std::optional<std::uint64_t> generation);
    void sign_out_blocking(const AccountEmitter& emit, std::optional<std::string> notice,
                           std::optional<std::uint64_t> generation);
    void emit_snapshot(const AccountEmitter& emit) const;

    account::BillingClient client_;
    std::shared_ptr<CredentialStore> store_;
    base::BlockingPool& pool_;
    // Held by the pool jobs around each store call, with the sign-in checked under it, so that a
    // stale removal cannot overtake or follow the store of a newer login.
    std::shared_ptr<std::mutex> store_order_ = std::make_shared<std::mutex>();
    // Whether the store may hold a remembered login, as far as this program has seen: set by a read
    // that did not answer "none" and by a store, cleared by a removal. Only under store_order_.
    bool store_may_hold_login_ = false;

    mutable std::mutex token_mutex_;
    std::optional<base::Secret> token_;

    mutable std::mutex state_mutex_;
    AccountState state_;
    std::uint64_t generation_ = 0;
    std::uint64_t profiles_asked_ = 0;   // numbers each profile request, across sign-ins
    std::uint64_t profile_applied_ = 0;  // the request whose answer the state holds
};

}  // namespace vx::desktop
