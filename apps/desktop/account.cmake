# The desktop's account state and the remembered login in the Secret Service.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET GLOBAL libsecret-1)

vx_module(desktop_account
  SOURCES model/account_state.cpp model/libsecret_store.cpp model/forget_marked_store.cpp
  DEPS vx_account vx_base PkgConfig::LIBSECRET)

vx_add_test(desktop_account_tests LABELS integration
  SOURCES model/tests/account_state_test.cpp
  DEPS vx_desktop_account vx_fake_account_server)

# The keyring tests run inside a private D-Bus session with a fresh, unlocked gnome-keyring; the
# locked-keyring cases answer its unlock prompts through gcr's mock prompter.
pkg_check_modules(GCR_BASE REQUIRED IMPORTED_TARGET gcr-base-3)
add_executable(desktop_keyring_tests model/tests/keyring_test.cpp)
target_link_libraries(desktop_keyring_tests PRIVATE vx_desktop_account PkgConfig::GCR_BASE GTest::gtest_main vx_warnings)
add_test(NAME desktop_keyring_tests
  COMMAND ${PROJECT_SOURCE_DIR}/testing/with_keyring.sh $<TARGET_FILE:desktop_keyring_tests> --gtest_filter=Keyring.*)
add_test(NAME desktop_keyring_tests.NoBus
  COMMAND env DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/vexorandel-bus
    $<TARGET_FILE:desktop_keyring_tests> --gtest_filter=NoSecretService.*)
add_test(NAME desktop_keyring_tests.BusWithoutService
  COMMAND dbus-run-session --config-file=${PROJECT_SOURCE_DIR}/testing/bus_without_services.conf --
    $<TARGET_FILE:desktop_keyring_tests> --gtest_filter=NoSecretService.*)
add_test(NAME desktop_keyring_tests.Locked
  COMMAND dbus-run-session -- $<TARGET_FILE:desktop_keyring_tests> --gtest_filter=LockedKeyring.*)
set_tests_properties(desktop_keyring_tests desktop_keyring_tests.NoBus desktop_keyring_tests.BusWithoutService
  desktop_keyring_tests.Locked
  PROPERTIES LABELS integration TIMEOUT 60)
# The locked-keyring cases wait for prompts answered after more than a second.
set_property(TEST desktop_keyring_tests.Locked APPEND PROPERTY LABELS slow)
