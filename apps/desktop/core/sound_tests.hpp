#pragma once
// The sound tests and the voice preview: each takes a lease of its own for the speech keys, runs its
// job with them and finishes the lease with the seconds it used, whatever became of the job.

#include <cmath>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/billing_client.hpp"
#include "account/keeper_clock.hpp"
#include "account/lease_keeper.hpp"
#include "apps/desktop/core/app.hpp"
#include "apps/desktop/core/one_shot.hpp"
#include "base/error.hpp"

namespace vx::desktop {

// Why a leased job gave no value: no lease was granted (the job did not run), or the job failed.
struct LeaseRunError {
    std::variant<account::BillingError, base::Error> error;
    bool billing() const { return error.index() == 0; }
};

template <class T>
using LeaseJob = std::function<boost::asio::awaitable<base::Result<T>>(account::LeaseKeys keys)>;

// The seconds a lease is charged: the elapsed time rounded up to whole seconds, never more than the
// grant; NaN or a negative time counts 0.
std::int64_t lease_used_seconds(double elapsed_seconds, std::int64_t granted_seconds);

struct LeaseRunOptions {
    std::shared_ptr<account::KeeperClock> clock = account::steady_keeper_clock();
    account::KeeperTimings timings{};
};

// Takes a lease with no session (each call is a session of its own on the server), runs the job
// with its keys and finishes the lease exactly once, ending its session, also when the job failed or
// threw. The finish's own outcome is not the caller's concern.
template <class T>
boost::asio::awaitable<std::expected<T, LeaseRunError>> run_with_lease(account::BillingClient client,
                                                                       base::Secret token, LeaseJob<T> job,
                                                                       LeaseRunOptions options = {}) {
    auto lease = co_await account::post_lease(client, token, std::nullopt);
    if (!lease) co_return std::unexpected(LeaseRunError{std::move(lease.error())});
    const auto started = options.clock->now();
    std::optional<base::Result<T>> outcome;
    try {
        outcome.emplace(co_await job(lease->keys));
    } catch (const std::exception& e) {
        outcome.emplace(base::fail(e.what()));
    }
    const double elapsed = std::chrono::duration<double>(options.clock->now() - started).count();
    const auto used = lease_used_seconds(elapsed, lease->granted_seconds);
    co_await account::finish_lease(client, token, lease->lease_id, used, true, options.clock, options.timings);
    if (!*outcome) co_return std::unexpected(LeaseRunError{std::move(outcome->error())});
    co_return std::move(**outcome);
}

inline constexpr const char* not_signed_in_text = "请先登录账号";

// The frame of the three commands: the signed-in token (else "请先登录账号", and nothing is sent), the
// leased job, then a profile refresh so the shown balance includes the charge. A refused or
// unreachable lease goes through the account's error handling instead. The value, or the text to
// reject with.
template <class T>
boost::asio::awaitable<std::expected<T, std::string>> run_leased_test(std::shared_ptr<App> app, LeaseJob<T> job) {
    const auto account = app->state().account;
    auto token = account->current_token();
    if (!token) co_return std::unexpected(std::string(not_signed_in_text));
    auto result = co_await run_with_lease<T>(account->client(), std::move(*token), std::move(job));
    if (result) {
        co_await account->refresh_me(app->account_emitter());
        co_return std::move(*result);
    }
    if (auto* failed = std::get_if<base::Error>(&result.error().error)) {
        co_await account->refresh_me(app->account_emitter());
        co_return std::unexpected(failed->one_line());
    }
    auto refused = std::get<account::BillingError>(std::move(result.error().error));
    const auto text = account_error_message(refused);
    co_await account->handle_account_error_async(app->account_emitter(), std::move(refused));
    co_return std::unexpected(text);
}

// What both sound tests answer: {"original":…,"translation":…}.
std::string sound_test_result_json(const Transcript& transcript);

// The text of a microphone test that heard nothing.
std::string nothing_heard_text(std::string_view my_language);
// Nothing was recognised. A recognised sentence that came back without a translation was heard: it
// is answered as it is, as the other side's test does.
bool nothing_recognised(const Transcript& heard);

// The jobs, each ending with the sound played on `output` on the blocking pool.
boost::asio::awaitable<base::Result<Transcript>> theirs_test_job(std::shared_ptr<App> app, account::LeaseKeys keys,
                                                                 Settings settings, std::string output);
// Records `input` for `seconds` first: run under the lease, so that the sign-in and the balance are
// known before the user is asked to speak.
boost::asio::awaitable<base::Result<Transcript>> mine_test_job(std::shared_ptr<App> app, account::LeaseKeys keys,
                                                               Settings settings, std::string input, float seconds,
                                                               std::string output);
boost::asio::awaitable<base::Result<bool>> preview_job(std::shared_ptr<App> app, account::LeaseKeys keys,
                                                       std::string language, std::string voice, float speed,
                                                       std::string output);

// Plays 48 kHz samples on `output` on the app's long lane and waits for the end.
boost::asio::awaitable<base::Status> play_on_pool(std::shared_ptr<App> app, std::string output,
                                                  std::vector<float> samples);

}  // namespace vx::desktop
