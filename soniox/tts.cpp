#include "soniox/tts.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/doorbell.hpp"
#include "soniox/bell_timer.hpp"
#include "base/json.hpp"
#include "soniox/base64.hpp"
#include "soniox/replies.hpp"
#include "soniox/ws_url.hpp"

namespace vx::soniox {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

void append_json_string(std::string& out, std::string_view text) {
  // Text from the service has passed a UTF-8 check already; anything else is replaced, never refused.
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_key(std::string& out, std::string_view key) {
  out += out.size() == 1 ? "\"" : ",\"";
  out += key;
  out += "\":";
}

}  // namespace

base::Error tts_connection_closed() { return base::Error("TTS connection closed"); }

std::string tts_url() { return service_url(tts_url_variable, tts_default_url); }

TtsConfig default_tts_config(std::string language, std::string voice) {
  return TtsConfig{"tts-rt-v2", std::move(language), std::move(voice), "pcm_f32le", 48000, std::nullopt, std::nullopt};
}

std::string tts_start_message(std::string_view stream_id, const TtsConfig& c) {
  std::string out = "{";
  append_key(out, "stream_id");
  append_json_string(out, stream_id);
  append_key(out, "model");
  append_json_string(out, c.model);
  append_key(out, "language");
  append_json_string(out, c.language);
  append_key(out, "voice");
  append_json_string(out, c.voice);
  append_key(out, "audio_format");
  append_json_string(out, c.audio_format);
  append_key(out, "sample_rate");
  out += std::to_string(c.sample_rate);
  if (c.speed) {
    append_key(out, "speed");
    out += base::float_text(*c.speed, true);
  }
  if (c.reduce_silence) {
    append_key(out, "reduce_silence");
    out += *c.reduce_silence ? "true" : "false";
  }
  out += "}";
  return out;
}

std::string tts_text_message(std::string_view stream_id, std::string_view text, bool text_end) {
  std::string out = "{";
  append_key(out, "stream_id");
  append_json_string(out, stream_id);
  append_key(out, "text");
  append_json_string(out, text);
  append_key(out, "text_end");
  out += text_end ? "true" : "false";
  out += "}";
  return out;
}

asio::awaitable<base::Result<TtsConnection>> connect_tts(base::Secret key, TtsConnectOptions options) {
  co_return co_await connect_tts_to(tts_url(), std::move(key), options);
}

asio::awaitable<base::Result<TtsConnection>> connect_tts_to(std::string url, base::Secret key,
                                                            TtsConnectOptions options) {
  auto connection = co_await connect_websocket(std::move(url), std::move(key), options.ws);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  co_return start_tts_connection(std::move(*connection), options.keepalive_period);
}

TtsConnection start_tts_connection(WsConnection connection, std::chrono::milliseconds keepalive_period) {
  const auto executor = connection.executor();
  auto [ws_sender, ws_receiver] = std::move(connection).split();
  auto [writer, queue] = base::make_queue<std::string>();
  auto shared = std::make_shared<TtsShared>();
  asio::co_spawn(executor, tts_keepalive_task(std::move(ws_sender), std::move(queue), shared, keepalive_period),
                 asio::detached);
  asio::co_spawn(executor, tts_reader_task(std::move(ws_receiver), shared), asio::detached);
  return TtsConnection{std::move(writer), std::move(shared)};
}

base::Result<TtsStream> start_tts_stream(TtsConnection& connection, const TtsConfig& config) {
  if (!connection.shared->open.load()) return std::unexpected(tts_connection_closed());
  const std::uint64_t n = connection.shared->next_id.fetch_add(1);
  std::string id = fmt::format("vx-{}", n);
  auto [events_in, events] = base::make_queue<TtsEvent>();
  {
    // Registered before the start message can reach the service, so no reply for it is missed.
    std::lock_guard lock(connection.shared->mutex);
    connection.shared->streams.insert_or_assign(id, std::move(events_in));
  }
  if (connection.writer.try_push(tts_start_message(id, config)) != base::PushResult::ok) {
    return std::unexpected(tts_connection_closed());
  }
  return TtsStream{std::move(id), connection.writer, std::move(events)};
}

base::Status send_tts_text(TtsStream& stream, std::string_view text, bool text_end) {
  if (stream.writer.try_push(tts_text_message(stream.id, text, text_end)) != base::PushResult::ok) {
    return std::unexpected(tts_connection_closed());
  }
  return {};
}

bool tts_connection_open(const TtsConnection& connection) { return connection.shared->open.load(); }

asio::awaitable<void> tts_keepalive_task(WsSender ws, base::Receiver<std::string> queue,
                                         std::shared_ptr<TtsShared> shared, std::chrono::milliseconds period) {
  auto bell = std::make_shared<base::Doorbell>();
  queue.attach(bell);
  BellTimer ticker(co_await asio::this_coro::executor, bell);
  // The tick due at the start is consumed: the first keep-alive goes out one period later.
  auto next_tick = Clock::now() + period;
  ticker.ring_at(next_tick);
  for (;;) {
    if (auto text = queue.try_pop()) {
      const auto sent = co_await ws.send_text(*text);
      if (!sent) break;
      continue;
    }
    if (queue.ended()) break;
    const auto now = Clock::now();
    if (now >= next_tick) {
      while (next_tick <= now) next_tick += period;
      const auto sent = co_await ws.send_text(tts_keepalive_message);
      if (!sent) break;
      ticker.ring_at(next_tick);
      continue;
    }
    co_await bell->wait();
  }
  shared->open.store(false);
  co_await ws.close();
}

asio::awaitable<void> tts_reader_task(WsReceiver ws, std::shared_ptr<TtsShared> shared) {
  std::vector<TtsEvent> events;
  for (;;) {
    auto message = co_await ws.read();
    if (!message || !*message) break;
    if ((*message)->kind != WsMessageKind::text) continue;
    auto reply = parse_tts_response((*message)->data);
    if (!reply || !reply->stream_id) continue;

    events.clear();
    if (reply->error_code) {
      events.emplace_back(base::Error(
          fmt::format("Soniox TTS error {}: {}", *reply->error_code, reply->error_message.value_or(""))));
    }
    if (reply->audio) {
      auto bytes = decode_base64(*reply->audio);
      if (bytes) {
        events.emplace_back(TtsAudio{std::move(*bytes)});
      } else {
        events.emplace_back(std::move(bytes.error()).context("bad TTS audio"));
      }
    }
    if (reply->terminated) events.emplace_back(TtsEnd{});

    std::lock_guard lock(shared->mutex);
    const auto it = shared->streams.find(*reply->stream_id);
    if (it == shared->streams.end()) continue;
    for (auto& event : events) it->second.try_push(std::move(event));
    if (reply->terminated) shared->streams.erase(it);
  }
  shared->open.store(false);
  std::map<std::string, base::Sender<TtsEvent>> left;
  {
    std::lock_guard lock(shared->mutex);
    left.swap(shared->streams);
  }
  for (auto& [id, events_in] : left) events_in.try_push(tts_connection_closed());
}

}  // namespace vx::soniox
