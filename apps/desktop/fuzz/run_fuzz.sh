#!/usr/bin/env bash
# Runs the settings reader's fuzzer (60 s by default). CMake builds it with clang++-19's libFuzzer.
set -euo pipefail
cd "$(dirname "$0")/../../.."
seconds=${1:-60}
build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target desktop_settings_fuzz
out=$build/apps/desktop/fuzz
mkdir -p "$out/corpus"
status=0
# New inputs go to the build folder; the seeds in the source folder are only read.
"$out/settings_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -dict=apps/desktop/fuzz/settings.dict -artifact_prefix="$out/" "$out/corpus" apps/desktop/fuzz/corpus \
  >"$out/settings_fuzz.log" 2>&1 || status=$?
grep -E "stat::number_of_executed_units|ERROR|SUMMARY" "$out/settings_fuzz.log" || true
if [ "$status" -ne 0 ]; then
  echo "settings fuzzer: found a failing input (see $out/settings_fuzz.log)" >&2
  exit 1
fi
echo "settings fuzzer: no failure in ${seconds} s"
