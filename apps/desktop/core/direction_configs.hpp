#pragma once
// Turns a copy of the user's settings (and four environment overrides of the devices) into the
// configurations of a run's directions and into each direction's recognition options.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/core/device_tools.hpp"
#include "apps/desktop/model/settings.hpp"
#include "pipeline/direction_config.hpp"
#include "soniox/stt_config.hpp"

namespace vx::desktop {

// Device overrides for development and tests; an empty or non-UTF-8 value counts as unset.
inline constexpr const char* mine_input_variable = "VEXORANDEL_MINE_INPUT";
inline constexpr const char* mine_output_variable = "VEXORANDEL_MINE_OUTPUT";
inline constexpr const char* theirs_input_variable = "VEXORANDEL_THEIRS_INPUT";
inline constexpr const char* theirs_output_variable = "VEXORANDEL_THEIRS_OUTPUT";

// The variable's value, unchanged (not trimmed), when it is set, valid UTF-8 and not empty; else
// `fallback`. Read the way the speech client reads its address overrides.
std::string env_or(const char* variable, std::string_view fallback);

using DeviceResolver = std::function<std::string(std::string_view id, DeviceKind kind)>;

// Mine first, then theirs; empty when both are off. The user's microphone and headphones are
// resolved on every call, also when an override then replaces them.
std::vector<pipeline::DirectionConfig> build_direction_configs(
    const Settings& settings,
    const DeviceResolver& resolve = [](std::string_view id, DeviceKind kind) { return resolve_device(id, kind); });

// Endpoint mode, glossary (terms and fixed translations; theirs reads pairs the other way round)
// and automatic language detection (theirs only).
soniox::SttOptions direction_stt_options(const Settings& settings, bool mine);

// Unicode white space (U+3000 and U+00A0 included) removed from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace vx::desktop
