# Read by ctest after the discovered GoogleTest lists. The tests that count the service's system calls
# and wake-ups while it streams carry the slow label too: scripts/test runs them in its serial phase,
# where no other test of the run is a neighbour they cannot see.
cmake_policy(SET CMP0057 NEW)
foreach(name Serve.StreamingAudioWakesTheServiceAboutOncePerBlock Serve.AudioSocketsCostASleepAndOneCallPerBlock
             Serve.IsochronousStreamingCostsFewSystemCallsPerTransfer)
  if("usbip_run_process_tests.${name}" IN_LIST usbip_run_process_tests_TESTS)
    set_tests_properties("usbip_run_process_tests.${name}" PROPERTIES LABELS "integration;slow")
  endif()
endforeach()
