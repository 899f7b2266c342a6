#!/usr/bin/env bash
# Soak run: one two-source coaching session against the reference coaching
# service for MINUTES (default 30), with tones playing into the microphone and
# the system audio, tips streaming and a burst of speech every 10 s. Samples
# the harness's resident memory, CPU and open descriptors every minute (every
# 10 s in runs of 5 minutes or less) and prints:
#   - the samples and the slope per minute of each after the warm-up;
#   - frames the service received per source against the level events (one
#     per captured chunk) the harness emitted;
#   - the recording's length against the wall clock.
#
#   bench/soak.sh [MINUTES]
#
# Needs the command harness (VANTORELL_HARNESS, default build/vantorell-harness),
# node, pulseaudio, pulseaudio-utils and sox.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export SOAK_MINUTES=${1:-30}
cd "$root"
exec node --input-type=module - <<'EOF'
import { readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { startCoachService } from './tools/coach-service/service.mjs';
import { Harness, serviceUrls, sleep } from './tests/integration/harness.mjs';
import { PulsePeer } from './tests/integration/pulse-peer.mjs';

const minutes = Number(process.env.SOAK_MINUTES);
if (!(minutes > 0)) throw new Error(`MINUTES must be a positive number, got ${process.env.SOAK_MINUTES}`);
const sampleMs = minutes <= 5 ? 10_000 : 60_000;
const warmupMs = Math.min(60_000, (minutes * 60_000) / 5);
const ticks = 100; // USER_HZ, the unit of utime and stime in /proc

const peer = PulsePeer.start('soak');
const service = await startCoachService({ port: 0, keepFrameData: false });
const token = service.issueToken('soak@example.com');
const harness = Harness.start({ env: { ...peer.env, TMPDIR: tmpdir(), VANTORELL_HARNESS_SERVICE_URLS: serviceUrls(service) } });
const pid = harness.child.pid;

const players = new Set();
let playing = true;
function loop(file, sink) {
  const run = () => {
    if (!playing) return;
    const player = peer.play(file, sink);
    players.add(player);
    player.done.catch(() => {}).finally(() => { players.delete(player); run(); });
  };
  run();
}

function sample() {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const rssKb = Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  const cpuSeconds = (Number(fields[11]) + Number(fields[12])) / ticks;
  const fds = readdirSync(`/proc/${pid}/fd`).length;
  const threads = Number(/Threads:\s+(\d+)/.exec(status)[1]);
  return { at: performance.now(), rssKb, cpuSeconds, fds, threads };
}

// Least-squares slope of `key` per minute over the samples.
function slopePerMinute(samples, key) {
  if (samples.length < 2) return Number.NaN;
  const xs = samples.map((s) => s.at / 60_000);
  const ys = samples.map((s) => s[key]);
  const mx = xs.reduce((a, b) => a + b, 0) / xs.length;
  const my = ys.reduce((a, b) => a + b, 0) / ys.length;
  let num = 0;
  let den = 0;
  for (let i = 0; i < xs.length; i += 1) {
    num += (xs[i] - mx) * (ys[i] - my);
    den += (xs[i] - mx) ** 2;
  }
  return num / den;
}

try {
  loop(peer.tone({ frequency: 440, seconds: 60, amplitude: 0.3 }), 'micsink');
  loop(peer.tone({ frequency: 1000, seconds: 60, amplitude: 0.3 }), 'spk');

  const url = `${service.wsUrl}?token=${encodeURIComponent(token)}&mode=coaching`;
  const started = await harness.send('start_coaching',
    { micDevice: 'mic', speakerDevice: 'spk', serverUrl: url, mode: 'coaching' }, { timeoutMs: 20_000 });
  if (!started.ok) throw new Error(`start_coaching failed: ${started.error}`);
  const startedAt = performance.now();
  const since = started.eventsBefore;
  await service.waitFor((s) => s.connections.length === 1 && s.connections[0].readyAt !== null);
  const conn = service.state.connections[0];

  // Speech: 1 s of 24 kHz mono tone after a tts_start, every 10 s.
  const speech = Buffer.alloc(4800);
  for (let i = 0; i < 2400; i += 1) speech.writeInt16LE(Math.round(Math.sin((2 * Math.PI * 440 * i) / 24_000) * 6000), i * 2);
  let speechFrames = 0;
  const speaker = setInterval(() => {
    try {
      service.send(conn.id, { type: 'tts_start' });
      for (let i = 0; i < 10; i += 1) { service.send(conn.id, speech); speechFrames += 1; }
    } catch { /* the connection is gone; the report shows it */ }
  }, 10_000);

  const samples = [sample()];
  const endAt = startedAt + minutes * 60_000;
  console.log(`soak: ${minutes} min, harness pid ${pid}, sampling every ${sampleMs / 1000} s`);
  console.log('  t(s)   RSS(KiB)  CPU(%core)  fds  threads');
  const print = (s, prev) => {
    const cpu = prev ? (100 * (s.cpuSeconds - prev.cpuSeconds)) / ((s.at - prev.at) / 1000) : 0;
    console.log(`${((s.at - startedAt) / 1000).toFixed(0).padStart(6)} ${String(s.rssKb).padStart(10)} ${cpu.toFixed(1).padStart(11)} ${String(s.fds).padStart(4)} ${String(s.threads).padStart(8)}`);
  };
  print(samples[0]);
  while (performance.now() < endAt) {
    await sleep(Math.min(sampleMs, endAt - performance.now()));
    if (harness.child.exitCode !== null) throw new Error(`harness exited:\n${harness.stderr}`);
    const s = sample();
    print(s, samples.at(-1));
    samples.push(s);
  }
  clearInterval(speaker);

  const stopped = await harness.send('stop_coaching', {}, { timeoutMs: 30_000 });
  const wallSeconds = (performance.now() - startedAt) / 1000;
  if (!stopped.ok) throw new Error(`stop_coaching failed: ${stopped.error}`);

  const steady = samples.filter((s) => s.at - startedAt >= warmupMs);
  const cpuTotal = samples.at(-1).cpuSeconds - samples[0].cpuSeconds;
  const cpuSpan = (samples.at(-1).at - samples[0].at) / 1000;
  console.log(`\nafter ${warmupMs / 1000} s of warm-up (${steady.length} samples):`);
  console.log(`  RSS slope      ${slopePerMinute(steady, 'rssKb').toFixed(1)} KiB/min`);
  console.log(`  fd slope       ${slopePerMinute(steady, 'fds').toFixed(3)} /min`);
  console.log(`  thread slope   ${slopePerMinute(steady, 'threads').toFixed(3)} /min`);
  console.log(`  CPU            ${((100 * cpuTotal) / cpuSpan).toFixed(2)} % of one core on average`);

  const events = harness.events.slice(since);
  const micLevels = events.filter((e) => e.event === 'audio-level').length;
  const speakerLevels = events.filter((e) => e.event === 'audio-level-speaker').length;
  const byTag = new Map();
  for (const f of conn.frames) byTag.set(f.tag, (byTag.get(f.tag) ?? 0) + 1);
  console.log('\nframes and chunks:');
  console.log(`  chunks captured (level events): mic ${micLevels}, system ${speakerLevels}`);
  console.log(`  frames the service received by tag: ${[...byTag].map(([t, n]) => `${t}: ${n}`).join(', ')}`);
  console.log(`  dropped (captured - received): ${micLevels + speakerLevels - conn.frames.length}`);
  console.log(`  speech frames sent ${speechFrames}, tips ${events.filter((e) => e.event === 'suggestion-done').length}`);
  console.log(`  connection closed early: ${conn.closed && conn.closed.at < startedAt + minutes * 60_000 ? 'yes' : 'no'}`);

  const path = stopped.value;
  const dataBytes = statSync(path).size - 44;
  const seconds = dataBytes / 64_000;
  console.log('\nrecording:');
  console.log(`  ${path}: ${seconds.toFixed(2)} s of audio for ${wallSeconds.toFixed(2)} s of wall clock (${(seconds - wallSeconds).toFixed(2)} s)`);
  rmSync(path, { force: true });
} finally {
  playing = false;
  for (const player of players) await player.stop().catch(() => {});
  await harness.close({ timeoutMs: 30_000 }).catch((e) => console.error(String(e)));
  await service.close();
  peer.stop();
}
EOF
