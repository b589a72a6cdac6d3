#include "apps/desktop/core/direction_configs.hpp"

#include <array>

#include "audio-core/capture.hpp"
#include "audio-core/playout.hpp"
#include "soniox/ws_url.hpp"

namespace vx::desktop {
namespace {

// The characters with the Unicode White_Space property, as UTF-8.
constexpr std::array<std::string_view, 25> white_space{
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// A lead byte never continues a sequence, so a whole sequence found at an end is a character there.
std::size_t space_at_front(std::string_view text) {
    for (const auto space : white_space) {
        if (text.starts_with(space)) return space.size();
    }
    return 0;
}

std::size_t space_at_back(std::string_view text) {
    for (const auto space : white_space) {
        if (text.ends_with(space)) return space.size();
    }
    return 0;
}

// Lines end at each line feed (with a carriage return before it); a last line without one counts
// when it is not empty.
std::vector<std::string_view> glossary_lines(std::string_view glossary) {
    std::vector<std::string_view> lines;
    while (!glossary.empty()) {
        const auto end = glossary.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(glossary);
            break;
        }
        auto line = glossary.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        glossary.remove_prefix(end + 1);
    }
    return lines;
}

struct EndpointMode {
    std::uint32_t max_delay_ms;
    float sensitivity;
};

EndpointMode endpoint_mode(std::string_view mode) {
    if (mode == "complete") return {1500, -0.6f};
    if (mode == "fast") return {600, 0.0f};
    return {800, -0.3f};
}

}  // namespace

std::string env_or(const char* variable, std::string_view fallback) { return soniox::service_url(variable, fallback); }

std::string_view trim_unicode_space(std::string_view text) {
    while (const auto n = space_at_front(text)) text.remove_prefix(n);
    while (const auto n = space_at_back(text)) text.remove_suffix(n);
    return text;
}

soniox::SttOptions direction_stt_options(const Settings& settings, bool mine) {
    soniox::SttOptions options;
    const auto mode = endpoint_mode(settings.endpoint_mode);
    options.max_endpoint_delay_ms = mode.max_delay_ms;
    options.endpoint_sensitivity = mode.sensitivity;
    for (const auto raw : glossary_lines(settings.glossary)) {
        const auto line = trim_unicode_space(raw);
        if (line.empty()) continue;
        if (const auto equals = line.find('='); equals != std::string_view::npos) {
            const auto left = trim_unicode_space(line.substr(0, equals));
            const auto right = trim_unicode_space(line.substr(equals + 1));
            if (!left.empty() && !right.empty()) {
                // Theirs translates into the user's language, so its pairs read right to left.
                const auto source = mine ? left : right;
                const auto target = mine ? right : left;
                options.terms.emplace_back(source);
                options.translation_terms.push_back({std::string(source), std::string(target)});
                continue;
            }
        }
        options.terms.emplace_back(line);
    }
    options.auto_detect = !mine && settings.their_auto_detect;
    return options;
}

std::vector<pipeline::DirectionConfig> build_direction_configs(const Settings& settings,
                                                               const DeviceResolver& resolve) {
    std::vector<pipeline::DirectionConfig> configs;
    if (settings.mine_enabled) {
        pipeline::DirectionConfig mine;
        const auto microphone = resolve(settings.mic_id, DeviceKind::input);
        mine.input = env_or(mine_input_variable, microphone);
        mine.output = env_or(mine_output_variable, audio::mic_pipe_id);
        mine.source_language = settings.my_language;
        mine.target_language = settings.their_language;
        mine.voice = settings.their_voice;
        mine.stt_options = direction_stt_options(settings, true);
        mine.speed = settings.speed;
        mine.original_gain = 1.0f;
        mine.side = pipeline::Side::mine;
        mine.silence_gate = settings.silence_gate;
        mine.half_duplex = settings.half_duplex;
        configs.push_back(std::move(mine));
    }
    if (settings.theirs_enabled) {
        pipeline::DirectionConfig theirs;
        theirs.input = env_or(theirs_input_variable, audio::speaker_pipe_id);
        const auto headphones = resolve(settings.headphones_id, DeviceKind::output);
        theirs.output = env_or(theirs_output_variable, headphones);
        theirs.source_language = settings.their_language;
        theirs.target_language = settings.my_language;
        theirs.voice = settings.my_voice;
        theirs.stt_options = direction_stt_options(settings, false);
        theirs.speed = settings.speed;
        theirs.original_gain = static_cast<float>(settings.original_percent) / 100.0f;
        theirs.side = pipeline::Side::theirs;
        theirs.silence_gate = settings.silence_gate;
        theirs.half_duplex = false;
        configs.push_back(std::move(theirs));
    }
    return configs;
}

}  // namespace vx::desktop
