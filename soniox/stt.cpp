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

asio::awaitable<base::Result<SttSession>> connect_stt_to(std::string url, base::Secret key, SttConfig config,
                                                         SttConnectOptions options) {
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

    auto [input, input_end] = base::make_queue<SttInput>(stt_input_capacity);
    auto [responses_end, responses] = base::make_queue<SttItem>(stt_response_capacity);
    asio::co_spawn(executor, stt_sender_task(std::move(ws_sender), std::move(input_end), options.timing),
                   asio::detached);
    asio::co_spawn(executor, stt_reader_task(std::move(ws_receiver), std::move(responses_end)), asio::detached);
    co_return SttSession{std::move(input), std::move(responses)};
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
    auto bell = std::make_shared<base::Doorbell>();
    input.attach(bell);
    base::BellTimer ticker(co_await asio::this_coro::executor, bell);
    auto last_send = Clock::now();
    auto next_tick = last_send + timing.tick;
    ticker.ring_at(next_tick);
    for (;;) {
        if (auto item = input.try_pop()) {
            base::Status sent;
            switch (item->kind) {
                case SttInput::Kind::audio:
                    last_send = Clock::now();
                    sent = co_await ws.send_binary(std::as_bytes(std::span(item->bytes)));
                    break;
                case SttInput::Kind::finalize: sent = co_await ws.send_text(finalize_message); break;
                case SttInput::Kind::end: co_await ws.send_text(""); co_return;
            }
            if (!sent) co_return;
            continue;
        }
        if (input.ended()) {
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

asio::awaitable<void> stt_reader_task(WsReceiver ws, base::Sender<SttItem> responses) {
    for (;;) {
        auto message = co_await ws.read();
        SttItem item;
        bool last = false;
        if (!message) {
            item = std::unexpected(std::move(message.error()).context("STT connection error"));
            last = true;
        } else if (!*message) {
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
        const bool forwarded = co_await responses.push(std::move(item));
        if (!forwarded) co_return;
        if (last) co_return;
    }
}

}  // namespace vx::soniox
