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

// "stt-rt-v5", 16 kHz mono 16-bit PCM, a hint for `source`, one-way translation into `target`,
// endpoint detection with 800 ms and -0.3.
SttConfig default_stt_config(std::string source, std::string target);

// Auto-detect drops the hints; sensitivity is clamped to [-1, 1] (one that is not a number is
// ignored), the delay to [500, 3000] ms; a non-empty glossary replaces the context.
SttConfig apply_stt_options(SttConfig config, const SttOptions& options);

// Compact JSON, keys in field order, absent optionals and empty lists left out. Fails only on text that
// is not valid UTF-8.
base::Result<std::string> serialize_stt_config(const SttConfig& config);

}  // namespace vx::soniox
