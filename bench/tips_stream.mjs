// CPU and memory of the whole program (its native process and WebKit's
// processes) while a coaching session streams tips into the window, and at
// idle on the main view: the program as built, and with accelerated
// compositing turned off from outside (WEBKIT_DISABLE_COMPOSITING_MODE).
// The program sets the hardware-acceleration policy "never" itself, so the
// two agree unless that setting is lost; to weigh the choice again, build
// the program without it and compare the two rows. The program runs as in the end-to-end tests (driven
// through WebDriver on a virtual screen with a compositor), which also
// makes it need the same network of its own: run it through
// bench/tips_stream.sh.
//
//   node bench/tips_stream.mjs [--seconds 30]
import fs from 'node:fs';
import { pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

import { World } from '../tests/e2e/fixture.mjs';
import { waitUntil } from '../tests/e2e/webdriver.mjs';

const CLK_TCK = 100;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function descendants(pid) {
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

export function sample(pid) {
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

// CPU (percent of one core) and PSS (MiB) of `pid` and its descendants over
// `seconds` of doing nothing in particular.
export async function idleFigures(pid, seconds) {
  const before = sample(pid);
  await sleep(seconds * 1000);
  const after = sample(pid);
  let cpu = 0;
  let pssKib = 0;
  for (const [p, end] of after) {
    const start = before.get(p);
    if (start) cpu += (100 * (end.ticks - start.ticks)) / CLK_TCK / seconds;
    pssKib += end.pssKib;
  }
  return { cpu, pssMiB: pssKib / 1024 };
}

// The whole program's CPU (percent of one core) and PSS (MiB, summed over
// its processes) over `seconds` of a coaching session streaming tips.
export async function measureProgram(label, env, seconds) {
  const world = await World.start({ env });
  const tones = [];
  try {
    const page = world.session;
    await world.service.addUser('bench@example.com', 'bench-password');
    await (await page.waitFor('#login-email', { timeoutMs: 30_000 })).type('bench@example.com');
    await (await page.find('#login-password')).type('bench-password');
    await page.click('button[type="submit"]', { text: 'Sign In' });
    await page.waitFor('.settings-actions .btn-start', { text: 'Start Coaching →', timeoutMs: 15_000 });
    const idle = await idleFigures(world.programPid, Math.min(10, seconds));
    await page.click('.settings-actions .btn-start', { text: 'Start Coaching →', timeoutMs: 15_000 });
    tones.push(world.playTone('micsink', { amplitude: 0.4, seconds: seconds + 60 }));
    tones.push(world.playTone('spk', { amplitude: 0.4, frequency: 1000, seconds: seconds + 60 }));
    await page.click('.controls .btn-start', { text: 'Start Coaching' });
    await waitUntil(async () => (await page.texts('.suggestion')).length > 0, { timeoutMs: 20_000, what: 'the first tip' });

    const before = sample(world.programPid);
    await sleep(seconds * 1000);
    const after = sample(world.programPid);
    const tips = (await page.texts('.suggestion')).length;
    let total = 0;
    let pss = 0;
    const rows = [];
    for (const [pid, end] of after) {
      const start = before.get(pid);
      const cpu = start ? (100 * (end.ticks - start.ticks)) / CLK_TCK / seconds : 0;
      total += cpu;
      pss += end.pssKib;
      rows.push(`${end.name} ${cpu.toFixed(1)}% ${(end.pssKib / 1024).toFixed(0)} MiB`);
    }
    console.log(`${label}: CPU ${total.toFixed(1)} % of one core, PSS ${(pss / 1024).toFixed(1)} MiB over ${seconds} s with ${tips} tips shown (${rows.join('; ')})`);
    console.log(`${label}, idle at the main view: CPU ${idle.cpu.toFixed(1)} %, PSS ${idle.pssMiB.toFixed(1)} MiB`);
    await page.click('.controls .btn-stop', { text: 'Stop' });
    await sleep(1000);
    return { cpu: total, pssMiB: pss / 1024, tips, idle };
  } finally {
    await Promise.all(tones.map((tone) => tone.stop()));
    await world.stop();
  }
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const { values: opts } = parseArgs({ options: { seconds: { type: 'string', default: '30' } } });
  const seconds = Number(opts.seconds);
  await measureProgram('as built', {}, seconds);
  await measureProgram('accelerated compositing off', { WEBKIT_DISABLE_COMPOSITING_MODE: '1' }, seconds);
}
