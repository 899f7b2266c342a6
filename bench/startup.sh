#!/usr/bin/env bash
# Start-up and memory of the program against Debian's Chromium in app mode
# showing the same built interface (served over a local HTTP server), on one
# virtual X server with a compositor, in alternating runs; prints each run,
# the medians and the ratios program / Chromium. A third contender is the
# program with WebKit's accelerated compositing off (the effect of the
# hardware-acceleration policy "never").
#
#   bench/startup.sh [RUNS]      (default 5; VANTORELL_BIN, VANTORELL_DIST_DIR, CHROMIUM)
#
# Installs Debian's chromium when it is missing (never when CI is set). Runs
# in a network namespace of its own when it can, so that its page server can
# take the service port that the interface was built with (8787).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
BIN=${VANTORELL_BIN:-$root/build/vantorell}
DIST=${VANTORELL_DIST_DIR:-$root/dist}
CHROMIUM=${CHROMIUM:-/usr/bin/chromium}
RUNS=${1:-${RUNS:-5}}

[[ -x $BIN ]] || { echo "startup.sh: no program at $BIN (build it or set VANTORELL_BIN)" >&2; exit 2; }
[[ -f $DIST/index.html ]] || { echo "startup.sh: no web build in $DIST" >&2; exit 2; }
for tool in Xvfb xcompmgr node; do
  command -v "$tool" > /dev/null || { echo "startup.sh: $tool is not installed (scripts/setup)" >&2; exit 2; }
done

if [[ ! -x $CHROMIUM ]]; then
  if [[ -n ${CI:-} ]]; then
    echo "startup.sh: no Chromium at $CHROMIUM, and nothing is installed in CI" >&2
    exit 2
  fi
  echo "startup.sh: installing Debian's chromium for the comparison"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends chromium
  CHROMIUM=/usr/bin/chromium
fi

run() {
  exec node "$root/bench/startup.mjs" --program "$BIN" --dist "$DIST" --chromium "$CHROMIUM" --runs "$RUNS"
}

if [[ ${VANTORELL_BENCH_ISOLATED:-} != 1 ]] && command -v unshare > /dev/null && command -v ip > /dev/null &&
  unshare --net true 2> /dev/null; then
  exec unshare --net env VANTORELL_BENCH_ISOLATED=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
run
