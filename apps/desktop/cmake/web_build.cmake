# Builds the page into OUT_DIR and checks the result (the three files, nothing reaching the network).
# Run as: cmake -DWEB_DIR=<apps/desktop/web> -DOUT_DIR=<folder> -DNODE=<node> -P web_build.cmake
set(vite ${WEB_DIR}/node_modules/vite/bin/vite.js)
if(NOT EXISTS ${vite})
  message(FATAL_ERROR "The page build needs its npm packages, which are missing in ${WEB_DIR}/node_modules: "
                      "run scripts/setup (it runs npm ci there).")
endif()
execute_process(
  COMMAND ${NODE} ${vite} build --outDir ${OUT_DIR} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${WEB_DIR}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "The page build failed (${status}).")
endif()
execute_process(
  COMMAND ${NODE} tools/check_dist.mjs ${OUT_DIR}
  WORKING_DIRECTORY ${WEB_DIR}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "The page build's output failed its check (${status}).")
endif()
