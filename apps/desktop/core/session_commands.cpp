// The commands of the session, the switches and the windows, and the small bodies of the
// dispatcher itself ("catalog", "list_devices", the microphone permission stand-ins,
// "cancel_install").
#include "apps/desktop/catalog.hpp"
#include "apps/desktop/core/actions.hpp"
#include "apps/desktop/core/commands.hpp"
#include "apps/desktop/core/device_tools.hpp"
#include "audio-core/devices.hpp"

namespace vx::desktop::commands {

Task start_session(AppPtr app, Args) {
    const auto started = co_await actions_start(std::move(app));
    if (!started) co_return std::unexpected(Rejection::text(started.error()));
    co_return Reply::null();
}

Answer stop_session(App& app, const Args&) {
    desktop::stop_session(app);
    return Reply::null();
}

Answer toggle_session(App& app, const Args&) {
    desktop::toggle_session(app);
    return Reply::null();
}

Answer toggle_mute(App& app, const Args&) {
    desktop::toggle_mute(app);
    return Reply::null();
}

Answer toggle_bypass(App& app, const Args&) {
    desktop::toggle_bypass(app);
    return Reply::null();
}

Answer toggle_pause(App& app, const Args&) {
    desktop::toggle_pause(app);
    return Reply::null();
}

Answer set_original_gain(App& app, const Args& args) {
    const auto percent = args.u32("percent");
    if (!percent) return std::unexpected(percent.error());
    desktop::set_original_gain(app, *percent);
    return Reply::null();
}

Answer set_floating(App& app, const Args& args) {
    const auto visible = args.boolean("visible");
    if (!visible) return std::unexpected(visible.error());
    desktop::set_floating(app, *visible);
    return Reply::null();
}

Answer set_floating_compact(App& app, const Args& args) {
    const auto compact = args.boolean("compact");
    if (!compact) return std::unexpected(compact.error());
    desktop::set_floating_compact(app, *compact);
    return Reply::null();
}

Answer show_main(App& app, const Args&) {
    desktop::show_main(app);
    return Reply::null();
}

Task open_settings(AppPtr app, Args) {
    show_settings_window(*app);
    co_return Reply::null();
}

Answer window_close(App& app, const Args& args) {
    app.ports().windows->request_close(args.window());
    return Reply::null();
}

Answer window_start_dragging(App& app, const Args& args) {
    app.ports().windows->start_dragging(args.window());
    return Reply::null();
}

Answer catalog(App&, const Args&) {
    // Parsed and written once for the life of the process.
    static const std::string text = serialize_catalog(load_catalog());
    return Reply::raw(text);
}

Answer list_devices(App&, const Args&) {
    auto devices = audio::enumerate_devices();
    if (!devices) return std::unexpected(Rejection::error(devices.error()));
    return Reply::raw(device_list_json(*devices));
}

Answer mic_permission(App&, const Args&) { return Reply::text("granted"); }

Answer cancel_install(App& app, const Args&) {
    // The running download reads the flag before each chunk; nothing clears it here.
    app.state().install_cancel.store(true);
    return Reply::null();
}

Answer open_mic_settings(App&, const Args&) { return Reply::null(); }

}  // namespace vx::desktop::commands
