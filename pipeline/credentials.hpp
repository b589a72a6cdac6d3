#pragma once
// The hand-off of speech service keys between the billing side, which publishes a fresh pair with
// every lease, and the directions, which take a pair when they connect and ask for renewal when the
// pair they find is too old.

#include "base/doorbell.hpp"
#include "base/error.hpp"
#include "base/queue.hpp"
#include "base/secret.hpp"
#include "base/slot.hpp"
#include "pipeline/timings.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace vx::pipeline {

using Clock = std::chrono::steady_clock;
// The clock of a key hand-off; tests inject their own to age pairs without waiting.
using NowFunction = std::function<Clock::time_point()>;

struct KeyPair {
    base::Secret stt;
    base::Secret tts;
    Clock::time_point issued;
};

// Shared and read-only once published: a direction may keep using a pair after a newer one came.
using SharedKeyPair = std::shared_ptr<const KeyPair>;

// A request for a new pair; it carries nothing.
struct RenewalRequest {};

namespace detail {
struct KeyChannel {
    base::Slot<SharedKeyPair> slot;
    NowFunction now;
};
}  // namespace detail

class KeyReceiver;

// The billing end. Destroying it closes the key slot: waiting directions fail with "billing stopped".
class KeyPublisher {
public:
    KeyPublisher(KeyPublisher&&) noexcept = default;
    KeyPublisher& operator=(KeyPublisher&& other) noexcept;
    KeyPublisher(const KeyPublisher&) = delete;
    KeyPublisher& operator=(const KeyPublisher&) = delete;
    ~KeyPublisher();

    // Stamps the pair with the time of publication and wakes every waiting direction. Never fails.
    void publish_keys(base::Secret stt, base::Secret tts);

    // Renewal requests of the directions, oldest first; several waiting ones may be taken as one.
    base::Receiver<RenewalRequest>& renewal_requests() { return requests_; }

private:
    friend std::pair<KeyPublisher, KeyReceiver> new_key_channels(NowFunction now);
    KeyPublisher(std::shared_ptr<detail::KeyChannel> channel, base::Receiver<RenewalRequest> requests)
        : channel_(std::move(channel)), requests_(std::move(requests)) {}
    void close();

    std::shared_ptr<detail::KeyChannel> channel_;
    base::Receiver<RenewalRequest> requests_;
};

// The direction end. A copy remembers the same last seen publication and can ask for renewal too.
class KeyReceiver {
public:
    // An end that never asks for renewal; for callers that only read the slot.
    KeyReceiver without_requests() const;

    bool can_request() const { return requests_.has_value(); }
    // Asks the billing side for a new pair; lost silently when nobody reads requests any more.
    void request_renewal();

    // True when a publication not yet seen here exists.
    bool has_unseen() const { return channel_->slot.version() > seen_; }
    bool closed() const { return channel_->slot.closed(); }
    // The current pair (none before the first publication), now marked as seen.
    SharedKeyPair take_current();
    // Rings `bell` on every publication and when the billing end goes.
    void attach(const std::shared_ptr<base::Doorbell>& bell) const { channel_->slot.attach(bell); }

    bool is_fresh(const KeyPair& pair, std::chrono::milliseconds fresh_for) const;
    Clock::time_point now() const { return channel_->now(); }

private:
    friend std::pair<KeyPublisher, KeyReceiver> new_key_channels(NowFunction now);
    KeyReceiver(std::shared_ptr<detail::KeyChannel> channel, std::optional<base::Sender<RenewalRequest>> requests)
        : channel_(std::move(channel)), requests_(std::move(requests)) {}

    std::shared_ptr<detail::KeyChannel> channel_;
    std::uint64_t seen_ = 0;
    std::optional<base::Sender<RenewalRequest>> requests_;
};

// The two ends of one run's hand-off; the slot and the request queue start empty.
std::pair<KeyPublisher, KeyReceiver> new_key_channels(NowFunction now = {});

// A pair younger than `timings.key_fresh_for`, asking for renewal when the slot has none; waits at
// most `timings.key_wait`. Errors: "billing stopped" once the billing end is gone without a fresh
// pair, "billing server did not provide keys (network connection)" when the wait runs out.
boost::asio::awaitable<base::Result<SharedKeyPair>> fresh_keys(KeyReceiver& receiver, const Timings& timings = {});

}  // namespace vx::pipeline
