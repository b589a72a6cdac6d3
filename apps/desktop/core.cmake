# The program's core: shared state, session control, the command table and its bodies. No GTK,
# WebKit or Xlib header may be included here; the shell plugs its windows in through the ports.
set(desktop_core_sources
  core/app.cpp core/args.cpp core/dispatcher.cpp core/events.cpp core/reply.cpp core/runtime.cpp core/service_status.cpp
  core/session_commands.cpp core/settings_commands.cpp core/account_commands.cpp
  core/transcript_commands.cpp core/setup_commands.cpp core/device_commands.cpp
  core/actions.cpp core/direction_configs.cpp core/device_tools.cpp)
list(APPEND desktop_core_sources core/status_ticker.cpp core/tray_commands.cpp)
vx_module(desktop_core
  SOURCES ${desktop_core_sources}
  DEPS vx_desktop_account vx_desktop_settings vx_pipeline vx_account vx_audio_core vx_base)

# Fakes of the ports and an App around them, shared by every test of the core.
add_library(vx_desktop_core_testing STATIC core/tests/test_app.cpp)
target_link_libraries(vx_desktop_core_testing PUBLIC vx_desktop_core GTest::gtest PRIVATE vx_warnings)

vx_add_test(desktop_core_tests LABELS unit
  SOURCES core/tests/dispatcher_test.cpp core/tests/direction_configs_test.cpp core/tests/device_tools_test.cpp
    core/tests/window_actions_test.cpp ${PROJECT_SOURCE_DIR}/audio-core/tests/fake_sound_server.cpp
  DEPS vx_desktop_core_testing)

vx_add_test(desktop_service_status_tests LABELS unit
  SOURCES core/tests/service_status_test.cpp
  DEPS vx_desktop_core)

# A real run: private PulseAudio, the fake account server and the fake speech service.
vx_add_test(desktop_session_tests LABELS integration slow
  SOURCES core/tests/session_test.cpp
  DEPS vx_desktop_core_testing vx_fake_account_server vx_fake_soniox vx_testing_pulse
  TIMEOUT 300)

# The status ticker: tables, and its cadence against a control socket played by the test.
vx_add_test(desktop_status_ticker_tests LABELS integration
  SOURCES core/tests/status_ticker_test.cpp
  DEPS vx_desktop_core_testing)

# One tick's cost with two running directions and three windows.
vx_add_bench(desktop_status_ticker_bench SOURCES bench/status_ticker_bench.cpp DEPS vx_desktop_core_testing)

# The ticker against the real audio service; declared once every module is in, so that its
# program is known.
function(vx_desktop_ticker_service_targets)
  if(NOT TARGET vexorandel-audio)
    return()
  endif()
  vx_add_test(desktop_status_ticker_service_tests LABELS integration slow TIMEOUT 120
    SOURCES ${PROJECT_SOURCE_DIR}/apps/desktop/core/tests/status_ticker_service_test.cpp
    DEPS vx_desktop_core_testing vx_usbip_audio)
  target_compile_definitions(desktop_status_ticker_service_tests PRIVATE
    VX_AUDIO_PROGRAM="$<TARGET_FILE:vexorandel-audio>"
    VX_FAKE_USBIP="${PROJECT_SOURCE_DIR}/usbip-audio/tests/fake_usbip.sh")
  add_dependencies(desktop_status_ticker_service_tests vexorandel-audio)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL vx_desktop_ticker_service_targets)

vx_add_bench(desktop_dispatch_bench SOURCES bench/dispatch_bench.cpp DEPS vx_desktop_core_testing)
