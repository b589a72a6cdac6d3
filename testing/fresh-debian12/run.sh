#!/usr/bin/env bash
# Types the README's commands on a stock Debian 12 the way a new user would: builds a fresh bookworm
# chroot with debootstrap (only git and ca-certificates added), clones this checkout's HEAD into root's
# home folder there, and runs scripts/setup, scripts/test and then scripts/run for a few seconds.
# Prints how long each phase took. Needs root, debootstrap, a Debian mirror, about 9 GB and half an hour
# or more, which is why CI does not run it.
#
#   sudo testing/fresh-debian12/run.sh [--keep] [FOLDER]
#
# FOLDER (default: a new folder under /var/tmp) holds the chroot. Without --keep it is removed at the
# end; with --keep it stays, and a later run given the same FOLDER skips debootstrap (so a run after a
# fix takes minutes, though it no longer starts from a stock system).
# DEBIAN_MIRROR overrides http://deb.debian.org/debian.
set -euo pipefail

keep=0
root=
for arg in "$@"; do
  case $arg in
    --keep) keep=1 ;;
    -*) echo "fresh-debian12: unknown option $arg" >&2; exit 2 ;;
    *) root=$arg ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-debian12: needs root (debootstrap, chroot, mounts)" >&2
  exit 1
fi
if ! command -v debootstrap >/dev/null; then
  echo "fresh-debian12: needs debootstrap (apt-get install debootstrap)" >&2
  exit 1
fi

repo=$(cd "$(dirname "$0")/../.." && pwd)
commit=$(git -C "$repo" rev-parse HEAD)
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
[ -n "$root" ] || root=$(mktemp -d /var/tmp/vx-debian12-XXXXXX)
mkdir -p "$root"
# mktemp makes the folder 0700; as the chroot's / it would keep every user but root out of the whole
# system (no user could load libc), where a stock system's / is 0755.
chmod 0755 "$root"
root=$(cd "$root" && pwd)
if [ "$root" = / ]; then
  echo "fresh-debian12: the chroot cannot be /" >&2
  exit 1
fi

mounted=()
mounts_under_root() { findmnt -rn -o TARGET | awk -v r="$root" '$0 == r || index($0, r "/") == 1'; }
# Processes still running inside the chroot (a daemon a test left behind) would keep its mounts busy.
stop_chroot_processes() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill "${p#/proc/}" 2>/dev/null
  done
  return 0
}
cleanup() {
  local status=$? i
  stop_chroot_processes
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
  done
  # Only a chroot with nothing mounted in it may be removed: a bind mount of /dev or /sys would go too.
  if [ "$keep" -eq 0 ]; then
    if [ -z "$(mounts_under_root)" ]; then
      rm -rf --one-file-system "$root"
    else
      echo "fresh-debian12: $root still has mounts; left in place" >&2
    fi
  else
    echo "fresh-debian12: the chroot stays in $root"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mount_in() {  # mount_in TARGET MOUNT-ARGS...
  local target="$root$1"
  shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounted+=("$target")
}

phase_names=()
phase_seconds=()
phase() {  # phase NAME COMMAND...
  local name=$1 start status=0
  shift
  echo "== $name"
  start=$(date +%s)
  "$@" || status=$?
  phase_names+=("$name")
  phase_seconds+=($(($(date +%s) - start)))
  if [ "$status" -ne 0 ]; then
    echo "fresh-debian12: $name failed with exit code $status" >&2
    report
    exit "$status"
  fi
}
report() {
  local i
  echo "== timings (chroot: $root, commit $commit)"
  for i in "${!phase_names[@]}"; do
    printf '%-12s %4d min %02d s\n' "${phase_names[i]}" $((phase_seconds[i] / 60)) $((phase_seconds[i] % 60))
  done
}

bootstrap() {
  debootstrap --include=git,ca-certificates bookworm "$root" "$mirror"
  # What the installer writes besides the main suite.
  cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://security.debian.org/debian-security bookworm-security main
EOF
  touch "$root/.vx-bootstrapped"
}

# A host behind a TLS-inspecting proxy trusts the proxy through certificates of its own in the local
# store; the chroot gets the same ones, or every fetch over https would fail there for that reason alone.
# Node's fetches take them from NODE_EXTRA_CA_CERTS (its builds carry a store of their own).
chroot_env=()
carry_local_certificates() {
  shopt -s nullglob
  local certs=(/usr/local/share/ca-certificates/*.crt)
  shopt -u nullglob
  [ ${#certs[@]} -gt 0 ] || return 0
  echo "fresh-debian12: carrying the host's local CA certificates: ${certs[*]}"
  cp "${certs[@]}" "$root/usr/local/share/ca-certificates/"
  chroot "$root" update-ca-certificates >/dev/null
  chroot_env=(NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt)
}

# A command line typed as root inside the chroot, with a login's plain environment.
in_chroot() {
  chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${chroot_env[@]}" /bin/bash -c "$1"
}

clone() {
  rm -rf "$root/root/vexorandel"
  git clone --quiet --no-hardlinks "$repo" "$root/root/vexorandel"
  git -C "$root/root/vexorandel" checkout --quiet "$commit"
  chmod 0700 "$root/root"
}

# scripts/run until the program has been up a while: it has to get as far as the program's start line.
# It builds its own folder first (build-run); the chroot has no user but root, and no display but the
# virtual one that scripts/run names when there is none.
run_briefly() {
  local log=$root/root/run.log
  in_chroot 'cd /root/vexorandel && VEXORANDEL_RUN_AS_ROOT=1 xvfb-run -a timeout -s INT 300 scripts/run' >"$log" 2>&1 ||
    true
  cat "$log"
  grep -q "Vexorandel Audio .* starting" "$log"
}

if [ -f "$root/.vx-bootstrapped" ]; then
  echo "fresh-debian12: reusing the system in $root"
else
  phase debootstrap bootstrap
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount_in /proc -t proc proc
mount_in /sys -t sysfs sysfs
mount_in /dev --bind /dev
mount_in /dev/pts --bind /dev/pts
mount_in /dev/shm -t tmpfs -o mode=1777 tmpfs

carry_local_certificates
phase clone clone
phase setup in_chroot 'cd /root/vexorandel && scripts/setup'
phase test in_chroot 'cd /root/vexorandel && scripts/test'
phase run run_briefly
report
