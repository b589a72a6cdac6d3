# The desktop's account state and the remembered login in the Secret Service.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET GLOBAL libsecret-1)

vx_module(desktop_account
  SOURCES account_state.cpp libsecret_store.cpp
  DEPS vx_account vx_base PkgConfig::LIBSECRET)

vx_add_test(desktop_account_tests LABELS integration
  SOURCES tests/account_state_test.cpp
  DEPS vx_desktop_account vx_fake_account_server)

# The keyring tests run inside a private D-Bus session with a fresh, unlocked gnome-keyring.
add_executable(desktop_keyring_tests tests/keyring_test.cpp)
target_link_libraries(desktop_keyring_tests PRIVATE vx_desktop_account GTest::gtest_main vx_warnings)
add_test(NAME desktop_keyring_tests
  COMMAND ${PROJECT_SOURCE_DIR}/testing/with_keyring.sh $<TARGET_FILE:desktop_keyring_tests> --gtest_filter=Keyring.*)
add_test(NAME desktop_keyring_tests.NoBus
  COMMAND env DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/vexorandel-bus
    $<TARGET_FILE:desktop_keyring_tests> --gtest_filter=NoSecretService.*)
set_tests_properties(desktop_keyring_tests desktop_keyring_tests.NoBus PROPERTIES LABELS integration TIMEOUT 60)
