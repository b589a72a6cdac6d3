#!/usr/bin/env bash
# Boots Debian's own kernel under QEMU with a small initramfs in which vexorandel-audio serves its two
# devices on the guest's loopback and the kernel's vhci-hcd imports them through Debian's usbip tool.
# The guest has no network card at all, so nothing leaves it. Checks the console for the kernel's view
# of the devices: both ports attached, USB products named, snd-usb-audio cards created.
#
# usage: run.sh <vexorandel-audio binary> [console log file]
# Exit 0 passed, 1 failed, 77 skipped (qemu, the kernel package or a tool is missing).
set -euo pipefail

program=${1:?usage: run.sh <vexorandel-audio binary> [console log file]}
console_log=${2:-}
boot_timeout=${VX_QEMU_TIMEOUT:-240}

skip() { echo "SKIP: $*"; exit 77; }

command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed (Debian package qemu-system-x86)"
command -v cpio >/dev/null || skip "cpio is not installed"
[ -x /bin/busybox ] || [ -x /usr/bin/busybox ] || skip "busybox is not installed (Debian package busybox-static)"
busybox=$(command -v busybox)
ldd "$busybox" >/dev/null 2>&1 && skip "$busybox is not static (install busybox-static)"
[ -x /usr/sbin/usbip ] || skip "/usr/sbin/usbip is not installed (Debian package usbip)"
[ -x "$program" ] || { echo "FAIL: $program is not an executable"; exit 1; }

# The newest installed kernel that has its modules next to it.
kernel=""
for image in $(ls -v /boot/vmlinuz-* 2>/dev/null | sort -rV); do
  version=${image#/boot/vmlinuz-}
  if [ -r "$image" ] && [ -f "/lib/modules/$version/modules.dep" ]; then kernel=$version; break; fi
done
[ -n "$kernel" ] || skip "no readable /boot/vmlinuz-* with its /lib/modules (Debian package linux-image-amd64)"

work=$(mktemp -d /tmp/vx-qemu-usbip.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root"/{bin,sbin,usr/sbin,usr/bin,lib/modules,proc,sys,dev,run,tmp,var/run,etc}

# A binary plus every shared library it loads, at the same paths.
copy_with_libs() {
  local src=$1 dst=$2
  mkdir -p "$root$(dirname "$dst")"
  cp -L "$src" "$root$dst"
  ldd "$src" | grep -o '/[^ ]*' | while read -r lib; do
    [ -e "$root$lib" ] && continue
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
}

cp "$busybox" "$root/bin/busybox"
copy_with_libs "$program" /usr/sbin/vexorandel-audio
strip --strip-debug "$root/usr/sbin/vexorandel-audio" 2>/dev/null || true
copy_with_libs /usr/sbin/usbip /usr/sbin/usbip
if [ -x /usr/bin/arecord ] && [ -d /usr/share/alsa ]; then
  copy_with_libs /usr/bin/arecord /usr/bin/arecord
  mkdir -p "$root/usr/share"
  cp -r /usr/share/alsa "$root/usr/share/alsa"
fi

# Modules in load order, dependencies first, each once.
: >"$root/lib/modules/order"
for m in usbip-core vhci-hcd snd-usb-audio; do
  modprobe -S "$kernel" --show-depends "$m" | awk '$1 == "insmod" { print $2 }'
done | awk '!seen[$0]++' | while read -r ko; do
  name=$(basename "$ko")
  case "$ko" in
    *.ko.xz) xz -dc "$ko" >"$root/lib/modules/${name%.xz}"; name=${name%.xz} ;;
    *.ko.zst) zstd -qdc "$ko" >"$root/lib/modules/${name%.zst}"; name=${name%.zst} ;;
    *) cp "$ko" "$root/lib/modules/$name" ;;
  esac
  echo "$name" >>"$root/lib/modules/order"
done

cat >"$root/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
ip link set lo up
for m in $(cat /lib/modules/order); do insmod /lib/modules/$m || echo "VX: insmod $m failed"; done
echo "VX: modules loaded"
mkdir -p /run/vexorandel /var/run/vhci_hcd
export VEXORANDEL_RUNTIME_DIR=/run/vexorandel VEXORANDEL_USBIP=/usr/sbin/usbip HOME=/tmp
# The service's own watchdog attaches both devices through usbip and vhci-hcd.
/usr/sbin/vexorandel-audio serve --port 3241 >/tmp/serve.log 2>&1 &
serve=$!
i=0
while [ $i -lt 90 ]; do
  [ "$(grep -c 'Vexorandel' /proc/asound/cards 2>/dev/null)" -ge 2 ] && break
  sleep 1; i=$((i + 1))
done
sleep 2
echo "VX: waited ${i}s for the sound cards"
echo "VX: --- usbip port"
/usr/sbin/usbip port 2>&1
echo "VX: --- /proc/asound/cards"
cat /proc/asound/cards
echo "VX: --- usb products"
for d in /sys/bus/usb/devices/*; do
  [ -f "$d/product" ] && echo "VX: usb $(basename $d) $(cat $d/idVendor):$(cat $d/idProduct) product=$(cat $d/product)"
done
for c in /proc/asound/card[0-9]*; do
  for s in $c/stream[0-9]*; do [ -f "$s" ] && { echo "VX: --- $s"; cat "$s"; }; done
done
if [ -x /usr/bin/arecord ]; then
  mic=$(grep -B0 'Vexorandel Mic' /proc/asound/cards | head -n1 | awk '{print $1}')
  if [ -n "$mic" ]; then
    echo "VX: --- arecord 1 s from card $mic"
    arecord -q -D hw:$mic,0 -f S16_LE -r 48000 -c 2 -d 1 -t raw /tmp/mic.raw 2>&1
    echo "VX: recorded $(wc -c </tmp/mic.raw) bytes"
  fi
fi
# Stopping a recording unlinks waiting transfers; the device must still be there afterwards.
sleep 1
echo "VX: --- usbip port after recording"
/usr/sbin/usbip port 2>&1 | sed -n 's/^ *\([0-9]*-[0-9]*\) -> \(.*\)/VX: after \1 -> \2/p'
echo "VX: --- kernel log"
dmesg | grep -iE 'usb|vhci|snd|urb' | tail -n 60
echo "VX: --- service log"
cat /tmp/serve.log
kill $serve 2>/dev/null
sleep 1
echo "VX: guest done"
poweroff -f
EOF
chmod 755 "$root/init"

(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

echo "qemu-usbip: kernel $kernel, initramfs $(du -h "$work/initrd.gz" | cut -f1), time-out ${boot_timeout}s"
start=$(date +%s)
set +e
timeout "$boot_timeout" qemu-system-x86_64 -m 512 -nographic -no-reboot -nic none \
  -kernel "/boot/vmlinuz-$kernel" -initrd "$work/initrd.gz" \
  -append "console=ttyS0 quiet panic=-1" </dev/null >"$work/console.log" 2>&1
qemu_status=$?
set -e
elapsed=$(( $(date +%s) - start ))
tr -d '\r' <"$work/console.log" >"$work/console.txt"
[ -n "$console_log" ] && cp "$work/console.txt" "$console_log"
grep -E '^VX: |^ *[0-9]+ \[|^Port |^ +[0-9]+-[0-9]+ ->|^Vexorandel |Format:|Rates:|Channels:|usb 1-[12]: (New|Product)' \
  "$work/console.txt" | grep -v 'USB/IP Virtual Host Controller' || true
echo "qemu-usbip: guest ran ${elapsed}s, qemu status $qemu_status"

failed=0
check() {
  local what=$1; shift
  local flags=-qE
  [ $# -gt 1 ] && { flags="-q $1"; shift; }
  if grep $flags "$1" "$work/console.txt"; then echo "ok: $what"; else echo "FAIL: $what"; failed=1; fi
}
check "guest finished" '^VX: guest done'
check "vhci port holds 1-1" 'usbip://127\.0\.0\.1:3241/1-1'
check "vhci port holds 1-2" 'usbip://127\.0\.0\.1:3241/1-2'
check "USB device Vexorandel Mic ffff:a701" 'VX: usb .* ffff:a701 product=Vexorandel Mic$'
check "USB device Vexorandel Speaker ffff:a702" 'VX: usb .* ffff:a702 product=Vexorandel Speaker$'
check "ALSA card for Vexorandel Mic" '^ *[0-9]+ \[.*\]: USB-Audio - Vexorandel Mic'
check "ALSA card for Vexorandel Speaker" '^ *[0-9]+ \[.*\]: USB-Audio - Vexorandel Speaker'
check "ALSA mic capture S16_LE 48000 Hz stereo" -zP 'Capture:(?:(?!VX:)[\s\S])*Format: S16_LE(?:(?!VX:)[\s\S])*Channels: 2(?:(?!VX:)[\s\S])*Rates: 48000'
check "ALSA speaker playback S16_LE 48000 Hz stereo" -zP 'Playback:(?:(?!VX:)[\s\S])*Format: S16_LE(?:(?!VX:)[\s\S])*Channels: 2(?:(?!VX:)[\s\S])*Rates: 48000'
if grep -q 'VX: --- arecord' "$work/console.txt"; then
  check "1 s recorded from the mic (192000 bytes)" '^VX: recorded 192000 bytes'
  check "mic still attached after the recording" '^VX: after 1-1 -> usbip://127\.0\.0\.1:3241/1-1'
  check "speaker still attached after the recording" '^VX: after 1-2 -> usbip://127\.0\.0\.1:3241/1-2'
fi
if grep -q 'cannot find a urb' "$work/console.txt"; then echo "FAIL: kernel lost a transfer (cannot find a urb)"; failed=1; fi
[ $failed -eq 0 ] || { echo "qemu-usbip: console output:"; cat "$work/console.txt"; }
exit $failed
