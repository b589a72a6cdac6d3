#!/usr/bin/env bash
# Installs the build into a staging folder (DESTDIR) and checks what lands where.
# Usage: install_test.sh <build dir> <prefix> <data dir> <icon source dir> <1 when the desktop program is built>
set -euo pipefail
build=$1 prefix=$2 data=$3 icons=$4 with_desktop=$5
stage=$(mktemp -d /tmp/vx-install-XXXXXX)
trap 'rm -rf "$stage"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

DESTDIR=$stage cmake --install "$build" >/dev/null

programs=(vexorandel-audio)
[ "$with_desktop" = 1 ] && programs+=(vexorandel-desktop)
for program in "${programs[@]}"; do
  [ -x "$stage$prefix/bin/$program" ] || fail "$prefix/bin/$program is missing"
done

entry=$stage$data/applications/vexorandel.desktop
[ -f "$entry" ] || fail "the desktop entry is missing"
desktop-file-validate "$entry" || fail "the desktop entry does not validate"
grep -qx "Exec=$prefix/bin/vexorandel-desktop" "$entry" || fail "the entry does not start $prefix/bin/vexorandel-desktop"
grep -qx "Icon=vexorandel" "$entry" || fail "the entry does not name the icon"

for size in 16 24 32 48 64 128 256; do
  icon=$stage$data/icons/hicolor/${size}x${size}/apps/vexorandel.png
  cmp -s "$icon" "$icons/vexorandel-$size.png" || fail "icon ${size}x${size} is missing or differs"
done

action=$stage$data/polkit-1/actions/app.vexorandel.audio.setup.policy
grep -q "<annotate key=\"org.freedesktop.policykit.exec.path\">$prefix/bin/vexorandel-audio</annotate>" "$action" \
  || fail "the polkit action does not name $prefix/bin/vexorandel-audio"

# Nothing may land outside the prefix and the data folder.
strays=$(cd "$stage" && find . -type f | grep -v -e "^.$prefix/bin/" -e "^.$data/" || true)
[ -z "$strays" ] || fail "unexpected files: $strays"
echo "install test: ${programs[*]}, the entry, $(ls "$stage$data/icons/hicolor" | wc -l) icon sizes and the polkit action are in place"
