# The program's core: shared state, session control, the command table and its bodies. No GTK,
# WebKit or Xlib header may be included here; the shell plugs its windows in through the ports.
set(desktop_core_sources
  core/app.cpp core/session_gate.cpp core/args.cpp core/dispatcher.cpp core/events.cpp core/reply.cpp core/runtime.cpp core/service_status.cpp
  core/driver_setup.cpp core/system_check.cpp
  core/session_commands.cpp core/settings_commands.cpp core/account_commands.cpp
  core/transcript_commands.cpp core/setup_commands.cpp core/device_commands.cpp
  core/actions.cpp core/direction_configs.cpp core/speech_models.cpp core/device_tools.cpp
  core/audio_tools.cpp core/one_shot.cpp core/sound_tests.cpp core/links.cpp core/notices.cpp
  core/transcript_files.cpp core/xdg_autostart.cpp core/status_ticker.cpp core/tray_commands.cpp)
vx_module(desktop_core
  SOURCES ${desktop_core_sources}
  DEPS vx_desktop_account vx_desktop_settings vx_pipeline vx_account vx_audio_core vx_base)

# The about page's notices: the copyright files of the Debian packages whose libraries the program
# links, gathered at build time. A header-only library, whose notice comes with its -dev package, is
# named as the library ("name=package").
set(VX_NOTICE_PACKAGES libstdc++6 "Boost 1.81=libboost1.81-dev" libfmt9 "nlohmann JSON=nlohmann-json3-dev" libpulse0
    libssl3 libglib2.0-0 libsecret-1-0 libgtk-3-0 libwebkit2gtk-4.1-0 libayatana-appindicator3-1 libx11-6 zlib1g)
list(JOIN VX_NOTICE_PACKAGES "," notice_packages)
set(notices_md ${CMAKE_CURRENT_BINARY_DIR}/notices.md)
add_custom_command(OUTPUT ${notices_md}
  COMMAND ${CMAKE_COMMAND} -DPACKAGES=${notice_packages} -DOUTPUT=${notices_md} -DVERSION=${PROJECT_VERSION}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/notices_file.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/notices_file.cmake
  COMMENT "Gathering the licence notices"
  VERBATIM)
vx_desktop_embed(vx_desktop_core ${notices_md} third_party_notices)
set_source_files_properties(core/notices.cpp PROPERTIES COMPILE_DEFINITIONS "VX_PROGRAM_VERSION=\"${PROJECT_VERSION}\"")

# Fakes of the ports and an App around them, shared by every test of the core.
add_library(vx_desktop_core_testing STATIC core/tests/test_app.cpp)
target_link_libraries(vx_desktop_core_testing PUBLIC vx_desktop_core GTest::gtest PRIVATE vx_warnings)

vx_add_test(desktop_core_tests LABELS unit
  SOURCES core/tests/dispatcher_test.cpp core/tests/direction_configs_test.cpp core/tests/device_tools_test.cpp
    core/tests/window_actions_test.cpp ${PROJECT_SOURCE_DIR}/audio-core/tests/fake_sound_server.cpp
  DEPS vx_desktop_core_testing)

# The threads that wait: a hung sound server, a slow package query, dialogs left open.
vx_add_test(desktop_blocking_lanes_tests LABELS integration
  SOURCES core/tests/blocking_lanes_test.cpp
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
  VX_FAKE_USBIP="${PROJECT_SOURCE_DIR}/usbip-audio/run/tests/fake_usbip.sh"
  VX_SETUP_POLICY="${PROJECT_SOURCE_DIR}/usbip-audio/service/packaging/app.vexorandel.audio.setup.policy")
add_dependencies(desktop_setup_tests vexorandel-audio)

# A real run: private PulseAudio, the fake account server and the fake speech service.
vx_add_test(desktop_session_tests LABELS integration slow
  SOURCES core/tests/session_test.cpp
  DEPS vx_desktop_core_testing vx_fake_account_server vx_fake_soniox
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
    VX_FAKE_USBIP="${PROJECT_SOURCE_DIR}/usbip-audio/run/tests/fake_usbip.sh")
  add_dependencies(desktop_status_ticker_service_tests vexorandel-audio)
  # Faults during a run, as the page sees them: the speech connection, the account server, the
  # headphones and the audio service.
  vx_add_test(desktop_run_faults_tests LABELS e2e slow TIMEOUT 180
    SOURCES ${PROJECT_SOURCE_DIR}/apps/desktop/core/tests/run_faults_test.cpp
            ${PROJECT_SOURCE_DIR}/pipeline/tests/direction_fixture.cpp
    DEPS vx_desktop_core_testing vx_fake_account_server vx_fake_soniox vx_usbip_audio)
  target_compile_definitions(desktop_run_faults_tests PRIVATE
    VX_AUDIO_PROGRAM="$<TARGET_FILE:vexorandel-audio>"
    VX_FAKE_USBIP="${PROJECT_SOURCE_DIR}/usbip-audio/run/tests/fake_usbip.sh")
  add_dependencies(desktop_run_faults_tests vexorandel-audio)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL vx_desktop_ticker_service_targets)

vx_add_bench(desktop_dispatch_bench SOURCES bench/dispatch_bench.cpp DEPS vx_desktop_core_testing)

# Device choice, lists, the test tone and the input monitor on a private PulseAudio; the one-shot
# speech requests against the fake speech service.
vx_add_test(desktop_sound_tools_tests LABELS integration
  SOURCES core/tests/sound_tools_test.cpp
  DEPS vx_desktop_core_testing
  TIMEOUT 120)

# The sound tests, the voice preview, the one-shot requests and the leases against a private
# PulseAudio, the fake speech service and the fake account server; links and the about box.
vx_add_test(desktop_sound_tests LABELS integration slow
  SOURCES core/tests/sound_tests_test.cpp
  DEPS vx_desktop_core_testing vx_fake_account_server vx_fake_soniox
  TIMEOUT 300)
