// The whole program while a coaching session streams, against Chromium in app
// mode showing the same built interface with the same kind of stream, each on
// a virtual screen of its own with a compositor. The session runs at least
// `--minutes` (default 4) and is measured in three windows: the first minute,
// a minute once the tip list is full (90-150 s), and a minute after three
// minutes (180-240 s). Each window prints CPU (percent of one core) and
// wake-ups per second over every thread, split by process, with the load
// average, for the program and for Chromium, and their ratio. The memory of
// the whole tree of processes (proportional set size: the program with
// WebKit's web and network processes; Chromium with all of its) is read
// after each window, outside it, while the session streams.
//
// The program: the real capture of two tones with a tremolo (so the meters
// really move), the reference service's session (a tip about every 6 s with
// its pieces). Chromium: started with --app, its page served here with a
// stand-in bridge (the browser tests' answers) that receives the same kinds
// of events over one long-lived socket (an event stream), at the program's
// rates: both sources' levels at most every 100 ms when a meter moves, the
// service's lines and tips. Nothing drives Chromium through DevTools.
//
//   node bench/companion.mjs [--minutes 4] [--side both|program|chromium]
//                            [--dist DIR] [--bin PATH]
// Run through bench/companion.sh, which gives it a network of its own (the
// page calls the service address it was built with).
import { execFile, execFileSync, spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs, promisify } from 'node:util';

import { installScriptedBridge } from '../web/browser-tests/fixture.mjs';
import { startCoachService, DEFAULT_ANON_KEY } from '../tools/coach-service/service.mjs';
import { loadavg, recordFigure } from './figures.mjs';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const { values: opts } = parseArgs({
  options: {
    minutes: { type: 'string', default: '4' },
    side: { type: 'string', default: 'both' },
    dist: { type: 'string', default: process.env.VANTORELL_DIST_DIR ?? join(ROOT, 'dist') },
    bin: { type: 'string' },
  },
});
if (opts.bin) process.env.VANTORELL_BIN = resolve(opts.bin);
const { World } = await import('../tests/e2e/fixture.mjs');

const SESSION_S = Math.max(4, Number(opts.minutes)) * 60;
const WINDOWS = [
  ['first minute', 0, 60],
  ['tip list full (90-150 s)', 90, 150],
  ['after 3 minutes (180-240 s)', 180, 240],
];
const CLK_TCK = 100;
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
const EMAIL = 'bench@example.com';
const PASSWORD = 'bench-password';
// Two tones, each with its own tremolo: the levels move all the time.
const TONES = [
  { sink: 'micsink', frequency: 440, tremoloHz: 2.5 },
  { sink: 'spk', frequency: 1000, tremoloHz: 1.7 },
];
const AMPLITUDE = 0.4;
const DEPTH = 0.8;

// Targets: the whole program against Chromium showing the same page.
const CPU_RATIO_TARGET = 0.5;
const CPU_TARGET_PERCENT = 15;
const DRIFT_TARGET_PERCENT = 10;
const STREAMING_PSS_TARGET_MIB = 260;
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const execFileAsync = promisify(execFile);

function children(pid) {
  const found = [];
  try {
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      found.push(...readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean).map(Number));
    }
  } catch {
    // ended meanwhile
  }
  return found;
}
const tree = (pid) => [pid, ...children(pid).flatMap(tree)];

// A process's name, and for Chromium's the kind of process (renderer,
// gpu-process, ...), which all share one name.
function processName(pid) {
  const name = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  if (name !== 'chromium') return name;
  const type = /--type=([\w-]+)/.exec(readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' '));
  return `chromium ${type ? type[1] : 'browser'}`;
}

// CPU ticks and context switches (voluntary and not: each is a wake-up or a
// preemption of one of its threads) of every process below `pid`.
function sample(pid) {
  const processes = new Map();
  for (const p of tree(pid)) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      let switches = 0;
      for (const task of readdirSync(`/proc/${p}/task`)) {
        const status = readFileSync(`/proc/${p}/task/${task}/status`, 'utf8');
        switches += Number(/^voluntary_ctxt_switches:\s+(\d+)/m.exec(status)?.[1] ?? 0);
        switches += Number(/^nonvoluntary_ctxt_switches:\s+(\d+)/m.exec(status)?.[1] ?? 0);
      }
      processes.set(p, {
        name: processName(p),
        ticks: Number(fields[11]) + Number(fields[12]),
        switches,
      });
    } catch {
      // ended meanwhile
    }
  }
  return processes;
}

// Memory of every process below `pid`, in MiB: the proportional set size
// (total and by name), and beside it the private (USS) and resident (RSS)
// sums. The proportional size of shared libraries shrinks while other
// copies of the same programs run on the machine (other WebKit users), so
// also, from bench/tree_memory.py (null without root): `without`, the PSS the
// tree would have without them, and `alone`, its distinct pages each counted
// whole (an upper bound).
async function treeMemory(pid) {
  const byName = new Map();
  const pids = tree(pid);
  const total = { pss: 0, uss: 0, rss: 0, ...(await pagesWithoutOtherCopies(pids)) };
  const field = (text, name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)?.[1] ?? 0) / 1024;
  for (const p of pids) {
    try {
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const name = processName(p);
      const pss = field(rollup, 'Pss');
      byName.set(name, (byName.get(name) ?? 0) + pss);
      total.pss += pss;
      total.uss += field(rollup, 'Private_Clean') + field(rollup, 'Private_Dirty');
      total.rss += field(rollup, 'Rss');
    } catch {
      // ended meanwhile
    }
  }
  const split = [...byName].filter(([, mib]) => mib >= 1).map(([name, mib]) => `${name} ${mib.toFixed(0)}`).join(', ');
  return { ...total, split };
}

// Not blocking: Chromium's page is fed from this process meanwhile.
async function pagesWithoutOtherCopies(pids) {
  try {
    const { stdout } = await execFileAsync('python3', [join(ROOT, 'bench', 'tree_memory.py'), ...pids.map(String)]);
    const numbers = /^(\d+) (\d+)$/.exec(stdout.trim());
    if (numbers) return { without: Number(numbers[1]) / 1024, alone: Number(numbers[2]) / 1024 };
  } catch {
    // no python3, or the process ended meanwhile
  }
  return { without: null, alone: null };
}

function windowFigures(before, after, seconds) {
  const byName = new Map();
  let cpu = 0;
  let wakeups = 0;
  for (const [p, end] of after) {
    const start = before.get(p);
    if (!start) continue;
    const pcpu = (100 * (end.ticks - start.ticks)) / CLK_TCK / seconds;
    const pw = (end.switches - start.switches) / seconds;
    cpu += pcpu;
    wakeups += pw;
    const row = byName.get(end.name) ?? { cpu: 0, wakeups: 0 };
    row.cpu += pcpu;
    row.wakeups += pw;
    byName.set(end.name, row);
  }
  const split = [...byName].map(([name, r]) => `${name} ${r.cpu.toFixed(1)}%/${r.wakeups.toFixed(0)}`).join(', ');
  return { cpu, wakeups, split };
}

// Samples the windows of one session that started at `startedAt` (ms).
async function measureWindows(label, pid, startedAt) {
  const results = [];
  for (const [name, from, to] of WINDOWS) {
    await sleep(Math.max(0, startedAt + from * 1000 - Date.now()));
    const before = sample(pid);
    await sleep(startedAt + to * 1000 - Date.now());
    const figures = windowFigures(before, sample(pid), to - from);
    const load = loadavg(); // the one-minute figure covers the window
    figures.load = load;
    figures.memory = await treeMemory(pid);
    console.log(
      `${label}, ${name}: CPU ${figures.cpu.toFixed(1)} % of one core, ${figures.wakeups.toFixed(0)} wake-ups/s ` +
        `(by process, CPU/wake-ups: ${figures.split}; load ${load})`,
    );
    const { pss, uss, rss, without, alone, split } = figures.memory;
    console.log(
      `${label}, memory after the window: PSS ${pss.toFixed(0)} MiB (by process: ${split}; ` +
        `private ${uss.toFixed(0)} MiB, resident ${rss.toFixed(0)} MiB); ` +
        (without === null
          ? 'without the machine\'s other copies: not known (needs root)'
          : `without the machine's other copies of the same programs ${without.toFixed(0)} MiB, ` +
            `every page its own ${alone.toFixed(0)} MiB`),
    );
    results.push(figures);
  }
  await sleep(Math.max(0, startedAt + SESSION_S * 1000 - Date.now()));
  return results;
}

function tremoloTone(pulse, { frequency, tremoloHz }) {
  const file = join(pulse.toneDir, `tremolo-${frequency}.wav`);
  execFileSync('sox', ['-D', '-n', '-r', '48000', '-c', '2', '-b', '16', file, 'synth', String(SESSION_S + 60),
    'sine', String(frequency), 'tremolo', String(tremoloHz), String(DEPTH * 100), 'vol', String(AMPLITUDE)]);
  return file;
}

async function measureProgram() {
  const world = await World.start();
  const players = [];
  try {
    const page = world.session;
    await world.service.addUser(EMAIL, PASSWORD);
    await (await page.waitFor('#login-email', { timeoutMs: 30_000 })).type(EMAIL);
    await (await page.find('#login-password')).type(PASSWORD);
    await page.click('button[type="submit"]', { text: 'Sign In' });
    await page.click('.settings-actions .btn-start', { text: 'Start Coaching →', timeoutMs: 15_000 });
    for (const tone of TONES) players.push(world.pulse.play(tremoloTone(world.pulse, tone), tone.sink));
    await page.click('.controls .btn-start', { text: 'Start Coaching' });
    await page.waitFor('.controls .btn-stop', { timeoutMs: 15_000 });
    const results = await measureWindows('program', world.programPid, Date.now());
    console.log(`program: ${(await page.texts('.suggestion')).length} tips shown at the end`);
    return results;
  } finally {
    await Promise.all(players.map((player) => player.stop()));
    await world.stop();
  }
}

// ---------------------------------------------------------------- Chromium

// The level of one 100 ms chunk of a tone with a tremolo, as the capture
// measures it.
function toneRms({ tremoloHz }, seconds) {
  const gain = 1 - DEPTH * (0.5 - 0.5 * Math.cos(2 * Math.PI * tremoloHz * seconds));
  return (AMPLITUDE * gain) / Math.SQRT2;
}
const meterStep = (rms) => (rms < 1e-6 ? 0 : Math.round(Math.min(100, Math.max(0, ((20 * Math.log10(rms) + 60) * 100) / 60))));

// What the program sends its page during the reference service's session:
// both levels at most every 100 ms when a meter moves, a line every 3 s, and
// after every second line a tip in growing pieces.
function streamSession(send) {
  const timers = [];
  const started = Date.now();
  let shown = [-1, -1];
  send('gemini-status', 'connected');
  send('tracking-id', 'trk-bench');
  timers.push(setInterval(() => {
    const t = (Date.now() - started) / 1000;
    const [mic, spk] = TONES.map((tone) => toneRms(tone, t));
    // The per-source events, for a page that still listens to them.
    send('audio-level', { rms: mic, peak: mic * Math.SQRT2 });
    send('audio-level-speaker', { rms: spk, peak: spk * Math.SQRT2 });
    const steps = [meterStep(mic), meterStep(spk)];
    if (steps[0] !== shown[0] || steps[1] !== shown[1]) {
      shown = steps;
      send('audio-levels', { mic, spk });
    }
  }, 100));
  const tips = [
    '[scope, risk, outcome] → Say what you cut, why, and what it saved.',
    'They want your reasoning → Walk through one trade-off step by step.',
    'Close with a number: how many days the plan saved.',
  ];
  let step = 0;
  timers.push(setInterval(() => {
    step += 1;
    send('transcript-final', [step % 2 ? 'You' : 'Them', `Line ${step} of the conversation.`]);
    if (step % 2 === 0) {
      const tip = tips[(step / 2 - 1) % tips.length];
      const words = tip.split(' ');
      const pieces = [];
      for (let n = 1; n <= words.length; n += Math.max(1, Math.ceil(words.length / 4))) pieces.push(words.slice(0, n).join(' '));
      pieces.forEach((piece, i) => timers.push(setTimeout(() => send('suggestion-delta', piece), (i + 1) * 200)));
      timers.push(setTimeout(() => send('suggestion-done', tip), (pieces.length + 1) * 200));
    }
  }, 3000));
  return () => timers.forEach((timer) => clearInterval(timer));
}

// Runs in the page before its own scripts: the browser tests' stand-in
// bridge, fed by this process's event stream, and the clicks a user makes to
// sign in and start a session.
function feedAndDrive(email, password) {
  const { emit } = window.__bridge;
  const source = new EventSource('/bench/events');
  source.onmessage = (message) => {
    const [event, payload] = JSON.parse(message.data);
    emit(event, payload);
  };
  const type = (element, value) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(element, value);
    element.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const steps = [
    () => {
      const mail = document.querySelector('#login-email');
      if (!mail) return false;
      type(mail, email);
      type(document.querySelector('#login-password'), password);
      document.querySelector('button[type="submit"]').click();
      return true;
    },
    () => {
      const next = [...document.querySelectorAll('.settings-actions .btn-start')].find((b) => b.textContent.includes('Start Coaching'));
      next?.click();
      return Boolean(next);
    },
    () => {
      const start = document.querySelector('.controls .btn-start');
      start?.click();
      return Boolean(start);
    },
    () => {
      if (!document.querySelector('.controls .btn-stop')) return false;
      fetch('/bench/started', { method: 'POST' });
      return true;
    },
  ];
  const drive = setInterval(() => {
    if (steps.length === 0) clearInterval(drive);
    else if (steps[0]()) steps.shift();
  }, 250);
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.mjs': 'text/javascript' };

function servePage(dist, { onStarted }) {
  const streams = new Set();
  const bridge = `(${installScriptedBridge})();\n(${feedAndDrive})(${JSON.stringify(EMAIL)}, ${JSON.stringify(PASSWORD)});`;
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (path === '/bench/events') {
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-store' });
      res.write(':\n\n');
      streams.add(res);
      req.on('close', () => streams.delete(res));
      return;
    }
    if (path === '/bench/started') {
      res.writeHead(204).end();
      onStarted();
      return;
    }
    if (path === '/bench/bridge.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' }).end(bridge);
      return;
    }
    const file = normalize(join(dist, path === '/' ? 'index.html' : path));
    if (!file.startsWith(dist + sep)) return void res.writeHead(403).end();
    try {
      let body = await readFile(file);
      if (file.endsWith('index.html')) {
        body = body.toString().replace('<head>', '<head><script src="/bench/bridge.js"></script>');
      }
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  const send = (event, payload) => {
    const text = `data: ${JSON.stringify([event, payload])}\n\n`;
    for (const stream of streams) stream.write(text);
  };
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({ server, send, port: server.address().port })));
}

function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '+extension', 'Composite', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  return new Promise((ok, fail) => {
    let digits = '';
    const timer = setTimeout(() => fail(new Error('Xvfb gave no display within 10 s')), 10_000);
    child.stdio[3].on('data', (data) => {
      digits += data;
      if (digits.includes('\n')) {
        clearTimeout(timer);
        ok({ child, display: `:${digits.trim()}` });
      }
    });
  });
}

async function measureChromium(dist) {
  const service = await startCoachService({ port: 8787, anonKey: DEFAULT_ANON_KEY, log: null });
  await service.addUser(EMAIL, PASSWORD);
  let started;
  const startedPromise = new Promise((ok) => { started = ok; });
  const page = await servePage(resolve(dist), { onStarted: () => started() });
  const xvfb = await startXvfb();
  const env = { ...process.env, DISPLAY: xvfb.display };
  const compositor = spawn('xcompmgr', [], { env, stdio: 'ignore' });
  const profile = mkdtempSync(join(tmpdir(), 'vantorell-bench-chromium-'));
  const browser = spawn(CHROMIUM, [
    `--app=http://127.0.0.1:${page.port}/index.html`, `--user-data-dir=${profile}`, '--window-size=400,620',
    '--window-position=20,80', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--password-store=basic',
  ], { env, stdio: 'ignore' });
  let stop = () => {};
  try {
    await Promise.race([startedPromise, sleep(60_000).then(() => { throw new Error('Chromium did not start a session within 60 s'); })]);
    const startedAt = Date.now();
    stop = streamSession(page.send);
    return await measureWindows('Chromium', browser.pid, startedAt);
  } finally {
    stop();
    browser.kill();
    await sleep(500);
    compositor.kill();
    xvfb.child.kill();
    page.server.closeAllConnections?.();
    page.server.close();
    await service.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

console.log(`session of ${SESSION_S} s, windows ${WINDOWS.map(([, a, b]) => `${a}-${b} s`).join(', ')}; load at the start ${loadavg()}`);
const program = opts.side === 'chromium' ? null : await measureProgram();
const chromium = opts.side === 'program' ? null : await measureChromium(opts.dist);
const met = (ok) => (ok ? 'met' : 'missed');
if (program) {
  const drift = (100 * (program[2].cpu - program[0].cpu)) / program[0].cpu;
  const driftText = `${drift >= 0 ? '+' : ''}${drift.toFixed(0)} %`;
  console.log(`program after 3 minutes against its first minute: ${driftText} (target within ${DRIFT_TARGET_PERCENT} %: ${met(Math.abs(drift) <= DRIFT_TARGET_PERCENT)})`);
  recordFigure({
    name: 'program 180-240 s against its first minute',
    text: `${driftText} (${program[2].cpu.toFixed(1)} % vs ${program[0].cpu.toFixed(1)} %)`,
    anchor: 'its first minute',
    target: `within ${DRIFT_TARGET_PERCENT} %`,
    met: Math.abs(drift) <= DRIFT_TARGET_PERCENT,
    load: `${program[0].load.split(' ')[0]} / ${program[2].load.split(' ')[0]}`,
  });
}
WINDOWS.forEach(([name], i) => {
  if (!program) return;
  const own = program[i];
  const other = chromium?.[i];
  const ratio = other ? own.cpu / other.cpu : null;
  console.log(
    `${name}: program ${own.cpu.toFixed(1)} % (target < ${CPU_TARGET_PERCENT} %: ${met(own.cpu < CPU_TARGET_PERCENT)})` +
      (other
        ? ` vs Chromium ${other.cpu.toFixed(1)} %: ${ratio.toFixed(2)}x CPU (target <= ${CPU_RATIO_TARGET}x: ${met(ratio <= CPU_RATIO_TARGET)}), ` +
          `wake-ups ${(own.wakeups / other.wakeups).toFixed(2)}x`
        : ''),
  );
  recordFigure({
    name: `program CPU, ${name}`,
    text: `${own.cpu.toFixed(1)} % of a core`,
    anchor: '',
    target: `< ${CPU_TARGET_PERCENT} %`,
    met: own.cpu < CPU_TARGET_PERCENT,
    load: own.load,
  });
  if (other) {
    recordFigure({
      name: `program / Chromium CPU, ${name}`,
      text: `${ratio.toFixed(2)}x`,
      anchor: `Chromium ${other.cpu.toFixed(1)} %`,
      target: `<= ${CPU_RATIO_TARGET}x`,
      met: ratio <= CPU_RATIO_TARGET,
      load: `${own.load.split(' ')[0]} / ${other.load.split(' ')[0]}`,
    });
  }
});
if (program) {
  // Judged on the PSS the tree would have without the machine's other copies
  // of the same programs, which shrink the plain PSS. The most of the readings.
  const most = (windows) => {
    const without = windows.map((w) => w.memory.without);
    return { pss: Math.max(...windows.map((w) => w.memory.pss)), without: without.includes(null) ? null : Math.max(...without) };
  };
  const own = most(program);
  const other = chromium ? most(chromium) : null;
  const judged = own.without ?? own.pss;
  const both = own.without !== null && other?.without != null; // the ratio of like with like
  const ratio = other ? (both ? own.without / other.without : own.pss / other.pss) : null;
  const text = (m) => (m.without === null ? `PSS ${m.pss.toFixed(0)} MiB` : `${m.without.toFixed(0)} MiB (PSS here ${m.pss.toFixed(0)})`);
  console.log(
    `streaming memory, the most of the three readings, without the machine's other copies: program ${text(own)}` +
      (other ? `, Chromium ${text(other)} (${ratio.toFixed(2)}x)` : '') +
      ` (target < ${STREAMING_PSS_TARGET_MIB} MiB: ${met(judged < STREAMING_PSS_TARGET_MIB)})`,
  );
  recordFigure({
    name: 'streaming PSS, whole program',
    text: text(own),
    anchor: other ? `Chromium ${text(other)}, ${ratio.toFixed(2)}x` : '',
    target: `< ${STREAMING_PSS_TARGET_MIB} MiB`,
    met: judged < STREAMING_PSS_TARGET_MIB,
  });
}
console.log(`load at the end ${loadavg()}`);
