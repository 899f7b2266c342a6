// Coaching and practice sessions through the command harness against the
// reference coaching service, on the private PulseAudio server: the audio
// frames the service receives, the events the window gets, the speech heard
// on the speaker, the liveness rule, the set-up failures and the whole road
// from a session to its upload.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startCoachService } from '../../tools/coach-service/service.mjs';
import { serviceUrls, sleep, withHarness } from './harness.mjs';
import { PulsePeer, median } from './pulse-peer.mjs';
import {
  FRAME_BYTES, TAG_MIC, assertCoachingFrames, assertSessionWav, crossingRate, recordMonitor, rmsOf, sweep,
} from './session-checks.mjs';

const TIMEOUT_LINE = '[relay] heartbeat timeout \u2014 no server messages for 10s';

let peer;
let service;
let home;
let token;

before(async () => {
  peer = PulsePeer.start('relay');
  service = await startCoachService({ port: 0, messageIntervalMs: 300, keepFrameData: true, log: null });
  token = service.issueToken('relay-test@example.com');
  home = mkdtempSync(join(tmpdir(), 'vantorell-relay-home-'));
});

after(async () => {
  await service?.close();
  peer?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

const harnessEnv = () => ({
  ...peer.env, HOME: home, XDG_DATA_HOME: join(home, '.local', 'share'), VANTORELL_HARNESS_SERVICE_URLS: serviceUrls(service),
});

function sessionUrl(query = '') {
  return `${service.wsUrl}?token=${encodeURIComponent(token)}${query}`;
}

// Every file under `dir`, for the search of a leaked secret.
function filesUnder(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true })
    .map((name) => join(dir, name))
    .filter((path) => statSync(path).isFile());
}

// The access token is a credential: neither the console nor the log files
// may carry it, whatever the session went through.
function assertTokenNotLeaked(harness) {
  assert.ok(!harness.stderr.includes(token), 'the access token reached standard error');
  for (const path of filesUnder(home)) {
    if (path.endsWith('.wav')) continue;
    assert.ok(!readFileSync(path, 'latin1').includes(token), `the access token reached ${path}`);
  }
}

/** Runs a harness on the test server and checks for a leaked token afterwards. */
async function withSessionHarness(body) {
  let seen;
  await withHarness(harnessEnv(), async (harness) => {
    seen = harness;
    return body(harness);
  });
  assertTokenNotLeaked(seen);
}

const connectionCount = () => service.state.connections.length;
const waitForConnection = async (index) => {
  await service.waitFor((state) => state.connections.length > index && state.connections[index].readyAt !== null,
    { timeoutMs: 20_000, what: 'a ready connection' });
  return service.state.connections[index];
};


// Starts a coaching session and runs it until the service has streamed a tip
// and both sources have sent a couple of seconds of audio.
async function runCoachingSession(harness, { micFile, speakerFile }) {
  const index = connectionCount();
  const players = [];
  if (micFile) players.push(peer.play(micFile, 'micsink'));
  if (speakerFile) players.push(peer.play(speakerFile, 'spk'));
  const started = await harness.send('start_coaching', {
    micDevice: 'mic', speakerDevice: 'spk', serverUrl: sessionUrl(), mode: 'coaching',
  }, { timeoutMs: 20_000 });
  assert.equal(started.ok, true, `start_coaching: ${started.error}`);
  assert.equal(started.value, null);
  const conn = await waitForConnection(index);
  await harness.waitForEvents('suggestion-done', { timeoutMs: 20_000 });
  await Promise.all(players.map((p) => p.done));
  await sleep(300);
  return conn;
}

describe('coaching session', () => {
  test('tagged frames reach the service in order, events come in order, the recording is answered', { timeout: 60_000 }, async () => {
    await withSessionHarness(async (harness) => {
      const conn = await runCoachingSession(harness, {
        micFile: sweep(peer, 300, 3000, 3),
        speakerFile: peer.tone({ frequency: 1000, seconds: 3, amplitude: 0.5 }),
      });
      const stopped = await harness.send('stop_coaching', {}, { timeoutMs: 20_000 });
      assert.equal(stopped.ok, true, `stop_coaching: ${stopped.error}`);
      const path = stopped.value;
      try {
        assertSessionWav(path);
      } finally {
        if (typeof path === 'string') rmSync(path, { force: true });
      }

      // The start message, as the service received it.
      assert.deepEqual(JSON.parse(conn.startText), { mode: 'coaching', type: 'start' });

      assertCoachingFrames(conn);

      // Events: the tracking id, then connected, then the service's lines and tips.
      await harness.waitForEvents('gemini-status', { count: 2, timeoutMs: 10_000 });
      const names = harness.events.map((e) => e.event).filter((n) => n !== 'debug-log' && !n.startsWith('audio-level'));
      const first = (name) => names.indexOf(name);
      assert.equal(first('tracking-id'), 0, `events: ${names.join(', ')}`);
      assert.deepEqual(harness.eventsNamed('tracking-id').map((e) => e.payload), [conn.trackingId]);
      assert.deepEqual(harness.eventsNamed('gemini-status').map((e) => e.payload), ['connected', 'disconnected']);
      assert.equal(first('gemini-status'), 1);
      assert.ok(first('transcript-final') > 1);
      assert.ok(first('suggestion-delta') > first('transcript-final'));
      assert.ok(first('suggestion-done') > first('suggestion-delta'));
      assert.equal(names.at(-1), 'gemini-status', 'disconnected is the last event');

      // Final lines only, as [speaker, text], exactly as the service sent them.
      const sentFinals = conn.sent.filter((m) => m.type === 'transcript').map((m) => JSON.parse(m.text))
        .filter((m) => m.final).map((m) => [m.speaker, m.text]);
      assert.deepEqual(harness.eventsNamed('transcript-final').map((e) => e.payload), sentFinals);
      const tipDone = JSON.parse(conn.sent.find((m) => m.type === 'tip_done').text).text;
      assert.equal(harness.eventsNamed('suggestion-done')[0].payload, tipDone);

      // A normal stop disconnects without the time-out line.
      await harness.waitForStderr('[relay] disconnected\n');
      assert.ok(!harness.stderr.includes(TIMEOUT_LINE));
      assert.ok(harness.stderr.includes(`[relay] connecting to ${service.wsUrl}\n`));
      await service.waitFor(() => conn.closed !== null, { timeoutMs: 10_000, what: 'the close' });
      assert.equal(conn.closed.by, 'client');
    });
  });

  test('the whole road: a session, its stop and the upload of its recording as Ogg', { timeout: 60_000 }, async () => {
    await withSessionHarness(async (harness) => {
      await runCoachingSession(harness, {
        micFile: peer.tone({ frequency: 440, seconds: 2, amplitude: 0.5 }),
        speakerFile: peer.tone({ frequency: 1000, seconds: 2, amplitude: 0.5 }),
      });
      const trackingId = harness.eventsNamed('tracking-id')[0].payload;
      const path = await harness.call('stop_coaching', {}, { timeoutMs: 20_000 });
      assertSessionWav(path);
      const uploads = service.state.uploads.length;
      try {
        const id = await harness.call('upload_session', {
          wavPath: path, apiUrl: service.baseUrl, token, duration: 3, trackingId,
        }, { timeoutMs: 30_000 });
        const upload = service.state.uploads[uploads];
        assert.ok(upload, 'the service received the upload');
        assert.equal(upload.status, 200);
        assert.equal(id, upload.sessionId, 'the answer is the stored session id');
        const ffmpeg = spawnSync('ffmpeg', ['-hide_banner', '-version'], { stdio: 'ignore' }).status === 0;
        assert.equal(upload.container, ffmpeg ? 'ogg' : 'wav');
        assert.equal(upload.query.tracking_id, trackingId);
        assert.equal(upload.query.duration, '3');
        assert.equal(harness.eventsNamed('upload-status').at(-1)?.payload, 'done');
        // Sent means done with: neither the recording nor its compressed copy stays.
        assert.ok(!existsSync(path), 'the recording is deleted after the upload');
        assert.ok(!existsSync(path.replace(/\.wav$/, '.ogg')), 'the compressed copy is deleted after the upload');
      } finally {
        rmSync(path, { force: true });
        rmSync(path.replace(/\.wav$/, '.ogg'), { force: true });
      }
    });
  });
});

describe('practice session', () => {
  test('microphone only, speech heard on the speaker, no recording', { timeout: 60_000 }, async () => {
    await withSessionHarness(async (harness) => {
      const index = connectionCount();
      const monitor = recordMonitor(peer, 'spk');
      const micTone = peer.play(peer.tone({ frequency: 440, seconds: 3, amplitude: 0.5 }), 'micsink');
      try {
        await harness.call('start_coaching', {
          micDevice: 'mic', speakerDevice: 'spk', serverUrl: sessionUrl(), mode: 'practice',
        }, { timeoutMs: 20_000 });
        const conn = await waitForConnection(index);
        await harness.waitForEvents('tts-start', { timeoutMs: 10_000 });
        await harness.waitForEvents('turn-signal', { timeoutMs: 15_000 });
        await micTone.done;
        const stopped = await harness.call('stop_coaching', {}, { timeoutMs: 20_000 });
        assert.equal(stopped, null, 'a practice session keeps no recording');

        assert.deepEqual(JSON.parse(conn.startText), { mode: 'practice', type: 'start' });
        assert.ok(conn.frames.length >= 10, `microphone frames, got ${conn.frames.length}`);
        assert.deepEqual([...new Set(conn.frames.map((f) => f.tag))], [TAG_MIC]);
        assert.deepEqual([...new Set(conn.frames.map((f) => f.length))], [FRAME_BYTES]);

        // The service's 1.5 s of 440 Hz speech came out of the speaker.
        const loud = monitor.samples.filter((s) => rmsOf(s) > 0.05);
        assert.ok(loud.length >= 40, `about 75 loud 20 ms pieces of speech, got ${loud.length}`);
        const hz = median(loud.map((s) => crossingRate(s, 24_000)));
        assert.ok(Math.abs(hz - 440) <= 15, `the speech heard is at ${hz} Hz`);
        const [question] = harness.eventsNamed('interviewer-text');
        assert.equal(question.payload, JSON.parse(conn.sent.find((m) => m.type === 'interviewer').text).text);
        assert.equal(harness.eventsNamed('turn-signal')[0].payload, 'You');
      } finally {
        monitor.stop();
        await micTone.stop();
      }
    });
  });

  test('a stop silences queued speech at once', { timeout: 60_000 }, async () => {
    await withSessionHarness(async (harness) => {
      // Ten seconds of speech arrive at once; the stop comes after about one.
      const url = sessionUrl('&scenario=speech-burst&frames=100');
      const monitor = recordMonitor(peer, 'spk');
      try {
        await harness.call('start_coaching', { micDevice: 'mic', serverUrl: url, mode: 'practice' }, { timeoutMs: 20_000 });
        await harness.waitForEvents('tts-start', { timeoutMs: 10_000 });
        const heard = () => monitor.blocks.filter((b) => b.rms > 0.05).length;
        const deadline = performance.now() + 10_000;
        while (heard() < 25 && performance.now() < deadline) await sleep(20);
        assert.ok(heard() >= 25, 'the speech plays before the stop');
        await harness.call('stop_coaching', {}, { timeoutMs: 20_000 });
        const stoppedAt = performance.now();
        await sleep(2_000);
        // Allow the sound server's own buffering to drain; anything later is
        // speech that should have been dropped.
        const lateLoud = monitor.blocks.filter((b) => b.at > stoppedAt + 1_000 && b.rms > 0.02);
        assert.equal(lateLoud.length, 0, `speech still heard ${lateLoud.length * 20} ms after the stop`);
        assert.ok(monitor.blocks.some((b) => b.at > stoppedAt + 1_800), 'the monitor kept recording');
      } finally {
        monitor.stop();
      }
    });
  });
});

describe('liveness and service close', () => {
  test('ten silent seconds give the time-out line and disconnected', { timeout: 60_000 }, async () => {
    await withSessionHarness(async (harness) => {
      const index = connectionCount();
      await harness.call('start_coaching', {
        micDevice: 'mic', serverUrl: sessionUrl('&scenario=silence'), mode: 'practice',
      }, { timeoutMs: 20_000 });
      const conn = await waitForConnection(index);
      const [, down] = await harness.waitForEvents('gemini-status', { count: 2, timeoutMs: 25_000 });
      assert.equal(down.payload, 'disconnected');
      const waited = down.at - (conn.readyAt - performance.timeOrigin);
      assert.ok(waited >= 9_900 && waited < 20_000, `disconnected ${waited} ms after ready`);
      await harness.waitForStderr('[relay] disconnected\n');
      const timeoutAt = harness.stderr.indexOf(`${TIMEOUT_LINE}\n`);
      assert.ok(timeoutAt >= 0, 'the time-out line is logged');
      assert.ok(timeoutAt < harness.stderr.indexOf('[relay] disconnected\n'), 'the time-out line comes first');
      assert.equal(await harness.call('stop_coaching', {}, { timeoutMs: 20_000 }), null);
    });
  });

  for (const [name, query] of [['close-at-once', '&scenario=close-at-once'], ['close-after', '&scenario=close-after&ms=1500']]) {
    test(`a service close (${name}) gives disconnected without the time-out line`, { timeout: 60_000 }, async () => {
      await withSessionHarness(async (harness) => {
        await harness.call('start_coaching', {
          micDevice: 'mic', serverUrl: sessionUrl(query), mode: 'practice',
        }, { timeoutMs: 20_000 });
        const statuses = await harness.waitForEvents('gemini-status', { count: 2, timeoutMs: 15_000 });
        assert.deepEqual(statuses.map((e) => e.payload).sort(), ['connected', 'disconnected']);
        await harness.waitForStderr('[relay] disconnected\n');
        assert.ok(!harness.stderr.includes(TIMEOUT_LINE));
        assert.equal(await harness.call('stop_coaching', {}, { timeoutMs: 20_000 }), null);
        assert.equal(harness.eventsNamed('gemini-status').length, 2, 'one disconnected only');
      });
    });
  }
});

describe('set-up failures', () => {
  const cases = [
    { name: 'an unauthorized upgrade', query: '&scenario=unauthorized', error: 'HTTP error: 401 Unauthorized' },
    { name: 'an error before ready', query: `&scenario=error-before-ready&message=${encodeURIComponent('No coach is free')}`,
      error: 'No coach is free', line: '[relay] server error: No coach is free' },
  ];
  for (const { name, query, error, line } of cases) {
    test(`${name} fails the start with its text and no event`, { timeout: 60_000 }, async () => {
      await withSessionHarness(async (harness) => {
        const answer = await harness.send('start_coaching', {
          micDevice: 'mic', serverUrl: sessionUrl(query), mode: 'practice',
        }, { timeoutMs: 20_000 });
        assert.equal(answer.ok, false);
        assert.equal(answer.error, error);
        if (line) await harness.waitForStderr(`${line}\n`);
        await sleep(300);
        assert.equal(harness.eventsNamed('gemini-status').length, 0);
        assert.equal(harness.eventsNamed('tracking-id').length, 0);
        // The failed start left no session behind: a new one starts and stops.
        await harness.call('start_coaching', {
          micDevice: 'mic', serverUrl: sessionUrl('&scenario=close-after&ms=500'), mode: 'practice',
        }, { timeoutMs: 20_000 });
        assert.equal(await harness.call('stop_coaching', {}, { timeoutMs: 20_000 }), null);
      });
    });
  }
});

describe('the coaching address', () => {
  // A page script names the address a session sends the context and the
  // live audio to: only the service's own is taken, and any other is
  // refused before a device is opened or a connection made.
  test('a start to any address but the service\'s is refused and its peer hears nothing, beside one that streams', { timeout: 90_000 }, async () => {
    const foreign = { connections: 0, bytes: 0 };
    const sockets = new Set();
    const foreignPeer = createServer((socket) => {
      foreign.connections += 1;
      sockets.add(socket);
      socket.on('data', (data) => { foreign.bytes += data.length; });
      socket.on('close', () => sockets.delete(socket));
      socket.on('error', () => {});
    });
    await new Promise((resolve) => foreignPeer.listen(0, '127.0.0.1', resolve));
    try {
      const port = new URL(service.wsUrl).port;
      const other = foreignPeer.address().port;
      const query = `?token=${encodeURIComponent(token)}&mode=coaching`;
      const hostile = [
        `ws://127.0.0.1:${other}/ws`, // another port
        `ws://localhost:${other}/ws`, // another host
        `ws://localhost:${port}/ws`, // another host name for the service
        `ws://127.0.0.1:${port}@127.0.0.1:${other}/ws`, // user information
        `ws://user:secret@127.0.0.1:${port}/ws`,
        `ws://127.0.0.1%2f@127.0.0.1:${other}/ws`,
        `http://127.0.0.1:${port}/ws`, // not WebSocket
        `wss://127.0.0.1:${port}/ws`, // another scheme
        `ws://127.0.0.1.:${port}/ws`, // look-alikes
        `ws://0x7f.0.0.1:${port}/ws`,
        `ws://2130706433:${port}/ws`,
        `ws://[::ffff:127.0.0.1]:${port}/ws`,
        `ws://127.0.0.1:0${port}/ws`,
        `ws://127.0.0.1:${port}#@127.0.0.1:${other}/ws`,
      ];
      await withSessionHarness(async (harness) => {
        const connectionsBefore = connectionCount();
        for (const address of hostile) {
          const answer = await harness.send('start_coaching', {
            micDevice: 'mic', speakerDevice: 'spk', serverUrl: `${address}${query}`, mode: 'coaching',
            context: '-----BEGIN OPENSSH PRIVATE KEY-----',
          }, { timeoutMs: 20_000 });
          assert.equal(answer.ok, false, address);
          assert.equal(answer.error, `coaching refused: ${address} is not the coaching service's address`);
        }
        // Nothing was captured: no level event, no recording, no relay line.
        await sleep(500);
        assert.deepEqual(harness.events.filter((e) => e.event !== 'debug-log').map((e) => e.event), []);
        assert.ok(!harness.stderr.includes('[relay] connecting'), harness.stderr);
        assert.equal(await harness.call('stop_coaching', {}, { timeoutMs: 20_000 }), null);
        assert.deepEqual(foreign, { connections: 0, bytes: 0 }, 'the foreign peer heard nothing');
        assert.equal(connectionCount(), connectionsBefore, 'the service had no connection either');

        // The service's own address, with the page's path and query: frames flow.
        const index = connectionCount();
        const tone = peer.play(peer.tone({ frequency: 440, seconds: 2, amplitude: 0.5 }), 'micsink');
        await harness.call('start_coaching', {
          micDevice: 'mic', speakerDevice: 'spk', serverUrl: sessionUrl('&mode=coaching&language=multi'), mode: 'coaching',
        }, { timeoutMs: 20_000 });
        const conn = await waitForConnection(index);
        await tone.done;
        await service.waitFor(() => conn.frames.length >= 10, { timeoutMs: 20_000, what: 'frames from the session' });
        const path = await harness.call('stop_coaching', {}, { timeoutMs: 20_000 });
        if (typeof path === 'string') rmSync(path, { force: true });
      });
      assert.deepEqual(foreign, { connections: 0, bytes: 0 }, 'the foreign peer heard nothing');
    } finally {
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => foreignPeer.close(resolve));
    }
  });
});
