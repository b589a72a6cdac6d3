# A CPU hog (`yes`) spinning on every core, for the scripts that run tests on a busy machine.
# Sourced: start_hogs starts them and has them stopped when the script exits; stop_hogs stops them.
hogs=()
stop_hogs() {
  for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${hogs[@]}"; do wait "$pid" 2>/dev/null || true; done
  hogs=()
}
start_hogs() {
  trap stop_hogs EXIT
  local _
  for _ in $(seq "$(nproc)"); do
    yes >/dev/null &
    hogs+=($!)
  done
}
