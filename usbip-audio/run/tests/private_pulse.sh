#!/usr/bin/env bash
# Starts a private PulseAudio in folder $1 with null devices named like real and virtual ones,
# waits until it answers, and prints its pid. Stop it with kill <pid>.
set -euo pipefail
dir=$1
mkdir -p "$dir/run"
cat >"$dir/pa.conf" <<'CONF'
load-module module-null-sink sink_name=usb_headphones sink_properties=device.description="USB\ Headphones"
load-module module-null-sink sink_name=vx_speaker sink_properties=device.description="Vexorandel\ Speaker\ Analog\ Stereo"
load-module module-null-sink sink_name=cable_input sink_properties=device.description="CABLE\ Input"
load-module module-null-source source_name=builtin_mic description="Built-in\ Mic"
load-module module-null-source source_name=vx_mic description="Vexorandel\ Mic\ Analog\ Stereo"
load-module module-native-protocol-unix
CONF
export XDG_RUNTIME_DIR="$dir/run" HOME="$dir"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit -F "$dir/pa.conf" \
  --log-target="file:$dir/pulse.log" </dev/null >/dev/null 2>&1 &
pid=$!
for _ in $(seq 100); do
  if PULSE_SERVER="unix:$dir/run/pulse/native" pactl info >/dev/null 2>&1; then
    echo "$pid"
    exit 0
  fi
  sleep 0.05
done
kill "$pid" 2>/dev/null || true
echo "PulseAudio did not start (see $dir/pulse.log)" >&2
exit 1
