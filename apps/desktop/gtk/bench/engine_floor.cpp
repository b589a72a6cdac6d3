// The page engine's own share of the desktop program's memory: the program's three windows, built
// as the program builds them (its engine environment, web context and window host), each showing an
// empty page instead of the program's own. The memory benchmark measures it beside the program, so
// what the pages and the program add can be told from what the engine costs before any page runs.
// Runs until it is terminated.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>

#include "apps/desktop/gtk/engine_environment.hpp"
#include "apps/desktop/gtk/ui_thread.hpp"
#include "apps/desktop/gtk/web_context.hpp"
#include "apps/desktop/gtk/window_host.hpp"

int main() {
    using namespace vx::desktop::gtk;
    prepare_engine_environment();
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("cannot open the X11 display\n", stderr);
        return 1;
    }
    auto ui = std::make_shared<GtkUiThread>();
    WebKitWebContext* context = make_web_context();
    GtkWindowHost windows(ui, context, {});
    g_object_unref(context);
    for (const char* label : {"main", "floating", "settings"}) {
        if (auto made = windows.create(label, true); !made) {
            std::fprintf(stderr, "cannot open the %s window: %s\n", label, made.error().one_line().c_str());
            return 1;
        }
        // Replaces the program's page before it has loaded.
        webkit_web_view_load_html(windows.view(label), "<!doctype html><title></title>", nullptr);
    }
    gtk_main();
    return 0;
}
