#!/usr/bin/env bash
# What the program costs beside a live call, each figure beside its anchor
# from the same run:
#   1. the native side of a two-source capture against two bare `parec`
#      (CPU and wake-ups, bench/native_session.sh);
#   2. capture to wire percentiles of a coaching session from kernel and
#      per-thread timestamps (bench/session.mjs, needs root and perf);
#   3. the whole program's CPU and wake-ups (all threads, split by process) in
#      three windows of a session of at least 4 minutes (the first minute,
#      once the tip list is full, after 3 minutes) against Chromium in app
#      mode showing the same interface fed the same kind of stream over one
#      event stream, and the memory of the whole program while it streams
#      (bench/companion.mjs);
#   4. start to the page's root rendered and idle PSS against Chromium in app
#      mode (bench/startup.sh, STARTUP_RUNS runs each, default 3).
# The load average is printed beside each part: the figures move with it.
# Ends with a table of every figure beside its anchor and target (met or
# missed, bench/summary.mjs).
#
#   bench/companion.sh [SECONDS] [ROUNDS]     (default 30 s, 3 rounds of part 1;
#                                              COMPANION_MINUTES for part 3, default 4)
#
# Needs a build (VANTORELL_BIN, VANTORELL_HARNESS as for the tests), the web
# build in dist/, and what scripts/setup installs (pulseaudio, sox, Xvfb,
# xcompmgr, WebKitWebDriver, chromium). A benchmark, never a test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
rounds=${2:-3}
if [[ ${VANTORELL_BENCH_ISOLATED:-} != 1 ]] && command -v unshare > /dev/null && command -v ip > /dev/null &&
  unshare --net true 2> /dev/null; then
  exec unshare --net env VANTORELL_BENCH_ISOLATED=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

figures=$(mktemp /tmp/vantorell-bench-figures.XXXXXX)
trap 'rm -f "$figures"' EXIT
export BENCH_FIGURES=$figures

# A part that fails leaves a line in the summary instead of ending the run.
part() { # name command...
  local name=$1 status=0
  shift
  "$@" || status=$?
  if ((status != 0)); then
    echo "$name: failed (exit $status)"
    printf '{"name":"%s","text":"failed (exit %d)","anchor":"","target":"","met":null,"load":"%s"}\n' \
      "$name" "$status" "$(loadavg)" >> "$figures"
  fi
}

echo "== native capture of two sources against two parec (load $(loadavg))"
part "native capture" "$root/bench/native_session.sh" "$seconds" "$rounds"

echo "== capture to wire (load $(loadavg))"
part "capture to wire" node "$root/bench/session.mjs" --seconds "$seconds" --speech-runs 0

echo "== the whole program while a session streams, against Chromium in app mode (load $(loadavg))"
part "the whole program" node "$root/bench/companion.mjs" --minutes "${COMPANION_MINUTES:-4}"

echo "== start and idle memory against Chromium in app mode (load $(loadavg))"
part "start" "$root/bench/startup.sh" "${STARTUP_RUNS:-3}"

echo "load at the end: $(loadavg)"
echo "== summary"
node "$root/bench/summary.mjs" "$figures"
