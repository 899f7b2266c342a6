// Relay figures on loopback, through the command harness against the
// reference coaching service on a private PulseAudio server. See relay.sh.
//
//   node bench/relay-bench.mjs [SESSION_SECONDS]
//
// 1. Frame cadence: a two-source coaching session; for each source, how late
//    each frame reaches the service against an ideal 100 ms grid anchored on
//    that source's earliest-arriving frame (median and 99th percentile), and
//    the spread of the gaps between consecutive frames.
// 2. Writer rate: the service withholds "ready" for 11 s while both captures
//    fill their chunk channels; after "ready" the backlog goes out as fast as
//    the forwarders and the one socket writer allow. The rate is that run of
//    back-to-back frames, counted at the service.
// 3. Cost: CPU (utime + stime) and resident memory of the harness process
//    over a two-source session of SESSION_SECONDS (60), from /proc.
import { readFileSync } from 'node:fs';

import { startCoachService } from '../tools/coach-service/service.mjs';
import { Harness, serviceUrls, sleep } from '../tests/integration/harness.mjs';
import { PulsePeer } from '../tests/integration/pulse-peer.mjs';

const sessionSeconds = Number(process.argv[2] ?? 60);
const CLK_TCK = 100;

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  if (sorted.length === 0) return Number.NaN;
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};
const fmt = (ms) => `${ms.toFixed(2)} ms`;

function cpuTicks(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

function rssKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

async function startSession(harness, url) {
  const answer = await harness.send('start_coaching', {
    micDevice: 'mic', speakerDevice: 'spk', serverUrl: url, mode: 'coaching',
  }, { timeoutMs: 60_000 });
  if (!answer.ok) throw new Error(`start_coaching: ${answer.error}`);
}

async function stopSession(harness) {
  const path = await harness.call('stop_coaching', {}, { timeoutMs: 30_000 });
  return path;
}

function cadence(frames, tag) {
  const mine = frames.filter((f) => f.tag === tag).map((f) => f.at);
  const lateness = mine.map((at, i) => at - i * 100);
  const base = Math.min(...lateness);
  const late = lateness.map((v) => v - base);
  const gaps = mine.slice(1).map((at, i) => at - mine[i]);
  return { count: mine.length, late, gaps };
}

async function main() {
  const peer = PulsePeer.start('bench-relay');
  const service = await startCoachService({ port: 0, keepFrameData: false, log: null });
  const token = service.issueToken('bench@example.com');
  const url = (query = '') => `${service.wsUrl}?token=${encodeURIComponent(token)}${query}`;
  const files = [];
  const players = [];
  const env = { ...peer.env, VANTORELL_HARNESS_SERVICE_URLS: serviceUrls(service) };
  let harness;
  try {
    const long = sessionSeconds + 60;
    players.push(peer.play(peer.tone({ frequency: 440, seconds: long, amplitude: 0.5 }), 'micsink'));
    players.push(peer.play(peer.tone({ frequency: 1000, seconds: long, amplitude: 0.5 }), 'spk'));
    harness = Harness.start({ env });

    // Cost and cadence: one session of SESSION_SECONDS.
    let index = service.state.connections.length;
    await startSession(harness, url());
    await service.waitFor((s) => s.connections[index]?.readyAt != null);
    const conn = service.state.connections[index];
    await sleep(2_000); // past the start-up
    const pid = harness.child.pid;
    const ticksBefore = cpuTicks(pid);
    const framesBefore = conn.frames.length;
    const rss = [];
    const started = performance.now();
    while (performance.now() - started < sessionSeconds * 1000) {
      rss.push(rssKiB(pid));
      await sleep(1_000);
    }
    const elapsed = (performance.now() - started) / 1000;
    const ticks = cpuTicks(pid) - ticksBefore;
    const framesDuring = conn.frames.length - framesBefore;
    files.push(await stopSession(harness));

    console.log(`two-source coaching session, ${elapsed.toFixed(1)} s measured (after 2 s of start-up):`);
    console.log(`  CPU of the harness process: ${(100 * ticks / CLK_TCK / elapsed).toFixed(2)}% of one core (${ticks} ticks)`);
    console.log(`  resident memory: start ${rss[0]} KiB, end ${rss.at(-1)} KiB, peak ${Math.max(...rss)} KiB`);
    console.log(`  frames received: ${framesDuring} (${(framesDuring / elapsed).toFixed(2)} per second)`);
    for (const [name, tag] of [['microphone', 0], ['system audio', 1]]) {
      const c = cadence(conn.frames, tag);
      console.log(`  ${name}: ${c.count} frames; lateness against the 100 ms grid median ${fmt(percentile(c.late, 50))}, `
        + `p99 ${fmt(percentile(c.late, 99))}, max ${fmt(Math.max(...c.late))}; gap median ${fmt(percentile(c.gaps, 50))}, `
        + `p1 ${fmt(percentile(c.gaps, 1))}, p99 ${fmt(percentile(c.gaps, 99))}`);
    }

    // Writer rate: the backlog of a delayed "ready".
    for (let round = 1; round <= 3; round++) {
      index = service.state.connections.length;
      const starting = startSession(harness, url('&scenario=no-ready'));
      await service.waitFor((s) => s.connections[index]?.startText != null, { timeoutMs: 30_000 });
      const held = service.state.connections[index];
      await sleep(11_000);
      service.send(held.id, { type: 'ready', tracking_id: `bench-${round}` });
      await starting;
      await sleep(3_000);
      const arrivals = held.frames.map((f) => f.at);
      let end = 1;
      while (end < arrivals.length && arrivals[end] - arrivals[end - 1] < 20) end++;
      const span = arrivals[end - 1] - arrivals[0];
      const bytes = end * 3201;
      console.log(`writer backlog round ${round}: ${end} frames back to back in ${fmt(span)} = `
        + `${((end - 1) / (span / 1000)).toFixed(0)} frames/s (${(bytes / 1024 / 1024 / (span / 1000)).toFixed(1)} MiB/s)`);
      files.push(await stopSession(harness));
    }
  } finally {
    for (const p of players) await p.stop().catch(() => {});
    await harness?.close().catch(() => {});
    await service.close();
    peer.stop();
    const { rmSync } = await import('node:fs');
    for (const f of files) if (typeof f === 'string') rmSync(f, { force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
