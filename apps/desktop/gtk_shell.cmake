# The tray (a StatusNotifierItem through libayatana-appindicator) and the global hotkeys (X11 key
# grabs), beside the GTK windows.
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET GLOBAL ayatana-appindicator3-0.1)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET GLOBAL x11)
target_sources(vx_desktop_gtk PRIVATE gtk/hotkeys.cpp gtk/tray.cpp gtk/x11_tray_manager.cpp gtk/shell_actions.cpp)
target_link_libraries(vx_desktop_gtk PUBLIC PkgConfig::APPINDICATOR PkgConfig::X11)

# Grabs and presses on a private X server; presses come from xdotool through XTest.
add_executable(desktop_hotkeys_tests gtk/tests/hotkeys_test.cpp)
target_link_libraries(desktop_hotkeys_tests PRIVATE vx_desktop_gtk GTest::gtest vx_warnings)
if(VX_XVFB_RUN)
  add_test(NAME desktop_hotkeys_tests
    COMMAND ${VX_XVFB_RUN} -a -s "-screen 0 1280x1024x24" $<TARGET_FILE:desktop_hotkeys_tests>)
  set_tests_properties(desktop_hotkeys_tests PROPERTIES LABELS integration TIMEOUT 180)
endif()

# The tray over a private D-Bus session, read the way a tray host reads it.
add_executable(desktop_tray_tests gtk/tests/tray_test.cpp)
target_link_libraries(desktop_tray_tests PRIVATE vx_desktop_gtk GTest::gtest vx_warnings)
find_program(VX_DBUS_RUN_SESSION dbus-run-session)
if(VX_XVFB_RUN AND VX_DBUS_RUN_SESSION)
  add_test(NAME desktop_tray_tests
    COMMAND ${VX_DBUS_RUN_SESSION} -- ${VX_XVFB_RUN} -a -s "-screen 0 1280x1024x24" $<TARGET_FILE:desktop_tray_tests>)
  set_tests_properties(desktop_tray_tests PROPERTIES LABELS integration TIMEOUT 180)
endif()

# A stand-in tray host for the program's own tests: it holds the StatusNotifier watcher's name.
add_executable(desktop_tray_host_stub gtk/tests/tray_host_stub.cpp)
target_link_libraries(desktop_tray_host_stub PRIVATE PkgConfig::GTK3 vx_warnings)
