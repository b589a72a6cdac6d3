#!/usr/bin/env bash
# Boots Debian's own kernel under QEMU with a small initramfs in which vexorandel-audio serves its two
# devices on the guest's loopback and the kernel's vhci-hcd imports them through Debian's usbip tool.
# The guest has no network card at all, so nothing leaves it. Checks the console for the kernel's view
# of the devices (both ports attached, USB products named, snd-usb-audio cards created), then streams
# both ways at once through the kernel: a counting pattern written to the microphone's socket must come
# out of arecord bit-exact and without a gap, a counting pattern played by aplay must come out of the
# speaker's socket bit-exact, and the control socket must report both devices attached and in use
# meanwhile. The emulated guest runs slower than real time, so only content is checked, never rate.
#
# usage: run.sh <vexorandel-audio binary> <console log file or ""> <qemu_guest_audio binary>
# VX_QEMU_ACCEL=kvm|tcg chooses the accelerator (default: KVM when /dev/kvm opens, else TCG).
# VX_QEMU_TRACE=<file> also writes the guest's scheduler figures (/proc/<pid>/sched of the service's
# threads, vhci_rx, vhci_tx, arecord, aplay) and an ftrace of the streaming (scheduler switches and
# wake-ups, URB submission and completion) to that file, through a second serial port.
# Exit 0 passed, 1 failed, 77 skipped (qemu or a readable kernel image with its modules is missing).
set -euo pipefail

usage="usage: run.sh <vexorandel-audio binary> <console log file or \"\"> <qemu_guest_audio binary>"
program=${1:?$usage}
console_log=${2:-}
helper=${3:?$usage}
boot_timeout=${VX_QEMU_TIMEOUT:-240}
trace_serial=${VX_QEMU_TRACE:-}

skip() { echo "SKIP: $*"; exit 77; }
missing() { echo "FAIL: $* (scripts/setup installs it)"; exit 1; }

command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed (Debian package qemu-system-x86)"
command -v cpio >/dev/null || missing "cpio is not installed"
[ -x /bin/busybox ] || [ -x /usr/bin/busybox ] || missing "busybox is not installed (Debian package busybox-static)"
busybox=$(command -v busybox)
ldd "$busybox" >/dev/null 2>&1 && missing "$busybox is not static (Debian package busybox-static)"
[ -x /usr/sbin/usbip ] || missing "/usr/sbin/usbip is not installed (Debian package usbip)"
[ -x /usr/bin/arecord ] && [ -x /usr/bin/aplay ] && [ -d /usr/share/alsa ] ||
  missing "arecord and aplay are not installed (Debian package alsa-utils)"
[ -x "$program" ] || { echo "FAIL: $program is not an executable"; exit 1; }
[ -x "$helper" ] || { echo "FAIL: $helper is not an executable"; exit 1; }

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
  # A static binary has none (ldd then fails).
  { ldd "$src" 2>/dev/null || true; } | { grep -o '/[^ ]*' || true; } | while read -r lib; do
    [ -e "$root$lib" ] && continue
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
}

cp "$busybox" "$root/bin/busybox"
copy_with_libs "$program" /usr/sbin/vexorandel-audio
strip --strip-debug "$root/usr/sbin/vexorandel-audio" 2>/dev/null || true
copy_with_libs /usr/sbin/usbip /usr/sbin/usbip
copy_with_libs "$helper" /usr/bin/qemu_guest_audio
copy_with_libs /usr/bin/arecord /usr/bin/arecord
copy_with_libs /usr/bin/aplay /usr/bin/aplay
mkdir -p "$root/usr/share"
cp -r /usr/share/alsa "$root/usr/share/alsa"

# Modules in load order, dependencies first, each once. The service asks the kernel's TCP socket
# diagnostics who owns a connecting socket, and nothing in the guest would load them on demand.
: >"$root/lib/modules/order"
for m in inet_diag tcp_diag usbip-core vhci-hcd snd-usb-audio; do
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
# Kernel messages only in the log dumped at the end: on the console they would split our lines.
dmesg -n 1
mkdir -p /run/vexorandel /var/run/vhci_hcd
export VEXORANDEL_RUNTIME_DIR=/run/vexorandel VEXORANDEL_USBIP=/usr/sbin/usbip HOME=/tmp
# The service's own watchdog attaches both devices through usbip and vhci-hcd.
# A two-second buffer: the feeder tops the microphone's up to one second however slowly
# the emulated guest runs, and the speaker's reader may fall far behind without a frame being lost.
/usr/sbin/vexorandel-audio serve --port 3241 --buffer-ms 2000 >/tmp/serve.log 2>&1 &
serve=$!
i=0
while [ $i -lt 90 ]; do
  # One line per card names its driver: each card has a second line that names the device again.
  [ "$(grep -c 'USB-Audio - Vexorandel' /proc/asound/cards 2>/dev/null)" -ge 2 ] && break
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
mic=$(awk '/Vexorandel Mic/ { print $1; exit }' /proc/asound/cards)
speaker=$(awk '/Vexorandel Speaker/ { print $1; exit }' /proc/asound/cards)
if [ -n "$mic" ] && [ -n "$speaker" ]; then
  guest=/usr/bin/qemu_guest_audio
  runtime=/run/vexorandel
  # 3 s played into the speaker while 5 s are recorded from the mic, through one-second ALSA buffers
  # so that a stall of the emulated guest is no overrun, in 10 ms periods: ALSA gives up on a stream
  # (EIO) when no period completes within 1.1 times the buffer's length, which a slow guest on a
  # busy machine meets with 10 ms periods, not with the default quarter of the buffer. The speaker's
  # socket is read from before anything plays (connecting empties its buffer), so everything played
  # must come out of it; the status is asked while both stream.
  $guest pattern speaker 144000 /tmp/speaker-pattern.raw
  # Half a second of silence after it: stopping a stream cancels the transfers still on their way,
  # so the end of what was played is never certain to arrive, as with any USB sound card.
  head -c 96000 /dev/zero >>/tmp/speaker-pattern.raw
  $guest read-speaker $runtime 144000 120 /tmp/speaker.ready >/tmp/speaker.out 2>&1 &
  reader=$!
  i=0
  while [ ! -e /tmp/speaker.ready ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  echo "VX: --- streaming: arecord 5 s from card $mic, aplay 3 s into card $speaker"
  tracing=""
  if grep -q 'vx_trace=1' /proc/cmdline; then
    tracing=/sys/kernel/tracing
    mount -t tracefs tracefs $tracing
    echo 1 >/proc/sys/kernel/sched_schedstats
    echo 32768 >$tracing/buffer_size_kb
    for f in snd_complete_urb vhci_urb_enqueue vhci_urb_dequeue snd_pcm_period_elapsed snd_pcm_stop snd_usb_endpoint_stop snd_usb_endpoint_start usb_hcd_giveback_urb; do
      echo $f >>$tracing/set_ftrace_filter 2>/dev/null || echo "VX: trace: no $f"
    done
    echo function >$tracing/current_tracer
    echo 1 >$tracing/events/sched/sched_switch/enable
    echo 1 >$tracing/events/sched/sched_wakeup/enable
    echo 1 >$tracing/tracing_on
  fi
  $guest feed-mic $runtime 120 >/tmp/feed.out 2>&1 &
  feeder=$!
  arecord -D hw:$mic,0 --buffer-time=1000000 --period-time=10000 -f S16_LE -r 48000 -c 2 -d 5 -t raw /tmp/mic.raw >/tmp/arecord.out 2>&1 &
  recorder=$!
  aplay -D hw:$speaker,0 --buffer-time=1000000 --period-time=10000 -f S16_LE -r 48000 -c 2 -t raw /tmp/speaker-pattern.raw >/tmp/aplay.out 2>&1 &
  player=$!
  $guest status $runtime 30
  wait $recorder; echo "VX: arecord exit $?"
  if [ -n "$tracing" ]; then
    echo 0 >$tracing/tracing_on
    {
      for t in /proc/$serve/task/*; do echo "== service thread $(cat $t/comm) $t"; cat $t/sched; done
      for p in /proc/[0-9]*; do
        case "$(cat $p/comm 2>/dev/null)" in vhci_rx|vhci_tx|arecord|aplay|ksoftirqd*|qemu_guest_audi) echo "== $(cat $p/comm) $p"; cat $p/sched ;; esac
      done
      cat $tracing/trace
    } >/dev/ttyS1
  fi
  wait $player; echo "VX: aplay exit $?"
  cat /tmp/arecord.out /tmp/aplay.out
  kill $feeder 2>/dev/null; wait $feeder
  wait $reader
  cat /tmp/feed.out /tmp/speaker.out
  echo "VX: recorded $(wc -c </tmp/mic.raw) bytes"
  $guest check-mic /tmp/mic.raw 144000
fi
# Stopping a stream unlinks waiting transfers; the devices must still be there afterwards.
sleep 1
echo "VX: --- usbip port after streaming"
/usr/sbin/usbip port 2>&1 | sed -n 's/^ *\([0-9]*-[0-9]*\) -> \(.*\)/VX: after \1 -> \2/p'
echo "VX: transfers the kernel could not find: $(dmesg | grep -c 'cannot find a urb')"
# Detached, the sessions end and the service logs how its pacing went (late and caught-up counts).
for port in $(/usr/sbin/usbip port 2>/dev/null | sed -n 's/^Port \([0-9]*\):.*/\1/p'); do
  /usr/sbin/usbip detach -p "$port" >/dev/null 2>&1
done
sleep 1
grep 'session closed' /tmp/serve.log | sed 's/^[0-9]* \[[A-Z]*\] /VX: service: /'
echo "VX: --- kernel log"
dmesg | grep -iE 'usb|vhci|snd|urb' | grep -v 'USB/IP Virtual Host Controller\|hub found\|LPM\|bus registered' | tail -n 150
echo "VX: --- service log"
cat /tmp/serve.log
kill $serve 2>/dev/null
sleep 1
echo "VX: guest done"
poweroff -f
EOF
chmod 755 "$root/init"

(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

# KVM where this user can open /dev/kvm and the processor has hardware virtualization, the
# emulator (TCG) otherwise; VX_QEMU_ACCEL=tcg or kvm chooses. A /dev/kvm without VMX or SVM (a
# software one, such as kvm_pvm inside a cloud VM) runs only guest kernels built for it: Debian's
# kernel makes no progress there. Under the emulator the guest runs slower than real time, which
# the checks allow.
accel=${VX_QEMU_ACCEL:-}
if [ -z "$accel" ]; then
  accel=tcg
  if [ -c /dev/kvm ] && (exec 3<>/dev/kvm) 2>/dev/null && grep -qwE 'vmx|svm' /proc/cpuinfo; then accel=kvm; fi
fi
case "$accel" in
  kvm) accel_args=(-accel kvm -cpu host) ;;
  tcg) accel_args=(-accel tcg) ;;
  *) echo "FAIL: VX_QEMU_ACCEL must be kvm or tcg, not $accel"; exit 1 ;;
esac

echo "qemu-usbip: kernel $kernel, initramfs $(du -h "$work/initrd.gz" | cut -f1), $accel, time-out ${boot_timeout}s"
start=$(date +%s)
set +e
timeout "$boot_timeout" qemu-system-x86_64 "${accel_args[@]}" -m 512 -nographic -no-reboot -nic none \
  -kernel "/boot/vmlinuz-$kernel" -initrd "$work/initrd.gz" \
  ${trace_serial:+-serial mon:stdio -serial "file:$trace_serial"} \
  -append "console=ttyS0 quiet panic=-1${trace_serial:+ vx_trace=1}" </dev/null >"$work/console.log" 2>&1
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
check "both cards streamed" '^VX: --- streaming'
check "status: mic attached and in use" '^VX: status \{.*"mic":\{"attached":true,[^}]*"inUse":true'
check "status: speaker attached and in use" '^VX: status \{.*"speaker":\{"attached":true,[^}]*"inUse":true'
check "arecord finished" '^VX: arecord exit 0$'
check "aplay finished" '^VX: aplay exit 0$'
check "5 s recorded from the mic (960000 bytes)" '^VX: recorded 960000 bytes'
check "mic pattern recorded bit-exact without a gap" '^VX: mic pattern exact: '
check "speaker pattern read back bit-exact" '^VX: speaker pattern exact: 144000 frames'
check "mic still attached after streaming" '^VX: after 1-1 -> usbip://127\.0\.0\.1:3241/1-1'
check "speaker still attached after streaming" '^VX: after 1-2 -> usbip://127\.0\.0\.1:3241/1-2'
check "kernel found every transfer (no 'cannot find a urb')" '^VX: transfers the kernel could not find: 0$'
[ $failed -eq 0 ] || { echo "qemu-usbip: console output:"; cat "$work/console.txt"; }
exit $failed
