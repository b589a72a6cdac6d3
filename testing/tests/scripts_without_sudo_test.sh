#!/usr/bin/env bash
# scripts/run and scripts/setup started by a user who is not root on a system without sudo: each
# stops at once, with one line that says what to do, before it installs, builds or starts anything.
# The user is "nobody" when the test runs as root; PATH is the system's without sudo, and a
# stand-in dpkg-query reports every package missing, so that scripts/setup has something to install.
#   scripts_without_sudo_test.sh PATH/TO/scripts
# Exit 0 passed, 1 failed, 77 skipped (root without the user nobody or setpriv).
set -euo pipefail
scripts=$1

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  if ! id nobody >/dev/null 2>&1 || ! command -v setpriv >/dev/null; then
    echo "skipped: needs the user nobody and setpriv"
    exit 77
  fi
  as_user=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups --)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
mkdir -m 0777 "$work/out"
# The scripts as that user can read them: the checkout may sit in a home only its owner can enter.
mkdir "$work/tree"
cp -R "$scripts" "$work/tree/scripts"
chmod -R a+rX "$work/tree"
scripts=$work/tree/scripts
# Every program of the system's PATH but sudo, and the stand-ins, which note that they ran.
mkdir "$work/bin"
for folder in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin; do
  # One ln for the whole folder; a name an earlier folder already gave stays as it is.
  if [ -d "$folder" ]; then ln -s "$folder"/* "$work/bin/" 2>/dev/null || true; fi
done
rm -f "$work/bin/sudo"
for name in dpkg-query apt-get cmake; do
  rm -f "$work/bin/$name"
  # shellcheck disable=SC2016 # expanded by the stand-in
  printf '#!/bin/sh\necho "$0 $*" >>"%s/out/ran"\nexit 1\n' "$work" >"$work/bin/$name"
  chmod 0755 "$work/bin/$name"
done

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# One script; its exit code and what it printed are left in $status and $said.
run() {
  rm -f "$work/out/ran"
  status=0
  said=$(cd "$work/out" && "${as_user[@]}" env -i PATH="$work/bin" HOME="$work/out" DISPLAY=:99 \
    VEXORANDEL_RUN_BUILD="$work/out/build" timeout 60 "$@" 2>&1) || status=$?
}

run "$scripts/setup" --no-web
[ "$status" -ne 0 ] || fail "scripts/setup went on without root or sudo: $said"
[ "$(echo "$said" | wc -l)" -eq 1 ] || fail "scripts/setup said more than one line: $said"
for words in "needs root" "no sudo" "su -c 'apt-get update && apt-get install -y --no-install-recommends g++ cmake"; do
  echo "$said" | grep -qF "$words" || fail "scripts/setup does not say \"$words\": $said"
done
if grep -q apt-get "$work/out/ran"; then fail "scripts/setup ran apt-get"; fi

run "$scripts/run"
[ "$status" -ne 0 ] || fail "scripts/run went on without root or sudo: $said"
[ "$(echo "$said" | wc -l)" -eq 1 ] || fail "scripts/run said more than one line: $said"
for words in "needs root" "no sudo" "su -c 'apt-get install -y sudo"; do
  echo "$said" | grep -qF "$words" || fail "scripts/run does not say \"$words\": $said"
done
[ ! -e "$work/out/ran" ] || fail "scripts/run began its work: $(cat "$work/out/ran")"
[ ! -e "$work/out/build" ] || fail "scripts/run made its build folder"
echo "passed"
