# The program vexorandel-desktop: GTK 3 windows with WebKitGTK 4.1 views around the core. Everything
# that includes GTK, GDK or WebKit is here; the core stays free of it.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET GLOBAL gtk+-3.0)
pkg_check_modules(WEBKIT2GTK REQUIRED IMPORTED_TARGET GLOBAL webkit2gtk-4.1)

# Test builds only (scripts/test turns it on): WebKit's WebDriver may drive the windows. Never on in
# a build a user runs: the driver's and the inspector's loopback ports reach the page bridge.
option(VX_AUTOMATION "Let WebKit's WebDriver drive the program (test builds only)" OFF)

vx_module(desktop_gtk
  SOURCES gtk/ui_thread.cpp gtk/page_message.cpp gtk/web_context.cpp gtk/window_host.cpp gtk/dialogs.cpp
    gtk/engine_environment.cpp
  DEPS vx_desktop_core vx_desktop_shell PkgConfig::WEBKIT2GTK PkgConfig::GTK3)

add_executable(vexorandel-desktop gtk/main.cpp)
target_link_libraries(vexorandel-desktop PRIVATE vx_desktop_gtk vx_desktop_core vx_desktop_shell vx_desktop_account
  vx_pipeline vx_account vx_warnings)
if(VX_AUTOMATION)
  target_compile_definitions(vexorandel-desktop PRIVATE VX_AUTOMATION=1)
  target_compile_definitions(vx_desktop_gtk PRIVATE VX_AUTOMATION=1)
endif()

# The local trial of `scripts/run --local`: the same program, its windows titled as a trial, taking the
# account server's address from VEXORANDEL_ACCOUNT_URL so it can use the stand-in services of testing/.
# Never installed; the program a user installs ignores that variable.
add_executable(vexorandel-desktop-trial gtk/main.cpp)
target_link_libraries(vexorandel-desktop-trial PRIVATE vx_desktop_gtk vx_desktop_core vx_desktop_shell
  vx_desktop_account vx_pipeline vx_account vx_warnings)
target_compile_definitions(vexorandel-desktop-trial PRIVATE VX_TRIAL=1)
if(VX_AUTOMATION)
  target_compile_definitions(vexorandel-desktop-trial PRIVATE VX_AUTOMATION=1)
endif()

vx_add_test(desktop_gtk_tests LABELS unit
  SOURCES gtk/tests/page_message_test.cpp gtk/tests/ui_thread_test.cpp gtk/tests/engine_environment_test.cpp
  DEPS vx_desktop_gtk)

# The program itself under Xvfb + openbox in a private D-Bus session with its own unlocked keyring;
# screenshots and logs of each case stay in artefacts/desktop-program.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  set(program_test_home ${CMAKE_CURRENT_BINARY_DIR}/program-test-home)
  file(MAKE_DIRECTORY ${program_test_home})
  set(program_test_automation "")
  if(VX_AUTOMATION)
    set(program_test_automation --automation)
  endif()
  add_test(NAME desktop_program_tests
    COMMAND ${PROJECT_SOURCE_DIR}/testing/with_keyring.sh
      ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/gtk/tests/program_test.py
      --program $<TARGET_FILE:vexorandel-desktop> --artefacts ${CMAKE_BINARY_DIR}/artefacts/desktop-program
      --tray-host $<TARGET_FILE:desktop_tray_host_stub> --account-server $<TARGET_FILE:fake-account-server>
      ${program_test_automation})
  set_tests_properties(desktop_program_tests PROPERTIES LABELS integration TIMEOUT 900 SKIP_RETURN_CODE 77)
endif()

# The opener against a recorder registered as the default handler in private XDG folders.
vx_add_test(desktop_gtk_opener_tests LABELS integration
  SOURCES gtk/tests/opener_test.cpp
  DEPS vx_desktop_gtk)

# The file dialogs, driven through GTK itself on a private X server.
add_executable(desktop_gtk_dialog_tests gtk/tests/dialogs_test.cpp)
target_link_libraries(desktop_gtk_dialog_tests PRIVATE vx_desktop_gtk GTest::gtest_main vx_warnings)
# The window table as GTK holds it, on a private X server too.
add_executable(desktop_gtk_window_tests gtk/tests/window_host_test.cpp)
target_link_libraries(desktop_gtk_window_tests PRIVATE vx_desktop_gtk GTest::gtest_main vx_warnings)
find_program(VX_XVFB_RUN xvfb-run)
if(VX_XVFB_RUN)
  foreach(test desktop_gtk_dialog_tests desktop_gtk_window_tests)
    add_test(NAME ${test} COMMAND ${VX_XVFB_RUN} -a -s "-screen 0 1280x1024x24" $<TARGET_FILE:${test}>)
    set_tests_properties(${test} PROPERTIES LABELS integration TIMEOUT 180)
  endforeach()
  # WebKit's shared script context through a quiet spell longer than WebKit's own 10 s: real time.
  set_tests_properties(desktop_gtk_window_tests PROPERTIES
    ENVIRONMENT "GTEST_FILTER=-WindowHostTest.TheSharedScriptContextOutlivesAQuietSpell")
  add_test(NAME desktop_gtk_window_quiet_spell_tests
    COMMAND ${VX_XVFB_RUN} -a -s "-screen 0 1280x1024x24" $<TARGET_FILE:desktop_gtk_window_tests>
      --gtest_filter=WindowHostTest.TheSharedScriptContextOutlivesAQuietSpell)
  set_tests_properties(desktop_gtk_window_quiet_spell_tests PROPERTIES LABELS "integration;slow" TIMEOUT 180)
else()
  message(STATUS "xvfb-run is missing: the GTK window and dialog tests are not registered")
endif()

# scripts/bench runs everything in <build>/bench: the program's first paint and memory under Xvfb,
# beside the memory of the page engine alone with the same windows (built outside <build>/bench, so
# that it is not run as a benchmark itself).
add_executable(desktop_engine_floor gtk/bench/engine_floor.cpp)
target_link_libraries(desktop_engine_floor PRIVATE vx_desktop_gtk vx_warnings)
if(Python3_Interpreter_FOUND)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/bench/desktop_program_bench
    CONTENT "#!/bin/sh\nexec ${PROJECT_SOURCE_DIR}/testing/with_keyring.sh ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/gtk/bench/program_bench.py --program $<TARGET_FILE:vexorandel-desktop> --engine-floor $<TARGET_FILE:desktop_engine_floor> --account-server $<TARGET_FILE:fake-account-server> --artefacts ${CMAKE_BINARY_DIR}/artefacts/desktop-bench ${program_test_automation} \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()

include(gtk_shell.cmake)
