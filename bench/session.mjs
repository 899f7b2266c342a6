// A coaching session's native costs, measured with the command harness (the
// program's native side without its window) on a private PulseAudio server
// against the reference coaching service:
//
// 1. capture to wire: for each 100 ms chunk, the service's arrival time of
//    its tagged frame minus the arrival here of the chunk's level event. The
//    capture thread emits that event when the chunk is complete, just before
//    it offers the chunk to the relay; the event reaches this script through
//    the harness's standard output, so the figure is "wire minus event",
//    both as seen from this process (the event's own pipe delay is
//    subtracted, not added). Also the jitter of the frames' inter-arrival
//    times against the 100 ms period.
// 2. CPU of a two-source session (microphone and system audio, tones on
//    both): the harness process's utime + stime from /proc over SECONDS.
// 3. speech in to sound out: practice sessions whose service speaks at
//    once; from the service's send of the first speech frame to the sound's
//    onset on the speakers' monitor (a low-latency parec here).
//
//   node bench/session.mjs [--seconds 60] [--speech-runs 5]   (VANTORELL_HARNESS as for the tests)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { parseArgs } from 'node:util';

import { Harness } from '../tests/integration/harness.mjs';
import { PulsePeer } from '../tests/integration/pulse-peer.mjs';
import { startCoachService } from '../tools/coach-service/service.mjs';

const { values: opts } = parseArgs({
  options: {
    seconds: { type: 'string', default: '60' },
    'speech-runs': { type: 'string', default: '5' },
  },
});
const SECONDS = Number(opts.seconds);
const SPEECH_RUNS = Number(opts['speech-runs']);
const CLK_TCK = 100;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};
const describe = (values) =>
  `p50 ${percentile(values, 50).toFixed(2)} ms, p90 ${percentile(values, 90).toFixed(2)} ms, ` +
  `p99 ${percentile(values, 99).toFixed(2)} ms, max ${Math.max(...values).toFixed(2)} ms (n=${values.length})`;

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

const pulse = PulsePeer.start('bench-session');
let service;
let harness;
try {
  service = await startCoachService({ port: 0 });
  harness = Harness.start({ env: pulse.env });
} catch (error) {
  await service?.close();
  pulse.stop();
  throw error;
}
const token = service.issueToken('bench@example.com');
const wsUrl = (mode) => `${service.wsUrl}?token=${encodeURIComponent(token)}&mode=${mode}&language=multi`;

try {
  // ---- a two-source coaching session
  const mic = pulse.play(pulse.tone({ frequency: 440, seconds: SECONDS + 30, amplitude: 0.4 }), 'micsink');
  const spk = pulse.play(pulse.tone({ frequency: 1000, seconds: SECONDS + 30, amplitude: 0.4 }), 'spk');
  await harness.call('start_coaching', {
    micDevice: 'mic', speakerDevice: 'spk', serverUrl: wsUrl('coaching'),
    context: null, mode: 'coaching', interviewType: null, includeResume: false,
  }, { timeoutMs: 15_000 });
  const conn = service.state.connections.at(-1);
  await sleep(3000); // past the start, when the first chunks waited for "ready"

  const pid = harness.child.pid;
  const before = ticks(`/proc/${pid}/stat`);
  const threadsBefore = threadTicks(pid);
  await sleep(SECONDS * 1000);
  const after = ticks(`/proc/${pid}/stat`);
  const threadsAfter = threadTicks(pid);

  await harness.call('stop_coaching', {}, { timeoutMs: 15_000 });
  await mic.stop();
  await spk.stop();
  await sleep(500);

  const origin = performance.timeOrigin;
  for (const [tag, event, label] of [[0, 'audio-level', 'microphone'], [1, 'audio-level-speaker', 'system audio']]) {
    const events = harness.eventsNamed(event);
    const frames = conn.frames.filter((frame) => frame.tag === tag);
    const paired = Math.min(events.length, frames.length);
    if (events.length !== frames.length) {
      console.log(`${label}: ${events.length} chunks captured, ${frames.length} frames arrived (pairs by order, first ${paired})`);
    }
    const latencies = [];
    const gaps = [];
    for (let i = 0; i < paired; i += 1) {
      const eventAt = origin + events[i].at;
      if (eventAt - (origin + events[0].at) < 3000) continue; // steady state only
      latencies.push(frames[i].at - eventAt);
      if (i > 0) gaps.push(Math.abs(frames[i].at - frames[i - 1].at - 100));
    }
    console.log(`capture to wire, ${label} (frame arrival minus level event arrival): ${describe(latencies)}`);
    console.log(`frame inter-arrival jitter, ${label} (|gap - 100 ms|): ${describe(gaps)}`);
  }

  const cpu = (100 * (after - before)) / CLK_TCK / SECONDS;
  console.log(`CPU of the two-source session over ${SECONDS} s: ${cpu.toFixed(2)} % of one core (harness process)`);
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
  harness.child.stdin.end();
  await Promise.race([harness.exited, sleep(5000)]);
  harness.child.kill('SIGKILL');
  await service.close();
  pulse.stop();
}
