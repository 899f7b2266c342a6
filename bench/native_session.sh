#!/usr/bin/env bash
# Native cost of capturing two sources against its anchor: the command
# harness capturing the microphone and the system audio (tones playing on
# both) against two bare `parec` recording the same two sources, on one
# private PulseAudio server, in alternating rounds. For each contender: CPU
# (utime + stime of every thread, percent of one core) and wake-ups
# (voluntary context switches of every thread, per second), then the medians
# and the ratios harness / parec. The load average is printed with each round
# because the figures move with the machine's load.
#
#   bench/native_session.sh [SECONDS] [ROUNDS]     (default 20 s, 3 rounds)
#
# Targets: the harness at most 1.3x the CPU and 1.5x the wake-ups of the two
# parec. With BENCH_FIGURES set, the two ratios are added to that file for
# the summary of bench/companion.sh (bench/figures.mjs).
#
# VANTORELL_HARNESS (default build/vantorell-harness) is the harness measured;
# VANTORELL_HARNESS_B, when set, is measured as a third contender in the same
# rounds (for before/after comparisons of two builds).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
harness=${VANTORELL_HARNESS:-$root/build/vantorell-harness}
harness_b=${VANTORELL_HARNESS_B:-}
seconds=${1:-20}
rounds=${2:-3}
[[ -x $harness ]] || { echo "native_session.sh: no harness at $harness" >&2; exit 2; }
for tool in pulseaudio parec paplay sox; do
  command -v "$tool" > /dev/null || { echo "native_session.sh: $tool is not installed (scripts/setup)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/vantorell-native-session.XXXXXX)
server_dir=/tmp/vantorell-pulse-native-$$
players=()
measured=()

cleanup() {
  for pid in "${measured[@]}" "${players[@]}"; do kill "$pid" 2> /dev/null || true; done
  "$root/scripts/pulse-test-server" stop "$server_dir" > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

eval "$("$root/scripts/pulse-test-server" start "$server_dir")"

tone_seconds=$(((seconds + 8) * rounds * 3 + 30))
sox -D -n -r 48000 -c 2 -b 16 "$work/mic.wav" synth "$tone_seconds" sine 440 vol 0.5
sox -D -n -r 48000 -c 2 -b 16 "$work/spk.wav" synth "$tone_seconds" sine 1000 vol 0.5
paplay -d micsink "$work/mic.wav" & players+=($!)
paplay -d spk "$work/spk.wav" & players+=($!)

# "ticks voluntary involuntary" summed over every thread of the given pids.
snapshot() {
  local pid task ticks=0 vol=0 invol=0 rest
  for pid in "$@"; do
    for task in /proc/"$pid"/task/*; do
      rest=$(sed 's/^.*) //' "$task/stat" 2> /dev/null) || continue
      ticks=$((ticks + $(awk '{print $12 + $13}' <<< "$rest")))
      vol=$((vol + $(awk '/^voluntary_ctxt_switches/ {print $2}' "$task/status" 2> /dev/null || echo 0)))
      invol=$((invol + $(awk '/^nonvoluntary_ctxt_switches/ {print $2}' "$task/status" 2> /dev/null || echo 0)))
    done
  done
  echo "$ticks $vol $invol"
}

# Measures the given pids over the window; prints "cpu_percent wakeups_per_s".
measure() {
  local before after hz
  hz=$(getconf CLK_TCK)
  before=$(snapshot "$@")
  sleep "$seconds"
  after=$(snapshot "$@")
  awk -v b="$before" -v a="$after" -v hz="$hz" -v s="$seconds" 'BEGIN {
    split(b, x, " "); split(a, y, " ");
    printf "%.2f %.0f\n", 100 * (y[1] - x[1]) / hz / s, (y[2] - x[2]) / s
  }'
}

wait_for_line() {
  local pattern=$1 file=$2 _
  for _ in $(seq 100); do
    grep -q -- "$pattern" "$file" && return 0
    sleep 0.1
  done
  echo "native_session.sh: timed out waiting for $pattern" >&2
  return 1
}

run_harness() {
  local binary=$1 out=$work/out.jsonl pid
  rm -f "$work/in" "$out"
  mkfifo "$work/in"
  "$binary" < "$work/in" > "$out" 2> "$work/err.txt" &
  pid=$!
  measured+=("$pid")
  exec 3> "$work/in"
  printf '%s\n' '{"id":1,"cmd":"start_capture","args":{"micDevice":"mic","speakerDevice":"spk"}}' >&3
  wait_for_line '"event":"audio-level-speaker"' "$out"
  sleep 2
  measure "$pid"
  printf '%s\n' '{"id":2,"cmd":"stop_capture","args":{}}' >&3
  wait_for_line '"id":2,"ok":true' "$out" || true
  exec 3>&-
  wait "$pid" 2> /dev/null || true
}

run_parec() {
  local mic spk
  parec -d mic --rate=48000 --channels=2 --format=s16le > /dev/null & mic=$!
  parec -d spk.monitor --rate=48000 --channels=2 --format=s16le > /dev/null & spk=$!
  measured+=("$mic" "$spk")
  sleep 2
  measure "$mic" "$spk"
  kill "$mic" "$spk" 2> /dev/null || true
  wait "$mic" "$spk" 2> /dev/null || true
}

load() { cut -d' ' -f1 /proc/loadavg; }

contenders=(harness parec)
[[ -n $harness_b ]] && contenders=(harness harness_b parec)
for round in $(seq "$rounds"); do
  for who in "${contenders[@]}"; do
    case $who in
      harness) figures=$(run_harness "$harness") ;;
      harness_b) figures=$(run_harness "$harness_b") ;;
      parec) figures=$(run_parec) ;;
    esac
    echo "$who $figures $(load)" >> "$work/rounds"
    read -r cpu wake <<< "$figures"
    printf 'round %d %-9s CPU %6.2f %% of one core, %5d wake-ups/s (load %s)\n' "$round" "$who" "$cpu" "$wake" "$(load)"
  done
done

cpu_target=1.3
wake_target=1.5
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
parec_cpu=$(awk '$1 == "parec" {print $2}' "$work/rounds" | median)
parec_wake=$(awk '$1 == "parec" {print $3}' "$work/rounds" | median)
for who in "${contenders[@]}"; do
  cpu=$(awk -v w="$who" '$1 == w {print $2}' "$work/rounds" | median)
  wake=$(awk -v w="$who" '$1 == w {print $3}' "$work/rounds" | median)
  awk -v w="$who" -v c="$cpu" -v k="$wake" -v pc="$parec_cpu" -v pk="$parec_wake" -v ct="$cpu_target" -v kt="$wake_target" 'BEGIN {
    rc = (pc > 0 ? c / pc : 0); rk = (pk > 0 ? k / pk : 0)
    if (w == "parec") {
      printf "median %-9s CPU %6.2f %%, wake-ups %5.0f/s\n", w, c, k
    } else {
      printf "median %-9s CPU %6.2f %% (%.2fx two parec, target <= %.1fx: %s), wake-ups %5.0f/s (%.2fx two parec, target <= %.1fx: %s)\n",
             w, c, rc, ct, (rc <= ct ? "met" : "missed"), k, rk, kt, (rk <= kt ? "met" : "missed")
    }
  }'
done

# One JSON line per figure for the summary (see bench/figures.mjs).
record_figure() { # name text anchor target met
  [[ -n ${BENCH_FIGURES:-} ]] || return 0
  printf '{"name":"%s","text":"%s","anchor":"%s","target":"%s","met":%s,"load":"%s"}\n' \
    "$1" "$2" "$3" "$4" "$5" "$(cut -d' ' -f1-3 /proc/loadavg)" >> "$BENCH_FIGURES"
}
cpu=$(awk '$1 == "harness" {print $2}' "$work/rounds" | median)
wake=$(awk '$1 == "harness" {print $3}' "$work/rounds" | median)
read -r cpu_ratio cpu_met wake_ratio wake_met <<< "$(awk -v c="$cpu" -v k="$wake" -v pc="$parec_cpu" -v pk="$parec_wake" \
  -v ct="$cpu_target" -v kt="$wake_target" 'BEGIN {
    rc = (pc > 0 ? c / pc : 0); rk = (pk > 0 ? k / pk : 0)
    printf "%.2f %s %.2f %s\n", rc, (pc > 0 && rc <= ct ? "true" : "false"), rk, (pk > 0 && rk <= kt ? "true" : "false")
  }')"
record_figure "native capture CPU" "${cpu_ratio}x (${cpu} %)" "two parec ${parec_cpu} %" "<= ${cpu_target}x" "$cpu_met"
record_figure "native capture wake-ups" "${wake_ratio}x (${wake}/s)" "two parec ${parec_wake}/s" "<= ${wake_target}x" "$wake_met"
