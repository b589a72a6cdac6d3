# Read by ctest after the discovered GoogleTest lists. The test that counts a direction's wake-ups
# runs alone: no other test of the run is a neighbour it cannot see.
set(wakes "pipeline_direction_tests.DirectionTest.AConnectedDirectionWakesItsRuntimeAFewTimesPerPacket")
list(FIND pipeline_direction_tests_TESTS "${wakes}" found)
if(NOT found EQUAL -1)
  set_tests_properties("${wakes}" PROPERTIES RUN_SERIAL TRUE)
endif()
