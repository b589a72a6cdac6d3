// The commands of the session, the switches and the windows, and the small bodies of the
// dispatcher itself ("catalog", the microphone permission stand-ins,
// "cancel_install").
#include <mutex>

#include "apps/desktop/core/actions.hpp"
#include "apps/desktop/core/commands.hpp"
#include "apps/desktop/core/device_tools.hpp"
#include "apps/desktop/model/catalog.hpp"
#include "audio-core/devices.hpp"

namespace vx::desktop::commands {

namespace {

// Session actions and window operations never fail towards the page: they reply null.
template <class Action>
Answer null_after(Action action) {
    action();
    return Reply::null();
}

// The same, once the one argument has been read.
template <class T, class Action>
Answer null_after(const Args::Read<T>& argument, Action action) {
    if (!argument) return std::unexpected(argument.error());
    action(*argument);
    return Reply::null();
}

}  // namespace

// The main window's page asks its user before a start with the audio service down; a start from
// another window (the floating bar's button) leaves that question to the main window, and a refusal
// is shown there too, where the state can be seen.
Task start_session(AppPtr app, Args args) {
    const bool from_main = args.window() == main_window;
    const auto when_down = from_main ? ServiceDownStart::go_ahead : ServiceDownStart::ask_the_page;
    const auto started = co_await actions_start(app, when_down);
    if (!started) {
        if (!from_main) report_in_main(*app, started.error());
        co_return std::unexpected(Rejection::text(started.error()));
    }
    co_return Reply::null();
}

Answer stop_session(App& app, const Args&) {
    return null_after([&] { desktop::stop_session(app); });
}
Answer toggle_session(App& app, const Args&) {
    return null_after([&] { desktop::toggle_session(app); });
}
Answer toggle_mute(App& app, const Args&) {
    return null_after([&] { desktop::toggle_mute(app); });
}
Answer toggle_bypass(App& app, const Args&) {
    return null_after([&] { desktop::toggle_bypass(app); });
}
Answer toggle_pause(App& app, const Args&) {
    return null_after([&] { desktop::toggle_pause(app); });
}
Answer show_main(App& app, const Args&) {
    return null_after([&] { desktop::show_main(app); });
}

Answer set_original_gain(App& app, const Args& args) {
    return null_after(args.u32("percent"), [&](std::uint32_t percent) { desktop::set_original_gain(app, percent); });
}

Answer set_floating(App& app, const Args& args) {
    return null_after(args.boolean("visible"), [&](bool visible) { desktop::set_floating(app, visible); });
}

Answer set_floating_compact(App& app, const Args& args) {
    return null_after(args.boolean("compact"), [&](bool compact) { desktop::set_floating_compact(app, compact); });
}

Answer session_status(App& app, const Args&) {
    AppState& state = app.state();
    std::lock_guard lock(state.last_status_mutex);
    if (state.last_status_json.empty()) return Reply::null();
    return Reply::raw(state.last_status_json);
}

Task open_settings(AppPtr app, Args) {
    show_settings_window(*app);
    co_return Reply::null();
}

Answer window_close(App& app, const Args& args) {
    return null_after([&] { app.ports().windows->request_close(args.window()); });
}

Answer window_start_dragging(App& app, const Args& args) {
    return null_after([&] { app.ports().windows->start_dragging(args.window()); });
}

Answer auto_save_run_transcript(App& app, const Args& args) {
    Answer answer = auto_save_transcript(app, args);
    app.state().transcript_saves.note();
    return answer;
}

Answer catalog(App&, const Args&) {
    // Parsed and written once for the life of the process.
    static const std::string text = serialize_catalog(load_catalog());
    return Reply::raw(text);
}

Answer mic_permission(App&, const Args&) { return Reply::text("granted"); }

Answer cancel_install(App& app, const Args&) {
    // The running download reads the flag before each chunk; nothing clears it here.
    return null_after([&] { app.state().install_cancel.store(true); });
}

Answer open_mic_settings(App&, const Args&) { return Reply::null(); }

}  // namespace vx::desktop::commands
