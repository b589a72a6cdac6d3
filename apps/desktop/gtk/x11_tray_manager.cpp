// Kept apart from the tray's code: Xlib defines plain words (Status, None) as macros.
#include "apps/desktop/gtk/tray.hpp"

#include <fmt/format.h>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace vx::desktop::gtk {

bool xembed_tray_manager_present() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const std::string selection = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(x));
    return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != 0;
}

}  // namespace vx::desktop::gtk
