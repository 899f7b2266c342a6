// Capture to wire from the kernel's own timestamps, for the command harness
// streaming to a service on the loopback:
//
// - the wire: bench/wire_times.py stamps every WebSocket frame the harness
//   sends as it leaves for the loopback device, with the source tag of each
//   audio frame (packet socket, SO_TIMESTAMPNS);
// - the capture: `perf record` of the harness's futex, poll and write system
//   calls, stamped per thread on the same clock (CLOCK_MONOTONIC). A chunk is
//   complete when PulseAudio's client thread ("threaded-ml") wakes from its
//   poll with the chunk's last fragment; it then wakes the source's capture
//   thread from its condition-variable wait.
//
// For each audio frame on the wire (time W, tag T): the capture thread of T
// (found from the data: the thread whose returns from a condition-variable
// wait come just before the frames of T, among the threads that write events
// to standard output) and its last such return before W (woken, or timed out
// and finding the chunk ready); then the client thread's last return from
// poll before that (P). A frame that leaves more than a period (100 ms)
// after its capture would be paired with the next chunk's capture. Capture to wire is
// W - P; its two legs, P to the capture thread's wake-up and that wake-up to
// W, are reported beside it, and the longest wait for a CPU of any of the
// program's threads on the way (made runnable by another of its threads, or
// preempted, to its next traced event): on a busy machine that is where the
// tail goes.
//
// Needs root (a packet socket, perf on another process) and works best in a
// network namespace of its own (bench/companion.sh gives one).
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const HERE = dirname(fileURLToPath(import.meta.url));
const run = promisify(execFile);
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

const FUTEX_WAIT_BITSET = 9; // what a condition variable's timed wait uses
const FUTEX_CMD_MASK = 0x7f;
const NS_PER_MS = 1e6;

/** Starts stamping the frames sent to `port`; `stop()` gives them as {conn, opcode, tag, length, at} (ns). */
export async function startWireTimes(port) {
  const child = spawn('python3', [join(HERE, 'wire_times.py'), String(port)], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.setEncoding('utf8').on('data', (text) => { out += text; });
  child.stderr.setEncoding('utf8');
  const exited = ended(child);
  await new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`wire_times.py did not start: ${err}`)), 10_000);
    child.stderr.on('data', (text) => {
      err += text;
      if (err.includes('listening')) {
        clearTimeout(timer);
        ok();
      }
    });
    exited.then((code) => { clearTimeout(timer); fail(new Error(`wire_times.py ended (${code}): ${err}`)); });
  });
  return {
    async stop() {
      child.kill('SIGTERM');
      await exited;
      const drift = /clock-drift (-?\d+)/.exec(err);
      const frames = out.split('\n').filter((line) => line.startsWith('frame ')).map((line) => {
        const [, conn, opcode, tag, length, at] = line.split(' ');
        return { conn: Number(conn), opcode: Number(opcode), tag: Number(tag), length: Number(length), at: Number(at) };
      });
      return { frames, clockDriftNs: drift ? Number(drift[1]) : null };
    },
  };
}

// Settles when `child` has ended or could not start at all.
const ended = (child) =>
  new Promise((done) => {
    child.once('exit', (code, signal) => done(code ?? signal));
    child.once('error', (error) => done(error.message));
  });

const EVENTS = [
  'syscalls:sys_enter_futex', 'syscalls:sys_exit_futex', 'syscalls:sys_exit_poll', 'syscalls:sys_exit_ppoll',
  'syscalls:sys_enter_write', 'sched:sched_wakeup', 'sched:sched_switch',
];

/** Records the system calls that mark a chunk's way through every thread of `pid`; `stop()` gives them. */
export async function startSyscallTrace(pid) {
  const dir = mkdtempSync(join(tmpdir(), 'vantorell-bench-perf-'));
  const data = join(dir, 'perf.data');
  const names = threadNames(pid);
  const child = spawn('perf', ['record', '-q', '-k', 'CLOCK_MONOTONIC', '-e', EVENTS.join(','), '-p', String(pid), '-o', data], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let err = '';
  child.stderr.setEncoding('utf8').on('data', (text) => { err += text; });
  const exited = ended(child);
  const early = await Promise.race([exited, sleep(1000).then(() => null)]);
  if (early !== null) throw new Error(`perf record ended (${early}): ${err}`);
  return {
    async stop() {
      for (const [tid, name] of threadNames(pid)) names.set(tid, name);
      child.kill('SIGINT');
      await exited;
      try {
        const { stdout } = await run('perf', ['script', '-i', data, '--ns', '-F', 'tid,time,event,trace'], {
          maxBuffer: 1 << 30,
        });
        return { calls: parseCalls(stdout), names };
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
    },
  };
}

function threadNames(pid) {
  const names = new Map();
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      names.set(Number(task), readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim());
    } catch {
      // ended meanwhile
    }
  }
  return names;
}

const signed = (hex) => Number(BigInt.asIntN(64, BigInt(hex)));

// "  6427 11116.816371443:  syscalls:sys_exit_futex: 0x0" and the like.
function parseCalls(text) {
  const calls = [];
  for (const line of text.split('\n')) {
    const match = /^\s*(\d+)\s+(\d+)\.(\d{9}):\s+(?:syscalls|sched):(\w+):\s*(.*)$/.exec(line);
    if (!match) continue;
    const [, tid, seconds, nanos, event, rest] = match;
    const call = { tid: Number(tid), at: Number(seconds) * 1e9 + Number(nanos), event };
    if (event === 'sys_enter_futex') call.op = Number(/op: (0x[0-9a-f]+)/.exec(rest)?.[1] ?? -1);
    else if (event === 'sys_enter_write') call.fd = Number(/fd: (0x[0-9a-f]+)/.exec(rest)?.[1] ?? -1);
    else if (event === 'sched_wakeup') call.target = Number(/pid=(\d+)/.exec(rest)?.[1] ?? -1);
    else if (event === 'sched_switch') call.preempted = /prev_state=R\+? /.test(rest);
    else call.ret = signed(rest.trim());
    calls.push(call);
  }
  return calls.sort((a, b) => a.at - b.at);
}

// The last value in the sorted `times` at or before `at`, or null.
function lastAtOrBefore(times, at) {
  let low = 0;
  let high = times.length - 1;
  let found = null;
  while (low <= high) {
    const middle = (low + high) >> 1;
    if (times[middle] <= at) {
      found = times[middle];
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  return found;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : Infinity;
};

/**
 * Pairs each audio frame with its chunk's capture. Gives, per tag, the
 * frames' latencies in ms (total, clientToCapture, captureToWire), the
 * longest wait for a CPU within each (cpuWait), the capture thread (tid) and
 * the frames left without a capture before them (unpaired).
 */
export function captureToWire({ frames, calls, names }) {
  const loopTids = new Set([...names].filter(([, name]) => name === 'threaded-ml').map(([tid]) => tid));
  const writers = new Set(calls.filter((c) => c.event === 'sys_enter_write' && c.fd === 1).map((c) => c.tid));
  const polls = calls.filter((c) => loopTids.has(c.tid) && c.event !== 'sys_exit_futex' && c.event.startsWith('sys_exit_')).map((c) => c.at);
  const wakes = new Map(); // tid -> times a condition-variable wait returned
  const cpuWaits = runQueueWaits(calls, names);
  const cpuWaitTimes = cpuWaits.map((w) => w.at);
  const pendingOp = new Map();
  for (const call of calls) {
    if (call.event === 'sys_enter_futex') pendingOp.set(call.tid, call.op);
    else if (call.event === 'sys_exit_futex') {
      const op = pendingOp.get(call.tid);
      pendingOp.delete(call.tid);
      if (op === undefined || (op & FUTEX_CMD_MASK) !== FUTEX_WAIT_BITSET) continue;
      if (!writers.has(call.tid) || loopTids.has(call.tid)) continue;
      if (!wakes.has(call.tid)) wakes.set(call.tid, []);
      wakes.get(call.tid).push(call.at);
    }
  }
  const traced = calls.length ? [calls[0].at, calls.at(-1).at] : [0, 0];
  const audio = frames.filter((f) => f.opcode === 2 && f.tag >= 0 && f.at > traced[0] && f.at <= traced[1]);
  const result = new Map();
  for (const tag of [...new Set(audio.map((f) => f.tag))].sort()) {
    const own = audio.filter((f) => f.tag === tag);
    // The capture thread of this tag: its wake-ups come just before these frames.
    let best = null;
    for (const [tid, times] of wakes) {
      const gap = median(own.map((f) => {
        const woke = lastAtOrBefore(times, f.at);
        return woke === null ? Infinity : f.at - woke;
      }));
      if (!best || gap < best.gap) best = { tid, gap };
    }
    const rows = { tid: best?.tid ?? null, total: [], clientToCapture: [], captureToWire: [], cpuWait: [], unpaired: 0 };
    for (const frame of own) {
      const woke = best ? lastAtOrBefore(wakes.get(best.tid), frame.at) : null;
      const polled = woke === null ? null : lastAtOrBefore(polls, woke);
      if (polled === null) {
        rows.unpaired += 1;
        continue;
      }
      rows.total.push((frame.at - polled) / NS_PER_MS);
      rows.clientToCapture.push((woke - polled) / NS_PER_MS);
      rows.captureToWire.push((frame.at - woke) / NS_PER_MS);
      rows.cpuWait.push(longestWait(cpuWaits, cpuWaitTimes, polled, frame.at) / NS_PER_MS);
    }
    result.set(tag, rows);
  }
  return result;
}

// Each time one of the program's threads was made runnable by another
// (sched_wakeup) or was preempted (sched_switch away while runnable), and how
// long it then waited for a CPU: until its next traced event, which is an
// upper bound for a preempted thread.
function runQueueWaits(calls, names) {
  const byTid = new Map();
  for (const call of calls) {
    if (call.event.startsWith('sched_')) continue;
    if (!byTid.has(call.tid)) byTid.set(call.tid, []);
    byTid.get(call.tid).push(call.at);
  }
  const waits = [];
  for (const call of calls) {
    let tid = null;
    if (call.event === 'sched_wakeup' && names.has(call.target)) tid = call.target;
    else if (call.event === 'sched_switch' && call.preempted) tid = call.tid;
    if (tid === null) continue;
    const next = firstAfter(byTid.get(tid) ?? [], call.at);
    if (next !== null) waits.push({ at: call.at, until: next });
  }
  return waits;
}

// The index of the first value in the sorted `times` after `at` (its length if none).
function indexAfter(times, at) {
  let low = 0;
  let high = times.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (times[middle] > at) high = middle;
    else low = middle + 1;
  }
  return low;
}

function firstAfter(times, at) {
  const index = indexAfter(times, at);
  return index < times.length ? times[index] : null;
}

// The longest wait for a CPU that began within [from, to].
function longestWait(waits, times, from, to) {
  let longest = 0;
  for (let i = indexAfter(times, from - 1); i < waits.length && waits[i].at <= to; i += 1) {
    longest = Math.max(longest, Math.min(waits[i].until, to) - waits[i].at);
  }
  return longest;
}

/** |gap - 100 ms| between consecutive audio frames of each tag on the wire, in ms. */
export function wireJitter(frames) {
  const byTag = new Map();
  for (const frame of frames.filter((f) => f.opcode === 2 && f.tag >= 0)) {
    if (!byTag.has(frame.tag)) byTag.set(frame.tag, []);
    byTag.get(frame.tag).push(frame.at);
  }
  return new Map([...byTag].map(([tag, times]) => [tag, times.slice(1).map((at, i) => Math.abs((at - times[i]) / NS_PER_MS - 100))]));
}
