#!/usr/bin/env bash
# Start-up benchmark of the desktop program under a virtual X server.
#
# For each of RUNS runs (default 5) it starts the program with a fresh home
# folder and reports:
#   - the time from the process's start to the page's first script talking
#     to the native side (the "[ipc] page-script-started +Nms" trace line);
#   - once the page has loaded (its start-up calls answered, then a short
#     settle), the memory of the program with its web-view processes: the
#     proportional set size (Pss of /proc/PID/smaps_rollup) summed over the
#     program and all its descendants (WebKitWebProcess, WebKitNetworkProcess).
# and prints the medians.
#
#   bench/startup.sh [RUNS]        VANTORELL_BIN=/path/to/vantorell (default build/vantorell)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
BIN=${VANTORELL_BIN:-$here/../build/vantorell}
RUNS=${1:-${RUNS:-5}}
SETTLE_SECONDS=${SETTLE_SECONDS:-2}
PAGE_TIMEOUT_SECONDS=30

for tool in Xvfb awk; do
  command -v "$tool" >/dev/null || { echo "startup.sh: $tool is not installed" >&2; exit 2; }
done
[[ -x $BIN ]] || { echo "startup.sh: no program at $BIN (build it or set VANTORELL_BIN)" >&2; exit 2; }

work=$(mktemp -d)
xvfb_pid=""
program_pid=""
cleanup() {
  [[ -n $program_pid ]] && kill -KILL "$program_pid" 2>/dev/null || true
  [[ -n $xvfb_pid ]] && kill -TERM "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_xvfb() {
  Xvfb -displayfd 9 -screen 0 1280x800x24 -nolisten tcp 9>"$work/display" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [[ -s $work/display ]] && break
    sleep 0.05
  done
  [[ -s $work/display ]] || { echo "startup.sh: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$work/display")"
}

# Waits until the file holds a line matching the pattern, or the timeout.
wait_for_line() {
  local file=$1 pattern=$2 deadline=$((SECONDS + PAGE_TIMEOUT_SECONDS))
  while ((SECONDS < deadline)); do
    grep -Eq "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$program_pid" 2>/dev/null || return 1
    sleep 0.02
  done
  return 1
}

descendants_of() {
  local pid=$1 child
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
    descendants_of "$child"
  done
}

pss_kib() {
  awk '/^Pss:/ {print $2; found=1} END {if (!found) print 0}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0
}

median() {
  sort -n | awk '{v[NR]=$1} END {if (NR==0) {print "n/a"} else if (NR%2) {print v[(NR+1)/2]} else {print (v[NR/2]+v[NR/2+1])/2}}'
}

start_xvfb
echo "program: $BIN"
echo "display: $DISPLAY, runs: $RUNS, settle: ${SETTLE_SECONDS}s"

for run in $(seq "$RUNS"); do
  home="$work/home-$run"
  mkdir -p "$home"
  log="$work/stderr-$run"
  HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_CONFIG_HOME=$home/config \
    VANTORELL_TRACE_IPC=1 "$BIN" 2>"$log" >/dev/null &
  program_pid=$!

  if ! wait_for_line "$log" '^\[ipc\] page-script-started'; then
    echo "run $run: the page's script never started" >&2
    cat "$log" >&2
    exit 1
  fi
  started_ms=$(sed -nE 's/^\[ipc\] page-script-started \+([0-9]+)ms$/\1/p' "$log" | head -n1)
  # The page has loaded once its start-up calls are answered (version and
  # device list); a page that makes neither is given the settle time only.
  wait_for_line "$log" '^\[ipc\] plugin:app\|version (ok|error)' || true
  wait_for_line "$log" '^\[ipc\] list_audio_devices (ok|error)' || true
  sleep "$SETTLE_SECONDS"

  total=0
  breakdown=""
  for pid in $(descendants_of "$program_pid"); do
    kib=$(pss_kib "$pid")
    name=$(cat /proc/"$pid"/comm 2>/dev/null || echo "?")
    total=$((total + kib))
    breakdown+=" $name=$((kib / 1024))MiB"
  done
  echo "run $run: page script started +${started_ms} ms; PSS $((total / 1024)) MiB ($breakdown )"
  echo "$started_ms" >>"$work/started"
  echo "$total" >>"$work/pss"

  kill -TERM "$program_pid"
  wait "$program_pid" || echo "run $run: exit code $?" >&2
  program_pid=""
done

echo "median time to the page's first script: $(median <"$work/started") ms"
echo "median PSS of the program and its web-view processes: $(median <"$work/pss" | awk '{printf "%.1f", $1 / 1024}') MiB"
