# The console program's pieces: pipes, driver tool, watchdog, default-device guard, the run, and the
# program itself.
vx_module(usbip_run
  SOURCES run/driver_tool.cpp run/guard.cpp run/guard_pulse.cpp run/guard_users.cpp run/pipes.cpp run/audio_pipe_thread.cpp
          run/audio_access.cpp run/login_seats.cpp
          run/watchdog.cpp run/server_run.cpp run/command_line.cpp
  DEPS vx_usbip_audio vx_usbip_service PkgConfig::LIBPULSE PkgConfig::VX_LIBSYSTEMD)

add_executable(vexorandel-audio run/main.cpp)
target_link_libraries(vexorandel-audio PRIVATE vx_usbip_run vx_warnings)

set(VX_USBIP_TEST_DEFS
  VX_AUDIO_PROGRAM="$<TARGET_FILE:vexorandel-audio>"
  VX_FAKE_USBIP="${CMAKE_CURRENT_SOURCE_DIR}/run/tests/fake_usbip.sh"
  VX_PRIVATE_PULSE="${CMAKE_CURRENT_SOURCE_DIR}/run/tests/private_pulse.sh")

vx_add_test(usbip_run_tests LABELS unit
  SOURCES run/tests/command_line_test.cpp run/tests/driver_tool_test.cpp run/tests/guard_test.cpp
          run/tests/guard_users_test.cpp run/tests/pipes_test.cpp run/tests/server_run_test.cpp
          run/tests/audio_access_test.cpp
  DEPS vx_usbip_run)
target_compile_definitions(usbip_run_tests PRIVATE ${VX_USBIP_TEST_DEFS})
add_dependencies(usbip_run_tests vexorandel-audio)

# Holds idle connections to the server for the flood test, run there as another user.
add_executable(usbip_idle_connections run/tests/idle_connections.cpp)
target_link_libraries(usbip_idle_connections PRIVATE vx_warnings)

# Relays one Unix-socket connection through its standard input and output, run as other users.
add_executable(usbip_socket_relay run/tests/socket_relay.cpp)
target_link_libraries(usbip_socket_relay PRIVATE vx_warnings)

vx_add_test(usbip_run_process_tests LABELS integration
  SOURCES run/tests/watchdog_test.cpp run/tests/guard_pulse_test.cpp run/tests/guard_user_test.cpp
          run/tests/serve_test.cpp run/tests/pipe_owner_test.cpp
  DEPS vx_usbip_run)
target_compile_definitions(usbip_run_process_tests PRIVATE ${VX_USBIP_TEST_DEFS}
  VX_IDLE_CONNECTIONS="$<TARGET_FILE:usbip_idle_connections>"
  VX_SOCKET_RELAY="$<TARGET_FILE:usbip_socket_relay>")
add_dependencies(usbip_run_process_tests vexorandel-audio usbip_idle_connections usbip_socket_relay)

vx_add_test(usbip_pipes_timing_tests LABELS slow
  SOURCES run/tests/pipes_timing_test.cpp run/tests/audio_pipe_thread_test.cpp
  DEPS vx_usbip_run)

include(run/tests/qemu.cmake)
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_SOURCE_DIR}/run/tests/serial_tests.cmake)
