#include "apps/desktop/model/account_state.hpp"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"

namespace vx::desktop {
namespace {

using account::BillingError;
using nlohmann::ordered_json;

constexpr std::string_view log_target = "vexorandel_desktop::account";

std::int64_t wall_clock_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

std::string compact(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

std::string snapshot_json(const AccountSnapshot& s) {
    ordered_json sessions = ordered_json::array();
    for (const auto& session : s.recent_sessions) {
        ordered_json entry;
        entry["id"] = session.id;
        entry["startedAt"] = session.started_at;
        entry["endedAt"] = session.ended_at ? ordered_json(*session.ended_at) : ordered_json(nullptr);
        entry["usedSeconds"] = session.used_seconds;
        entry["state"] = session.state;
        sessions.push_back(std::move(entry));
    }
    ordered_json value;
    value["signedIn"] = s.signed_in;
    value["username"] = s.username;
    value["balanceSeconds"] = s.balance_seconds;
    value["monthUsedSeconds"] = s.month_used_seconds;
    value["recentSessions"] = std::move(sessions);
    value["updatedAt"] = s.updated_at;
    value["offline"] = s.offline;
    value["remembered"] = s.remembered;
    value["ended"] = optional_text(s.ended);
    value["notice"] = optional_text(s.notice);
    return compact(value);
}

base::Secret remembered_text(const Remembered& login) {
    ordered_json value;
    value["username"] = login.username;
    value["token"] = login.token.expose();
    return base::Secret(compact(value));
}

namespace {
// The token goes into a request header as it stands.
std::optional<Remembered> usable(Remembered login) {
    if (!account::is_header_safe(login.token.expose())) return std::nullopt;
    return login;
}
}  // namespace

std::optional<Remembered> parse_remembered(std::string_view text) {
    // The strict reader refuses repeated keys and anything after the value.
    auto value = base::parse_strict(text);
    if (!value) return std::nullopt;
    if (value->is_array()) {
        if (value->size() != 2 || !(*value)[0].is_string() || !(*value)[1].is_string()) return std::nullopt;
        return usable(Remembered{(*value)[0].get<std::string>(), base::Secret((*value)[1].get<std::string>())});
    }
    if (!value->is_object()) return std::nullopt;
    const auto username = value->find("username");
    const auto token = value->find("token");
    if (username == value->end() || token == value->end() || !username->is_string() || !token->is_string()) {
        return std::nullopt;
    }
    return usable(Remembered{username->get<std::string>(), base::Secret(token->get<std::string>())});
}

std::string account_error_message(const BillingError& error) {
    const std::string code = account::billing_error_code(error);
    if (code == "network") return "无法连接服务器，请检查网络";
    if (code == "disabled") return "该账号已被停用，请联系管理员";
    if (code == "unauthorized") return "登录已失效，请重新登录";
    if (code == "invalid_input") return "用户名需为 3–32 位字母、数字或下划线，密码至少 8 位";
    if (code == "username_taken") return "该用户名已被注册";
    if (code == "invalid_credentials") return "用户名或密码错误";
    if (code == "registration_closed") return "暂未开放注册，请联系管理员创建账号";
    if (code == "insufficient_balance") return "余额已用完，请联系管理员充值后再开始同传";
    if (code == "upstream_unavailable") return "翻译服务暂时不可用，请稍后重试";
    return "服务器出错，请稍后重试";
}

Account::Account(account::BillingClient client, std::shared_ptr<CredentialStore> store, base::BlockingPool& pool,
                 std::optional<Remembered> remembered)
    : Account(std::move(client), std::move(store), pool, std::move(remembered), false) {}

Account::Account(account::BillingClient client, std::shared_ptr<CredentialStore> store, base::BlockingPool& pool,
                 std::optional<Remembered> remembered, bool store_may_hold_login)
    : client_(std::move(client)),
      store_(std::move(store)),
      pool_(pool),
      store_may_hold_login_(store_may_hold_login || remembered.has_value()) {
    if (remembered) {
        token_ = std::move(remembered->token);
        state_.username = std::move(remembered->username);
        state_.signed_in = true;
        state_.remembered = true;
    }
}

std::shared_ptr<Account> init_account(account::BillingClient client, std::shared_ptr<CredentialStore> store,
                                      base::BlockingPool& pool) {
    std::optional<Remembered> remembered;
    auto entry = store->read();
    if (entry && *entry) remembered = parse_remembered((*entry)->expose());
    // An unreadable store (a locked keyring whose prompt was dismissed) may well hold a login, and
    // so does an entry that did not parse; only a store that answered "none" holds nothing.
    const bool may_hold = !entry || entry->has_value();
    return std::make_shared<Account>(std::move(client), std::move(store), pool, std::move(remembered), may_hold);
}

std::optional<base::Secret> Account::current_token() const {
    std::lock_guard lock(token_mutex_);
    return token_;
}

AccountSnapshot Account::account_snapshot() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

std::uint64_t Account::generation() const {
    std::lock_guard lock(state_mutex_);
    return generation_;
}

void Account::emit_snapshot(const AccountEmitter& emit) const {
    if (!emit) return;
    try {
        emit(account_snapshot());
    } catch (...) {
        // Delivery to the windows is best effort.
    }
}

boost::asio::awaitable<void> Account::refresh_me(AccountEmitter emit) {
    return refresh_task(shared_from_this(), std::move(emit));
}

boost::asio::awaitable<void> Account::refresh_task(std::shared_ptr<Account> keep, AccountEmitter emit) {
    (void)keep;
    // The generation is read before the token: a login in between makes the answer count as stale.
    std::uint64_t asked_for = 0;
    std::uint64_t request = 0;
    {
        std::lock_guard lock(state_mutex_);
        asked_for = generation_;
        request = ++profiles_asked_;
    }
    auto token = current_token();
    if (!token) co_return;
    auto me = co_await account::get_me(client_, std::move(*token));
    if (me) {
        apply_profile_if(emit, *me, asked_for, request);
        co_return;
    }
    co_await act_on_error(std::move(emit), judge_error(me.error(), asked_for));
}

boost::asio::awaitable<AccountSnapshot> Account::remember_login(AccountEmitter emit, account::LoggedIn login,
                                                                bool remember) {
    return remember_task(shared_from_this(), std::move(emit), std::move(login), remember);
}

boost::asio::awaitable<AccountSnapshot> Account::remember_task(std::shared_ptr<Account> keep, AccountEmitter emit,
                                                               account::LoggedIn login, bool remember) {
    // Claimed before the store is touched, so that a sign-out still waiting for its turn at the store
    // sees that it is stale; a later sign-out or login in turn supersedes this one.
    std::uint64_t mine = 0;
    {
        std::lock_guard lock(state_mutex_);
        mine = ++generation_;
    }
    // The jobs are named locals: g++ 12 destroys some temporaries of a co_await expression twice.
    // `remembered` says whether the login was kept, so the page can tell a refused keyring.
    bool kept = false;
    // An earlier login that stays remembered although this one is not is told to the user.
    bool forget_failed = false;
    if (remember) {
        auto write = [self = keep, mine, secret = remembered_text(Remembered{login.user.username, login.token})] {
            std::lock_guard order(*self->store_order_);
            if (self->generation() != mine) return base::Status{};
            auto stored = self->store_->store(secret);
            if (stored) self->store_may_hold_login_ = true;
            return stored;
        };
        auto stored = co_await base::run_blocking(pool_, std::move(write));
        kept = stored.has_value();
        if (!stored) base::log_warn(log_target, "remembering the login failed: {}", stored.error().one_line());
    } else {
        auto forget = [self = keep, mine] {
            std::lock_guard order(*self->store_order_);
            if (self->generation() != mine) return base::Result<bool>{false};
            return self->forget_locked();
        };
        const base::Result<bool> forgotten = co_await base::run_blocking(pool_, std::move(forget));
        // `true`: the store that may still hold the earlier login is not there to delete it.
        forget_failed = !forgotten || *forgotten;
        if (forgotten && *forgotten)
            base::log_warn(log_target,
                           "forgetting the remembered login failed: the credential store that keeps it is not there");
        if (!forgotten)
            base::log_warn(log_target, "forgetting the remembered login failed: {}", forgotten.error().one_line());
    }
    {
        std::lock_guard lock(state_mutex_);
        if (generation_ != mine) co_return state_;
        {
            std::lock_guard token_lock(token_mutex_);
            token_ = login.token;
        }
        state_ = AccountState{};
        state_.username = login.user.username;
        state_.balance_seconds = login.user.balance_seconds;
        state_.signed_in = true;
        state_.remembered = remember && kept;
        if (forget_failed) state_.notice = std::string(forget_failed_notice);
        ++generation_;
    }
    co_await refresh_me(std::move(emit));
    co_return account_snapshot();
}

void Account::apply_profile(const AccountEmitter& emit, const account::Me& me) {
    apply_profile_if(emit, me, std::nullopt);
}

void Account::apply_profile_if(const AccountEmitter& emit, const account::Me& me, std::optional<std::uint64_t> expected,
                               std::optional<std::uint64_t> asked) {
    {
        std::lock_guard lock(state_mutex_);
        if (expected && *expected != generation_) return;
        // Two refreshes may be answered out of order; the later request has the newer figures.
        const std::uint64_t request = asked ? *asked : ++profiles_asked_;
        if (request < profile_applied_) return;
        profile_applied_ = request;
        state_.username = me.username;
        state_.balance_seconds = me.balance_seconds;
        state_.month_used_seconds = me.month_used_seconds;
        state_.recent_sessions = me.recent_sessions;
        state_.updated_at = wall_clock_millis();
        state_.offline = false;
        if (state_.ended == "unreachable") state_.ended.reset();
    }
    emit_snapshot(emit);
}

std::uint64_t Account::sign_in_generation() const { return generation(); }

void Account::set_balance(const AccountEmitter& emit, std::int64_t seconds) {
    set_balance_if(emit, seconds, std::nullopt);
}

void Account::set_balance(const AccountEmitter& emit, std::int64_t seconds, std::uint64_t sign_in) {
    set_balance_if(emit, seconds, sign_in);
}

void Account::set_balance_if(const AccountEmitter& emit, std::int64_t seconds, std::optional<std::uint64_t> expected) {
    {
        std::lock_guard lock(state_mutex_);
        if (expected && *expected != generation_) return;
        state_.balance_seconds = seconds;
        state_.offline = false;
        // A profile asked for before this figure (a run's final balance) carries an older one: it
        // is dropped when it comes, and only a profile asked for from now on replaces it.
        profile_applied_ = ++profiles_asked_;
    }
    emit_snapshot(emit);
}

void Account::set_billing_ended(const AccountEmitter& emit, std::uint8_t reason) {
    set_billing_ended_if(emit, reason, std::nullopt);
}

void Account::set_billing_ended(const AccountEmitter& emit, std::uint8_t reason, std::uint64_t sign_in) {
    set_billing_ended_if(emit, reason, sign_in);
}

void Account::set_billing_ended_if(const AccountEmitter& emit, std::uint8_t reason,
                                   std::optional<std::uint64_t> expected) {
    static constexpr const char* names[] = {"outOfBalance", "disabled", "unauthorized", "unreachable"};
    {
        std::lock_guard lock(state_mutex_);
        if (expected && *expected != generation_) return;
        if (reason < std::size(names)) {
            state_.ended = names[reason];
        } else {
            state_.ended.reset();
        }
    }
    emit_snapshot(emit);
}

bool Account::clear_for_sign_out(std::optional<std::string> notice, std::optional<std::uint64_t> expected) {
    std::lock_guard lock(state_mutex_);
    if (expected && *expected != generation_) return false;
    {
        std::lock_guard token_lock(token_mutex_);
        token_.reset();
    }
    state_ = AccountState{};
    state_.notice = std::move(notice);
    ++generation_;
    return true;
}

void Account::sign_out(const AccountEmitter& emit, std::optional<std::string> notice) {
    sign_out_blocking(emit, std::move(notice), std::nullopt);
}

void Account::sign_out_blocking(const AccountEmitter& emit, std::optional<std::string> notice,
                                std::optional<std::uint64_t> expected) {
    base::Result<bool> forgotten;
    {
        std::lock_guard order(*store_order_);
        if (expected && generation() != *expected) return;
        forgotten = forget_locked();
    }
    if (clear_for_sign_out(after_forgetting(std::move(notice), forgotten), expected)) emit_snapshot(emit);
}

boost::asio::awaitable<void> Account::sign_out_async(AccountEmitter emit, std::optional<std::string> notice) {
    return sign_out_of(shared_from_this(), std::move(emit), std::move(notice), generation());
}

boost::asio::awaitable<void> Account::sign_out_of(std::shared_ptr<Account> keep, AccountEmitter emit,
                                                  std::optional<std::string> notice, std::uint64_t expected) {
    auto forget = [self = keep, expected] {
        std::lock_guard order(*self->store_order_);
        if (self->generation() != expected) return base::Result<bool>{false};
        return self->forget_locked();
    };
    const base::Result<bool> forgotten = co_await base::run_blocking(pool_, std::move(forget));
    if (clear_for_sign_out(after_forgetting(std::move(notice), forgotten), expected)) emit_snapshot(emit);
}

base::Result<bool> Account::forget_locked() {
    auto removed = store_->remove();
    if (!removed) return std::unexpected(std::move(removed.error()));
    if (*removed == Removal::removed) store_may_hold_login_ = false;
    // Without a store nothing was deleted: what was kept before it went is still there.
    return store_may_hold_login_;
}

std::optional<std::string> Account::after_forgetting(std::optional<std::string> notice,
                                                     const base::Result<bool>& forgotten) {
    if (forgotten && !*forgotten) return notice;
    if (!forgotten)
        base::log_warn(log_target, "forgetting the remembered login failed: {}", forgotten.error().one_line());
    else
        base::log_warn(log_target,
                       "forgetting the remembered login failed: the credential store that keeps it is not there");
    // Why the server signed the user out matters more; the log still tells the rest.
    return notice ? notice : std::optional<std::string>(std::string(forget_failed_notice));
}

Account::ErrorOutcome Account::judge_error(const BillingError& error, std::optional<std::uint64_t> expected) {
    const std::string code = account::billing_error_code(error);
    std::lock_guard lock(state_mutex_);
    // An answer meant for a user who has signed out since must not touch the next one.
    if (expected && *expected != generation_) return {ErrorAction::none, generation_};
    if (code == "network") {
        state_.offline = true;
        return {ErrorAction::offline, generation_};
    }
    if (code == "disabled") return {ErrorAction::sign_out_disabled, generation_};
    if (code == "unauthorized") return {ErrorAction::sign_out_expired, generation_};
    return {ErrorAction::none, generation_};
}

std::optional<std::string> Account::sign_out_notice(ErrorAction action) {
    if (action == ErrorAction::sign_out_disabled) return "disabled";
    if (action == ErrorAction::sign_out_expired) return "expired";
    return std::nullopt;
}

void Account::handle_account_error(const AccountEmitter& emit, const BillingError& error) {
    const ErrorOutcome outcome = judge_error(error, std::nullopt);
    if (outcome.action == ErrorAction::offline) emit_snapshot(emit);
    if (auto notice = sign_out_notice(outcome.action)) sign_out_blocking(emit, std::move(notice), outcome.generation);
}

boost::asio::awaitable<void> Account::handle_account_error_async(AccountEmitter emit, BillingError error,
                                                                 std::optional<std::uint64_t> sign_in) {
    return error_task(shared_from_this(), std::move(emit), std::move(error), sign_in);
}

boost::asio::awaitable<void> Account::error_task(std::shared_ptr<Account> keep, AccountEmitter emit, BillingError error,
                                                 std::optional<std::uint64_t> sign_in) {
    (void)keep;
    co_await act_on_error(std::move(emit), judge_error(error, sign_in));
}

boost::asio::awaitable<void> Account::act_on_error(AccountEmitter emit, ErrorOutcome outcome) {
    if (outcome.action == ErrorAction::offline) emit_snapshot(emit);
    if (auto notice = sign_out_notice(outcome.action)) {
        co_await sign_out_of(shared_from_this(), std::move(emit), std::move(notice), outcome.generation);
    }
}

}  // namespace vx::desktop
