# shellcheck shell=bash disable=SC2034
# Sourced by scripts/setup, scripts/test and scripts/run (bash): puts a Node.js new enough for the web
# interface's toolchain first on PATH, so that every process they start (npm, the web suite) finds it.
# The system's node is used when it is new enough; otherwise the pinned build that scripts/setup
# fetched into the user's cache folder (see scripts/node/), when it is there. Changes nothing else.

# vite needs 20.19 or later within the 20 line.
vx_node_min_major=20
vx_node_min_minor=19
vx_node_cache="${XDG_CACHE_HOME:-${HOME:?HOME is not set}/.cache}/vexorandel/node"
vx_node_bin="$vx_node_cache/bin"
vx_node_stamp="$vx_node_cache/node_modules/.vx-lock-stamp"

# True when the `node` first on PATH is new enough.
vx_node_ok() {
  local version
  version=$(node --version 2>/dev/null) || return 1
  [[ $version =~ ^v([0-9]+)\.([0-9]+)\. ]] || return 1
  local major=${BASH_REMATCH[1]} minor=${BASH_REMATCH[2]}
  ((major > vx_node_min_major || (major == vx_node_min_major && minor >= vx_node_min_minor)))
}

# Where the node in use comes from: "system", "cache" or "none" (none new enough).
vx_node_source=none

vx_use_node() {
  local bin=$vx_node_bin
  # Only a complete fetch: the stamp is written after npm finished unpacking.
  if ! vx_node_ok && [ -f "$vx_node_stamp" ] && [ -x "$bin/node" ] && [[ ":$PATH:" != *":$bin:"* ]]; then
    PATH="$bin:$PATH"
    export PATH
  fi
  if ! vx_node_ok; then
    vx_node_source=none
    return 1
  fi
  if [ "$(command -v node)" = "$bin/node" ]; then vx_node_source=cache; else vx_node_source=system; fi
}

vx_use_node || true
