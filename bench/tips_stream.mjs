// CPU and memory of the whole program (its native process and WebKit's
// processes) while a coaching session streams tips into the window, with
// WebKit's defaults and with accelerated compositing off (the effect of the
// hardware-acceleration policy "never"), so that the default can be chosen
// on both figures. The program runs as in the end-to-end tests (driven
// through WebDriver on a virtual screen with a compositor), which also
// makes it need the same network of its own: run it through
// bench/tips_stream.sh.
//
//   node bench/tips_stream.mjs [--seconds 30]
import fs from 'node:fs';
import { parseArgs } from 'node:util';

import { World } from '../tests/e2e/fixture.mjs';
import { waitUntil } from '../tests/e2e/webdriver.mjs';

const { values: opts } = parseArgs({ options: { seconds: { type: 'string', default: '30' } } });
const SECONDS = Number(opts.seconds);
const CLK_TCK = 100;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function descendants(pid) {
  const found = [pid];
  let tasks = [];
  try {
    tasks = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return found;
  }
  for (const task of tasks) {
    try {
      const children = fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8');
      for (const child of children.split(' ').filter(Boolean).map(Number)) found.push(...descendants(child));
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

function sample(pid) {
  const processes = new Map();
  for (const p of descendants(pid)) {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const name = fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim();
      const pss = /^Pss:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'));
      processes.set(p, { name, ticks: Number(fields[11]) + Number(fields[12]), pssKib: pss ? Number(pss[1]) : 0 });
    } catch {
      // ended meanwhile
    }
  }
  return processes;
}

async function measure(label, env) {
  const world = await World.start({ env });
  const tones = [];
  try {
    const page = world.session;
    await world.service.addUser('bench@example.com', 'bench-password');
    await (await page.waitFor('#login-email', { timeoutMs: 30_000 })).type('bench@example.com');
    await (await page.find('#login-password')).type('bench-password');
    await page.click('button[type="submit"]', { text: 'Sign In' });
    await page.click('.settings-actions .btn-start', { text: 'Start Coaching →', timeoutMs: 15_000 });
    tones.push(world.playTone('micsink', { amplitude: 0.4, seconds: SECONDS + 60 }));
    tones.push(world.playTone('spk', { amplitude: 0.4, frequency: 1000, seconds: SECONDS + 60 }));
    await page.click('.controls .btn-start', { text: 'Start Coaching' });
    await waitUntil(async () => (await page.texts('.suggestion')).length > 0, { timeoutMs: 20_000, what: 'the first tip' });

    const before = sample(world.programPid);
    await sleep(SECONDS * 1000);
    const after = sample(world.programPid);
    const tips = (await page.texts('.suggestion')).length;
    let total = 0;
    let pss = 0;
    const rows = [];
    for (const [pid, end] of after) {
      const start = before.get(pid);
      const cpu = start ? (100 * (end.ticks - start.ticks)) / CLK_TCK / SECONDS : 0;
      total += cpu;
      pss += end.pssKib;
      rows.push(`${end.name} ${cpu.toFixed(1)}% ${(end.pssKib / 1024).toFixed(0)} MiB`);
    }
    console.log(`${label}: CPU ${total.toFixed(1)} % of one core, PSS ${(pss / 1024).toFixed(1)} MiB over ${SECONDS} s with ${tips} tips shown (${rows.join('; ')})`);
    await page.click('.controls .btn-stop', { text: 'Stop' });
    await sleep(1000);
  } finally {
    await Promise.all(tones.map((tone) => tone.stop()));
    await world.stop();
  }
}

await measure('WebKit defaults', {});
await measure('accelerated compositing off', { WEBKIT_DISABLE_COMPOSITING_MODE: '1' });
