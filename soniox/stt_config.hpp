#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace vx::soniox {

// A glossary pair: a term and its fixed translation.
struct TranslationTerm {
    std::string source;
    std::string target;
};

// The recognition options of one direction, as the session layer builds them from the settings.
struct SttOptions {
    std::vector<std::string> terms;
    std::vector<TranslationTerm> translation_terms;
    std::optional<float> endpoint_sensitivity;
    std::optional<std::uint32_t> max_endpoint_delay_ms;
    bool auto_detect = false;  // detect the spoken language: send no hint
};

struct SttContext {
    std::vector<std::string> terms;
    std::vector<TranslationTerm> translation_terms;
};

struct OneWay {
    std::string target_language;
};

struct TwoWay {
    std::string language_a;
    std::string language_b;
};

using SttTranslation = std::variant<OneWay, TwoWay>;

// The first message of a recognition session. Field order is the key order of the message.
struct SttConfig {
    std::string model;
    std::string audio_format;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint16_t> num_channels;
    std::vector<std::string> language_hints;
    std::optional<bool> language_hints_strict;
    std::optional<SttContext> context;
    bool enable_endpoint_detection = true;
    std::optional<std::uint32_t> max_endpoint_delay_ms;
    std::optional<float> endpoint_sensitivity;
    std::optional<SttTranslation> translation;
};

// The given model (the service retires models, so the name comes from data, never from here), 16 kHz
// mono 16-bit PCM, a hint for `source`, one-way translation into `target`, endpoint detection with
// 800 ms and -0.3.
SttConfig default_stt_config(std::string model, std::string source, std::string target);

// Auto-detect drops the hints; sensitivity is clamped to [-1, 1] (one that is not a number is
// ignored), the delay to [500, 3000] ms; a non-empty glossary replaces the context.
SttConfig apply_stt_options(SttConfig config, const SttOptions& options);

// The service refuses a context past 8,000 of its tokens. Its tokenizer is not public, so the client
// counts cautiously: one unit per character, two per character outside ASCII (a CJK character may
// take two tokens), one more per term and two more per translation pair for their separators.
inline constexpr std::size_t max_context_units = 8000;
std::size_t context_units(const SttContext& context);
// The text of the error a context past the bound gives; `units` is what it counts.
std::string context_too_large_text(std::size_t units);

// Compact JSON, keys in field order, absent optionals and empty lists left out. Fails on text that is
// not valid UTF-8 and on a context past max_context_units (never cut: the user's glossary is theirs
// to shorten).
base::Result<std::string> serialize_stt_config(const SttConfig& config);

// Whether a request failed as it stands, so that sending it again cannot succeed: the service's 400
// for a recognition configuration or a synthesis stream (an unknown model, an invalid field), or a
// context this client refused to send. Looks at the error's text and every cause.
bool is_refused_request(const base::Error& error);
bool is_context_too_large(const base::Error& error);
// A refused synthesis stream fails alone when the service found fault with its text; when it names the
// model, the voice or the key, every stream of the connection would fail the same way.
bool refuses_every_stream(const base::Error& error);
// The service could not continue a session or a connection (error 503) and asks for a new request.
bool is_cannot_continue(const base::Error& error);

}  // namespace vx::soniox
