#!/usr/bin/env bash
# scripts/run started as root: through sudo the desktop program runs as $SUDO_USER, and without
# $SUDO_USER it refuses to start it at all; the audio service stays root's. The build is a stand-in
# whose install lays out two small programs that write down who ran them.
#   run_script_user_test.sh PATH/TO/scripts/run
# Exit 0 passed, 1 failed, 77 skipped (not root, or no unprivileged user "nobody").
set -euo pipefail
script=$1
if [ "$(id -u)" -ne 0 ] || ! id nobody >/dev/null 2>&1; then
  echo "skipped: needs root and the user nobody"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
build="$work/build"
mkdir -p "$build" "$work/programs"
mkdir -m 0777 "$work/out"

cat >"$work/programs/vexorandel-desktop" <<'PROGRAM'
#!/bin/sh
id -un >"$RUN_TEST_OUT/desktop"
PROGRAM
cat >"$work/programs/vexorandel-audio" <<'PROGRAM'
#!/bin/sh
id -un >"$RUN_TEST_OUT/audio"
exec sleep 30
PROGRAM
chmod 0755 "$work/programs/"*
echo "CMAKE_INSTALL_PREFIX:PATH=/opt/vexorandel" >"$build/CMakeCache.txt"
cat >"$build/cmake_install.cmake" <<CMAKE
file(INSTALL DESTINATION "/opt/vexorandel/bin" TYPE PROGRAM
     FILES "$work/programs/vexorandel-desktop" "$work/programs/vexorandel-audio")
CMAKE

run() {
  env -u SUDO_USER -u VEXORANDEL_RUN_AS_ROOT DISPLAY=:99 RUN_TEST_OUT="$work/out" VEXORANDEL_RUN_BUILD="$build" \
    VEXORANDEL_RUN_PREBUILT=1 VEXORANDEL_RUNTIME_DIR="$work/out" "$@"
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# As root without sudo: refused before anything is built or started.
if out=$(run "$script" 2>&1); then fail "root without SUDO_USER started the desktop program"; fi
echo "$out" | grep -q "does not run as root" || fail "the refusal does not say why: $out"
[ ! -e "$work/out/desktop" ] || fail "the desktop program ran"

# Through sudo: the desktop program as the user who called sudo, the service as root.
run env SUDO_USER=nobody "$script" >"$work/console" 2>&1 || fail "scripts/run failed: $(cat "$work/console")"
[ "$(cat "$work/out/desktop")" = nobody ] || fail "the desktop program ran as $(cat "$work/out/desktop")"
[ "$(cat "$work/out/audio")" = root ] || fail "the audio service ran as $(cat "$work/out/audio")"
grep -q "starting $build/stage/opt/vexorandel/bin/vexorandel-desktop as nobody" "$work/console" ||
  fail "the console does not say who runs the program: $(cat "$work/console")"
# The staged install is root's alone, as the set-up's check wants it.
for path in "$build/stage/opt/vexorandel/bin" "$build/stage/opt/vexorandel/bin/vexorandel-audio"; do
  if [ "$(stat -c %u "$path")" != 0 ] || [ $(($(stat -c %#a "$path") & 022)) != 0 ]; then
    fail "$path is not root's alone"
  fi
done
echo "passed"
