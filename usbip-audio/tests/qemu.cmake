# The kernel's own USB/IP client and USB audio driver, in a QEMU guest booted from Debian's kernel
# package: vexorandel-audio serves inside the guest and its watchdog attaches both devices through
# vhci-hcd. Skipped (exit 77) where qemu-system-x86, linux-image-amd64 or busybox-static is missing.
add_test(NAME usbip_qemu_kernel_test
  COMMAND ${PROJECT_SOURCE_DIR}/testing/qemu-usbip/run.sh $<TARGET_FILE:vexorandel-audio>
          ${CMAKE_CURRENT_BINARY_DIR}/qemu-console.log)
set_tests_properties(usbip_qemu_kernel_test PROPERTIES
  LABELS "integration;slow" SKIP_RETURN_CODE 77 TIMEOUT 300)
