#include "apps/desktop/core/one_shot.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "apps/desktop/core/direction_configs.hpp"
#include "audio-core/pcm.hpp"
#include "base/doorbell.hpp"
#include "base/wait.hpp"
#include "soniox/tts.hpp"

namespace vx::desktop {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The next item of `queue`, or none once it ended or the deadline passed (`late` tells which).
template <class T>
asio::awaitable<std::optional<T>> next_before(base::Receiver<T>& queue, const std::shared_ptr<base::Doorbell>& bell,
                                              Clock::time_point deadline, bool& late) {
    late = false;
    for (;;) {
        if (auto item = queue.try_pop()) co_return item;
        if (queue.ended()) co_return std::nullopt;
        if (Clock::now() >= deadline) {
            late = true;
            co_return std::nullopt;
        }
        co_await base::sleep_on_bell(bell, deadline);
    }
}

}  // namespace

float bounded_speed(float speed) {
    if (std::isnan(speed)) return 1.0f;
    return std::clamp(speed, min_speech_speed, max_speech_speed);
}

asio::awaitable<base::Result<std::vector<float>>> synthesize_once(base::Secret key, std::string language,
                                                                  std::string voice, std::string text, float speed,
                                                                  std::uint32_t sample_rate, OneShotOptions options) {
    const auto deadline = Clock::now() + options.synthesis_limit;
    const auto url = options.tts_url ? *options.tts_url : soniox::tts_url();
    const base::Secret socket_key = key;  // for a new socket, should the service not continue this one
    auto connected = co_await soniox::connect_tts_to(url, std::move(key));
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    auto connection = std::move(*connected);  // its end closes the writer queue and with it the socket

    auto config = soniox::default_tts_config(options.models.tts, std::move(language), std::move(voice));
    config.speed = bounded_speed(speed);
    config.sample_rate = sample_rate;
    config.reduce_silence.reset();
    auto stream = soniox::start_tts_stream(connection, config);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    if (auto sent = soniox::send_tts_text(*stream, text, true); !sent)
        co_return std::unexpected(std::move(sent.error()));

    auto bell = std::make_shared<base::Doorbell>();
    stream->events.attach(bell);
    std::vector<float> samples;
    unsigned new_sockets = 0;
    for (;;) {
        // The service may say it cannot continue the connection (503): the stream waits, with its text,
        // for a new socket, which it gets at once, and a second time; then the caller hears why.
        std::optional<base::Error> why;
        if (soniox::tts_connection_interrupted(connection, &why)) {
            const auto cause = why ? *why : base::Error("the speech service could not continue the request");
            if (new_sockets++ == one_shot_new_sockets) co_return std::unexpected(cause);
            // Made apart from the co_await: g++ 12 mishandles arguments built inside a co_await expression.
            auto connecting = soniox::connect_websocket(url, socket_key);
            auto socket = co_await std::move(connecting);
            if (!socket) co_return std::unexpected(cause);
            soniox::resume_tts_connection(connection, std::move(*socket));
        }
        bool late = false;
        // Looked at again shortly: an interrupted connection sends the stream nothing.
        const auto until = std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
        auto event = co_await next_before(stream->events, bell, until, late);
        if (late) {
            if (Clock::now() < deadline) continue;
            co_return base::fail(
                fmt::format("speech synthesis did not finish within {} s",
                            std::chrono::duration_cast<std::chrono::seconds>(options.synthesis_limit).count()));
        }
        if (!event) break;
        if (auto* audio = std::get_if<soniox::TtsAudio>(&*event)) {
            const auto chunk = audio::pcm_bytes_to_samples(audio->bytes);
            samples.insert(samples.end(), chunk.begin(), chunk.end());
        } else if (std::holds_alternative<soniox::TtsEnd>(*event)) {
            break;
        } else {
            co_return std::unexpected(std::get<base::Error>(std::move(*event)));
        }
    }
    co_return samples;
}

std::vector<std::uint8_t> transcription_pcm(std::span<const float> samples) {
    std::vector<std::uint8_t> pcm;
    pcm.reserve(samples.size() * 2 + stt_trailing_silence);
    audio::f32_to_s16le(samples, pcm);
    pcm.resize(pcm.size() + stt_trailing_silence, 0);
    return pcm;
}

asio::awaitable<void> feed_stt_audio(std::vector<std::uint8_t> pcm, soniox::SttInputHandle input,
                                     std::chrono::milliseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto start = Clock::now();
    std::size_t n = 0;
    for (std::size_t at = 0; at < pcm.size(); at += stt_chunk_bytes, ++n) {
        // On a grid from the start: a chunk delayed by a busy machine does not slow the rest below real time.
        timer.expires_at(start + period * static_cast<long>(n));
        co_await timer.async_wait(asio::use_awaitable);
        const auto end = std::min(pcm.size(), at + stt_chunk_bytes);
        std::vector<std::uint8_t> chunk(pcm.begin() + static_cast<std::ptrdiff_t>(at),
                                        pcm.begin() + static_cast<std::ptrdiff_t>(end));
        if (!co_await input.push(soniox::SttInput::audio(std::move(chunk)))) co_return;
    }
    co_await input.push(soniox::SttInput::end());
}

void collect_final_tokens(const soniox::SttResponse& response, Transcript& into) {
    for (const auto& token : response.tokens) {
        if (!token.is_final || token.text == "<end>" || token.text == "<fin>") continue;
        auto& text = token.translation_status == "translation" ? into.translation : into.original;
        text += token.text;
    }
}

asio::awaitable<base::Result<Transcript>> transcribe_once(base::Secret key, std::vector<float> samples,
                                                          std::string source_language, std::string target_language,
                                                          soniox::SttOptions options, OneShotOptions timing) {
    auto config = soniox::apply_stt_options(
        soniox::default_stt_config(timing.models.stt, std::move(source_language), std::move(target_language)), options);
    const auto url = timing.stt_url ? *timing.stt_url : soniox::stt_url();
    auto connected = co_await soniox::connect_stt_to(url, std::move(key), std::move(config));
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    auto session = std::move(*connected);

    auto pcm = transcription_pcm(samples);
    samples = {};
    // The feed takes as long as the recording (real time), so the deadline counts from its planned end.
    const auto chunks = static_cast<long>((pcm.size() + stt_chunk_bytes - 1) / stt_chunk_bytes);
    const auto deadline = Clock::now() + timing.chunk_period * chunks + timing.transcription_deadline;
    asio::co_spawn(co_await asio::this_coro::executor,
                   feed_stt_audio(std::move(pcm), std::move(session.input), timing.chunk_period), asio::detached);

    auto bell = std::make_shared<base::Doorbell>();
    session.responses.attach(bell);
    Transcript transcript;
    for (;;) {
        bool late = false;
        auto item = co_await next_before(session.responses, bell, deadline, late);
        if (!item) break;  // ended, or the deadline passed: what was heard stands
        if (!*item) co_return std::unexpected(std::move(item->error()));
        collect_final_tokens(**item, transcript);
        if ((*item)->finished) break;
    }
    transcript.original = std::string(trim_unicode_space(transcript.original));
    transcript.translation = std::string(trim_unicode_space(transcript.translation));
    co_return transcript;
}

}  // namespace vx::desktop
