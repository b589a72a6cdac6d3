#pragma once
// The bodies of the page's commands, by area. Each body reads its own arguments from `args` in the
// order of the command table, then runs. Inline bodies run on the UI thread within the dispatcher
// call; task bodies run on the shared runtime and await what they wait for.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "apps/desktop/core/app.hpp"
#include "apps/desktop/core/args.hpp"
#include "apps/desktop/core/reply.hpp"

namespace vx::desktop::commands {

using Task = boost::asio::awaitable<Answer>;
using AppPtr = std::shared_ptr<App>;

// Session, switches and windows.
Task start_session(AppPtr app, Args args);
Answer stop_session(App& app, const Args& args);
Answer toggle_session(App& app, const Args& args);
Answer toggle_mute(App& app, const Args& args);
Answer toggle_bypass(App& app, const Args& args);
Answer toggle_pause(App& app, const Args& args);
Answer set_original_gain(App& app, const Args& args);
Answer set_floating(App& app, const Args& args);
Answer set_floating_compact(App& app, const Args& args);
Answer show_main(App& app, const Args& args);
// The "session-status" last sent (null before the first), for a page that starts between two.
Answer session_status(App& app, const Args& args);
Task open_settings(AppPtr app, Args args);
Answer window_close(App& app, const Args& args);
Answer window_start_dragging(App& app, const Args& args);
// Whether a tray host shows the tray icon (the settings window explains "close to tray" without one).
Answer tray_available(App& app, const Args& args);

// Small bodies of the dispatcher itself.
Answer catalog(App& app, const Args& args);
Answer mic_permission(App& app, const Args& args);
Answer cancel_install(App& app, const Args& args);
Answer open_mic_settings(App& app, const Args& args);

// Settings, hotkeys, start at login.
Answer get_settings(App& app, const Args& args);
Answer save_settings(App& app, const Args& args);
Answer set_onboarding(App& app, const Args& args);
Answer hotkey_status(App& app, const Args& args);
Answer suspend_hotkeys(App& app, const Args& args);
// The saved hotkeys registered again when the page of `window` suspended them and cannot resume them.
void resume_hotkeys_suspended_by(App& app, std::string_view window);
Answer autostart_enabled(App& app, const Args& args);

// Account.
Task login(AppPtr app, Args args);
Task register_account(AppPtr app, Args args);
Task logout(AppPtr app, Args args);
Task refresh_account(AppPtr app, Args args);
Answer account_info(App& app, const Args& args);
Task server_config(AppPtr app, Args args);

// Transcript files.
Answer records_dir(App& app, const Args& args);
Task pick_folder(AppPtr app, Args args);
Task export_transcript(AppPtr app, Args args);
Answer auto_save_transcript(App& app, const Args& args);
// The same, counted once it is done: quitting waits for the page to save the run it ended.
Answer auto_save_run_transcript(App& app, const Args& args);

// Set-up and the audio service.
Task driver_info(AppPtr app, Args args);
Task system_check(AppPtr app, Args args);
Task install_driver(AppPtr app, Args args);
Task uninstall_driver(AppPtr app, Args args);
Task pick_driver_file(AppPtr app, Args args);
Answer service_status(App& app, const Args& args);

// Devices, sound tests, voice preview and the rest.
Task list_devices(AppPtr app, Args args);
Task real_devices(AppPtr app, Args args);
Task test_tone(AppPtr app, Args args);
Task start_monitor(AppPtr app, Args args);
Answer stop_monitor(App& app, const Args& args);
Answer monitor_level(App& app, const Args& args);
Task preview_voice(AppPtr app, Args args);
Task sound_test_mine(AppPtr app, Args args);
Task sound_test_theirs(AppPtr app, Args args);
Task request_mic_permission(AppPtr app, Args args);
Answer open_url(App& app, const Args& args);
Answer app_info(App& app, const Args& args);

}  // namespace vx::desktop::commands
