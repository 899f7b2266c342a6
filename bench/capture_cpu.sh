#!/usr/bin/env bash
# CPU cost of capture: a microphone and a system-audio capture thread running
# on a private PulseAudio server while tones play on both, measured from
# /proc over a fixed window (default 30 s).
#
#   bench/capture_cpu.sh [SECONDS]
#
# Needs the command harness (VANTORELL_HARNESS, default build/vantorell-harness)
# and pulseaudio, pulseaudio-utils and sox. Prints the harness process's CPU
# time as a percentage of one core, then the share of each thread.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
harness=${VANTORELL_HARNESS:-$root/build/vantorell-harness}
seconds=${1:-30}
[[ -x $harness ]] || { echo "no harness at $harness" >&2; exit 1; }

work=$(mktemp -d /tmp/vantorell-capture-cpu.XXXXXX)
server_dir=/tmp/vantorell-pulse-bench-$$
players=()
harness_pid=

cleanup() {
  exec 3>&- 2> /dev/null || true
  if [[ -n $harness_pid ]]; then
    for _ in $(seq 50); do kill -0 "$harness_pid" 2> /dev/null || break; sleep 0.1; done
    kill "$harness_pid" 2> /dev/null || true
  fi
  for pid in "${players[@]}"; do kill "$pid" 2> /dev/null || true; done
  "$root/scripts/pulse-test-server" stop "$server_dir" || true
  rm -rf "$work"
}
trap cleanup EXIT

eval "$("$root/scripts/pulse-test-server" start "$server_dir")"

tone_seconds=$((seconds + 15))
sox -D -n -r 48000 -c 2 -b 16 "$work/mic.wav" synth "$tone_seconds" sine 440 vol 0.5
sox -D -n -r 48000 -c 2 -b 16 "$work/spk.wav" synth "$tone_seconds" sine 1000 vol 0.5
paplay -d micsink "$work/mic.wav" & players+=($!)
paplay -d spk "$work/spk.wav" & players+=($!)

mkfifo "$work/in"
"$harness" < "$work/in" > "$work/out.jsonl" 2> "$work/err.txt" &
harness_pid=$!
exec 3> "$work/in"

send() { printf '%s\n' "$1" >&3; }

wait_for_line() {
  local pattern=$1 _
  for _ in $(seq 100); do
    grep -q -- "$pattern" "$work/out.jsonl" && return 0
    sleep 0.1
  done
  echo "timed out waiting for $pattern; stderr:" >&2
  cat "$work/err.txt" >&2
  exit 1
}

# utime + stime in clock ticks, from a /proc stat line (fields after the
# parenthesised name, which may hold spaces).
ticks_of() {
  local rest
  rest=$(sed 's/^.*) //' "$1" 2> /dev/null) || return 1
  awk '{print $12 + $13}' <<< "$rest"
}

thread_snapshot() {
  local task
  for task in /proc/"$harness_pid"/task/*; do
    printf '%s %s %s\n' "${task##*/}" "$(ticks_of "$task/stat")" "$(tr ' ' '_' < "$task/comm")"
  done
}

send '{"id":1,"cmd":"start_capture","args":{"micDevice":"mic","speakerDevice":"spk"}}'
wait_for_line '"id":1,"ok":true'
wait_for_line '"event":"audio-level-speaker"'
sleep 1

events_before=$(grep -c '"event":"audio-level' "$work/out.jsonl" || true)
process_before=$(ticks_of "/proc/$harness_pid/stat")
thread_snapshot > "$work/threads.before"
sleep "$seconds"
process_after=$(ticks_of "/proc/$harness_pid/stat")
thread_snapshot > "$work/threads.after"
events_after=$(grep -c '"event":"audio-level' "$work/out.jsonl" || true)

send '{"id":2,"cmd":"stop_capture","args":{}}'
wait_for_line '"id":2,"ok":true'

hz=$(getconf CLK_TCK)
awk -v ticks=$((process_after - process_before)) -v hz="$hz" -v s="$seconds" \
    -v events=$((events_after - events_before)) 'BEGIN {
  printf "capture of mic + spk for %d s: %.2f%% of one core (%d ticks at %d Hz), %d level events\n",
         s, 100 * ticks / hz / s, ticks, hz, events
}'
echo "per thread (tid name: percent of one core):"
join <(sort "$work/threads.before") <(sort "$work/threads.after") |
  awk -v hz="$hz" -v s="$seconds" '{ printf "  %s %s: %.2f%%\n", $1, $5, 100 * ($4 - $2) / hz / s }'
grep '^\[wasapi\]' "$work/err.txt" | sed 's/^/  /'
