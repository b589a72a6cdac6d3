#include "apps/desktop/gtk/shell_actions.hpp"

#include "apps/desktop/core/actions.hpp"

namespace vx::desktop::gtk {
namespace {

std::function<void()> bind(AppLookup lookup, void (*action)(App&)) {
    return [lookup = std::move(lookup), action] {
        if (auto app = lookup()) action(*app);
    };
}

void flip_floating(App& app) { set_floating(app, !app.state().floating_visible.load()); }
void quit(App& app) { quit_app(app); }

}  // namespace

TrayActions tray_actions(AppLookup app) {
    return {.toggle = bind(app, &toggle_session),
            .mute = bind(app, &toggle_mute),
            .floating = bind(app, &flip_floating),
            .main = bind(app, &show_main),
            .settings = bind(app, &show_settings_window),
            .quit = bind(app, &quit)};
}

void run_hotkey_action(App& app, std::string_view action) {
    if (action == "toggle") {
        toggle_session(app);
    } else if (action == "mute") {
        toggle_mute(app);
    } else if (action == "bypass") {
        toggle_bypass(app);
    } else if (action == "floating") {
        flip_floating(app);
    }
}

std::shared_ptr<X11Hotkeys> make_hotkeys(AppLookup app) {
    auto settings = [app] {
        auto running = app();
        return running ? settings_snapshot(running->state()) : default_settings();
    };
    auto run = [app](std::string_view action) {
        if (auto running = app()) run_hotkey_action(*running, action);
    };
    return X11Hotkeys::create(std::move(settings), std::move(run));
}

}  // namespace vx::desktop::gtk
