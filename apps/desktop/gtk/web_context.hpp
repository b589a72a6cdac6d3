#pragma once
// The one WebKit context of the program: the page scheme served from the compiled-in files, and,
// in test builds only, the hooks that let WebKit's WebDriver drive the windows.

#include <functional>

#include <webkit2/webkit2.h>

namespace vx::desktop::gtk {

// Ephemeral (the page keeps nothing on disk), with "vexorandel://app/" served from lookup_asset.
// Owned by the caller (g_object_unref).
WebKitWebContext* make_web_context();

// Test builds: accept a WebDriver session; every session starts on the view `main_view` returns.
void allow_automation(WebKitWebContext* context, std::function<WebKitWebView*()> main_view);

}  // namespace vx::desktop::gtk
