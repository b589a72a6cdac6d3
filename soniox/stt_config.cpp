/*
 * Builds the recognition configuration and writes it as compact JSON, and sorts errors by what a
 * caller can do about them. A config starts from the defaults, takes the user's options within
 * their ranges, and is then serialized. Serializing measures the glossary first, then writes the
 * keys by hand through a small writer that remembers its first failure. The error tests look only
 * at text prefixes and words in an error and its causes, so they depend on the exact wording of
 * those messages.
 */
#include "soniox/stt_config.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace vx::soniox {
namespace {

// Writes one JSON string; nlohmann refuses invalid UTF-8, which is the writer's only failure.
class Writer {
public:
    // Must already hold the opening brace when `key` is called, since `key` reads its last
    // character.
    std::string out;
    std::optional<std::string> failure;

    void raw(std::string_view s) { out += s; }
    void key(std::string_view k) {
        // The first key after a brace takes no comma. A string value ends in a quote, so a brace
        // inside a text is never mistaken for an opening one.
        if (out.back() != '{') out += ',';
        string(k);
        out += ':';
    }
    void string(std::string_view s) {
        try {
            out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        } catch (const nlohmann::json::exception& e) {
            if (!failure) failure = e.what();
        }
    }
    void string_list(const std::vector<std::string>& list) {
        out += '[';
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i) out += ',';
            string(list[i]);
        }
        out += ']';
    }
};

void write_context(Writer& w, const SttContext& ctx) {
    w.raw("{");
    if (!ctx.terms.empty()) {
        w.key("terms");
        w.string_list(ctx.terms);
    }
    if (!ctx.translation_terms.empty()) {
        w.key("translation_terms");
        w.raw("[");
        for (std::size_t i = 0; i < ctx.translation_terms.size(); ++i) {
            if (i) w.raw(",");
            w.raw("{");
            w.key("source");
            w.string(ctx.translation_terms[i].source);
            w.key("target");
            w.string(ctx.translation_terms[i].target);
            w.raw("}");
        }
        w.raw("]");
    }
    w.raw("}");
}

// Counts by lead bytes without decoding: "aé你" has six bytes and gives 1 + 2 + 2 = 5 units. A
// four-byte character also counts two.
std::size_t text_units(std::string_view text) {
    std::size_t units = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            units += 1;
        } else if ((byte & 0xC0) != 0x80) {
            units += 2;  // the lead byte of a character outside ASCII; continuation bytes add nothing
        }
    }
    return units;
}

// Shared by the function that writes the message and the one that recognizes it, so that the two
// cannot drift apart.
constexpr std::string_view context_too_large_prefix = "recognition context too large";

// True when `holds` accepts the error's own text or one of its causes, so an error wrapped in
// further context is still recognized.
bool any_text(const base::Error& error, auto&& holds) {
    if (holds(std::string_view(error.text()))) return true;
    for (const auto& cause : error.causes()) {
        if (holds(std::string_view(cause))) return true;
    }
    return false;
}

}  // namespace

// The term "你好" gives 4 + 1 = 5 units and the pair "cat" / "猫" gives 3 + 2 + 2 = 7, so a context
// with both counts 12.
std::size_t context_units(const SttContext& context) {
    std::size_t units = 0;
    for (const auto& term : context.terms) units += text_units(term) + 1;
    for (const auto& pair : context.translation_terms) units += text_units(pair.source) + text_units(pair.target) + 2;
    return units;
}

std::string context_too_large_text(std::size_t units) {
    return std::string(context_too_large_prefix) + ": the glossary counts " + std::to_string(units) +
           " units, the speech service takes at most " + std::to_string(max_context_units);
}

bool is_context_too_large(const base::Error& error) {
    return any_text(error, [](std::string_view text) { return text.starts_with(context_too_large_prefix); });
}

// The colon belongs to the prefix, so a longer number that begins with 400 does not match.
bool is_refused_request(const base::Error& error) {
    if (is_context_too_large(error)) return true;
    return any_text(error, [](std::string_view text) {
        return text.starts_with("Soniox STT error 400:") || text.starts_with("Soniox TTS error 400:");
    });
}

// The refusal and the telling word may stand in different texts of the same error. A context that
// is too large gives false here, as its own message holds none of the three words.
bool refuses_every_stream(const base::Error& error) {
    if (!is_refused_request(error)) return false;
    return any_text(error, [](std::string_view text) {
        std::string lower(text);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return lower.find("model") != std::string::npos || lower.find("voice") != std::string::npos ||
               lower.find("key") != std::string::npos;
    });
}

bool is_cannot_continue(const base::Error& error) {
    return any_text(error, [](std::string_view text) {
        return text.starts_with("Soniox STT error 503:") || text.starts_with("Soniox TTS error 503:");
    });
}

// The context and the strict-hints flag stay unset, so neither key appears in the message unless a
// caller sets it.
SttConfig default_stt_config(std::string model, std::string source, std::string target) {
    SttConfig c;
    c.model = std::move(model);
    c.audio_format = "pcm_s16le";
    c.sample_rate = 16000;
    c.num_channels = 1;
    c.language_hints.push_back(std::move(source));
    c.enable_endpoint_detection = true;
    c.max_endpoint_delay_ms = 800;
    c.endpoint_sensitivity = -0.3F;
    c.translation = OneWay{std::move(target)};
    return c;
}

// Options that are not set leave the config's values as they were. Out-of-range values are pulled
// to the nearest bound, not refused: a delay of 200 becomes 500 and a sensitivity of -1.7 becomes
// -1.
SttConfig apply_stt_options(SttConfig config, const SttOptions& options) {
    if (options.auto_detect) config.language_hints.clear();
    // A sensitivity that is not a number has no place in the range: the one set before stays.
    if (options.endpoint_sensitivity && !std::isnan(*options.endpoint_sensitivity)) {
        config.endpoint_sensitivity = std::clamp(*options.endpoint_sensitivity, -1.0F, 1.0F);
    }
    if (options.max_endpoint_delay_ms) {
        config.max_endpoint_delay_ms = std::clamp<std::uint32_t>(*options.max_endpoint_delay_ms, 500, 3000);
    }
    // The new context replaces the old one as a whole: with terms alone, earlier translation pairs
    // are gone. With both lists empty the earlier context stays.
    if (!options.terms.empty() || !options.translation_terms.empty()) {
        config.context = SttContext{options.terms, options.translation_terms};
    }
    return config;
}

base::Result<std::string> serialize_stt_config(const SttConfig& c) {
    if (c.context) {
        // Checked before anything is written. Exactly 8000 units still pass; 8001 fail.
        if (const auto units = context_units(*c.context); units > max_context_units) {
            return base::fail(context_too_large_text(units));
        }
    }
    Writer w;
    w.out.reserve(256);
    w.raw("{");
    w.key("model");
    w.string(c.model);
    w.key("audio_format");
    w.string(c.audio_format);
    // Tests presence, not value: a rate of 0 would be written as 0.
    if (c.sample_rate) {
        w.key("sample_rate");
        w.raw(std::to_string(*c.sample_rate));
    }
    if (c.num_channels) {
        w.key("num_channels");
        w.raw(std::to_string(*c.num_channels));
    }
    if (!c.language_hints.empty()) {
        w.key("language_hints");
        w.string_list(c.language_hints);
    }
    if (c.language_hints_strict) {
        w.key("language_hints_strict");
        w.raw(*c.language_hints_strict ? "true" : "false");
    }
    // A context that is present but has two empty lists is written as an empty object, not left
    // out.
    if (c.context) {
        w.key("context");
        write_context(w, *c.context);
    }
    w.key("enable_endpoint_detection");
    w.raw(c.enable_endpoint_detection ? "true" : "false");
    if (c.max_endpoint_delay_ms) {
        w.key("max_endpoint_delay_ms");
        w.raw(std::to_string(*c.max_endpoint_delay_ms));
    }
    if (c.endpoint_sensitivity) {
        w.key("endpoint_sensitivity");
        const float s = *c.endpoint_sensitivity;
        // JSON has no notation for NaN or infinity, so either is written as null.
        w.raw(std::isfinite(s) ? base::float_text(s, true) : std::string("null"));
    }
    if (c.translation) {
        w.key("translation");
        w.raw("{");
        if (const auto* one = std::get_if<OneWay>(&*c.translation)) {
            w.key("type");
            w.string("one_way");
            w.key("target_language");
            w.string(one->target_language);
        } else {
            // Relies on the variant having just two alternatives; with a third one, `std::get`
            // would throw here.
            const auto& two = std::get<TwoWay>(*c.translation);
            w.key("type");
            w.string("two_way");
            w.key("language_a");
            w.string(two.language_a);
            w.key("language_b");
            w.string(two.language_b);
        }
        w.raw("}");
    }
    w.raw("}");
    // One check at the end covers every string written above, and the partial text never leaves
    // the function.
    if (w.failure) return std::unexpected(base::Error("cannot write the recognition configuration: " + *w.failure));
    // A member of a local object is not moved implicitly on return; without the move the text
    // would be copied.
    return std::move(w.out);
}

}  // namespace vx::soniox
