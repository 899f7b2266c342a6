// A coaching session's native costs, measured with the command harness (the
// program's native side without its window) on a private PulseAudio server
// against the reference coaching service:
//
// 1. capture to wire, from kernel timestamps (bench/wire_latency.mjs): for
//    each 100 ms chunk, from PulseAudio's client thread waking with the
//    chunk's last fragment (its return from poll, stamped by perf) to the
//    chunk's frame leaving for the loopback device (stamped by the packet
//    socket), with the two legs on either side of the capture thread's
//    wake-up; and the jitter of the frames' inter-arrival times on the wire
//    against the 100 ms period. Needs root and perf; prints why not otherwise.
// 2. CPU of a two-source session (microphone and system audio, tones on
//    both): the harness process's utime + stime from /proc over SECONDS,
//    with the small cost of the tracing in 1. when it runs (untraced:
//    bench/native_session.sh).
// 3. speech in to sound out: practice sessions whose service speaks at
//    once; from the service's send of the first speech frame to the sound's
//    onset on the speakers' monitor (a low-latency parec here).
//
//   node bench/session.mjs [--seconds 60] [--speech-runs 5]   (VANTORELL_HARNESS as for the tests)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { parseArgs } from 'node:util';

import { Harness, serviceUrls } from '../tests/integration/harness.mjs';
import { PulsePeer } from '../tests/integration/pulse-peer.mjs';
import { startCoachService } from '../tools/coach-service/service.mjs';
import { recordFigure } from './figures.mjs';
import { captureToWire, startSyscallTrace, startWireTimes, wireJitter } from './wire_latency.mjs';

const { values: opts } = parseArgs({
  options: {
    seconds: { type: 'string', default: '60' },
    'speech-runs': { type: 'string', default: '5' },
  },
});
const SECONDS = Number(opts.seconds);
const SPEECH_RUNS = Number(opts['speech-runs']);
const CLK_TCK = 100;
const LATENCY_TARGET_MS = 2;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};
const describe = (values) => (values.length === 0 ? 'no values' :
  `p50 ${percentile(values, 50).toFixed(2)} ms, p90 ${percentile(values, 90).toFixed(2)} ms, ` +
  `p99 ${percentile(values, 99).toFixed(2)} ms, max ${Math.max(...values).toFixed(2)} ms (n=${values.length})`);

function ticks(path) {
  const stat = fs.readFileSync(path, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

function threadTicks(pid) {
  const result = new Map();
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const name = fs.readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim();
      result.set(task, { name, ticks: ticks(`/proc/${pid}/task/${task}/stat`) });
    } catch {
      // ended meanwhile
    }
  }
  return result;
}

const LABELS = new Map([[0, 'microphone'], [1, 'system audio']]);
const percentiles = (values) => `p50 ${percentile(values, 50).toFixed(2)}, p99 ${percentile(values, 99).toFixed(2)} ms`;

const notMeasured = () =>
  recordFigure({ name: 'capture to wire p99', text: 'not measured', target: `< ${LATENCY_TARGET_MS} ms`, met: null });

// `steady` is the measured stretch of the session, [from, to] in ns of CLOCK_MONOTONIC.
function reportCaptureToWire(wired, traced, steady) {
  const frames = wired.frames.filter((frame) => frame.at >= steady[0] && frame.at <= steady[1]);
  for (const [tag, gaps] of wireJitter(frames)) {
    console.log(`frame inter-arrival jitter on the wire, ${LABELS.get(tag) ?? `tag ${tag}`} (|gap - 100 ms|): ${describe(gaps)}`);
  }
  if (!traced) return void notMeasured();
  const all = [];
  for (const [tag, rows] of captureToWire({ frames, calls: traced.calls, names: traced.names })) {
    const label = LABELS.get(tag) ?? `tag ${tag}`;
    console.log(`capture to wire, ${label} (kernel timestamps, client thread's wake-up with the last fragment to the frame on the loopback): ${describe(rows.total)}` +
      (rows.unpaired ? `, ${rows.unpaired} frames without a capture before them` : ''));
    if (rows.total.length) {
      console.log(`  legs, ${label}: client thread to capture thread ${percentiles(rows.clientToCapture)}; ` +
        `capture thread to wire ${percentiles(rows.captureToWire)} (capture thread ${rows.tid}); ` +
        `longest wait of one of its threads for a CPU on the way ${percentiles(rows.cpuWait)}`);
      const slow = rows.total.map((ms, i) => [ms, rows.cpuWait[i]]).filter(([ms]) => ms >= LATENCY_TARGET_MS);
      if (slow.length) {
        const waited = slow.filter(([ms, wait]) => wait >= ms / 2).length;
        console.log(`  ${slow.length} frames of the ${label} at ${LATENCY_TARGET_MS} ms or more; in ${waited} of them a thread of the program waited for a CPU half the time or more`);
      }
    }
    all.push(...rows.total);
  }
  if (wired.clockDriftNs !== null && Math.abs(wired.clockDriftNs) > 100_000) {
    console.log(`  (the wall clock moved ${(wired.clockDriftNs / 1e6).toFixed(2)} ms against the monotonic clock meanwhile: figures are off by up to that)`);
  }
  if (all.length === 0) {
    console.log('capture to wire: no frame could be paired with its capture');
    return void notMeasured();
  }
  const p99 = percentile(all, 99);
  console.log(`capture to wire, both sources: ${describe(all)} (target p99 < ${LATENCY_TARGET_MS} ms: ${p99 < LATENCY_TARGET_MS ? 'met' : 'missed'})`);
  recordFigure({
    name: 'capture to wire p99',
    text: `${p99.toFixed(2)} ms (p50 ${percentile(all, 50).toFixed(2)}, max ${Math.max(...all).toFixed(2)})`,
    anchor: 'kernel timestamps',
    target: `< ${LATENCY_TARGET_MS} ms`,
    met: p99 < LATENCY_TARGET_MS,
  });
}

const pulse = PulsePeer.start('bench-session');
let service;
let harness;
let wire = null; // kernel timestamps of the frames, while they are taken
let trace = null; // per-thread timestamps, while they are taken
try {
  service = await startCoachService({ port: 0 });
  harness = Harness.start({ env: { ...pulse.env, VANTORELL_HARNESS_SERVICE_URLS: serviceUrls(service) } });
} catch (error) {
  await service?.close();
  pulse.stop();
  throw error;
}
const token = service.issueToken('bench@example.com');
const wsUrl = (mode) => `${service.wsUrl}?token=${encodeURIComponent(token)}&mode=${mode}&language=multi`;

try {
  // ---- a two-source coaching session
  try {
    wire = await startWireTimes(new URL(service.wsUrl).port);
  } catch (error) {
    console.log(`capture to wire: no kernel timestamps of the wire (${error.message.split('\n')[0]})`);
  }
  const mic = pulse.play(pulse.tone({ frequency: 440, seconds: SECONDS + 30, amplitude: 0.4 }), 'micsink');
  const spk = pulse.play(pulse.tone({ frequency: 1000, seconds: SECONDS + 30, amplitude: 0.4 }), 'spk');
  await harness.call('start_coaching', {
    micDevice: 'mic', speakerDevice: 'spk', serverUrl: wsUrl('coaching'),
    context: null, mode: 'coaching', interviewType: null, includeResume: false,
  }, { timeoutMs: 15_000 });
  await sleep(3000); // past the start, when the first chunks waited for "ready"

  const pid = harness.child.pid;
  if (wire) {
    try {
      trace = await startSyscallTrace(pid);
    } catch (error) {
      console.log(`capture to wire: no per-thread timestamps (${error.message.split('\n')[0]})`);
    }
  }
  const steady = [Number(process.hrtime.bigint())];
  const before = ticks(`/proc/${pid}/stat`);
  const threadsBefore = threadTicks(pid);
  await sleep(SECONDS * 1000);
  steady.push(Number(process.hrtime.bigint()));
  const after = ticks(`/proc/${pid}/stat`);
  const threadsAfter = threadTicks(pid);
  const traced = trace ? await trace.stop() : null;
  trace = null;

  await harness.call('stop_coaching', {}, { timeoutMs: 15_000 });
  await mic.stop();
  await spk.stop();
  await sleep(500);

  const wired = wire ? await wire.stop() : null;
  wire = null;
  if (wired) reportCaptureToWire(wired, traced, steady);
  else notMeasured();

  const cpu = (100 * (after - before)) / CLK_TCK / SECONDS;
  console.log(`CPU of the two-source session over ${SECONDS} s: ${cpu.toFixed(2)} % of one core (harness process${traced ? ', while traced' : ''})`);
  const rows = [];
  for (const [tid, end] of threadsAfter) {
    const start = threadsBefore.get(tid);
    if (!start) continue;
    const share = (100 * (end.ticks - start.ticks)) / CLK_TCK / SECONDS;
    if (share > 0) rows.push(`${end.name}=${share.toFixed(2)}%`);
  }
  console.log(`  by thread: ${rows.join(' ') || 'all below one tick'}`);

  // ---- speech in to sound out
  const monitor = spawn('parec', ['-d', 'spk.monitor', '--raw', '--format=s16le', '--rate=48000', '--channels=1', '--latency-msec=10'], {
    env: pulse.env,
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let onsetWaiter = null;
  monitor.stdout.on('data', (chunk) => {
    const arrived = performance.timeOrigin + performance.now();
    if (!onsetWaiter) return;
    const window = 480; // 10 ms
    for (let start = 0; start + window * 2 <= chunk.length; start += window * 2) {
      let sum = 0;
      for (let i = 0; i < window; i += 1) {
        const sample = chunk.readInt16LE(start + i * 2) / 32768;
        sum += sample * sample;
      }
      if (Math.sqrt(sum / window) > 0.05) {
        const after = (chunk.length - start) / 2 / 48; // ms of audio after the onset in this chunk
        onsetWaiter(arrived - after);
        onsetWaiter = null;
        return;
      }
    }
  });
  await sleep(1000);
  const speech = [];
  for (let run = 0; run < SPEECH_RUNS; run += 1) {
    service.setScenario('speech-burst', { times: 1, frames: 20 });
    const onset = new Promise((resolve) => { onsetWaiter = resolve; });
    await harness.call('start_coaching', {
      micDevice: 'mic', speakerDevice: null, serverUrl: `${wsUrl('practice')}&voice=true`,
      context: null, mode: 'practice', interviewType: 'behavioral', includeResume: false,
    }, { timeoutMs: 15_000 });
    const heard = await Promise.race([onset, sleep(5000).then(() => null)]);
    const sent = service.state.connections.at(-1).sent.find((message) => message.kind === 'binary');
    if (heard && sent) speech.push(heard - sent.at);
    else console.log(`speech run ${run + 1}: no sound heard on the monitor`);
    onsetWaiter = null;
    await harness.call('stop_coaching', {}, { timeoutMs: 15_000 });
    await sleep(1500); // the monitor falls silent again
  }
  monitor.kill('SIGTERM');
  if (speech.length) console.log(`speech in to sound out (first frame sent to onset on the monitor): ${describe(speech)}`);
} finally {
  await trace?.stop().catch(() => {});
  await wire?.stop().catch(() => {});
  harness.child.stdin.end();
  await Promise.race([harness.exited, sleep(5000)]);
  harness.child.kill('SIGKILL');
  await service.close();
  pulse.stop();
}
