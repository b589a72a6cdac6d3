#pragma once
// One request at a time to the speech service, outside any interpretation run: synthesise one text,
// or recognise and translate one recording. Each opens a connection of its own with the lease's key
// (wss with verification; plain ws only to this machine) and gives it up when it is done.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apps/desktop/core/speech_models.hpp"
#include "base/error.hpp"
#include "base/queue.hpp"
#include "base/secret.hpp"
#include "soniox/stt.hpp"
#include "soniox/stt_config.hpp"

namespace vx::desktop {

struct OneShotOptions {
    // A synthesis that has not ended by then fails, so a stalled service cannot hold a sound test.
    std::chrono::milliseconds synthesis_limit{std::chrono::seconds(60)};
    // Recognition returns what it has by then, counted from the planned end of the audio feed.
    std::chrono::milliseconds transcription_deadline{std::chrono::seconds(40)};
    // When each 200 ms chunk is due after the one before: real time, as the service asks of a live feed.
    std::chrono::milliseconds chunk_period{200};
    // The models asked for; the callers put in what the account server names.
    SpeechModels models = catalog_speech_models();
    // Empty: $VEXORANDEL_TTS_URL / $VEXORANDEL_STT_URL when set, else the service's own address.
    std::optional<std::string> tts_url;
    std::optional<std::string> stt_url;
};

inline constexpr float min_speech_speed = 0.7f;
inline constexpr float max_speech_speed = 1.3f;
// The speed bounded to [0.7, 1.3]; a speed that is not a number speaks at 1.0.
float bounded_speed(float speed);

// New sockets a one-shot synthesis takes when the service cannot continue its connection (503).
inline constexpr unsigned one_shot_new_sockets = 2;

// Mono 32-bit float samples at `sample_rate`, in the order the audio arrived (none is no error).
// A connection the service cannot continue goes on on a new socket, at most one_shot_new_sockets times.
// Errors: the connection's, the service's ("Soniox TTS error …", also the 503 once no new socket
// helps), a bad audio chunk, a connection that closed before the end, or the synthesis limit.
boost::asio::awaitable<base::Result<std::vector<float>>> synthesize_once(base::Secret key, std::string language,
                                                                         std::string voice, std::string text,
                                                                         float speed, std::uint32_t sample_rate,
                                                                         OneShotOptions options = {});

struct Transcript {
    std::string original;
    std::string translation;
};

inline constexpr std::size_t stt_chunk_bytes = 6400;        // 200 ms of 16 kHz 16-bit mono
inline constexpr std::size_t stt_trailing_silence = 64000;  // 2 s, so the last words are finalised

// 16-bit PCM of the samples followed by the trailing silence.
std::vector<std::uint8_t> transcription_pcm(std::span<const float> samples);
// Queues the PCM in chunks, chunk n due `period` × n after the first (a late one does not push the
// rest back), then the end mark. A session that has gone ends the feed quietly.
boost::asio::awaitable<void> feed_stt_audio(std::vector<std::uint8_t> pcm, soniox::SttInputHandle input,
                                            std::chrono::milliseconds period);

// Recognises 16 kHz mono samples in `source_language` and translates them into `target_language`;
// the final texts, each trimmed (either may be empty). Past the deadline it returns what it has.
boost::asio::awaitable<base::Result<Transcript>> transcribe_once(base::Secret key, std::vector<float> samples,
                                                                 std::string source_language,
                                                                 std::string target_language,
                                                                 soniox::SttOptions options,
                                                                 OneShotOptions timing = {});

// Appends a response's final tokens: translations to one text, everything else to the other;
// the end and finalise marks are skipped.
void collect_final_tokens(const soniox::SttResponse& response, Transcript& into);

}  // namespace vx::desktop
