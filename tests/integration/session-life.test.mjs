// A stop at each point of a coaching start, through the command harness
// against the reference coaching service and a private PulseAudio server.
// Whatever the point, afterwards: both calls answered, no connection held
// open, no capture running, the only recording the one the stop answered
// (whole), and the program able to run a new session.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startCoachService } from '../../tools/coach-service/service.mjs';
import { serviceUrls, withHarness } from './harness.mjs';
import { PulsePeer } from './pulse-peer.mjs';

let peer;
let service;
let token;
let root;
// Accepts connections and never answers the WebSocket upgrade.
let silentPeer;
const silentSockets = new Set();

before(async () => {
  peer = PulsePeer.start('session-life');
  service = await startCoachService({ port: 0, messageIntervalMs: 200 });
  token = service.issueToken('life@example.com');
  root = mkdtempSync(join(tmpdir(), 'vantorell-life-'));
  silentPeer = createServer((socket) => {
    silentSockets.add(socket);
    socket.on('close', () => silentSockets.delete(socket));
    socket.on('error', () => {});
  });
  await new Promise((resolve) => silentPeer.listen(0, '127.0.0.1', resolve));
});

after(async () => {
  for (const socket of silentSockets) socket.destroy();
  await new Promise((resolve) => silentPeer?.close(resolve) ?? resolve());
  await service?.close();
  peer?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
});

function harnessEnv(name) {
  const home = join(root, name);
  const tmp = join(home, 'tmp');
  const run = join(home, 'run');
  mkdirSync(tmp, { recursive: true });
  mkdirSync(run, { recursive: true, mode: 0o700 });
  const env = {
    ...peer.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), TMPDIR: tmp, XDG_RUNTIME_DIR: run, LANG: 'C.UTF-8',
    VANTORELL_HARNESS_SERVICE_URLS: serviceUrls(service, `ws://127.0.0.1:${silentPeer.address().port}`),
  };
  return { env, home };
}

function wavFiles(dir) {
  return readdirSync(dir, { recursive: true }).filter((name) => String(name).endsWith('.wav')).map((name) => join(dir, String(name)));
}

function assertWavWhole(path) {
  const bytes = readFileSync(path);
  assert.ok(bytes.length >= 44, `${path} has a header`);
  assert.equal(bytes.toString('latin1', 0, 4), 'RIFF');
  assert.equal(bytes.readUInt32LE(40), bytes.length - 44, 'data size matches the file');
}

const wsUrl = (query = '') => `${service.wsUrl}?token=${encodeURIComponent(token)}&mode=coaching${query}`;
const startArgs = (serverUrl) => ({ micDevice: 'mic', speakerDevice: 'spk', serverUrl, mode: 'coaching' });

// Each case starts a session and stops it at one point of the start; it
// gives the start's and the stop's answers.
const CASES = [
  {
    name: 'before the capture (the stop sent with the start)',
    run: async (harness) => {
      const [started, stopped] = await Promise.all([
        harness.send('start_coaching', startArgs(wsUrl()), { timeoutMs: 30_000 }),
        harness.send('stop_coaching', {}, { timeoutMs: 20_000 }),
      ]);
      return { started, stopped };
    },
  },
  {
    name: 'during the handshake',
    run: async (harness) => {
      const starting = harness.send('start_coaching', startArgs(`ws://127.0.0.1:${silentPeer.address().port}/ws`), { timeoutMs: 30_000 });
      while (silentSockets.size === 0) await new Promise((resolve) => setTimeout(resolve, 20));
      await new Promise((resolve) => setTimeout(resolve, 500));
      const stopped = await harness.send('stop_coaching', {}, { timeoutMs: 20_000 });
      for (const socket of silentSockets) socket.destroy();
      return { started: await starting, stopped };
    },
  },
  {
    name: 'while waiting for "ready"',
    run: async (harness) => {
      const count = service.state.connections.length;
      const starting = harness.send('start_coaching', startArgs(wsUrl('&scenario=no-ready')), { timeoutMs: 30_000 });
      await service.waitFor((s) => s.connections.length > count, { timeoutMs: 10_000 });
      await new Promise((resolve) => setTimeout(resolve, 500));
      const stopped = await harness.send('stop_coaching', {}, { timeoutMs: 20_000 });
      return { started: await starting, stopped };
    },
  },
  {
    name: 'after the connection',
    run: async (harness) => {
      const started = await harness.send('start_coaching', startArgs(wsUrl()), { timeoutMs: 30_000 });
      await new Promise((resolve) => setTimeout(resolve, 500));
      const stopped = await harness.send('stop_coaching', {}, { timeoutMs: 20_000 });
      return { started, stopped };
    },
  },
];

describe('a stop at each point of a start', () => {
  CASES.forEach((c, index) => {
    test(c.name, { timeout: 90_000 }, async () => {
      const { env, home } = harnessEnv(`case-${index}`);
      await withHarness(env, async (harness) => {
        const connectionsBefore = service.state.connections.length;
        const { started, stopped } = await c.run(harness);
        assert.equal(stopped.ok, true, `the stop answers: ${stopped.error}`);
        // A start overtaken by the stop may answer null or its relay's error;
        // it never leaves anything running (below).
        assert.ok(started.ok || typeof started.error === 'string');

        // Nothing held: every connection this start opened is closed.
        await service.waitFor(
          (s) => s.connections.slice(connectionsBefore).every((conn) => conn.closed !== null),
          { timeoutMs: 10_000, what: 'the start\'s connections closed' },
        );
        // No capture running: a device test starts at once.
        const test = await harness.send('start_capture', { micDevice: 'mic' });
        assert.equal(test.ok, true, `no capture left running: ${test.error}`);
        assert.equal((await harness.send('stop_capture', {})).ok, true);
        // No recording lost or left behind: the only one is the stop's.
        const recordings = wavFiles(home);
        if (typeof stopped.value === 'string') {
          assert.deepEqual(recordings, [stopped.value]);
          assertWavWhole(stopped.value);
        } else {
          assert.deepEqual(recordings, []);
        }
        const again = await harness.send('stop_coaching', {});
        assert.equal(again.ok, true, again.error);
        assert.equal(again.value, null);

        // The program starts again.
        const restarted = await harness.send('start_coaching', startArgs(wsUrl()), { timeoutMs: 30_000 });
        assert.equal(restarted.ok, true, restarted.error);
        const path = await harness.send('stop_coaching', {}, { timeoutMs: 20_000 });
        assert.equal(typeof path.value, 'string', JSON.stringify(path));
        assertWavWhole(path.value);
      });
    });
  });
});
