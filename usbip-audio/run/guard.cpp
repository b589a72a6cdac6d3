/*
 * Keeps the user's default playback and recording devices on real ones, comparing what the sound
 * server reports with a small JSON record of the last real defaults. A guard pass loads the
 * record, then takes each direction in turn: a real default is remembered, a virtual one is
 * replaced through set_default. is_virtual decides what to move away from, while the wider
 * is_excluded decides what not to store or pick as a fallback. The record is written after both
 * directions are done, and only if something new was remembered.
 */
#include "usbip-audio/run/guard.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/json.hpp"
#include "usbip-audio/service/file_install.hpp"

namespace vx::usbip {

namespace {

constexpr std::string_view virtual_markers[] = {"Vexorandel", "Virtual Cable"};
// The wider list. A default named "CABLE Input" matches here but not in virtual_markers, so it is
// left in place yet not remembered. The search is case-sensitive: "CABLE" does not match "Virtual
// Cable".
constexpr std::string_view excluded_markers[] = {"Vexorandel", "Virtual Cable", "VB-Audio", "CABLE"};

bool holds_any(std::string_view name, std::span<const std::string_view> markers) {
    for (auto m : markers)
        if (name.find(m) != std::string_view::npos) return true;
    return false;
}

// Monitors and the null "Dummy Output" are not real devices either: never chosen, never remembered.
bool not_real(const SoundDevice& d) { return d.monitor || d.identity.name == "Dummy Output"; }
// A monitor the user made the default (recording what the speakers play) is a choice of theirs and
// stays; only our own devices, the cables and the placeholder sink are moved away from.
bool is_virtual(const SoundDevice& d) {
    // The markers are looked for in monitors too, so a monitor with "Vexorandel" in its
    // description still counts as virtual.
    return (!d.monitor && not_real(d)) || holds_any(d.identity.name, virtual_markers);
}
bool is_excluded(const SoundDevice& d) { return not_real(d) || holds_any(d.identity.name, excluded_markers); }

std::optional<DeviceIdentity> identity_from(const nlohmann::json& v) {
    if (!v.is_object() || !v.contains("id") || !v.contains("name") || !v["id"].is_string() || !v["name"].is_string())
        return std::nullopt;
    return DeviceIdentity{v["id"].get<std::string>(), v["name"].get<std::string>()};
}

nlohmann::ordered_json identity_json(const std::optional<DeviceIdentity>& e) {
    // An absent device becomes JSON null, which parse_preferred reads back as absent.
    if (!e) return nullptr;
    nlohmann::ordered_json j;
    j["id"] = e->id;
    j["name"] = e->name;
    return j;
}

}  // namespace

std::filesystem::path preferred_path() {
    std::filesystem::path state;
    // An empty or relative XDG_STATE_HOME is passed over in favour of HOME: HOME=/home/ann gives
    // /home/ann/.local/state/vexorandel/preferred-devices.json.
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg && xdg[0] == '/') {
        state = xdg;
    } else {
        const char* home = std::getenv("HOME");
        state = std::filesystem::path(home && *home ? home : "/") / ".local/state";
    }
    return state / "vexorandel" / "preferred-devices.json";
}

std::optional<Preferred> parse_preferred(std::string_view text) {
    auto parsed = base::parse_strict(text, 1 << 20);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    Preferred p;
    for (const char* key : {"render", "capture"}) {
        // A missing or null direction stays empty, but one malformed entry, such as an id without
        // a name, rejects the whole record.
        if (!parsed->contains(key) || (*parsed)[key].is_null()) continue;
        auto e = identity_from((*parsed)[key]);
        if (!e) return std::nullopt;
        (std::string_view(key) == "render" ? p.render : p.capture) = std::move(e);
    }
    return p;
}

std::string preferred_text(const Preferred& p) {
    nlohmann::ordered_json j;
    j["render"] = identity_json(p.render);
    j["capture"] = identity_json(p.capture);
    return j.dump(2);
}

base::Result<std::vector<std::string>> default_device_guard(GuardSoundServer& server,
                                                            const std::filesystem::path& file) {
    Preferred preferred;
    {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        if (in) text << in.rdbuf();
        // A file that cannot be opened or parsed counts as an empty record, so the pass still runs
        // and can fill it again.
        if (in) preferred = parse_preferred(text.str()).value_or(Preferred{});
    }
    bool changed = false;
    std::vector<std::string> lines;
    for (Direction direction : {Direction::playback, Direction::recording}) {
        auto& remembered = direction == Direction::playback ? preferred.render : preferred.capture;
        const char* label = direction == Direction::playback ? "playback" : "recording";
        auto current = server.default_device(direction);
        if (!current || !*current) continue;  // no default, or one that cannot be read: skipped
        const SoundDevice& now = **current;
        if (!is_virtual(now)) {
            // An empty record also differs from the identity, so the first real default is stored,
            // as is a new description under the same id.
            if (!is_excluded(now) && remembered != now.identity) {
                remembered = now.identity;
                changed = true;
            }
            continue;
        }
        auto devices = server.devices(direction);
        if (!devices) return base::fail(devices.error());
        std::optional<DeviceIdentity> target;
        // The remembered device is used only if the server lists its id now; the description is
        // not compared.
        if (remembered) {
            for (const auto& d : *devices)
                if (!not_real(d) && d.identity.id == remembered->id) target = remembered;
        }
        if (!target) {
            for (const auto& d : *devices) {
                if (!is_excluded(d)) {
                    target = d.identity;
                    break;
                }
            }
        }
        // With no real device to move to, the virtual default stays and the pass goes on without
        // an error.
        if (!target) continue;
        if (auto set = server.set_default(direction, target->id); !set) return base::fail(set.error());
        lines.push_back(fmt::format("default {}: {} -> {}", label, now.identity.name, target->name));
    }
    if (changed) {
        // Failures are left for the next run to try again.
        std::error_code ignored;
        std::filesystem::create_directories(file.parent_path(), ignored);
        (void)write_file_atomically(file, preferred_text(preferred), 0644);
    }
    return lines;
}

base::Result<std::vector<std::string>> default_device_guard() {
    auto server = connect_pulse();
    if (!server) return base::fail(server.error());
    return default_device_guard(**server, preferred_path());
}

base::Result<CurrentDefaults> default_device_names(GuardSoundServer& server) {
    CurrentDefaults out;
    auto playback = server.default_device(Direction::playback);
    // A default that cannot be read is left empty rather than reported, so callers see an error
    // only when connecting fails.
    if (playback && *playback) out.playback = (*playback)->identity;
    auto recording = server.default_device(Direction::recording);
    if (recording && *recording) out.recording = (*recording)->identity;
    return out;
}

base::Result<CurrentDefaults> default_device_names() {
    auto server = connect_pulse();
    if (!server) return base::fail(server.error());
    return default_device_names(**server);
}

}  // namespace vx::usbip
