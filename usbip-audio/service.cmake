# The systemd service, its install/uninstall/status commands and the one-step set-up.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VX_LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

vx_module(usbip_service
  SOURCES service_manager.cpp service_commands.cpp service_main.cpp setup.cpp file_install.cpp
  DEPS vx_base PkgConfig::VX_LIBSYSTEMD)

vx_add_test(usbip_service_tests LABELS unit
  SOURCES tests/service_commands_test.cpp tests/setup_test.cpp tests/file_install_test.cpp
  DEPS vx_usbip_service)
