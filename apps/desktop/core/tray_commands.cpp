// What the pages may ask about the tray.
#include "apps/desktop/core/commands.hpp"

namespace vx::desktop::commands {

// Without a tray port (no tray at all) the answer is false as well: nothing could show the icon.
Answer tray_available(App& app, const Args&) {
    const auto& tray = app.ports().tray;
    return Reply::boolean(tray && tray->has_host());
}

}  // namespace vx::desktop::commands
