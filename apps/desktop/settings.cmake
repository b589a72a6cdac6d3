# The settings record and file, and the embedded language and voice catalog.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET GLOBAL glib-2.0)

vx_module(desktop_settings
  SOURCES model/settings.cpp model/catalog.cpp
  DEPS vx_base PkgConfig::GLIB)
vx_desktop_embed(vx_desktop_settings ${CMAKE_CURRENT_SOURCE_DIR}/model/soniox-catalog.json built_in_catalog_document)

vx_add_test(desktop_settings_tests LABELS unit
  SOURCES model/tests/settings_test.cpp model/tests/settings_file_test.cpp model/tests/catalog_test.cpp
  DEPS vx_desktop_settings)
vx_add_bench(desktop_settings_bench SOURCES bench/settings_bench.cpp DEPS vx_desktop_settings)

# The settings reader under libFuzzer.
vx_add_fuzz(desktop_settings_fuzz
  SOURCES model/fuzz/settings_fuzz.cpp model/settings.cpp ../../base/json.cpp ../../base/error.cpp ../../base/atomic_file.cpp
  FLAGS ${GLIB_CFLAGS} ${GLIB_LDFLAGS}
  ARGS -timeout=10 -rss_limit_mb=2048 -dict=${CMAKE_CURRENT_SOURCE_DIR}/model/fuzz/settings.dict
       ${CMAKE_CURRENT_SOURCE_DIR}/model/fuzz/corpus)
