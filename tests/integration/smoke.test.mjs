// End-to-end smoke test of the desktop program: it starts under a virtual X
// server, its page talks to the native side through the bridge, its window
// shows the page where it should stand, and SIGTERM ends it with exit code 0.
// A build with AddressSanitizer/UndefinedBehaviorSanitizer runs it the same
// way; any report of theirs fails the test.
//
//   [VANTORELL_BIN=path/to/vantorell] [VANTORELL_DIST_DIR=path/to/dist] \
//     node --test tests/integration/smoke.test.mjs
import { after, before, describe, it, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { programEnv } from './harness.mjs';

const BIN = process.env.VANTORELL_BIN ?? fileURLToPath(new URL('../../build/vantorell', import.meta.url));
// The web build that the program embeds (the build's VANTORELL_DIST_DIR).
const DIST_INDEX = process.env.VANTORELL_DIST_DIR
  ? path.join(process.env.VANTORELL_DIST_DIR, 'index.html')
  : fileURLToPath(new URL('../../dist/index.html', import.meta.url));
const PAGE_TIMEOUT_MS = 30_000;
const EXIT_TIMEOUT_MS = 10_000;
// The virtual screen, and where the window "overlay" stands on it: opened at
// 400 x 620, then sized by the page to its signed-out view, 400 x 400.
const SCREEN = { width: 1280, height: 800 };
const WINDOW = { x: 20, y: 80, width: 400, height: 400 };
const SANITIZER_REPORT = /ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error: /;

function installed(command) {
  return spawnSync('sh', ['-c', `command -v ${command}`], { stdio: 'ignore' }).status === 0;
}

// The placeholder page of a tree without a web build runs no script, so
// there is nothing to round-trip; the real shell asks for the version and
// the device list as soon as it loads.
function webShellBuilt() {
  try {
    return /<script/i.test(fs.readFileSync(DIST_INDEX, 'utf8'));
  } catch {
    return false;
  }
}

// Starts the program under xvfb-run. A small shell wrapper reports the
// display, its authority file and the program's pid (the wrapper execs the
// program, so the pid stays the same).
function startProgram(home) {
  const env = programEnv(home);
  const wrapper = 'echo "smoke-env display=$DISPLAY xauth=$XAUTHORITY pid=$$" >&2; exec "$0"';
  const screen = `-screen 0 ${SCREEN.width}x${SCREEN.height}x24`;
  const child = spawn('xvfb-run', ['-a', '-s', screen, 'sh', '-c', wrapper, BIN], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const run = { child, stderr: '', exited: null, waiters: [] };
  const notify = () => {
    for (const waiter of run.waiters.splice(0)) waiter();
  };
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => {
    run.stderr += text;
    notify();
  });
  child.stdout.resume();
  child.on('exit', (code, signal) => {
    run.exited = { code, signal };
    notify();
  });
  return run;
}

// Resolves with the match once `pattern` appears on the program's standard
// error stream; rejects on timeout or when the program ends first.
function waitForOutput(run, pattern, timeoutMs) {
  return new Promise((resolve, reject) => {
    const deadline = setTimeout(() => {
      reject(new Error(`timed out waiting for ${pattern}; stderr so far:\n${run.stderr}`));
    }, timeoutMs);
    const check = () => {
      const match = run.stderr.match(pattern);
      if (match) {
        clearTimeout(deadline);
        resolve(match);
      } else if (run.exited) {
        clearTimeout(deadline);
        reject(new Error(`program ended (${JSON.stringify(run.exited)}) before ${pattern}:\n${run.stderr}`));
      } else {
        run.waiters.push(check);
      }
    };
    check();
  });
}

function waitForExit(run, timeoutMs) {
  return new Promise((resolve, reject) => {
    const deadline = setTimeout(() => reject(new Error('the program did not end')), timeoutMs);
    const check = () => {
      if (run.exited) {
        clearTimeout(deadline);
        resolve(run.exited);
      } else {
        run.waiters.push(check);
      }
    };
    check();
  });
}

// The whole virtual screen as raw 8-bit RGB, with the colour of a pixel as
// "r,g,b".
function captureScreen(home, session) {
  const file = path.join(home, 'screen.rgb');
  const result = spawnSync('import', ['-window', 'root', '-depth', '8', `rgb:${file}`], {
    env: { ...process.env, DISPLAY: session.display, XAUTHORITY: session.xauth },
    encoding: 'utf8',
    timeout: 20_000,
  });
  assert.equal(result.status, 0, `import failed: ${result.stderr}`);
  const pixels = fs.readFileSync(file);
  assert.equal(pixels.length, SCREEN.width * SCREEN.height * 3, 'the screenshot is not the whole screen');
  return {
    at(x, y) {
      const offset = (Math.round(y) * SCREEN.width + Math.round(x)) * 3;
      return `${pixels[offset]},${pixels[offset + 1]},${pixels[offset + 2]}`;
    },
  };
}

// How many pixels of each colour the rectangle holds.
function colourCounts(screen, { x, y, width, height }) {
  const counts = new Map();
  for (let row = y; row < y + height; row += 1) {
    for (let column = x; column < x + width; column += 1) {
      const colour = screen.at(column, row);
      counts.set(colour, (counts.get(colour) ?? 0) + 1);
    }
  }
  return counts;
}

if (!installed('xvfb-run')) {
  test('vantorell desktop program', (t) => {
    t.skip('xvfb-run is not installed (apt-get install xvfb xauth): the desktop smoke test needs a virtual X server');
  });
} else {
  describe('vantorell desktop program', { timeout: 90_000 }, () => {
    let home;
    let run;
    let session;

    before(async () => {
      assert.ok(fs.existsSync(BIN), `no program at ${BIN}: build it or set VANTORELL_BIN`);
      home = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorell-smoke-'));
      run = startProgram(home);
      const [, display, xauth, pid] = await waitForOutput(
        run, /smoke-env display=(\S*) xauth=(\S*) pid=(\d+)/, PAGE_TIMEOUT_MS);
      session = { display, xauth, pid: Number(pid) };
    });

    after(async () => {
      if (run && !run.exited) {
        // Ending the program lets xvfb-run stop its X server itself.
        try {
          if (session) process.kill(session.pid, 'SIGKILL');
          else run.child.kill('SIGTERM');
        } catch {
          // already gone
        }
        await waitForExit(run, EXIT_TIMEOUT_MS).catch(() => run.child.kill('SIGKILL'));
      }
      if (home) fs.rmSync(home, { recursive: true, force: true });
    });

    it('runs the page script and answers its bridge calls', async (t) => {
      if (!webShellBuilt()) {
        t.skip(`no web build in ${DIST_INDEX}: the placeholder page makes no bridge calls`);
        return;
      }
      await waitForOutput(run, /^\[ipc\] page-script-started \+\d+ms$/m, PAGE_TIMEOUT_MS);
      await waitForOutput(run, /^\[ipc\] \S+ ok$/m, PAGE_TIMEOUT_MS);
      await waitForOutput(run, /^\[ipc\] plugin:app\|version ok$/m, PAGE_TIMEOUT_MS);
      // Signed out, the page sizes the window for its sign-in view once the
      // session check has answered: a call made after the page's own start-up.
      await waitForOutput(run, /^\[ipc\] plugin:window\|set_size (ok|error: .+)$/m, PAGE_TIMEOUT_MS);
      assert.doesNotMatch(run.stderr, /Failed to setup app/);
    });

    it('shows the page in its window where the window stands', async (t) => {
      if (!installed('import')) {
        t.skip('ImageMagick `import` is not installed');
        return;
      }
      if (!webShellBuilt()) {
        t.skip(`no web build in ${DIST_INDEX}: the placeholder page draws no panel`);
        return;
      }
      await waitForOutput(run, /^\[ipc\] plugin:window\|set_size (ok|error: .+)$/m, PAGE_TIMEOUT_MS);
      // Give the window a moment to take its new size and the page to paint.
      await new Promise((resolve) => setTimeout(resolve, 1500));
      assert.equal(run.exited, null, `the program ended early:\n${run.stderr}`);
      const screen = captureScreen(home, session);
      const root = screen.at(SCREEN.width - 10, SCREEN.height - 10);
      // Without a compositor the window's transparent parts show black, the
      // root's colour too: the panel's own colour must differ from it, fill
      // the window, and stop at the window's edges.
      const inside = colourCounts(screen, { x: WINDOW.x + 16, y: WINDOW.y + 16,
        width: WINDOW.width - 32, height: WINDOW.height - 32 });
      const [panel, panelCount] = [...inside.entries()].sort((a, b) => b[1] - a[1])[0];
      const total = [...inside.values()].reduce((a, b) => a + b, 0);
      assert.notEqual(panel, root, `the window region shows the root's colour ${root}`);
      assert.ok(panelCount / total > 0.3, `the panel colour ${panel} covers ${panelCount} of ${total} pixels`);
      const rootCount = inside.get(root) ?? 0;
      assert.ok(rootCount / total < 0.05, `${rootCount} of ${total} pixels in the window show the root`);
      for (const [x, y] of [[WINDOW.x + 4, WINDOW.y + WINDOW.height / 2], [WINDOW.x + WINDOW.width / 2, WINDOW.y + 4]]) {
        assert.equal(screen.at(x, y), panel, `the panel does not reach the window's edge at (${x}, ${y})`);
      }
      for (const [x, y] of [[WINDOW.x + WINDOW.width + 4, WINDOW.y + WINDOW.height / 2],
        [WINDOW.x + WINDOW.width / 2, WINDOW.y + WINDOW.height + 4], [WINDOW.x - 4, WINDOW.y + 100],
        [WINDOW.x + 100, WINDOW.y - 4]]) {
        assert.equal(screen.at(x, y), root, `something other than the root shows at (${x}, ${y})`);
      }
    });

    it('ends with exit code 0 on SIGTERM', async () => {
      process.kill(session.pid, 'SIGTERM');
      const exited = await waitForExit(run, EXIT_TIMEOUT_MS);
      assert.deepEqual(exited, { code: 0, signal: null }, run.stderr);
      assert.doesNotMatch(run.stderr, SANITIZER_REPORT);
    });
  });
}
