#!/usr/bin/env bash
# Builds the USB/IP parser fuzzer with clang's libFuzzer and runs it (60 s by default).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
out=build-fuzz
mkdir -p "$out/usbip-corpus"
src=usbip-audio
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I. \
  "$src/fuzz/wire_fuzz.cpp" "$src/wire.cpp" "$src/device.cpp" "$src/descriptors.cpp" "$src/ring.cpp" \
  -lfmt -o "$out/usbip_wire_fuzz"
status=0
"$out/usbip_wire_fuzz" -max_total_time="$seconds" -max_len=65536 -print_final_stats=1 \
  -artifact_prefix="$out/" "$out/usbip-corpus" >"$out/usbip_fuzz.log" 2>&1 || status=$?
grep -E "stat::number_of_executed_units|ERROR|SUMMARY" "$out/usbip_fuzz.log" || true
if [ "$status" -ne 0 ]; then
  echo "usbip fuzzer: found a failing input (see $out/usbip_fuzz.log)" >&2
  exit 1
fi
echo "usbip fuzzer: no failure in ${seconds} s"
