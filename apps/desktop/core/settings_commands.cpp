// Settings, hotkeys and start at login. Both writers of the live record ("save_settings" and
// "set_onboarding") put the file on disk first: when that fails nothing else changes, so memory,
// hotkeys, start at login, tray and pages never show a record the next start would not load.
#include <nlohmann/json.hpp>

#include "apps/desktop/core/actions.hpp"
#include "apps/desktop/core/commands.hpp"
#include "apps/desktop/core/transcript_files.hpp"

namespace vx::desktop::commands {
namespace {

using nlohmann::ordered_json;

// Without a hotkey facility (no display the shell could grab keys on) nothing is registered.
constexpr const char* hotkeys_unavailable = "全局快捷键不可用";
constexpr const char* hotkeys_disabled = "已停用";

std::vector<HotkeyStatus> statuses_without_facility(const Settings& settings) {
    const std::pair<const char*, const std::string*> bindings[] = {
        {"toggle", &settings.hotkey_toggle},
        {"mute", &settings.hotkey_mute},
        {"bypass", &settings.hotkey_bypass},
        {"floating", &settings.hotkey_floating},
    };
    std::vector<HotkeyStatus> out;
    for (const auto& [action, keys] : bindings) {
        out.push_back({action, *keys, false, settings.hotkeys_enabled ? hotkeys_unavailable : hotkeys_disabled});
    }
    return out;
}

// Registers the record's hotkeys afresh. Suspension is not remembered across a registration: the
// hotkeys act again after every apply.
std::vector<HotkeyStatus> apply_hotkeys(App& app, const Settings& settings) {
    const auto& hotkeys = app.ports().hotkeys;
    if (!hotkeys) return statuses_without_facility(settings);
    auto statuses = hotkeys->apply(settings);
    hotkeys->set_suspended(false);
    {
        std::lock_guard lock(app.state().hotkeys_suspension_mutex);
        app.state().hotkeys_suspended_by.clear();
    }
    return statuses;
}

ordered_json statuses_json(const std::vector<HotkeyStatus>& statuses) {
    ordered_json list = ordered_json::array();
    for (const auto& status : statuses) {
        ordered_json entry;
        entry["action"] = status.action;
        entry["keys"] = status.keys;
        entry["ok"] = status.ok;
        entry["error"] = status.error ? ordered_json(*status.error) : ordered_json(nullptr);
        list.push_back(std::move(entry));
    }
    return list;
}

Reply json_reply(const ordered_json& value) {
    return Reply::raw(value.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

// The file first; the live record only once the file holds it.
base::Status store_settings(App& app, const Settings& settings) {
    if (auto written = write_settings_file(app.state().settings_path, settings); !written) return written;
    std::lock_guard lock(app.state().settings_mutex);
    app.state().settings = settings;
    return {};
}

// The entry is touched only when it disagrees with the record; an entry that cannot be read counts
// as off, so only a wish to start at login acts on it. Failures change nothing the user could fix here.
void follow_autostart(App& app, bool wanted) {
    const auto& autostart = app.ports().autostart;
    if (!autostart || autostart->is_enabled() == wanted) return;
    (void)(wanted ? autostart->enable() : autostart->disable());
}

void announce(App& app, const Settings& settings) { app.emit("settings-changed", serialize_settings(settings)); }

}  // namespace

Answer get_settings(App& app, const Args&) { return Reply::raw(serialize_settings(settings_snapshot(app.state()))); }

Answer save_settings(App& app, const Args& args) {
    auto settings = args.settings("settings");
    if (!settings) return std::unexpected(settings.error());
    if (auto usable = check_records_dir(settings->records_dir); !usable)
        return std::unexpected(Rejection::error(usable.error()));
    const bool autostart_before = settings_snapshot(app.state()).autostart;
    if (auto stored = store_settings(app, *settings); !stored) return std::unexpected(Rejection::error(stored.error()));

    const auto statuses = apply_hotkeys(app, *settings);
    // Switching on takes a change of the switch: a save of anything else must not switch back on an
    // entry the desktop has switched off. Switching off always follows the record.
    if (settings->autostart != autostart_before || !settings->autostart) follow_autostart(app, settings->autostart);
    // The tray relabels its items with these texts at its next refresh.
    if (const auto& tray = app.ports().tray) tray->set_hotkey_texts(settings->hotkey_toggle, settings->hotkey_mute);
    announce(app, *settings);

    ordered_json reply;
    reply["hotkeys"] = statuses_json(statuses);
    return json_reply(reply);
}

Answer set_onboarding(App& app, const Args& args) {
    auto done = args.boolean("done");
    if (!done) return std::unexpected(done.error());
    auto step = args.u32("step");
    if (!step) return std::unexpected(step.error());

    // The wizard takes the main window over, where the running console's stop button was: a run
    // that nothing on screen could stop would go on billing, so it ends first.
    if (!*done && is_session_running(app.state())) stop_session(app);
    Settings settings = settings_snapshot(app.state());
    settings.onboarding_done = *done;
    settings.onboarding_step = *step;
    if (auto stored = store_settings(app, settings); !stored) return std::unexpected(Rejection::error(stored.error()));
    announce(app, settings);
    return Reply::null();
}

Answer hotkey_status(App& app, const Args&) {
    return json_reply(statuses_json(apply_hotkeys(app, settings_snapshot(app.state()))));
}

Answer suspend_hotkeys(App& app, const Args& args) {
    auto suspend = args.boolean("suspend");
    if (!suspend) return std::unexpected(suspend.error());
    if (!*suspend) return hotkey_status(app, args);
    // The settings window is capturing a new combination: pressing a current hotkey must not act.
    if (const auto& hotkeys = app.ports().hotkeys) {
        {
            std::lock_guard lock(app.state().hotkeys_suspension_mutex);
            app.state().hotkeys_suspended_by = args.window();
        }
        hotkeys->set_suspended(true);
    }
    return json_reply(ordered_json::array());
}

Answer autostart_enabled(App& app, const Args&) {
    const auto& autostart = app.ports().autostart;
    return Reply::boolean(autostart && autostart->is_enabled());
}

void resume_hotkeys_suspended_by(App& app, std::string_view window) {
    {
        std::lock_guard lock(app.state().hotkeys_suspension_mutex);
        if (app.state().hotkeys_suspended_by != window) return;
    }
    (void)apply_hotkeys(app, settings_snapshot(app.state()));
}

}  // namespace vx::desktop::commands
