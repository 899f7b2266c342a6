// A page that floods the native side with calls and then blocks its own
// script, as a hostile or broken page could: the program must go on
// answering, and its main thread must not be left spinning. With the call
// trace on, every answered call is a log line, so "debug-log" events keep
// coming while the page takes nothing, and the calls' answers wait behind
// them, as far as the bound on waiting calls lets them.
//
//   node --test tests/e2e/page-flood.test.mjs   (VANTORELL_BIN, BUILD_DIR as for the integration tests)
import { after, before, describe, it, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';

import { missingPrerequisite, World } from './fixture.mjs';
import { waitUntil } from './webdriver.mjs';

const CALLS = 40_000;
const BLOCK_MS = 5_000;
const REFUSED = 'too many calls waiting for the page';

// CPU time (user and system) of one thread of a process, in seconds.
function threadCpuSeconds(pid, tid) {
  const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
  // The fields after the command's closing parenthesis: utime and stime
  // are the 14th and 15th of the line, the 12th and 13th after it.
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
}

async function mainThreadShare(pid, seconds) {
  const start = threadCpuSeconds(pid, pid);
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  return (threadCpuSeconds(pid, pid) - start) / seconds;
}

const missing = missingPrerequisite() ?? (os.platform() !== 'linux' ? 'needs /proc' : null);
if (missing) {
  test('a page that floods the program', (t) => t.skip(missing));
} else {
  describe('a page that floods the program with calls and then blocks its script', { timeout: 420_000 }, () => {
    let world;
    let page;

    before(async () => {
      world = await World.start({ env: { VANTORELL_TRACE_IPC: '1' } });
      page = world.session;
      await page.waitFor('#login-email', { timeoutMs: 30_000 });
    });

    after(async () => {
      await world?.stop();
    });

    it('leaves the window answering and the main thread idle', { timeout: 300_000 }, async () => {
      // Making 40,000 calls takes the page a while on a busy machine: the
      // driver's requests wait for it longer than their usual 30 s.
      const slowMs = 120_000;
      await page.command('POST', '/timeouts', { script: slowMs });
      await page.executeAsync(`
        const done = arguments[0];
        window.__VANTORELL_IPC__.invoke('plugin:event|listen', { event: 'debug-log' }).then(done, done);`);

      const started = Date.now();
      const madeMs = await page.command('POST', '/execute/sync', {
        script: `const [calls, blockMs] = arguments;
         const ipc = window.__VANTORELL_IPC__;
         const flood = (window.__flood = { ok: 0, refused: 0, other: [], settled: 0 });
         const start = Date.now();
         for (let i = 0; i < calls; i += 1) {
           ipc.invoke('plugin:app|name').then(
             () => { flood.ok += 1; },
             (error) => { if (error === ${JSON.stringify(REFUSED)}) flood.refused += 1; else flood.other.push(String(error)); },
           ).finally(() => { flood.settled += 1; });
         }
         const made = Date.now() - start;
         const end = Date.now() + blockMs;
         while (Date.now() < end) { /* the page's script holds its thread */ }
         return made;`,
        args: [CALLS, BLOCK_MS],
      }, slowMs);
      const unblocked = Date.now();
      assert.ok(unblocked - started >= BLOCK_MS, 'the script blocked');

      // The page's next script runs, and a new call gets its answer.
      const answer = await page.command('POST', '/execute/async', {
        script: `const done = arguments[0];
          window.__VANTORELL_IPC__.invoke('plugin:app|name').then((value) => done({ value }), (error) => done({ error }));`,
        args: [],
      }, slowMs);
      const answeredMs = Date.now() - unblocked;
      assert.deepEqual(answer, { value: 'Vantorell' });

      // Every flooded call is answered: the ones that found their place
      // with the name, the rest at once with the refusal.
      const flood = await waitUntil(async () => {
        const state = await page.execute('return window.__flood;');
        return state.settled === CALLS && state;
      }, { timeoutMs: 120_000, intervalMs: 500, what: `answers to all ${CALLS} calls` });
      const settledMs = Date.now() - unblocked;
      assert.deepEqual(flood.other, []);
      assert.equal(flood.ok + flood.refused, CALLS);
      assert.ok(flood.refused > 0, 'the bound on waiting calls was reached');

      // Nothing is left spinning on the main thread.
      const share = await mainThreadShare(world.programPid, 3);
      console.log(`flood: ${CALLS} calls made in ${madeMs} ms; ${flood.ok} answered, ${flood.refused} refused; ` +
        `a new call answered ${answeredMs} ms ` +
        `after the block, all ${CALLS} settled after ${settledMs} ms; main thread then ${(share * 100).toFixed(1)} % of a core`);
      assert.ok(share < 0.5, `the main thread used ${(share * 100).toFixed(1)} % of a core after the flood`);
    });
  });
}
