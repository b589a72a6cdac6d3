#pragma once
// What the tray's entries and the hotkeys do: the session and window actions of the core, run on
// the main thread against the running program.

#include <functional>
#include <memory>
#include <string_view>

#include "apps/desktop/core/app.hpp"
#include "apps/desktop/gtk/hotkeys.hpp"
#include "apps/desktop/gtk/tray.hpp"

namespace vx::desktop::gtk {

// The running program, or nothing while it starts or after it ended.
using AppLookup = std::function<std::shared_ptr<App>()>;

TrayActions tray_actions(AppLookup app);

// "toggle", "mute", "bypass" or "floating".
void run_hotkey_action(App& app, std::string_view action);

// Hotkeys that read the live settings at each press and act on the program.
std::shared_ptr<X11Hotkeys> make_hotkeys(AppLookup app);

}  // namespace vx::desktop::gtk
