// Start-up and memory of the program against Chromium in app mode showing the
// same built interface, on one virtual X server, in alternating runs. Run
// through bench/startup.sh, which gives it a network of its own (the page
// calls the service address it was built with, 127.0.0.1:8787).
//
// "Start to the root rendered": from the spawn of the process to the page's
// first request to the service (GET /health). The interface sends it from
// the effect that runs once its root component has been mounted and
// committed, so it is the same moment in both, measured by one clock here.
// Memory: the proportional set size (Pss of /proc/PID/smaps_rollup) summed
// over the process and all its descendants, SETTLE_MS after that request;
// beside it, as root, the PSS the tree would have without the machine's
// other copies of the same programs (bench/tree_memory.py), which shrink the
// plain PSS on a shared machine. The ratio is taken on the latter when known.
//
//   node bench/startup.mjs --program build/vantorell --dist dist [--runs 5] [--chromium /usr/bin/chromium]
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { recordFigure } from './figures.mjs';

const { values: opts } = parseArgs({
  options: {
    program: { type: 'string' },
    dist: { type: 'string' },
    runs: { type: 'string', default: '5' },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
    settle: { type: 'string', default: '3000' },
  },
});
const RUNS = Number(opts.runs);
const SETTLE_MS = Number(opts.settle);
const PORT = 8787;
const TIMEOUT_MS = 60_000;
const START_RATIO_TARGET = 1.0;

// The program's page gets its bridge from the program; in Chromium a
// stand-in answers the same start-up calls at once, as the native side does.
const STAND_IN_BRIDGE = `<script>
window.__VANTORELL_IPC__ = {
  onEvent: null,
  deliver(event, payload) { this.onEvent && this.onEvent(event, payload); },
  invoke(cmd) {
    if (cmd === 'plugin:app|version') return Promise.resolve('1.2.0');
    if (cmd === 'list_audio_devices') return Promise.resolve([]);
    return Promise.resolve(null);
  },
};
</script>`;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

function contentType(file) {
  if (file.endsWith('.html')) return 'text/html';
  if (file.endsWith('.js') || file.endsWith('.mjs')) return 'text/javascript';
  if (file.endsWith('.css')) return 'text/css';
  if (file.endsWith('.png')) return 'image/png';
  if (file.endsWith('.svg')) return 'image/svg+xml';
  return 'application/octet-stream';
}

// Serves the built interface for Chromium and answers the health check of
// both, noting when each health check arrives.
function startServer(dist) {
  const waiters = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, `http://127.0.0.1:${PORT}`);
    res.setHeader('access-control-allow-origin', req.headers.origin ?? '*');
    if (url.pathname === '/health') {
      const at = performance.now();
      for (const waiter of waiters.splice(0)) waiter(at);
      res.setHeader('content-type', 'application/json');
      res.end('{"status":"ok","version":"1.2.0"}');
      return;
    }
    const relative = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    const file = path.resolve(dist, relative);
    if (!file.startsWith(path.resolve(dist) + path.sep) || !fs.existsSync(file)) {
      res.statusCode = 404;
      res.end();
      return;
    }
    let body = fs.readFileSync(file);
    if (relative === 'index.html') body = body.toString('utf8').replace('<head>', `<head>${STAND_IN_BRIDGE}`);
    res.setHeader('content-type', contentType(file));
    res.end(body);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(PORT, '127.0.0.1', () =>
      resolve({ server, nextHealthCheck: () => new Promise((done) => waiters.push(done)) }),
    );
  });
}

function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '+extension', 'Composite', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  return new Promise((resolve, reject) => {
    let digits = '';
    child.stdio[3].on('data', (data) => {
      digits += data;
      if (digits.includes('\n')) resolve({ child, display: `:${digits.trim()}` });
    });
    child.on('exit', (code) => reject(new Error(`Xvfb ended (${code})`)));
  });
}

function descendants(pid) {
  const found = [pid];
  let tasks = [];
  try {
    tasks = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return found;
  }
  for (const task of tasks) {
    let children = '';
    try {
      children = fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8');
    } catch {
      continue;
    }
    for (const child of children.split(' ').filter(Boolean).map(Number)) found.push(...descendants(child));
  }
  return found;
}

function pssKib(pid) {
  try {
    const match = /^Pss:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return match ? Number(match[1]) : 0;
  } catch {
    return 0;
  }
}

function treePss(pid) {
  const parts = descendants(pid).map((p) => {
    let name = '?';
    try {
      name = fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim();
    } catch {
      // gone
    }
    return { name, kib: pssKib(p) };
  });
  return { total: parts.reduce((sum, part) => sum + part.kib, 0), parts };
}

function withoutOtherCopiesKib(pids) {
  const result = spawnSync('python3', [new URL('tree_memory.py', import.meta.url).pathname, ...pids.map(String)], { encoding: 'utf8' });
  const numbers = /^(\d+) \d+$/.exec((result.stdout ?? '').trim());
  return numbers ? Number(numbers[1]) : null;
}

async function endTree(child) {
  const pids = descendants(child.pid);
  for (const pid of pids.reverse()) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // gone
    }
  }
  if (child.exitCode === null && child.signalCode === null) await new Promise((resolve) => child.once('exit', resolve));
}

async function measure(name, command, args, env, nextHealthCheck) {
  const health = nextHealthCheck();
  const started = performance.now();
  const child = spawn(command, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (text) => { stderr = (stderr + text).slice(-4000); });
  const ended = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  const first = await Promise.race([
    health,
    ended.then((code) => { throw new Error(`${name} ended (${code}) before its page loaded:\n${stderr}`); }),
    sleep(TIMEOUT_MS).then(() => { throw new Error(`${name}: no page load within ${TIMEOUT_MS} ms:\n${stderr}`); }),
  ]);
  await sleep(SETTLE_MS);
  const memory = treePss(child.pid);
  const withoutKib = withoutOtherCopiesKib(descendants(child.pid));
  await endTree(child);
  return { startMs: first - started, pssKib: memory.total, withoutKib, parts: memory.parts };
}

async function main() {
  const { server, nextHealthCheck } = await startServer(opts.dist);
  const xvfb = await startXvfb();
  const compositor = spawn('xcompmgr', [], { env: { ...process.env, DISPLAY: xvfb.display }, stdio: 'ignore' });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorell-startup-'));
  const baseEnv = { ...process.env, DISPLAY: xvfb.display };
  delete baseEnv.WAYLAND_DISPLAY;

  const homeEnv = (run, name) => {
    const home = path.join(work, `${name}-${run}`);
    fs.mkdirSync(home, { recursive: true });
    return {
      ...baseEnv,
      HOME: home,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
    };
  };
  const contenders = [
    { name: 'program', run: (n) => measure('program', opts.program, [], homeEnv(n, 'program'), nextHealthCheck) },
    {
      // WebKit without accelerated compositing: the effect of the
      // hardware-acceleration policy "never", set from outside the program.
      name: 'program, compositing off',
      run: (n) =>
        measure('program, compositing off', opts.program, [], { ...homeEnv(n, 'nocomp'), WEBKIT_DISABLE_COMPOSITING_MODE: '1' }, nextHealthCheck),
    },
    {
      name: 'chromium --app',
      run: (n) => {
        const env = homeEnv(n, 'chromium');
        return measure('chromium', opts.chromium, [
          '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
          '--disable-component-update', '--disable-sync', `--user-data-dir=${path.join(env.HOME, 'profile')}`,
          '--window-size=400,620', '--window-position=20,80', `--app=http://127.0.0.1:${PORT}/`,
        ], env, nextHealthCheck);
      },
    },
  ];

  const results = new Map(contenders.map((c) => [c.name, []]));
  try {
    for (let run = 1; run <= RUNS; run += 1) {
      for (const contender of contenders) {
        const result = await contender.run(run);
        results.get(contender.name).push(result);
        const top = result.parts.filter((p) => p.kib > 1024).map((p) => `${p.name}=${(p.kib / 1024).toFixed(0)}`).join(' ');
        const without = result.withoutKib === null ? '' : `, without other copies ${(result.withoutKib / 1024).toFixed(1)} MiB`;
        console.log(`run ${run} ${contender.name}: root rendered +${result.startMs.toFixed(0)} ms, PSS ${(result.pssKib / 1024).toFixed(1)} MiB (${top})${without}`);
        await sleep(500);
      }
    }
  } finally {
    await endTree(compositor);
    await endTree(xvfb.child);
    server.close();
    fs.rmSync(work, { recursive: true, force: true });
  }

  const summary = {};
  for (const [name, list] of results) {
    const known = list.every((r) => r.withoutKib !== null);
    summary[name] = {
      startMs: median(list.map((r) => r.startMs)),
      pssMib: median(list.map((r) => r.pssKib)) / 1024,
      withoutMib: known ? median(list.map((r) => r.withoutKib)) / 1024 : null,
    };
    const without = known ? `, without other copies ${summary[name].withoutMib.toFixed(1)} MiB` : '';
    console.log(`median ${name}: root rendered ${summary[name].startMs.toFixed(0)} ms, PSS ${summary[name].pssMib.toFixed(1)} MiB${without}`);
  }
  const chromium = summary['chromium --app'];
  for (const name of ['program', 'program, compositing off']) {
    const own = summary[name];
    const start = own.startMs / chromium.startMs;
    const both = own.withoutMib !== null && chromium.withoutMib !== null;
    const memory = both ? own.withoutMib / chromium.withoutMib : own.pssMib / chromium.pssMib;
    console.log(
      `ratio ${name} / chromium: start ${start.toFixed(2)} (target <= ${START_RATIO_TARGET.toFixed(1)}: ` +
        `${start <= START_RATIO_TARGET ? 'met' : 'missed'}), idle memory ${memory.toFixed(2)}${both ? ' without other copies' : ''} (target <= 0.70)`,
    );
  }
  const own = summary.program;
  const start = own.startMs / chromium.startMs;
  recordFigure({
    name: 'start to the root rendered',
    text: `${start.toFixed(2)}x (${own.startMs.toFixed(0)} ms)`,
    anchor: `Chromium ${chromium.startMs.toFixed(0)} ms`,
    target: `<= ${START_RATIO_TARGET.toFixed(1)}x`,
    met: start <= START_RATIO_TARGET,
  });
}

await main();
