#include "soniox/stt.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/doorbell.hpp"
#include "base/wait.hpp"
#include "soniox/ws_url.hpp"

namespace vx::soniox {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::string_view finalize_message = R"({"type":"finalize"})";
constexpr std::string_view keepalive_message = R"({"type":"keepalive"})";
}  // namespace

base::Error stt_session_closed() { return base::Error("STT session closed"); }

std::string stt_url() { return service_url(stt_url_variable, stt_default_url); }

asio::awaitable<base::Result<SttSession>> connect_stt(base::Secret key, SttConfig config, SttConnectOptions options) {
    co_return co_await connect_stt_to(stt_url(), std::move(key), std::move(config), options);
}

namespace {

// Connects, sends the configuration and starts both tasks on `carry`'s queue, `first` going out before it.
asio::awaitable<base::Result<SttSession>> open_session(std::string url, base::Secret key, const SttConfig& config,
                                                       SttConnectOptions options, SttInputHandle input,
                                                       std::shared_ptr<SttCarryOver> carry,
                                                       std::vector<std::vector<std::uint8_t>> first) {
    auto text = serialize_stt_config(config);
    if (!text) co_return std::unexpected(std::move(text.error()));
    // Made apart from the co_await: g++ 12 mishandles arguments built inside a co_await expression.
    auto connecting = connect_websocket(std::move(url), std::move(key), options.ws);
    auto connection = co_await std::move(connecting);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    const auto executor = connection->executor();
    auto [ws_sender, ws_receiver] = std::move(*connection).split();
    // The configuration goes out before either task exists, so no audio can overtake it.
    auto sent = co_await ws_sender.send_text(*text);
    if (!sent) co_return std::unexpected(std::move(sent.error()));

    auto [responses_end, responses] = base::make_queue<SttItem>(stt_response_capacity);
    asio::co_spawn(executor, stt_sender_task(std::move(ws_sender), carry, options.timing, std::move(first)),
                   asio::detached);
    asio::co_spawn(executor, stt_reader_task(std::move(ws_receiver), std::move(responses_end), carry), asio::detached);
    co_return SttSession{std::move(input), std::move(responses), std::move(carry)};
}

}  // namespace

asio::awaitable<base::Result<SttSession>> resume_stt(base::Secret key, SttConfig config, SttLeftover leftover,
                                                     SttInputHandle input, SttConnectOptions options) {
    co_return co_await resume_stt_to(stt_url(), std::move(key), std::move(config), std::move(leftover),
                                     std::move(input), options);
}

asio::awaitable<base::Result<SttSession>> resume_stt_to(std::string url, base::Secret key, SttConfig config,
                                                        SttLeftover leftover, SttInputHandle input,
                                                        SttConnectOptions options) {
    auto carry = std::make_shared<SttCarryOver>();
    carry->input.emplace(std::move(leftover.unsent));
    co_return co_await open_session(std::move(url), std::move(key), config, options, std::move(input), std::move(carry),
                                    std::move(leftover.resend));
}

std::optional<SttLeftover> take_stt_leftover(SttSession& session, std::int64_t from_ms) {
    if (!session.carry) return std::nullopt;
    auto& carry = *session.carry;
    std::lock_guard lock(carry.mutex);
    if (!carry.reader_ended || !carry.input) return std::nullopt;
    SttLeftover left{{}, std::move(*carry.input)};
    carry.input.reset();
    // 32 bytes a millisecond; the packets kept end where the session's audio ends.
    const std::uint64_t from = from_ms > 0 ? std::uint64_t(from_ms) * 32 : 0;
    std::uint64_t end = carry.sent_bytes;
    std::size_t first = carry.sent.size();
    while (first > 0 && end > from) {
        --first;
        end -= carry.sent[first].size();
    }
    for (std::size_t i = first; i < carry.sent.size(); ++i) left.resend.push_back(std::move(carry.sent[i]));
    carry.sent.clear();
    carry.kept_bytes = 0;
    return left;
}

asio::awaitable<base::Result<SttSession>> connect_stt_to(std::string url, base::Secret key, SttConfig config,
                                                         SttConnectOptions options) {
    auto [input, input_end] = base::make_queue<SttInput>(stt_input_capacity);
    auto carry = std::make_shared<SttCarryOver>();
    carry->input.emplace(std::move(input_end));
    co_return co_await open_session(std::move(url), std::move(key), config, options, std::move(input), std::move(carry),
                                    {});
}

namespace {

// The push is awaited as a statement of its own: g++ 12 mishandles a co_await inside an `if`
// condition whose operand holds temporaries.
asio::awaitable<base::Status> push_input(SttInputHandle& input, SttInput item) {
    const bool queued = co_await input.push(std::move(item));
    if (!queued) co_return std::unexpected(stt_session_closed());
    co_return base::Status{};
}

}  // namespace

asio::awaitable<base::Status> send_audio(SttInputHandle& input, std::vector<std::uint8_t> bytes) {
    return push_input(input, SttInput::audio(std::move(bytes)));
}

asio::awaitable<base::Status> send_finalize(SttInputHandle& input) { return push_input(input, SttInput::finalize()); }

asio::awaitable<base::Status> send_end(SttInputHandle& input) { return push_input(input, SttInput::end()); }

TrySend try_send_audio(SttInputHandle& input, std::vector<std::uint8_t> bytes) {
    switch (input.try_push(SttInput::audio(std::move(bytes)))) {
        case base::PushResult::ok: return TrySend::queued;
        case base::PushResult::full: return TrySend::full;
        case base::PushResult::receiver_gone: break;
    }
    return TrySend::closed;
}

asio::awaitable<std::optional<SttItem>> recv(SttSession& session) { co_return co_await session.responses.pop(); }

asio::awaitable<void> stt_sender_task(WsSender ws, base::Receiver<SttInput> input, SttTiming timing) {
    auto carry = std::make_shared<SttCarryOver>();
    carry->input.emplace(std::move(input));
    co_await stt_sender_task(std::move(ws), std::move(carry), timing, {});
}

namespace {

// Sends one packet, kept first in `carry` (a copy: the packet may be handed on while the send runs).
asio::awaitable<base::Status> send_kept_audio(WsSender& ws, SttCarryOver& carry, std::vector<std::uint8_t> bytes) {
    {
        std::lock_guard lock(carry.mutex);
        carry.sent.push_back(bytes);
        carry.kept_bytes += bytes.size();
        carry.sent_bytes += bytes.size();
        while (carry.kept_bytes > stt_kept_audio_bytes && carry.sent.size() > 1) {
            carry.kept_bytes -= carry.sent.front().size();
            carry.sent.pop_front();
        }
    }
    co_return co_await ws.send_binary(std::as_bytes(std::span(bytes)));
}

// A sender that ends first closes its queue, so that later audio hears the session is gone; after
// the reader, the queue's fate was the reader's call.
struct CloseInputAtEnd {
    SttCarryOver& carry;
    ~CloseInputAtEnd() {
        std::lock_guard lock(carry.mutex);
        if (!carry.reader_ended) carry.input.reset();
    }
};

}  // namespace

asio::awaitable<void> stt_sender_task(WsSender ws, std::shared_ptr<SttCarryOver> carry, SttTiming timing,
                                      std::vector<std::vector<std::uint8_t>> first) {
    const CloseInputAtEnd close_input{*carry};
    auto bell = carry->sender_bell;
    {
        std::lock_guard lock(carry->mutex);
        if (carry->input) carry->input->attach(bell);
    }
    base::BellTimer ticker(co_await asio::this_coro::executor, bell);
    auto last_send = Clock::now();
    auto next_tick = last_send + timing.tick;
    ticker.ring_at(next_tick);
    for (auto& bytes : first) {
        const auto sent = co_await send_kept_audio(ws, *carry, std::move(bytes));
        if (!sent) co_return;
        last_send = Clock::now();
    }
    first.clear();
    for (;;) {
        std::optional<SttInput> item;
        bool ended = false;
        {
            // Once the reader has ended, nothing more is taken: the queue may go on in another session.
            std::lock_guard lock(carry->mutex);
            if (carry->reader_ended || !carry->input) co_return;
            item = carry->input->try_pop();
            ended = !item && carry->input->ended();
        }
        if (item) {
            base::Status sent;
            switch (item->kind) {
                case SttInput::Kind::audio:
                    last_send = Clock::now();
                    sent = co_await send_kept_audio(ws, *carry, std::move(item->bytes));
                    break;
                case SttInput::Kind::finalize: sent = co_await ws.send_text(finalize_message); break;
                case SttInput::Kind::end: co_await ws.send_text(""); co_return;
            }
            if (!sent) co_return;
            continue;
        }
        if (ended) {
            co_await ws.send_text("");
            co_return;
        }
        const auto now = Clock::now();
        if (now >= next_tick) {
            while (next_tick <= now) next_tick += timing.tick;
            if (now - last_send >= timing.keepalive_after) {
                last_send = now;
                const auto kept = co_await ws.send_text(keepalive_message);
                if (!kept) co_return;
            }
            ticker.ring_at(next_tick);
            continue;
        }
        co_await bell->wait();
    }
}

asio::awaitable<void> stt_reader_task(WsReceiver ws, base::Sender<SttItem> responses,
                                      std::shared_ptr<SttCarryOver> carry) {
    // Marked before the session's last item goes out, so whoever reads it finds the sender stopped. The
    // input queue is kept for a new session only when the service asks for one (it cannot continue this
    // one); otherwise it closes, and later audio hears that the session is gone.
    const auto ended = [&](bool keep_input = false) {
        if (!carry) return;
        {
            std::lock_guard lock(carry->mutex);
            carry->reader_ended = true;
            if (!keep_input) carry->input.reset();
        }
        carry->sender_bell->ring();
    };
    for (;;) {
        auto message = co_await ws.read();
        SttItem item;
        bool last = false;
        if (!message) {
            item = std::unexpected(std::move(message.error()).context("STT connection error"));
            last = true;
        } else if (!*message) {
            ended();
            co_return;  // the service closed the connection
        } else if ((*message)->kind != WsMessageKind::text) {
            continue;
        } else if (auto reply = parse_stt_response((*message)->data); !reply) {
            item = std::unexpected(std::move(reply.error()).context("bad STT message"));
            last = true;
        } else if (reply->error_code) {
            item = std::unexpected(base::Error(
                fmt::format("Soniox STT error {}: {}", *reply->error_code, reply->error_message.value_or(""))));
            last = true;
        } else {
            last = reply->finished;
            item = std::move(*reply);
        }
        if (last) ended(!item && is_cannot_continue(item.error()));
        const bool forwarded = co_await responses.push(std::move(item));
        if (!forwarded) {
            ended();
            co_return;
        }
        if (last) co_return;
    }
}

}  // namespace vx::soniox
