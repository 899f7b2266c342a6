#!/usr/bin/env bash
# CPU and memory of the program while tips stream and at idle, as built and
# with accelerated compositing turned off from outside (bench/tips_stream.mjs),
# in a network of its own like the end-to-end tests (the interface calls the
# service address it was built with, 127.0.0.1:8787).
#
#   bench/tips_stream.sh [SECONDS]      (default 30; VANTORELL_BIN, VANTORELL_DIST_DIR)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ ${VANTORELL_BENCH_ISOLATED:-} != 1 ]] && command -v unshare > /dev/null && command -v ip > /dev/null &&
  unshare --net true 2> /dev/null; then
  exec unshare --net env VANTORELL_BENCH_ISOLATED=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
exec node "$root/bench/tips_stream.mjs" --seconds "${1:-30}"
