#!/usr/bin/env bash
# Runs both reply parsers over mutated frames with AddressSanitizer and UBSan (60 s by default).
# g++ builds it: the parsers use std::expected, which this machine's clang cannot compile, so the
# driver mutates frames itself; built with -DVX_LIBFUZZER the same entry point serves libFuzzer.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
out=build-fuzz
mkdir -p "$out"
g++ -std=c++2b -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=all -I. \
  soniox/fuzz/reply_fuzz.cpp soniox/replies.cpp base/json.cpp base/error.cpp \
  -lfmt -o "$out/soniox_reply_fuzz"
if ! "$out/soniox_reply_fuzz" "$seconds" >"$out/soniox_fuzz.log" 2>&1; then
  tail -n 40 "$out/soniox_fuzz.log" >&2
  echo "soniox reply fuzzer: failed (see $out/soniox_fuzz.log)" >&2
  exit 1
fi
cat "$out/soniox_fuzz.log"
