# The program's core: shared state, session control, the command table and its bodies. No GTK,
# WebKit or Xlib header may be included here; the shell plugs its windows in through the ports.
set(desktop_core_sources
  core/app.cpp core/args.cpp core/dispatcher.cpp core/events.cpp core/reply.cpp core/runtime.cpp core/service_status.cpp
  core/driver_setup.cpp core/system_check.cpp
  core/session_commands.cpp core/settings_commands.cpp core/account_commands.cpp
  core/transcript_commands.cpp core/setup_commands.cpp core/device_commands.cpp
  core/transcript_files.cpp core/xdg_autostart.cpp)
vx_module(desktop_core
  SOURCES ${desktop_core_sources}
  DEPS vx_desktop_account vx_desktop_settings vx_pipeline vx_account vx_audio_core vx_base)

# Fakes of the ports and an App around them, shared by every test of the core.
add_library(vx_desktop_core_testing STATIC core/tests/test_app.cpp)
target_link_libraries(vx_desktop_core_testing PUBLIC vx_desktop_core GTest::gtest PRIVATE vx_warnings)

vx_add_test(desktop_core_tests LABELS unit
  SOURCES core/tests/dispatcher_test.cpp
  DEPS vx_desktop_core_testing)

# Settings, hotkeys and start at login; desktop-file-validate checks the start-at-login entry.
vx_add_test(desktop_settings_commands_tests LABELS integration
  SOURCES core/tests/settings_commands_test.cpp core/tests/xdg_autostart_test.cpp
  DEPS vx_desktop_core_testing)

vx_add_test(desktop_transcript_commands_tests LABELS unit
  SOURCES core/tests/transcript_commands_test.cpp
  DEPS vx_desktop_core_testing)

# The account commands against the fake account server, with the remembered login in a private
# gnome-keyring (testing/with_keyring.sh).
add_executable(desktop_account_commands_tests core/tests/account_commands_test.cpp)
target_link_libraries(desktop_account_commands_tests
  PRIVATE vx_desktop_core_testing vx_fake_account_server GTest::gtest_main vx_warnings)
add_test(NAME desktop_account_commands_tests
  COMMAND ${PROJECT_SOURCE_DIR}/testing/with_keyring.sh $<TARGET_FILE:desktop_account_commands_tests>)
set_tests_properties(desktop_account_commands_tests PROPERTIES LABELS integration TIMEOUT 120)

vx_add_bench(desktop_settings_commands_bench SOURCES bench/settings_commands_bench.cpp DEPS vx_desktop_core_testing)

vx_add_test(desktop_service_status_tests LABELS unit
  SOURCES core/tests/service_status_test.cpp
  DEPS vx_desktop_core)

# The set-up: a fake pkexec, fake usbip tools, control sockets, loopback listeners and the real
# `vexorandel-audio serve`.
vx_add_test(desktop_setup_tests LABELS integration
  SOURCES core/tests/driver_setup_test.cpp core/tests/system_check_test.cpp core/tests/setup_commands_test.cpp
          core/tests/audio_service_test.cpp core/tests/pkexec_test.cpp
  DEPS vx_desktop_core_testing vx_usbip_audio)
target_compile_definitions(desktop_setup_tests PRIVATE
  VX_AUDIO_PROGRAM="$<TARGET_FILE:vexorandel-audio>"
  VX_FAKE_USBIP="${PROJECT_SOURCE_DIR}/usbip-audio/tests/fake_usbip.sh")
add_dependencies(desktop_setup_tests vexorandel-audio)
