# The program shell's parts that need no GTK: the page files compiled in, the log file, the
# per-user folders and the single-instance guard.
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET GLOBAL libbrotlienc libbrotlidec)
find_program(VX_NODE node REQUIRED)

# The page build runs when its sources change; its output stays in the build dir.
set(web_dir ${CMAKE_CURRENT_SOURCE_DIR}/web)
set(web_dist ${CMAKE_CURRENT_BINARY_DIR}/web-dist)
set(web_files /index.html /assets/index.css /assets/index.js)
list(TRANSFORM web_files PREPEND ${web_dist} OUTPUT_VARIABLE web_outputs)
file(GLOB_RECURSE web_sources CONFIGURE_DEPENDS ${web_dir}/src/*)
list(APPEND web_sources ${web_dir}/index.html ${web_dir}/vite.config.ts ${web_dir}/tsconfig.json
     ${web_dir}/package.json ${web_dir}/package-lock.json ${web_dir}/tools/check_dist.mjs)
add_custom_command(OUTPUT ${web_outputs}
  COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${web_dir} -DOUT_DIR=${web_dist} -DNODE=${VX_NODE}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/web_build.cmake
  DEPENDS ${web_sources} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/web_build.cmake
  COMMENT "Building the page (apps/desktop/web)"
  VERBATIM)

# A host tool compresses the three files and writes the table that holds only the compressed bytes.
add_executable(vx_embed_assets shell/tools/embed_assets.cpp)
target_link_libraries(vx_embed_assets PRIVATE PkgConfig::BROTLI vx_warnings)
set(assets_source ${CMAKE_CURRENT_BINARY_DIR}/embedded/page_assets.cpp)
add_custom_command(OUTPUT ${assets_source}
  COMMAND vx_embed_assets ${assets_source} ${web_dist} ${web_files}
  DEPENDS vx_embed_assets ${web_outputs}
  COMMENT "Compressing the page files into the program"
  VERBATIM)

vx_module(desktop_shell
  SOURCES shell/assets.cpp ${assets_source} shell/file_log.cpp shell/paths.cpp shell/single_instance.cpp
          shell/icons.cpp
  DEPS vx_base PkgConfig::BROTLI)

# The program's icon (drawn by icons/make_icons.py), compiled in and installed.
set(vx_icon_sizes 16 24 32 48 64 128 256)
foreach(size IN LISTS vx_icon_sizes)
  vx_desktop_embed(vx_desktop_shell ${CMAKE_CURRENT_SOURCE_DIR}/icons/vexorandel-${size}.png program_icon_${size})
endforeach()

vx_add_test(desktop_shell_tests LABELS unit
  SOURCES shell/tests/assets_test.cpp shell/tests/file_log_test.cpp shell/tests/paths_test.cpp
          shell/tests/single_instance_test.cpp shell/tests/icons_test.cpp
  DEPS vx_desktop_shell)
target_compile_definitions(desktop_shell_tests PRIVATE VX_WEB_DIST="${web_dist}")

# A peer that offers a second start as whatever user runs it.
add_executable(vx_instance_probe shell/tests/instance_probe.cpp)
target_link_libraries(vx_instance_probe PRIVATE vx_warnings)
vx_add_test(desktop_single_instance_tests LABELS integration
  SOURCES shell/tests/single_instance_peer_test.cpp
  DEPS vx_desktop_shell)
target_compile_definitions(desktop_single_instance_tests PRIVATE VX_INSTANCE_PROBE="$<TARGET_FILE:vx_instance_probe>")
add_dependencies(desktop_single_instance_tests vx_instance_probe)
