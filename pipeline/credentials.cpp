#include "pipeline/credentials.hpp"

#include "base/wait.hpp"

namespace vx::pipeline {

KeyPublisher& KeyPublisher::operator=(KeyPublisher&& other) noexcept {
    if (this != &other) {
        close();
        channel_ = std::move(other.channel_);
        requests_ = std::move(other.requests_);
    }
    return *this;
}

KeyPublisher::~KeyPublisher() { close(); }

void KeyPublisher::close() {
    if (channel_) channel_->slot.close();
    channel_.reset();
}

void KeyPublisher::publish_keys(base::Secret stt, base::Secret tts) {
    if (!channel_) return;
    auto pair = std::make_shared<const KeyPair>(KeyPair{std::move(stt), std::move(tts), channel_->now()});
    channel_->slot.publish(std::move(pair));
}

KeyReceiver KeyReceiver::without_requests() const {
    KeyReceiver copy(channel_, std::nullopt);
    copy.seen_ = seen_;
    return copy;
}

void KeyReceiver::request_renewal() {
    if (requests_) requests_->try_push(RenewalRequest{});
}

SharedKeyPair KeyReceiver::take_current() {
    auto latest = channel_->slot.latest();
    if (!latest) return nullptr;
    seen_ = latest->version;
    return latest->value;
}

bool KeyReceiver::is_fresh(const KeyPair& pair, std::chrono::milliseconds fresh_for) const {
    // Whole seconds below a whole-second limit is the same test as the full-precision age below it.
    return channel_->now() - pair.issued < fresh_for;
}

std::pair<KeyPublisher, KeyReceiver> new_key_channels(NowFunction now) {
    auto channel = std::make_shared<detail::KeyChannel>();
    channel->now = now ? std::move(now) : NowFunction([] { return Clock::now(); });
    auto [sender, receiver] = base::make_queue<RenewalRequest>();
    return {KeyPublisher(channel, std::move(receiver)), KeyReceiver(channel, std::move(sender))};
}

boost::asio::awaitable<base::Result<SharedKeyPair>> fresh_keys(KeyReceiver& receiver, const Timings& timings) {
    auto bell = std::make_shared<base::Doorbell>();
    receiver.attach(bell);  // before the first look, so no publication slips between look and sleep

    SharedKeyPair pair = receiver.take_current();
    if (pair && (!receiver.can_request() || receiver.is_fresh(*pair, timings.key_fresh_for))) co_return pair;
    receiver.request_renewal();

    const auto deadline = Clock::now() + timings.key_wait;
    for (;;) {
        if (receiver.has_unseen()) {
            pair = receiver.take_current();
            if (pair && receiver.is_fresh(*pair, timings.key_fresh_for)) co_return pair;
            continue;
        }
        if (receiver.closed()) co_return base::fail("billing stopped");
        if (Clock::now() >= deadline) co_return base::fail("billing server did not provide keys (network connection)");
        co_await base::sleep_on_bell(bell, deadline);
    }
}

}  // namespace vx::pipeline
