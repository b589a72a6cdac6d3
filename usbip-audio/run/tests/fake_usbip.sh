#!/usr/bin/env bash
# A stand-in for the usbip tool: keeps attachments in $FAKE_USBIP_STATE ("port busid host tcpport"
# lines), prints "port" in the Linux tool's format, logs every call to $FAKE_USBIP_LOG.
# $FAKE_USBIP_FAIL_ATTACH: bus id whose attach fails; $FAKE_USBIP_DELAY: seconds to sleep first;
# $FAKE_USBIP_GARBAGE: "port" prints noise instead.
set -u
state=${FAKE_USBIP_STATE:?}
[ -n "${FAKE_USBIP_LOG:-}" ] && echo "$*" >>"$FAKE_USBIP_LOG"
[ -n "${FAKE_USBIP_DELAY:-}" ] && sleep "$FAKE_USBIP_DELAY"
touch "$state"
tcp_port=3240
if [ "${1:-}" = "--tcp-port" ]; then tcp_port=$2; shift 2; fi
case "${1:-}" in
port)
  if [ -n "${FAKE_USBIP_GARBAGE:-}" ]; then printf '\x01\x02 garbage -> nowhere\nPort\n'; exit 0; fi
  echo "Imported USB devices"
  echo "===================="
  while read -r port bus host tport; do
    printf 'Port %02d: <Port in Use> at Full Speed(12Mbps)\n' "$port"
    echo "       unknown vendor : unknown product (ffff:a701)"
    echo "       $bus -> usbip://$host:$tport/$bus"
    echo "           -> remote bus/dev 001/001"
  done <"$state"
  ;;
attach)
  bus=$5
  if [ "${FAKE_USBIP_FAIL_ATTACH:-}" = "$bus" ]; then
    echo "usbip: error: import device" >&2
    exit 1
  fi
  port=0
  while grep -q "^$port " "$state"; do port=$((port + 1)); done
  echo "$port $bus $3 $tcp_port" >>"$state"
  ;;
detach)
  grep -v "^$3 " "$state" >"$state.new" || true
  mv "$state.new" "$state"
  ;;
*)
  echo "usbip: unknown command" >&2
  exit 1
  ;;
esac
