#!/bin/sh
# The usbip tool as a machine without the kernel's USB/IP client answers it. The journey test gives
# it to the audio service, so that the service's watchdog never imports the devices that the test's
# call application imports itself, whether or not this machine has the client.
[ "${1:-}" = "--tcp-port" ] && shift 2
case "${1:-}" in
port) echo "Imported USB devices"; echo "====================" ;;
detach) ;;
*) echo "usbip: error: open vhci_driver" >&2; exit 1 ;;
esac
