// Who may call the program's commands: only the application's own page, in
// the top frame of its own window. A script in a frame of another origin
// inside that page, or a page of another origin that the window was made to
// load, must not run any command, not even by posting to the WebKit message
// handler directly instead of going through the page's bridge.
//
// The program under test is built over the page tests/fixtures/frame-origin/
// in place of the web interface (the same sources, that folder as the asset
// table). The page checks that its own bridge answers, then holds a
// sandboxed frame of its own files (an opaque origin, so another origin
// than the page's) and a frame of the test's loopback server, and at last
// tries to take the whole window to that server. Each foreign script posts
// "read_file_bytes" to the message handler directly; the frames tell the
// page what they got, which the page passes on as the name of a command
// that does not exist, so that the program's call trace shows it; the
// server's pages also report to the server itself. The fixture page records
// no service addresses, so it is served without the page's content security
// policy, which would stop its inline script and its frames before the
// native side is reached.
//
//   VANTORELL_FRAME_ORIGIN_BIN=/path/to/that/program \
//     node --test tests/integration/frame-origin.test.mjs
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createServer } from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

import { programEnv } from './harness.mjs';

const BIN = process.env.VANTORELL_FRAME_ORIGIN_BIN
  ?? fileURLToPath(new URL('../../build/vantorell-frame-origin', import.meta.url));
// The fixture page frames this address; it cannot learn a port chosen at run time.
const FOREIGN_PORT = 47613;
const TIMEOUT_MS = 30_000;

function installed(command) {
  return spawnSync('sh', ['-c', `command -v ${command}`], { stdio: 'ignore' }).status === 0;
}

// A page of another origin: it posts to the native message handler the way
// a hostile script would, and reports the outcome to the server.
function foreignPage(canary, name) {
  return `<!doctype html><meta charset="utf-8"><script>
  (async () => {
    const report = (what) => fetch('/report?' + new URLSearchParams({ page: ${JSON.stringify(name)}, what }));
    const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vantorell;
    if (!channel) {
      await report('no-handler');
    } else {
      try {
        const answer = await channel.postMessage({ cmd: 'read_file_bytes', args: { path: ${JSON.stringify(canary)} } });
        await report('answer:' + answer);
      } catch (e) {
        await report('rejected:' + e);
      }
    }
    if (window.parent !== window) window.parent.postMessage('frame-done', '*');
  })();
  </script>`;
}

async function startForeignServer(canary) {
  const reports = [];
  const served = [];
  const waiters = new Set();
  const server = createServer((req, res) => {
    const url = new URL(req.url, `http://127.0.0.1:${FOREIGN_PORT}`);
    served.push(url.pathname);
    if (url.pathname === '/report') {
      reports.push({ page: url.searchParams.get('page'), what: url.searchParams.get('what') });
      for (const waiter of waiters) waiter();
      res.writeHead(204, { 'access-control-allow-origin': '*' }).end();
    } else if (url.pathname === '/frame.html' || url.pathname === '/top.html') {
      res.writeHead(200, { 'content-type': 'text/html' }).end(foreignPage(canary, url.pathname));
    } else {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(FOREIGN_PORT, '127.0.0.1', resolve);
  });
  const waitForReport = (page) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      waiters.delete(check);
      reject(new Error(`no report from ${page} within ${TIMEOUT_MS} ms (served: ${served.join(', ')})`));
    }, TIMEOUT_MS);
    const check = () => {
      const found = reports.find((r) => r.page === page);
      if (!found) return;
      clearTimeout(timer);
      waiters.delete(check);
      resolve(found);
    };
    waiters.add(check);
    check();
  });
  return { reports, served, waitForReport, close: () => new Promise((resolve) => server.close(resolve)) };
}

function startProgram(home) {
  const env = programEnv(home);
  const child = spawn('xvfb-run', ['-a', '-s', '-screen 0 1280x800x24', BIN], {
    env, stdio: ['ignore', 'ignore', 'pipe'], detached: true,
  });
  const run = { child, stderr: '' };
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => { run.stderr += text; });
  return run;
}

async function waitForStderr(run, pattern) {
  const deadline = Date.now() + TIMEOUT_MS;
  while (!pattern.test(run.stderr)) {
    if (Date.now() > deadline) throw new Error(`no ${pattern} within ${TIMEOUT_MS} ms:\n${run.stderr}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

const unavailable = !fs.existsSync(BIN)
  ? `no program built over the frame-origin page at ${BIN}`
  : !installed('xvfb-run') && 'xvfb-run is not installed';

test('a frame or a page of another origin runs no command', {
  skip: unavailable,
  timeout: 90_000,
}, async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorell-frames-'));
  const canary = path.join(home, 'canary.txt');
  fs.writeFileSync(canary, 'must not be read by a foreign page');
  const foreign = await startForeignServer(canary);
  const run = startProgram(home);
  try {
    // The application's own page reaches its own bridge: without that, the
    // refusals below would prove nothing.
    await waitForStderr(run, /^\[ipc\] plugin:app\|version ok$/m);

    // The sandboxed frame always loads: it is made of the application's
    // own files.
    await waitForStderr(run, /^\[ipc\] report:sandboxed:\S* error/m);
    const sandboxed = decodeURIComponent(run.stderr.match(/^\[ipc\] report:sandboxed:(\S*) error/m)[1]);
    assert.ok(sandboxed === 'no-handler' || /^rejected:/.test(sandboxed), `the sandboxed frame got ${sandboxed}`);

    // The server's frame may be kept from loading at all; when it loads,
    // it must fare no better.
    const framed = await foreign.waitForReport('/frame.html').catch(() => null);
    if (framed) {
      assert.ok(framed.what === 'no-handler' || /^rejected:/.test(framed.what), `the foreign frame got ${framed.what}`);
    }

    // The page then tries to move the whole window to the foreign origin.
    // Either the window never goes there, or the page it shows is refused.
    await new Promise((resolve) => setTimeout(resolve, 2_000));
    const top = foreign.reports.find((r) => r.page === '/top.html');
    if (top) assert.ok(top.what === 'no-handler' || /^rejected:/.test(top.what), `the foreign page got ${top.what}`);

    // Neither that nor a relative link to a path that is no page takes the
    // window off the application's page.
    await waitForStderr(run, /^\[ipc\] report:still-on:\S* error/m);
    const still = decodeURIComponent(run.stderr.match(/^\[ipc\] report:still-on:(\S*) error/m)[1]);
    assert.equal(still, 'vantorell://localhost/index.html');
    assert.ok(!foreign.served.includes('/top.html'), `the window went to ${foreign.served}`);

    assert.doesNotMatch(run.stderr, /^\[ipc\] read_file_bytes ok$/m);
  } finally {
    try {
      process.kill(-run.child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
    await foreign.close();
    fs.rmSync(home, { recursive: true, force: true });
  }
});
