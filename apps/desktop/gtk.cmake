# The program vexorandel-desktop: GTK 3 windows with WebKitGTK 4.1 views around the core. Everything
# that includes GTK, GDK or WebKit is here; the core stays free of it.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET GLOBAL gtk+-3.0)
pkg_check_modules(WEBKIT2GTK REQUIRED IMPORTED_TARGET GLOBAL webkit2gtk-4.1)

# Test builds only (scripts/test turns it on): WebKit's WebDriver may drive the windows. Never on in
# a build a user runs: the driver's and the inspector's loopback ports reach the page bridge.
option(VX_AUTOMATION "Let WebKit's WebDriver drive the program (test builds only)" OFF)

vx_module(desktop_gtk
  SOURCES gtk/ui_thread.cpp gtk/page_message.cpp gtk/web_context.cpp gtk/window_host.cpp gtk/dialogs.cpp
  DEPS vx_desktop_core vx_desktop_shell PkgConfig::WEBKIT2GTK PkgConfig::GTK3)

add_executable(vexorandel-desktop gtk/main.cpp)
target_link_libraries(vexorandel-desktop PRIVATE vx_desktop_gtk vx_desktop_core vx_desktop_shell vx_desktop_account
  vx_pipeline vx_account vx_warnings)
if(VX_AUTOMATION)
  target_compile_definitions(vexorandel-desktop PRIVATE VX_AUTOMATION=1)
  target_compile_definitions(vx_desktop_gtk PRIVATE VX_AUTOMATION=1)
endif()

vx_add_test(desktop_gtk_tests LABELS unit
  SOURCES gtk/tests/page_message_test.cpp
  DEPS vx_desktop_gtk)
