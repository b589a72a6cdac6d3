/*
 * Keeps one run's lease renewed and settles it at the end. A coroutine on a strand of its own
 * sleeps until a stop, the expiry, a due renewal or a requested one; a renewal swaps in the new
 * lease and leaves the old one to a separate task, while a stop or an expiry finishes the current
 * lease and ends the loop. The session handle shares the lease figures with the keeper under a
 * mutex, and the result slot carries the balance of the last finish to whoever waits after
 * `stop_keeper`.
 */
#include "account/lease_keeper.hpp"

#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/wait.hpp"

namespace vx::account {
namespace {

using Clock = KeeperClock::Clock;
using namespace std::chrono_literals;

constexpr std::string_view log_target = "vexorandel_account";

// The four things the keeper waits for.
enum class Event { stop, expiry, renewal_due, renewal_requested };
// Sizes the picker below, so it has to change together with the enum.
constexpr std::size_t event_count = 4;

// These three codes end billing for good. Any other code gives none, and `renew` then tries again
// later.
std::optional<BillingEndReason> refusal_reason(const std::string& code) {
    if (code == "insufficient_balance") return BillingEndReason::out_of_balance;
    if (code == "disabled") return BillingEndReason::disabled;
    if (code == "unauthorized") return BillingEndReason::unauthorized;
    return std::nullopt;
}

// The lease as the keeper works with it: a grant above the ceiling is cut down to it.
Lease within_ceiling(Lease lease) {
    // A grant of 100000 s becomes 86400 s. Zero and negative grants pass through here and are
    // handled in `run`.
    if (lease.granted_seconds > max_grant_seconds) {
        base::log_warn(log_target, "lease {} grants {}s; taken as {}s", lease.lease_id, lease.granted_seconds,
                       max_grant_seconds);
        lease.granted_seconds = max_grant_seconds;
    }
    return lease;
}

// Closes the result slot when the keeper's completion is dropped unrun, so no waiter hangs.
struct ResultGuard {
    std::shared_ptr<base::Slot<KeeperWait::Outcome>> slot;
    ResultGuard(std::shared_ptr<base::Slot<KeeperWait::Outcome>> s) : slot(std::move(s)) {}
    // Moving empties the source's slot pointer, so a moved-from guard closes nothing while the
    // handler is being passed along.
    ResultGuard(ResultGuard&&) noexcept = default;
    ~ResultGuard() {
        if (slot) slot->close();
    }
};

class Keeper {
public:
    // Members are set up in the order of their declaration: `current_` takes the first lease out
    // of `in_`, and `session_id_` reads `current_`. Reordering the fields would read members that
    // are not yet built.
    Keeper(boost::asio::any_io_executor executor, KeeperInputs inputs, std::shared_ptr<LeaseState> lease_state,
           base::StopToken stop)
        : executor_(std::move(executor)),
          in_(std::move(inputs)),
          lease_state_(std::move(lease_state)),
          stop_(std::move(stop)),
          current_(within_ceiling(std::move(in_.first_lease))),
          session_id_(current_.session_id),
          granted_at_(in_.granted_at) {
        // Stop and renewal requests ring the same bell as the alarm, so a single wait in
        // `next_event` covers them all.
        stop_.attach(bell_);
        in_.keys.renewal_requests().attach(bell_);
    }

    boost::asio::awaitable<std::optional<std::int64_t>> run() {
        for (;;) {
            // A negative grant counts as zero, which puts the expiry at the moment of the grant.
            const std::int64_t granted = std::max<std::int64_t>(current_.granted_seconds, 0);
            const auto expiry = granted_at_ + std::chrono::seconds(granted);
            // The lead before expiry is half of a short grant and 30 s from 60 s upwards, where
            // both rules meet. A grant of 40 s is renewed after 20 s, one of 600 s after 570 s.
            const auto margin =
                granted < 60 ? Clock::duration(std::chrono::milliseconds(granted * 500)) : Clock::duration(30s);
            // A pending retry replaces the regular time. It may fall after the expiry, in which
            // case the expiry comes first and ends the run.
            const auto renew_at = retry_at_ ? *retry_at_ : expiry - margin;

            const Event event = co_await next_event(expiry, renew_at);
            switch (event) {
                case Event::renewal_due:
                // Events are not looked at while this is awaited, so a stop that arrives during a
                // renewal takes effect once the answer has been handled. The next round works out
                // both times afresh from what `renew` changed.
                case Event::renewal_requested: co_await renew(); break;
                case Event::expiry: co_return co_await end_by_expiry();
                case Event::stop:
                    // A stopped lease is charged for the time since it was granted, and the finish
                    // also ends the session.
                    co_return co_await finish_lease(in_.client, in_.token, current_.lease_id,
                                                    rounded_seconds(in_.clock->now() - granted_at_), true, in_.clock,
                                                    in_.timings);
            }
        }
    }

private:
    // Checks every event without blocking, from a random first one, so that events due at the same
    // moment each get their turn; only then sleeps until a source rings or the next time is due.
    boost::asio::awaitable<Event> next_event(Clock::time_point expiry, Clock::time_point renew_at) {
        auto executor = co_await boost::asio::this_coro::executor;
        for (;;) {
            const auto event = pick_.pick([&](Event e) { return ready(e, expiry, renew_at); });
            if (event) co_return *event;
            // After a refusal the renewal time no longer counts. It may already have passed, and
            // an alarm set to it would ring at once, round after round, with no event ready.
            const auto wake_at = end_reason_ ? expiry : std::min(expiry, renew_at);
            // Made anew for each round, since leaving the loop body destroys the alarm and cancels
            // its ring.
            const auto alarm = in_.clock->ring_at(executor, wake_at, bell_);
            co_await bell_->wait();
        }
    }

    bool ready(Event event, Clock::time_point expiry, Clock::time_point renew_at) {
        switch (event) {
            case Event::stop: return stop_.stop_requested();
            case Event::expiry: return in_.clock->now() >= expiry;
            case Event::renewal_due: return !end_reason_ && in_.clock->now() >= renew_at;
            // This check takes the request off the queue, so a true result has to lead to a
            // renewal. After a refusal the first condition leaves the queue untouched.
            case Event::renewal_requested: return !end_reason_ && in_.keys.renewal_requests().try_pop().has_value();
        }
        return false;
    }

    // Asks for another lease in the same session. Success replaces the current lease, a refusal
    // lets the current grant run out without further attempts, and any other failure sets a time
    // to try again.
    boost::asio::awaitable<void> renew() {
        auto renewed = co_await post_lease(in_.client, in_.token, session_id_);
        // One instant, taken after the answer, both ends the old lease and starts the new one, so
        // no time is lost or counted twice between them. With the answer 571.6 s after the grant,
        // the old lease is reported with 572 s.
        const auto now = in_.clock->now();
        if (renewed) {
            *renewed = within_ceiling(std::move(*renewed));
            // Keys and used time are taken here because the lines below move the new lease away
            // and overwrite `granted_at_`.
            in_.keys.publish_keys(renewed->keys.stt, renewed->keys.tts);
            const std::int64_t used = rounded_seconds(now - granted_at_);
            base::log_info(log_target, "lease {} renewed as {} ({}s granted)", current_.lease_id, renewed->lease_id,
                           renewed->granted_seconds);
            {
                // The three figures change under one lock, so `remaining_seconds` cannot pair a
                // new balance with an old grant. The lock is released before anything is awaited.
                std::lock_guard lock(lease_state_->mutex);
                lease_state_->balance_seconds = renewed->balance_seconds;
                lease_state_->granted_seconds = renewed->granted_seconds;
                lease_state_->granted_at = now;
            }
            const std::int64_t old_id = current_.lease_id;
            current_ = std::move(*renewed);
            granted_at_ = now;
            retry_at_.reset();
            // Requests that came in while the renewal was on its way are answered by it.
            while (in_.keys.renewal_requests().try_pop()) {
            }
            finish_lease_block(old_id, used);
            co_return;
        }
        const std::string code = billing_error_code(renewed.error());
        if (const auto reason = refusal_reason(code)) {
            base::log_info(log_target, "renewal refused: {}", renewed.error().display());
            // The lease in hand stays valid until its expiry; `end_by_expiry` then passes this
            // reason on.
            end_reason_ = reason;
        } else {
            base::log_warn(log_target, "renewal failed, retrying: {}", renewed.error().display());
            // Counted from the answer, and it also applies when a requested renewal failed early:
            // with the default delay, a failure 100 s into a 600 s grant is tried again at 105 s
            // rather than at 570 s.
            retry_at_ = now + in_.timings.retry_delay;
        }
    }

    // The replaced lease is finished by a task of its own, so the keeper never waits for it.
    void finish_lease_block(std::int64_t lease_id, std::int64_t used) {
        auto strand = boost::asio::make_strand(executor_);
        // The task gets its own copies of client, token and timings and shares the clock, so it
        // may outlive the keeper. The session stays open, and both the balance and an exception
        // are dropped.
        boost::asio::co_spawn(strand,
                              finish_lease(in_.client, in_.token, lease_id, used, false, in_.clock, in_.timings),
                              [](std::exception_ptr, std::optional<std::int64_t>) {});
    }

    boost::asio::awaitable<std::optional<std::int64_t>> end_by_expiry() {
        // Without a recorded refusal the lease ran out unrenewed, which is reported as
        // unreachable.
        const BillingEndReason reason = end_reason_.value_or(BillingEndReason::unreachable);
        base::log_info(log_target, "billing ends the session: {}", reason_name(reason));
        if (in_.on_end) {
            try {
                // The thread owns copies of the callback and the reason, and nothing here waits
                // for it, so a slow callback cannot delay the finish below.
                std::thread([callback = in_.on_end, reason] { callback(reason); }).detach();
            } catch (const std::system_error& e) {
                // Without a thread the run is not told, but the lease must still be finished below.
                base::log_error(log_target, "cannot report the end of billing: {}", e.what());
            }
        }
        // Reports the grant itself and not the measured time: waking 0.7 s late on a 600 s lease
        // still reports 600, not 601.
        co_return co_await finish_lease(in_.client, in_.token, current_.lease_id, current_.granted_seconds, true,
                                        in_.clock, in_.timings);
    }

    boost::asio::any_io_executor executor_;
    KeeperInputs in_;
    std::shared_ptr<LeaseState> lease_state_;
    base::StopToken stop_;
    Lease current_;
    // Taken from the first lease and sent with each renewal, which keeps all leases of the run in
    // one session.
    std::int64_t session_id_;
    Clock::time_point granted_at_;
    // Set by a failure that was no refusal, cleared by the next successful renewal.
    std::optional<Clock::time_point> retry_at_;
    // Once set it stays set, and `ready` then reports no renewal event again.
    std::optional<BillingEndReason> end_reason_;
    std::shared_ptr<base::Doorbell> bell_ = std::make_shared<base::Doorbell>();
    base::FairPick<Event, event_count> pick_;
};

// Owning the keeper as a parameter ties its life to this coroutine, so `run` can use its members
// across suspensions.
boost::asio::awaitable<std::optional<std::int64_t>> run_keeper(std::unique_ptr<Keeper> keeper) {
    co_return co_await keeper->run();
}

}  // namespace

std::string_view reason_name(BillingEndReason reason) {
    switch (reason) {
        case BillingEndReason::out_of_balance: return "OutOfBalance";
        case BillingEndReason::disabled: return "Disabled";
        case BillingEndReason::unauthorized: return "Unauthorized";
        case BillingEndReason::unreachable: return "Unreachable";
    }
    return "Unknown";
}

// 2.4 s gives 2, 2.5 s gives 3 and -2.5 s gives -3.
std::int64_t rounded_seconds(Clock::duration duration) {
    const double seconds = std::chrono::duration<double>(duration).count();
    const double rounded = std::round(seconds);  // halves away from zero
    // Casting a double outside the 64-bit range is undefined, so values are clamped a little
    // before the limit of about 9.22e18.
    if (rounded >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (rounded <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(rounded);
}

// Parameters are taken by value because the coroutine may run on after its caller's objects are
// gone.
boost::asio::awaitable<std::optional<std::int64_t>> finish_lease(BillingClient client, base::Secret token,
                                                                 std::int64_t lease_id, std::int64_t used_seconds,
                                                                 bool end_session, std::shared_ptr<KeeperClock> clock,
                                                                 KeeperTimings timings) {
    constexpr int attempts = 3;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        auto balance = co_await post_lease_finish(client, token, lease_id, used_seconds, end_session);
        if (balance) co_return *balance;
        // A refusal is the server's decision about this lease, so repeating the same report is
        // pointless.
        if (balance.error().kind() == BillingError::Kind::refused) {
            base::log_warn(log_target, "finishing lease {}: {}", lease_id, balance.error().display());
            co_return std::nullopt;
        }
        base::log_warn(log_target, "finishing lease {} (attempt {}): {}", lease_id, attempt, balance.error().display());
        // The pause follows the last failure too: with the default delay, an unreachable server
        // costs at least 15 s before none is returned.
        co_await clock->sleep_for(timings.finish_retry_delay);
    }
    co_return std::nullopt;
}

BillingSession start_lease_keeper(const boost::asio::any_io_executor& executor, KeeperInputs inputs) {
    BillingSession session;
    session.stop_.emplace();
    session.clock_ = inputs.clock;
    session.lease_ = std::make_shared<LeaseState>();
    // The figures have to be copied before `inputs` is moved into the keeper below. The grant is
    // cut to the same ceiling as there, so display and keeper agree.
    session.lease_->balance_seconds = inputs.first_lease.balance_seconds;
    session.lease_->granted_seconds = std::min(inputs.first_lease.granted_seconds, max_grant_seconds);
    session.lease_->granted_at = inputs.granted_at;
    session.result_ = std::make_shared<base::Slot<KeeperWait::Outcome>>();

    auto keeper = std::make_unique<Keeper>(executor, std::move(inputs), session.lease_, session.stop_->token());
    boost::asio::co_spawn(
        boost::asio::make_strand(executor), run_keeper(std::move(keeper)),
        [guard = ResultGuard(session.result_)](std::exception_ptr error, std::optional<std::int64_t> balance) {
            // An exception out of the keeper reaches waiters as an empty balance, the same as a
            // failed finish.
            guard.slot->publish(error ? std::nullopt : balance);
        });
    return session;
}

KeeperWait stop_keeper(BillingSession session) {
    if (session.stop_) session.stop_->request_stop();
    session.lease_.reset();
    return KeeperWait(std::move(session.result_));
}

// The lease's balance no longer contains the grant, so the unused part is added back: balance 400
// with 600 s granted and 100 s elapsed gives 900. Once the grant is used up, the balance alone
// remains.
std::int64_t BillingSession::remaining_seconds() const {
    std::int64_t balance = 0;
    std::int64_t granted = 0;
    Clock::time_point granted_at;
    {
        std::lock_guard lock(lease_->mutex);
        balance = lease_->balance_seconds;
        granted = lease_->granted_seconds;
        granted_at = lease_->granted_at;
    }
    const std::int64_t elapsed = rounded_seconds(clock_->now() - granted_at);
    const std::int64_t left = granted - elapsed;
    if (left <= 0) return balance;
    std::int64_t sum = 0;
    // Only a positive `left` is added, so an overflow can only go past the top.
    if (__builtin_add_overflow(balance, left, &sum)) return std::numeric_limits<std::int64_t>::max();
    return sum;
}

boost::asio::awaitable<KeeperWait::Outcome> KeeperWait::wait() {
    auto result = co_await result_->wait_newer(0);
    // A slot closed without a value gives the same empty outcome as a finish that failed.
    co_return result ? result->value : std::nullopt;
}

std::optional<KeeperWait::Outcome> KeeperWait::wait_for(std::chrono::milliseconds limit) {
    const auto result = result_->wait_newer_until(0, std::chrono::steady_clock::now() + limit);
    if (result) return result->value;
    // Keeps two cases apart: an outcome without a balance means that the keeper is gone, while the
    // plain nullopt below means that it is still running at the limit.
    if (result_->closed()) return Outcome{};
    return std::nullopt;
}

}  // namespace vx::account
