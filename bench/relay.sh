#!/usr/bin/env bash
# Relay figures on loopback against the reference coaching service: frame
# cadence at the service, the rate one socket writer sustains, and CPU and
# resident memory of a two-source session.
#
#   bench/relay.sh [SESSION_SECONDS]   (default 60)
#
# Needs the command harness (VANTORELL_HARNESS, default build/vantorell-harness),
# the coaching service's packages (npm ci in tools/coach-service) and
# pulseaudio, pulseaudio-utils and sox. Takes about SESSION_SECONDS + 60 s.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec node "$root/bench/relay-bench.mjs" "${1:-60}"
