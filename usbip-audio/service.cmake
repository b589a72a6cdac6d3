# The systemd service, its install/uninstall/status commands, the one-step set-up and the atomic file
# writes they install with.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VX_LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
find_package(OpenSSL 3 REQUIRED)

vx_module(usbip_service
  SOURCES service/service_manager.cpp service/service_commands.cpp service/service_main.cpp service/setup.cpp
          service/file_install.cpp
  DEPS vx_base PkgConfig::VX_LIBSYSTEMD OpenSSL::Crypto)

vx_add_test(usbip_service_tests LABELS unit
  SOURCES service/tests/service_commands_test.cpp service/tests/setup_test.cpp service/tests/file_install_test.cpp
          service/tests/service_log_test.cpp
  DEPS vx_usbip_service)

# The root step with real packages built by dpkg-deb, paths opened as another user, its time limit.
vx_add_test(usbip_setup_package_tests LABELS integration
  SOURCES service/tests/setup_package_test.cpp
  DEPS vx_usbip_service)

# Against Debian's dbusmock systemd template on a private bus, systemd-analyze and the real usbip.
vx_add_test(usbip_service_bus_tests LABELS integration
  SOURCES service/tests/systemd_bus_test.cpp
  DEPS vx_usbip_service)
target_compile_definitions(usbip_service_bus_tests PRIVATE VX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# "service" as systemd runs it: a notify socket, SIGTERM, a private network namespace.
add_executable(usbip_service_harness service/tests/service_harness.cpp)
target_link_libraries(usbip_service_harness PRIVATE vx_usbip_service vx_warnings)
vx_add_test(usbip_service_run_tests LABELS integration
  SOURCES service/tests/service_run_test.cpp
  DEPS vx_usbip_service)
target_compile_definitions(usbip_service_run_tests PRIVATE VX_HARNESS="$<TARGET_FILE:usbip_service_harness>")
add_dependencies(usbip_service_run_tests usbip_service_harness)
