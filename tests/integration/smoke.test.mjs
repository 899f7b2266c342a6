// End-to-end smoke test of the desktop program: it starts under a virtual X
// server, its page talks to the native side through the bridge, the screen
// can be captured, and SIGTERM ends it with exit code 0.
//
//   VANTORELL_BIN=/path/to/vantorell [VANTORELL_DIST_DIR=/path/to/dist] \
//     node --test tests/integration/smoke.test.mjs
import { after, before, describe, it, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const BIN = process.env.VANTORELL_BIN ?? '/work/main/build/vantorell';
// The web build that the program embeds (the build's VANTORELL_DIST_DIR).
const DIST_INDEX = process.env.VANTORELL_DIST_DIR
  ? path.join(process.env.VANTORELL_DIST_DIR, 'index.html')
  : fileURLToPath(new URL('../../dist/index.html', import.meta.url));
const PAGE_TIMEOUT_MS = 30_000;
const EXIT_TIMEOUT_MS = 10_000;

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
  const env = {
    ...process.env,
    VANTORELL_TRACE_IPC: '1',
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
  };
  const wrapper = 'echo "smoke-env display=$DISPLAY xauth=$XAUTHORITY pid=$$" >&2; exec "$0"';
  const child = spawn('xvfb-run', ['-a', '-s', '-screen 0 1280x800x24', 'sh', '-c', wrapper, BIN], {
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

    it('shows a window that a screenshot captures', async (t) => {
      if (!installed('import')) {
        t.skip('ImageMagick `import` is not installed');
        return;
      }
      // Give the window a moment to map and paint when the page made no calls.
      await new Promise((resolve) => setTimeout(resolve, 1500));
      assert.equal(run.exited, null, `the program ended early:\n${run.stderr}`);
      const shot = path.join(home, 'screen.png');
      const result = spawnSync('import', ['-window', 'root', shot], {
        env: { ...process.env, DISPLAY: session.display, XAUTHORITY: session.xauth },
        encoding: 'utf8',
        timeout: 20_000,
      });
      assert.equal(result.status, 0, `import failed: ${result.stderr}`);
      assert.ok(fs.statSync(shot).size > 0, 'the screenshot is empty');
    });

    it('ends with exit code 0 on SIGTERM', async () => {
      process.kill(session.pid, 'SIGTERM');
      const exited = await waitForExit(run, EXIT_TIMEOUT_MS);
      assert.deepEqual(exited, { code: 0, signal: null }, run.stderr);
    });
  });
}
