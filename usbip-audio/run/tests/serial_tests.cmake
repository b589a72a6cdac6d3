# Read by ctest after the discovered GoogleTest lists. The tests that count the service's system calls
# and wake-ups while it streams carry the slow label too and run alone: no other test of the run is a
# neighbour they cannot see.
foreach(name Serve.StreamingAudioWakesTheServiceAboutOncePerBlock Serve.AudioSocketsCostASleepAndOneCallPerBlock
             Serve.IsochronousStreamingCostsFewSystemCallsPerTransfer)
  list(FIND usbip_run_process_tests_TESTS "usbip_run_process_tests.${name}" found)
  if(NOT found EQUAL -1)
    set_tests_properties("usbip_run_process_tests.${name}" PROPERTIES LABELS "integration;slow" RUN_SERIAL TRUE)
  endif()
endforeach()
