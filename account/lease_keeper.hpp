#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "account/billing_client.hpp"
#include "account/keeper_clock.hpp"
#include "base/secret.hpp"
#include "base/slot.hpp"
#include "base/stop.hpp"
#include "pipeline/credentials.hpp"

namespace vx::account {

// Why billing ended a run by itself. Where a reason is passed as a byte, 255 means none.
enum class BillingEndReason : std::uint8_t { out_of_balance = 0, disabled = 1, unauthorized = 2, unreachable = 3 };
inline constexpr std::uint8_t no_billing_end_reason = 255;
std::string_view reason_name(BillingEndReason reason);

// A grant longer than this is taken as this long. No lease is meant to last a day, and a
// server's figure beyond it would overflow the instant arithmetic of the expiry.
inline constexpr std::int64_t max_grant_seconds = 24 * 60 * 60;

// The current lease as the status display sees it; shared by the keeper and the BillingSession.
struct LeaseState {
    mutable std::mutex mutex;
    std::int64_t balance_seconds = 0;
    std::int64_t granted_seconds = 0;
    KeeperClock::Clock::time_point granted_at;
};

struct KeeperTimings {
    // Next renewal attempt after one failed without a refusal.
    std::chrono::milliseconds retry_delay{std::chrono::seconds(5)};
    // Pause after each finish that could not reach the server; three attempts in all.
    std::chrono::milliseconds finish_retry_delay{std::chrono::seconds(5)};
};

// Called once, on a detached thread of its own, when billing ends the run by itself. That thread
// may outlive the keeper and whoever started it, so the callback must own (or hold shared) all
// that it touches. Should no thread be available, the failure is logged and the callback skipped.
using BillingEndCallback = std::function<void(BillingEndReason)>;

// What the session start hands to the keeper of a run, after it obtained the first lease and
// published its keys.
struct KeeperInputs {
    BillingClient client;
    base::Secret token;
    pipeline::KeyPublisher keys;
    Lease first_lease;
    KeeperClock::Clock::time_point granted_at;  // when the first lease was received
    BillingEndCallback on_end;
    std::shared_ptr<KeeperClock> clock = steady_keeper_clock();
    KeeperTimings timings;
};

// The keeper's result once it has ended: the balance that its last finish returned, or none when
// that finish (or the keeper itself) failed.
class KeeperWait {
public:
    using Outcome = std::optional<std::int64_t>;

    boost::asio::awaitable<Outcome> wait();
    // Plain threads (the program's quit): nullopt when the keeper has not ended by the deadline.
    std::optional<Outcome> wait_for(std::chrono::milliseconds limit);

    explicit KeeperWait(std::shared_ptr<base::Slot<Outcome>> result) : result_(std::move(result)) {}

private:
    std::shared_ptr<base::Slot<Outcome>> result_;
};

// The running run's billing handle. Destroying it without stop_keeper also stops the keeper.
class BillingSession {
public:
    BillingSession(BillingSession&&) noexcept = default;
    BillingSession& operator=(BillingSession&&) noexcept = default;

    // The live balance estimate: the lease's balance plus what is left of its grant, saturating
    // at the 64-bit limits.
    std::int64_t remaining_seconds() const;

private:
    friend BillingSession start_lease_keeper(const boost::asio::any_io_executor& executor, KeeperInputs inputs);
    friend KeeperWait stop_keeper(BillingSession session);
    BillingSession() = default;

    std::optional<base::StopSource> stop_;
    std::shared_ptr<LeaseState> lease_;
    std::shared_ptr<KeeperClock> clock_;
    std::shared_ptr<base::Slot<KeeperWait::Outcome>> result_;
};

// Starts the keeper of one run as a task on `executor` (a strand of its own).
BillingSession start_lease_keeper(const boost::asio::any_io_executor& executor, KeeperInputs inputs);
// Sends the stop signal (nothing happens when the keeper has ended) and hands over the wait.
KeeperWait stop_keeper(BillingSession session);

// Reports a lease's used seconds: three attempts when the server cannot be reached, none after a
// refusal. The balance the server reports, or none.
boost::asio::awaitable<std::optional<std::int64_t>> finish_lease(BillingClient client, base::Secret token,
                                                                 std::int64_t lease_id, std::int64_t used_seconds,
                                                                 bool end_session, std::shared_ptr<KeeperClock> clock,
                                                                 KeeperTimings timings = {});

// Whole seconds, halves away from zero.
std::int64_t rounded_seconds(KeeperClock::Clock::duration duration);

}  // namespace vx::account
