# The kernel's own USB/IP client and USB audio driver, in a QEMU guest booted from Debian's kernel
# package: vexorandel-audio serves inside the guest and its watchdog attaches both devices through
# vhci-hcd; arecord and aplay stream known patterns through both cards while qemu_guest_audio feeds and
# reads the service's sockets. Skipped (exit 77) where qemu-system-x86, linux-image-amd64 or
# busybox-static is missing.
add_executable(qemu_guest_audio ${PROJECT_SOURCE_DIR}/testing/qemu-usbip/guest_audio.cpp)
target_link_libraries(qemu_guest_audio PRIVATE vx_warnings)
if(NOT VX_SANITIZE)
  # The guest's initramfs then needs no libraries for it; a sanitizer build copies them instead.
  target_link_options(qemu_guest_audio PRIVATE -static)
endif()
add_test(NAME usbip_qemu_kernel_test
  COMMAND ${PROJECT_SOURCE_DIR}/testing/qemu-usbip/run.sh $<TARGET_FILE:vexorandel-audio>
          ${CMAKE_CURRENT_BINARY_DIR}/qemu-console.log $<TARGET_FILE:qemu_guest_audio>)
set_tests_properties(usbip_qemu_kernel_test PROPERTIES
  LABELS "integration;slow" RUN_SERIAL TRUE SKIP_RETURN_CODE 77 TIMEOUT 300)
