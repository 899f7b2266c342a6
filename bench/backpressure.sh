#!/usr/bin/env bash
# Back-pressure: a two-source coaching session against a service that
# answers "ready" and then never reads again, for SECONDS (default 60).
# Every 5 s prints the level events per second of each capture (10/s when no
# capture thread is held up), the harness's resident memory, and the bytes
# queued unsent on its socket; then the memory slope after the first 10 s.
#
#   bench/backpressure.sh [SECONDS]
#
# Needs the command harness (VANTORELL_HARNESS, default build/vantorell-harness),
# node, pulseaudio and pulseaudio-utils.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export BACKPRESSURE_SECONDS=${1:-60}
cd "$root"
exec node --input-type=module - <<'EOF'
import { readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';

import { startSlowReader } from './tests/integration/faults-peers.mjs';
import { Harness, serviceUrls, sleep } from './tests/integration/harness.mjs';
import { PulsePeer } from './tests/integration/pulse-peer.mjs';

const seconds = Number(process.env.BACKPRESSURE_SECONDS);
if (!(seconds > 0)) throw new Error(`SECONDS must be a positive number, got ${process.env.BACKPRESSURE_SECONDS}`);

const peer = PulsePeer.start('backpressure');
const slow = await startSlowReader();
const harness = Harness.start({ env: { ...peer.env, TMPDIR: tmpdir(), VANTORELL_HARNESS_SERVICE_URLS: serviceUrls(slow.url) } });
const pid = harness.child.pid;
const port = Number(new URL(slow.url).port);

const rssKb = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

// The send queue of the harness's connection to the peer, from /proc/net/tcp.
function sendQueue() {
  const portHex = port.toString(16).toUpperCase().padStart(4, '0');
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text;
    try { text = readFileSync(file, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const cols = line.trim().split(/\s+/);
      if (cols.length < 5) continue;
      if (cols[2].endsWith(`:${portHex}`)) return parseInt(cols[4].split(':')[0], 16);
    }
  }
  return Number.NaN;
}

try {
  const started = await harness.send('start_coaching',
    { micDevice: 'mic', speakerDevice: 'spk', serverUrl: slow.url, mode: 'coaching' }, { timeoutMs: 20_000 });
  if (!started.ok) throw new Error(`start_coaching failed: ${started.error}`);
  const t0 = performance.now();
  console.log(`back-pressure: ${seconds} s against a peer that stopped reading after ${slow.bytesRead} bytes`);
  console.log('  t(s)  mic/s  system/s  RSS(KiB)  unsent(B)');
  const samples = [];
  let from = harness.events.length;
  let last = t0;
  while (performance.now() - t0 < seconds * 1000) {
    await sleep(5_000);
    const now = performance.now();
    const span = (now - last) / 1000;
    const mic = harness.eventsNamed('audio-level', from).length / span;
    const system = harness.eventsNamed('audio-level-speaker', from).length / span;
    from = harness.events.length;
    last = now;
    const s = { t: (now - t0) / 1000, mic, system, rss: rssKb(), queued: sendQueue() };
    samples.push(s);
    console.log(`${s.t.toFixed(0).padStart(6)} ${mic.toFixed(1).padStart(6)} ${system.toFixed(1).padStart(9)} ${String(s.rss).padStart(9)} ${String(s.queued).padStart(10)}`);
  }
  const steady = samples.filter((s) => s.t >= 10);
  const mx = steady.reduce((a, s) => a + s.t, 0) / steady.length;
  const my = steady.reduce((a, s) => a + s.rss, 0) / steady.length;
  const slope = steady.reduce((a, s) => a + (s.t - mx) * (s.rss - my), 0)
    / steady.reduce((a, s) => a + (s.t - mx) ** 2, 0);
  const minRate = Math.min(...samples.map((s) => Math.min(s.mic, s.system)));
  console.log(`\nlowest level rate ${minRate.toFixed(1)}/s; RSS slope after 10 s ${(slope * 60).toFixed(1)} KiB/min; peer read ${slow.bytesRead} bytes in all`);
  const stopped = await harness.send('stop_coaching', {}, { timeoutMs: 30_000 });
  console.log(`stop: ${stopped.ok ? 'ok' : `failed: ${stopped.error}`}`);
  if (typeof stopped.value === 'string') rmSync(stopped.value, { force: true });
} finally {
  await harness.close({ timeoutMs: 30_000 }).catch((e) => console.error(String(e)));
  await slow.close();
  peer.stop();
}
EOF
