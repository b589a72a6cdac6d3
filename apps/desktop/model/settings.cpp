#include "apps/desktop/model/settings.hpp"

#include "base/atomic_file.hpp"

#include <array>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <variant>

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/fd.hpp"
#include "base/json.hpp"

namespace vx::desktop {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using Member = std::variant<bool Settings::*, std::uint32_t Settings::*, float Settings::*, std::string Settings::*>;

struct Field {
    std::string_view key;
    Member member;
};

// Declared order of the record: the key order of the file and the element order of the array form.
const std::array<Field, settings_field_count> fields{{
    {"onboardingDone", &Settings::onboarding_done},
    {"onboardingStep", &Settings::onboarding_step},
    {"micId", &Settings::mic_id},
    {"headphonesId", &Settings::headphones_id},
    {"myLanguage", &Settings::my_language},
    {"theirLanguage", &Settings::their_language},
    {"theirAutoDetect", &Settings::their_auto_detect},
    {"theirVoice", &Settings::their_voice},
    {"myVoice", &Settings::my_voice},
    {"speed", &Settings::speed},
    {"endpointMode", &Settings::endpoint_mode},
    {"glossary", &Settings::glossary},
    {"originalPercent", &Settings::original_percent},
    {"mineEnabled", &Settings::mine_enabled},
    {"theirsEnabled", &Settings::theirs_enabled},
    {"hotkeysEnabled", &Settings::hotkeys_enabled},
    {"hotkeyToggle", &Settings::hotkey_toggle},
    {"hotkeyMute", &Settings::hotkey_mute},
    {"hotkeyBypass", &Settings::hotkey_bypass},
    {"hotkeyFloating", &Settings::hotkey_floating},
    {"autoSave", &Settings::auto_save},
    {"recordsDir", &Settings::records_dir},
    {"autostart", &Settings::autostart},
    {"closeToTray", &Settings::close_to_tray},
    {"theme", &Settings::theme},
    {"floatingOnStart", &Settings::floating_on_start},
    {"autoStopMinutes", &Settings::auto_stop_minutes},
    {"halfDuplex", &Settings::half_duplex},
    {"silenceGate", &Settings::silence_gate},
}};

// Keys of older versions, still read into their successors and never written.
constexpr std::size_t their_voice_field = 7;
constexpr std::size_t my_voice_field = 8;
constexpr std::array<std::pair<std::string_view, std::size_t>, 2> old_keys{{
    {"englishVoice", their_voice_field},
    {"chineseVoice", my_voice_field},
}};

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

std::string quoted(std::string_view key) {
    std::string out;
    out.reserve(key.size() + 2);
    out.append(1, '`').append(key).append(1, '`');
    return out;
}

// What the reader found, for messages of the form "invalid type: <found>, expected <wanted>".
std::string describe(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "boolean `" + value.dump() + "`";
        // A prefix only: a refusal must not echo a huge value whole.
        case json::value_t::string: return "string " + base::quoted_prefix(value.get_ref<const std::string&>());
        case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case json::value_t::number_integer: return "signed integer `" + value.dump() + "`";
        case json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "unsupported value";
    }
}

base::Status wrong(std::size_t index, const char* problem, const json& value, const char* wanted) {
    return base::fail(std::string(problem) + ": " + describe(value) + ", expected " + wanted + " for " +
                      quoted(fields[index].key));
}

base::Status read_field(Settings& settings, std::size_t index, const json& value) {
    return std::visit(Overloaded{
                          [&](bool Settings::*member) -> base::Status {
                              if (!value.is_boolean()) return wrong(index, "invalid type", value, "a boolean");
                              settings.*member = value.get<bool>();
                              return {};
                          },
                          [&](std::uint32_t Settings::*member) -> base::Status {
                              // Only a plain integer literal reads as unsigned: "-0", "2.0" and "1e3" do not.
                              if (!value.is_number_unsigned()) {
                                  const char* problem = value.is_number() ? "invalid value" : "invalid type";
                                  return wrong(index, problem, value, "an unsigned 32-bit integer");
                              }
                              const auto number = value.get<std::uint64_t>();
                              if (number > UINT32_MAX)
                                  return wrong(index, "invalid value", value, "an unsigned 32-bit integer");
                              settings.*member = static_cast<std::uint32_t>(number);
                              return {};
                          },
                          [&](float Settings::*member) -> base::Status {
                              if (!value.is_number()) return wrong(index, "invalid type", value, "a 32-bit float");
                              const auto number = static_cast<float>(value.get<double>());
                              // An infinite speed could never be written back as a JSON number.
                              if (!std::isfinite(number))
                                  return wrong(index, "invalid value", value, "a finite 32-bit float");
                              settings.*member = number;
                              return {};
                          },
                          [&](std::string Settings::*member) -> base::Status {
                              if (!value.is_string()) return wrong(index, "invalid type", value, "a string");
                              settings.*member = value.get_ref<const std::string&>();
                              return {};
                          },
                      },
                      fields[index].member);
}

base::Result<Settings> read_object(const json& object) {
    Settings settings;
    std::bitset<settings_field_count> given;
    for (const auto& [key, value] : object.items()) {
        const auto index = settings_field_index(key);
        if (!index) continue;
        // An old key beside its successor is a duplicate too: neither value may silently win.
        if (given[*index]) return base::fail("duplicate field " + quoted(fields[*index].key));
        given.set(*index);
        if (auto read = read_field(settings, *index, value); !read) return std::unexpected(read.error());
    }
    return settings;
}

base::Result<Settings> read_array(const json& array) {
    if (array.size() > settings_field_count) {
        return base::fail("invalid length " + std::to_string(array.size()) + ", expected at most " +
                          std::to_string(settings_field_count) + " elements");
    }
    Settings settings;
    for (std::size_t i = 0; i < array.size(); ++i) {
        if (auto read = read_field(settings, i, array[i]); !read) return std::unexpected(read.error());
    }
    return settings;
}

void append_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += hex[static_cast<unsigned char>(c) >> 4];
                    out += hex[static_cast<unsigned char>(c) & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void append_value(std::string& out, const Settings& settings, const Member& member) {
    std::visit(Overloaded{
                   [&](bool Settings::*m) { out += settings.*m ? "true" : "false"; },
                   [&](std::uint32_t Settings::*m) { out += std::to_string(settings.*m); },
                   [&](float Settings::*m) { out += base::float_text(settings.*m, true); },
                   [&](std::string Settings::*m) { append_string(out, settings.*m); },
               },
               member);
}

std::string write_text(const Settings& settings, bool pretty) {
    std::string out;
    out.reserve(pretty ? 1024 : 768);
    out += pretty ? "{\n" : "{";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += pretty ? ",\n" : ",";
        if (pretty) out += "  ";
        append_string(out, fields[i].key);
        out += pretty ? ": " : ":";
        append_value(out, settings, fields[i].member);
    }
    out += pretty ? "\n}" : "}";
    return out;
}

// --- the file on disk ---

base::Error os_error(int error) { return base::Error(std::system_category().message(error)); }

enum class FileRead { absent, unreadable, read };

struct FileBytes {
    FileRead state = FileRead::absent;
    std::string bytes;
};

// Reads at most settings_file_limit bytes of a regular file; anything bigger counts as unreadable.
FileBytes read_settings_bytes(const fs::path& path) {
    // O_NONBLOCK: a FIFO at this path must not hang the program's start.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return {errno == ENOENT ? FileRead::absent : FileRead::unreadable, {}};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {FileRead::unreadable, {}};
    if (static_cast<std::uintmax_t>(st.st_size) > settings_file_limit) return {FileRead::unreadable, {}};

    std::string bytes;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {FileRead::unreadable, {}};
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // The file may have grown since fstat.
        if (bytes.size() > settings_file_limit) return {FileRead::unreadable, {}};
    }
    return {FileRead::read, std::move(bytes)};
}

// True when the file now at `path` would be lost by replacing it: it exists but does not read
// as settings. A folder at the path is left to the rename, which refuses it.
bool holds_unreadable_file(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno != ENOENT;
    if (S_ISDIR(st.st_mode)) return false;
    auto file = read_settings_bytes(path);
    if (file.state == FileRead::absent) return false;  // a dangling link holds nothing
    return file.state == FileRead::unreadable || !settings_from_str(file.bytes);
}

// Copies a regular file to a name that must not exist yet; false when any step fails, and then
// nothing is left under the new name.
bool copy_to_new_file(const fs::path& from, const fs::path& to) {
    base::UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!source.valid() || ::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    base::UniqueFd copy(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777));
    if (!copy.valid()) return false;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(source.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 && ::fsync(copy.get()) == 0) return true;
        if (n <= 0 || !base::write_all(copy.get(), std::string_view(buffer, static_cast<std::size_t>(n)))) break;
    }
    ::unlink(to.c_str());
    return false;
}

base::Status keep_unreadable_file(const fs::path& path) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    fs::path kept = path;
    kept += ".bad-" + std::to_string(seconds);
    // A hard link keeps the old contents under the new name while the rename below replaces the
    // original; it never overwrites an earlier kept file. Where the file system (or the kernel's
    // link protection) refuses the link, a copy does the same job.
    if (::link(path.c_str(), kept.c_str()) != 0) {
        const int link_error = errno;
        if (link_error == EEXIST || !copy_to_new_file(path, kept)) {
            return base::fail(os_error(link_error)
                                  .context("cannot keep the unreadable settings file as " + kept.filename().string()));
        }
    }
    return {};
}

}  // namespace

Settings default_settings() { return Settings{}; }

std::optional<std::size_t> settings_field_index(std::string_view key) {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].key == key) return i;
    for (const auto& [old_key, index] : old_keys)
        if (old_key == key) return index;
    return std::nullopt;
}

std::string_view settings_field_key(std::size_t index) { return fields.at(index).key; }

base::Result<Settings> visit_settings_value(const json& value) {
    if (value.is_object()) return read_object(value);
    if (value.is_array()) return read_array(value);
    return base::fail("invalid type: " + describe(value) + ", expected a settings object or array");
}

base::Result<Settings> settings_from_str(std::string_view bytes) {
    auto value = base::parse_strict(bytes);
    if (!value) return std::unexpected(std::move(value.error()));
    return visit_settings_value(*value);
}

Settings load_settings(const fs::path& path) {
    auto file = read_settings_bytes(path);
    if (file.state != FileRead::read) return default_settings();
    return settings_from_str(file.bytes).value_or(default_settings());
}

base::Result<std::string> settings_file_text(const Settings& settings) {
    if (!std::isfinite(settings.speed)) {
        return base::fail("invalid value: `speed` is not a finite number");
    }
    return write_text(settings, true);
}

std::string serialize_settings(const Settings& settings) { return write_text(settings, false); }

base::Status write_settings_file(const fs::path& path, const Settings& settings) {
    auto text = settings_file_text(settings);
    if (!text) return std::unexpected(std::move(text.error()));
    if (text->size() > settings_file_limit) return base::fail(std::string(settings_too_large_text));

    if (path.has_parent_path()) {
        std::error_code error;
        fs::create_directories(path.parent_path(), error);
        if (error) return base::fail(base::Error(error.message()));
    }
    // A symbolic link is followed, so that a save replaces the file it points to and the link stays.
    const fs::path target = base::link_target(path);
    if (target != path && target.has_parent_path()) {
        std::error_code error;
        fs::create_directories(target.parent_path(), error);
        if (error) return base::fail(base::Error(error.message()));
    }

    base::AtomicWriteOptions options;
    // The new file keeps the old one's permissions (a user may have made it private).
    if (struct stat st{}; ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) options.mode = st.st_mode & 07777;
    options.before_replace = [&target]() -> base::Status {
        if (!holds_unreadable_file(target)) return {};
        return keep_unreadable_file(target);
    };
    // The folder is not synced: until the rename reaches the disk the old file stands, whole.
    options.sync_folder = false;
    return base::write_file_atomically(target, *text, options);
}

void remove_stale_settings_temporaries(const fs::path& path) {
    // The temporaries sit beside the file a save replaces, which is the link's target for a link.
    (void)base::remove_stale_temporaries(path);
    if (const fs::path target = base::link_target(path); target != path) (void)base::remove_stale_temporaries(target);
}

base::Result<Settings> settings_arg(const json& args) {
    static constexpr std::string_view prefix = "invalid args `settings` for command `save_settings`: ";
    // A payload that is not an object counts as one without keys.
    const auto member = args.find("settings");
    if (member == args.end()) {
        return base::fail(std::string(prefix) + "command save_settings missing required key settings");
    }
    auto settings = visit_settings_value(*member);
    if (!settings) return base::fail(std::string(prefix) + settings.error().one_line());
    return settings;
}

fs::path default_records_dir() {
    const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    const fs::path base =
        documents != nullptr && *documents != '\0' ? fs::path(documents) : fs::path(g_get_home_dir()) / "Documents";
    return base / "Vexorandel";
}

}  // namespace vx::desktop
