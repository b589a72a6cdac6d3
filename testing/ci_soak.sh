#!/usr/bin/env bash
# The whole test command on a busy machine, from a fresh clone each time: each run clones the branch
# (main unless given) of the repository this script sits in into a private temporary folder, and runs
# the README's test command (scripts/test) there while a CPU hog (`yes`) spins on every core. Prints
# each run's failed tests and, at the end, how many runs passed. Not part of .ci/run (25 minutes or
# more a run).
#
# usage: ci_soak.sh [runs] [branch]   (defaults: 3 runs, main)
# A failed run's clone and output stay in the folder named at the end; a passed run's are removed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
branch=${2:-main}
case $runs in '' | *[!0-9]*) echo "ci soak: runs must be a number, not '$runs'" >&2; exit 2 ;; esac
git -C "$here" rev-parse --verify --quiet "refs/heads/$branch" >/dev/null || {
  echo "ci soak: $here has no branch '$branch'" >&2
  exit 2
}

# mktemp makes it 0700, as a home folder is: tests that drop to another uid must cope.
work=$(mktemp -d /tmp/vx-ci-soak.XXXXXX)
# shellcheck source=testing/cpu_hogs.sh
source "$here/testing/cpu_hogs.sh"
cores=$(nproc)
start_hogs

# What failed in one run's output: ctest's list of failed tests, a format check, the web suite.
failures() {
  sed -n '/The following tests FAILED:/,/^Errors while running CTest/p' "$1" | grep -E '^\s+[0-9]+ - ' || true
  grep -E '^test: C\+\+ sources are not formatted' "$1" || true
  grep -E '^npm (ERR!|error)' "$1" | head -5 || true
}

passed=0
for run in $(seq "$runs"); do
  clone=$work/run$run
  log=$work/run$run.log
  started=$(date +%s)
  if ! git clone --quiet --branch "$branch" "$here" "$clone" >"$log" 2>&1; then
    echo "run $run: the clone failed:"
    cat "$log"
    continue
  fi
  commit=$(git -C "$clone" rev-parse --short HEAD)
  rc=0
  (cd "$clone" && scripts/test) >>"$log" 2>&1 || rc=$?
  minutes=$((($(date +%s) - started + 30) / 60))
  if [ "$rc" -eq 0 ]; then
    passed=$((passed + 1))
    echo "run $run ($commit): passed in $minutes min (load $(cut -d' ' -f1 /proc/loadavg))"
    rm -rf "$clone" "$log"
  else
    echo "run $run ($commit): failed (rc $rc) in $minutes min; output in $log"
    failures "$log" | sed 's/^/  /'
  fi
done
stop_hogs
echo "ci soak: $passed of $runs runs passed ($cores CPU hogs beside each, $(nproc) cores, branch $branch)"
if [ "$passed" -eq "$runs" ]; then
  rm -rf "$work"
  exit 0
fi
echo "clones and output of the failed runs: $work"
exit 1
