# Read by ctest after the discovered GoogleTest lists.
if(usbip_pacing_tests_TESTS)
  set_tests_properties(${usbip_pacing_tests_TESTS} PROPERTIES RUN_SERIAL TRUE)
endif()
if(usbip_long_run_tests_TESTS)
  set_tests_properties(${usbip_long_run_tests_TESTS} PROPERTIES RUN_SERIAL TRUE)
endif()
