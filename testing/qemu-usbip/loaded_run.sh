#!/usr/bin/env bash
# The kernel test on a busy machine: each run starts two instances of testing/qemu-usbip/run.sh at
# once while a CPU hog (`yes`) spins on every core, and passes when both instances pass. Prints each
# run's outcome and, at the end, how many runs passed. Not part of .ci/run (several minutes).
#
# usage: loaded_run.sh [runs] [build folder]   (defaults: 10 runs, build)
# VX_QEMU_ACCEL is passed on to run.sh. A failed instance's output and console log stay in the
# folder named at the end; it is removed when every run passed.
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-10}
build=${2:-build}
program=$build/usbip-audio/vexorandel-audio
helper=$build/usbip-audio/qemu_guest_audio
[ -x "$program" ] && [ -x "$helper" ] || {
  echo "loaded run: build $program and $helper first (cmake --build $build --target vexorandel-audio qemu_guest_audio)"
  exit 1
}

# Two emulated guests beside a hog per core run several times slower than alone.
export VX_QEMU_TIMEOUT=${VX_QEMU_TIMEOUT:-600}
logs=$(mktemp -d /tmp/vx-qemu-loaded.XXXXXX)
# shellcheck source=testing/cpu_hogs.sh
source testing/cpu_hogs.sh
cores=$(nproc)
start_hogs

passed=0
for run in $(seq "$runs"); do
  pids=()
  for instance in 1 2; do
    testing/qemu-usbip/run.sh "$program" "$logs/run$run-$instance.console" "$helper" >"$logs/run$run-$instance.out" 2>&1 &
    pids+=($!)
  done
  outcome=()
  for pid in "${pids[@]}"; do
    if wait "$pid"; then outcome+=(pass); else outcome+=("fail($?)"); fi
  done
  if [ "${outcome[0]}" = pass ] && [ "${outcome[1]}" = pass ]; then
    passed=$((passed + 1))
    rm -f "$logs/run$run-"*
  fi
  echo "run $run: ${outcome[*]} (load $(cut -d' ' -f1 /proc/loadavg))"
done
stop_hogs
echo "loaded kernel test: $passed of $runs runs passed (two instances at once, $cores CPU hogs, $(nproc) cores)"
if [ "$passed" -eq "$runs" ]; then
  rm -rf "$logs"
  exit 0
fi
echo "logs of the failed instances: $logs"
exit 1
