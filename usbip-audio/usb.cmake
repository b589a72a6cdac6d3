# The USB side: descriptors, the USB/IP wire format, the virtual devices and their rings, the pacing
# grid and the server that the kernel's USB/IP client talks to.
vx_module(usbip_audio
  SOURCES usb/descriptors.cpp usb/ring.cpp usb/wire.cpp usb/device.cpp usb/pacing.cpp usb/peer.cpp usb/server.cpp
          usb/repeat_limit.cpp usb/rt_lock.cpp
  DEPS vx_base)

vx_add_test(usbip_audio_tests LABELS unit
  SOURCES usb/tests/descriptors_test.cpp usb/tests/ring_test.cpp usb/tests/wire_test.cpp usb/tests/device_test.cpp
          usb/tests/pacing_test.cpp usb/tests/rt_lock_test.cpp
  DEPS vx_usbip_audio)

vx_add_test(usbip_server_tests LABELS unit
  SOURCES usb/tests/server_test.cpp
  DEPS vx_usbip_audio)

vx_add_test(usbip_pacing_tests LABELS unit slow
  SOURCES usb/tests/server_timing_test.cpp
  DEPS vx_usbip_audio)

# Two minutes of streaming through both devices with a busy neighbour per core.
vx_add_test(usbip_long_run_tests LABELS slow TIMEOUT 240
  SOURCES usb/tests/long_run_test.cpp
  DEPS vx_usbip_audio)

vx_add_test(usbip_tool_tests LABELS integration
  SOURCES usb/tests/usbip_tool_test.cpp
  DEPS vx_usbip_audio)

vx_add_test(usbip_tshark_tests LABELS integration
  SOURCES usb/tests/tshark_test.cpp
  DEPS vx_usbip_audio)

# The pacing tests measure milliseconds; they run alone so that parallel suites do not skew them.
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_SOURCE_DIR}/usb/tests/serial_tests.cmake)

# The URB parser and the device's answers.
vx_add_fuzz(usbip_wire_fuzz
  SOURCES usb/fuzz/wire_fuzz.cpp usb/wire.cpp usb/device.cpp usb/descriptors.cpp usb/ring.cpp usb/rt_lock.cpp
  ARGS -max_len=65536)

# The server's own reader: one loopback connection per input to the real accept loop and sessions.
vx_add_fuzz(usbip_session_fuzz
  SOURCES usb/fuzz/session_fuzz.cpp usb/server.cpp usb/wire.cpp usb/device.cpp usb/descriptors.cpp usb/ring.cpp usb/rt_lock.cpp
          usb/pacing.cpp usb/peer.cpp usb/repeat_limit.cpp ../base/log.cpp ../base/json.cpp ../base/thread.cpp ../base/error.cpp
  FLAGS -pthread -DBOOST_ASIO_NO_DEPRECATED
  ARGS -max_len=65536 -timeout=30
  TEST_SECONDS 20 DEPS vx_usbip_audio)
