# `cmake --install`: both programs under /opt/vexorandel/bin (the default prefix), the desktop
# entry, the icons and the set-up's polkit action where desktop environments and polkit look.
# Build dirs configured before there were install rules carry CMake's /usr/local; nothing was
# installed from them, so they move to the default as well.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR
   (NOT DEFINED CACHE{VX_INSTALL_PREFIX_CHOSEN} AND CMAKE_INSTALL_PREFIX STREQUAL "/usr/local"))
  set(CMAKE_INSTALL_PREFIX /opt/vexorandel CACHE PATH "Install prefix; the programs go to <prefix>/bin" FORCE)
endif()
set(VX_INSTALL_PREFIX_CHOSEN ON CACHE INTERNAL "")
if(CMAKE_INSTALL_PREFIX STREQUAL "/opt/vexorandel")
  set(vx_default_data_dir /usr/share)
else()
  set(vx_default_data_dir ${CMAKE_INSTALL_PREFIX}/share)
endif()
set(VX_DESKTOP_DATA_DIR ${vx_default_data_dir} CACHE PATH
    "Where the desktop entry, the icons and the polkit action are installed")

# The entry and the action name the program by the configured prefix; the programs themselves
# follow `cmake --install --prefix` too.
set(vx_bin_dir ${CMAKE_INSTALL_PREFIX}/bin)

# The committed entry and action name the default location; another prefix rewrites it.
function(vx_install_with_bin_dir source destination)
  get_filename_component(name ${source} NAME)
  file(READ ${source} text)
  string(REPLACE "/opt/vexorandel/bin/" "${vx_bin_dir}/" text "${text}")
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/packaging/${name} CONTENT "${text}" @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/${name} DESTINATION ${destination})
endfunction()

vx_install_with_bin_dir(${CMAKE_CURRENT_SOURCE_DIR}/packaging/vexorandel.desktop ${VX_DESKTOP_DATA_DIR}/applications)
vx_install_with_bin_dir(${PROJECT_SOURCE_DIR}/usbip-audio/service/packaging/app.vexorandel.audio.setup.policy
                        ${VX_DESKTOP_DATA_DIR}/polkit-1/actions)
foreach(size IN LISTS vx_icon_sizes)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/icons/vexorandel-${size}.png
          DESTINATION ${VX_DESKTOP_DATA_DIR}/icons/hicolor/${size}x${size}/apps RENAME vexorandel.png)
endforeach()

# The desktop program's target is declared later in this folder, so its rule waits for the end.
function(vx_install_programs)
  install(TARGETS vexorandel-audio RUNTIME DESTINATION bin)
  if(TARGET vexorandel-desktop)
    install(TARGETS vexorandel-desktop RUNTIME DESTINATION bin)
  endif()
endfunction()
cmake_language(DEFER CALL vx_install_programs)

add_test(NAME desktop_install_staged
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/packaging/tests/install_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_INSTALL_PREFIX}
          ${VX_DESKTOP_DATA_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/icons $<TARGET_EXISTS:vexorandel-desktop>)
set_tests_properties(desktop_install_staged PROPERTIES LABELS integration TIMEOUT 120)

# scripts/run refuses to build or start anything without a display, and says why.
add_test(NAME run_script_without_display
  COMMAND sh -c "out=$(env -u DISPLAY \"$0\" 2>&1) && exit 1; echo \"$out\" | grep -q 'no display'"
          ${PROJECT_SOURCE_DIR}/scripts/run)
set_tests_properties(run_script_without_display PROPERTIES LABELS unit TIMEOUT 30)
