#!/usr/bin/env bash
# What the program costs beside a live call, each figure beside its anchor
# from the same run:
#   1. the native side of a two-source capture against two bare `parec`
#      (CPU and wake-ups, bench/native_session.sh);
#   2. capture to wire percentiles of a coaching session (bench/session.mjs);
#   3. the whole program's CPU and wake-ups (all threads, split by process) in
#      three windows of a session of at least 4 minutes (the first minute,
#      once the tip list is full, after 3 minutes) against Chromium in app
#      mode showing the same interface fed the same kind of stream over one
#      event stream (bench/companion.mjs);
#   4. start to the page's root rendered and idle PSS against Chromium in app
#      mode (bench/startup.sh, STARTUP_RUNS runs each, default 3).
# The load average is printed beside each part: the figures move with it.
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

echo "== native capture of two sources against two parec (load $(loadavg))"
"$root/bench/native_session.sh" "$seconds" "$rounds"

echo "== capture to wire (load $(loadavg))"
node "$root/bench/session.mjs" --seconds "$seconds" --speech-runs 0 | grep -E '^(capture to wire|frame inter-arrival)'

echo "== the whole program while a session streams, against Chromium in app mode (load $(loadavg))"
node "$root/bench/companion.mjs" --minutes "${COMPANION_MINUTES:-4}"
echo "== start and idle memory against Chromium in app mode (load $(loadavg))"
"$root/bench/startup.sh" "${STARTUP_RUNS:-3}"
echo "load at the end: $(loadavg)"
