#pragma once

// The user's settings record and its file, "settings.json".
//
// Reading is strict JSON, all or nothing: a file that does not read as a whole gives the full
// defaults. Writing goes through a temporary file and a rename, so a failed save never leaves a
// half-written file, and an unreadable file is kept aside before it is first replaced.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace vx::desktop {

// Field order is the key order of every text written from the record and the element order of
// the array form; keep it in step with the field table in settings.cpp.
struct Settings {
    bool onboarding_done = false;
    std::uint32_t onboarding_step = 0;
    std::string mic_id;         // empty: automatic choice
    std::string headphones_id;  // empty: automatic choice
    std::string my_language = "zh";
    std::string their_language = "en";
    bool their_auto_detect = false;
    std::string their_voice = "Adrian";
    std::string my_voice = "Meilin";
    float speed = 1.15f;
    std::string endpoint_mode = "balanced";
    std::string glossary;
    std::uint32_t original_percent = 0;
    bool mine_enabled = true;
    bool theirs_enabled = true;
    bool hotkeys_enabled = true;
    std::string hotkey_toggle = "Ctrl+Alt+T";
    std::string hotkey_mute = "Ctrl+Alt+M";
    std::string hotkey_bypass = "Ctrl+Alt+B";
    std::string hotkey_floating = "Ctrl+Alt+F";
    bool auto_save = true;
    std::string records_dir;  // empty: default_records_dir()
    bool autostart = false;
    bool close_to_tray = true;
    std::string theme = "system";
    bool floating_on_start = true;
    std::uint32_t auto_stop_minutes = 10;  // 0: never stop by itself
    bool half_duplex = true;
    bool silence_gate = true;

    bool operator==(const Settings&) const = default;
};

inline constexpr std::size_t settings_field_count = 29;

// A settings file larger than this is not read (it gives the defaults), and a record whose file
// would be larger is not saved: what is saved must read back at the next start.
inline constexpr std::uintmax_t settings_file_limit = 1024 * 1024;
inline constexpr std::string_view settings_too_large_text =
    "设置内容超过 1 MiB，未保存。请缩短术语表等较长的内容后重试";

Settings default_settings();

// The field (0-based, in declared order) that a JSON key names; the two old keys "englishVoice"
// and "chineseVoice" name their successors. Any other key is ignored by the reader.
std::optional<std::size_t> settings_field_index(std::string_view key);

// The JSON key of a field, by its 0-based index.
std::string_view settings_field_key(std::size_t index);

// Reads a record from an already parsed value: an object by keys, or an array by position.
base::Result<Settings> visit_settings_value(const nlohmann::json& value);

// Reads a record from the bytes of a settings file: strict JSON, one value, white space around.
base::Result<Settings> settings_from_str(std::string_view bytes);

// The record in the file; defaults for a missing, oversized or unreadable file. Writes nothing.
Settings load_settings(const std::filesystem::path& path);

// Replaces the file atomically, creating its folder if need be. When the file there does not
// read as settings, it is first kept as "<name>.bad-<unix seconds>"; the save fails rather than
// lose it. A speed that is not finite is refused, and so is a record whose file would exceed
// settings_file_limit (with settings_too_large_text). Other errors carry the system's description.
base::Result<void> write_settings_file(const std::filesystem::path& path, const Settings& settings);

// Removes the temporary files that saves of this settings file left when the program was killed
// during one; called once at start.
void remove_stale_settings_temporaries(const std::filesystem::path& path);

// The file form: one field per line, indented by two blanks, no final line feed.
// Fails only for a speed that is not finite.
base::Result<std::string> settings_file_text(const Settings& settings);

// The compact form without white space: the "get_settings" reply and the "settings-changed"
// payload. A speed that is not finite is written as null.
std::string serialize_settings(const Settings& settings);

// Reads the "settings" member of a "save_settings" argument object. The error's text is the
// whole rejection text of the command.
base::Result<Settings> settings_arg(const nlohmann::json& args);

// The folder for transcript files when `records_dir` is empty: the user's documents folder
// plus "Vexorandel". Not created here.
std::filesystem::path default_records_dir();

}  // namespace vx::desktop
