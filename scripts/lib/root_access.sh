# shellcheck shell=bash
# Root's steps (apt-get, the staged install, the audio service) run directly as root and through
# sudo for anyone else. A script checks this before its first step, so that a system without sudo
# hears what to do at once instead of after a long build.

# True when this user can run a command as root: it is root, or sudo is installed.
vx_has_root_access() {
  [ "$(id -u)" -eq 0 ] || command -v sudo >/dev/null 2>&1
}
