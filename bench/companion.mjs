// The program while a coaching session streams tips, against Chromium showing
// the same built interface with the same stream scripted through a stand-in
// bridge, on a virtual screen of its own: whole CPU and PSS of each (all
// their processes), and the ratios program / Chromium. Both also at idle on
// the main view. Run through bench/companion.sh, which gives it a network of
// its own (the page calls the service address it was built with).
//
//   node bench/companion.mjs [--seconds 30] [--rounds 1]
import { spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

import { emit, signIn, startWorld } from '../web/browser-tests/fixture.mjs';
import { idleFigures, measureProgram, sample } from './tips_stream.mjs';

const { values: opts } = parseArgs({
  options: { seconds: { type: 'string', default: '30' }, rounds: { type: 'string', default: '1' } },
});
const SECONDS = Number(opts.seconds);
const ROUNDS = Number(opts.rounds);
const CLK_TCK = 100;
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const readLoad = () => readFileSync('/proc/loadavg', 'utf8').split(' ')[0];

function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  return new Promise((resolve, reject) => {
    let digits = '';
    const timer = setTimeout(() => reject(new Error('Xvfb gave no display within 10 s')), 10_000);
    child.stdio[3].on('data', (data) => {
      digits += data.toString();
      if (digits.includes('\n')) {
        clearTimeout(timer);
        resolve({ child, display: `:${digits.trim()}` });
      }
    });
  });
}

// The stream the reference service sends in a coaching session, as the
// program turns it into events: a line every 3 s, a tip in growing pieces
// after every second line, and a level of each source every 100 ms.
const TIPS = [
  '[scope, risk, outcome] → Say what you cut, why, and what it saved.',
  'They want your reasoning → Walk through one trade-off step by step.',
  'Close with a number: how many days the plan saved.',
];
function scriptStream(page) {
  const timers = [];
  let stopped = false;
  const send = (event, payload) => {
    if (!stopped) emit(page, event, payload).catch(() => {});
  };
  timers.push(
    setInterval(() => {
      const rms = 0.2 + 0.1 * Math.random();
      send('audio-level', { rms, peak: rms * 2 });
      send('audio-level-speaker', { rms, peak: rms * 2 });
    }, 100),
  );
  let step = 0;
  timers.push(
    setInterval(() => {
      step += 1;
      send('transcript-final', [step % 2 ? 'You' : 'Them', `Line ${step} of the conversation.`]);
      if (step % 2 === 0) {
        const tip = TIPS[(step / 2 - 1) % TIPS.length];
        const words = tip.split(' ');
        const pieces = [];
        for (let n = 1; n <= words.length; n += Math.max(1, Math.ceil(words.length / 4))) {
          pieces.push(words.slice(0, n).join(' '));
        }
        pieces.forEach((piece, i) => setTimeout(() => send('suggestion-delta', piece), (i + 1) * 200));
        setTimeout(() => send('suggestion-done', tip), (pieces.length + 1) * 200);
      }
    }, 3000),
  );
  return () => {
    stopped = true;
    for (const timer of timers) clearInterval(timer);
  };
}

// The browser this process started (the wrapper execs it in place).
function chromiumChild() {
  const children = [];
  for (const task of readdirSync(`/proc/${process.pid}/task`)) {
    try {
      children.push(...readFileSync(`/proc/${process.pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean));
    } catch {
      // ended meanwhile
    }
  }
  const found = children.find((pid) => /chrom/i.test(readFileSync(`/proc/${pid}/comm`, 'utf8')));
  if (!found) throw new Error('no Chromium process found below this one');
  return Number(found);
}

function figures(before, after, seconds) {
  let cpu = 0;
  let pssKib = 0;
  for (const [pid, end] of after) {
    const start = before.get(pid);
    if (start) cpu += (100 * (end.ticks - start.ticks)) / CLK_TCK / seconds;
    pssKib += end.pssKib;
  }
  return { cpu, pssMiB: pssKib / 1024 };
}

// Chromium on its own virtual screen, in a window (not headless), driven
// by the browser tests' fixture; a wrapper drops the fixture's --headless.
async function measureChromium() {
  const xvfb = await startXvfb();
  const dir = mkdtempSync(join(tmpdir(), 'vantorell-companion-'));
  const wrapper = join(dir, 'chromium');
  writeFileSync(
    wrapper,
    `#!/bin/sh\nfor a; do shift; [ "$a" = --headless ] || set -- "$@" "$a"; done\n` +
      `DISPLAY=${xvfb.display} exec ${CHROMIUM} --window-size=880,620 "$@"\n`,
  );
  chmodSync(wrapper, 0o755);
  process.env.VANTORELL_CHROMIUM = wrapper;
  const world = await startWorld();
  try {
    const page = await world.newPage();
    await signIn(page, world.origin, await world.newUser());
    await page.locator('#setup-mic option', { hasText: 'Built-in Microphone' }).waitFor({ state: 'attached' });
    const pid = chromiumChild();
    await sleep(2000);
    const idle = await idleFigures(pid, Math.min(10, SECONDS));
    await page.click('text=Start Coaching →');
    await page.locator('.mode-selector').waitFor();
    await page.locator('.controls .btn-start').click();
    await page.locator('.controls .btn-stop').waitFor();
    await emit(page, 'gemini-status', 'connected');
    const stop = scriptStream(page);
    await page.locator('.suggestion').first().waitFor({ timeout: 20_000 });
    const before = sample(pid);
    await sleep(SECONDS * 1000);
    const after = sample(pid);
    stop();
    const tips = await page.locator('.suggestion').count();
    const streaming = figures(before, after, SECONDS);
    console.log(
      `Chromium: CPU ${streaming.cpu.toFixed(1)} % of one core, PSS ${streaming.pssMiB.toFixed(1)} MiB over ${SECONDS} s ` +
        `with ${tips} tips shown; idle CPU ${idle.cpu.toFixed(1)} %, PSS ${idle.pssMiB.toFixed(1)} MiB (load ${readLoad()})`,
    );
    return { ...streaming, idle };
  } finally {
    await world.close();
    xvfb.child.kill();
    rmSync(dir, { recursive: true, force: true });
  }
}

const program = [];
const chromium = [];
for (let round = 0; round < ROUNDS; round += 1) {
  const ours = await measureProgram(`program, round ${round + 1} (load ${readLoad()})`, {}, SECONDS);
  program.push(ours);
  chromium.push(await measureChromium());
}
const pick = (runs, key) => median(runs.map(key));
const row = (what, ours, theirs, unit) =>
  console.log(`${what}: program ${ours.toFixed(1)} ${unit}, Chromium ${theirs.toFixed(1)} ${unit}, ratio ${(ours / theirs).toFixed(2)}x`);
console.log(`medians of ${ROUNDS} round(s), ${SECONDS} s each:`);
row('CPU while tips stream', pick(program, (r) => r.cpu), pick(chromium, (r) => r.cpu), '% of one core');
row('PSS while tips stream', pick(program, (r) => r.pssMiB), pick(chromium, (r) => r.pssMiB), 'MiB');
row('CPU at idle', pick(program, (r) => r.idle.cpu), pick(chromium, (r) => r.idle.cpu), '% of one core');
row('PSS at idle', pick(program, (r) => r.idle.pssMiB), pick(chromium, (r) => r.idle.pssMiB), 'MiB');
