// Faults injected into live coaching sessions: the command harness against
// the reference coaching service and a private PulseAudio server. After
// every fault the same things must hold: each command answered exactly
// once, the harness alive and able to run a new session, the recording up
// to the fault kept with a header that matches its data and uploadable, no
// failure reported as success, and the log saying what happened.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { startCoachService } from '../../tools/coach-service/service.mjs';
import { startDroppingUploadServer, startSlowReader } from './faults-peers.mjs';
import { Harness, serviceUrls, sleep } from './harness.mjs';
import { PulsePeer } from './pulse-peer.mjs';
import { assertNoSecrets } from './token-scan.mjs';
import { makeWav } from './wav.mjs';

const SERVER_SCRIPT = fileURLToPath(new URL('../../scripts/pulse-test-server', import.meta.url));
const MIC = 'mic';
const SPEAKER = 'spk';

let peer;
let service;
let token;
let root;

before(async () => {
  peer = PulsePeer.start('faults');
  service = await startCoachService({ port: 0, messageIntervalMs: 200, keepFrameData: false });
  token = service.issueToken('faults@example.com');
  root = mkdtempSync(join(tmpdir(), 'vantorell-faults-'));
});

// What every harness said, for the closing search of the access token.
const consoles = {};

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

after(async () => {
  if (root && token) {
    const scanned = assertNoSecrets({ secrets: [token], dirs: [root], texts: consoles });
    assert.ok(scanned.some((file) => file.endsWith('.log')), `no log file among ${scanned.join(', ')}`);
  }
  await service?.close();
  peer?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
});

/** The harness's environment: the private sound server, files kept under the test's folder. */
function harnessEnv(extra = {}) {
  const tmp = join(root, 'tmp');
  mkdirSync(tmp, { recursive: true });
  // A runtime folder of the program's own, where its recordings go: the
  // sound server's goes away whenever a test restarts that server.
  const run = join(root, 'run');
  mkdirSync(run, { recursive: true, mode: 0o700 });
  return {
    ...peer.env, HOME: root, XDG_DATA_HOME: join(root, 'data'), TMPDIR: tmp, XDG_RUNTIME_DIR: run, LANG: 'C.UTF-8',
    VANTORELL_HARNESS_SERVICE_URLS: serviceUrls(service),
    ...extra,
  };
}

/** Starts a harness that counts the answers each command id gets. */
function startCounted(env = harnessEnv()) {
  const harness = Harness.start({ env });
  harness.answersById = new Map();
  const onLine = harness.onLine.bind(harness);
  harness.onLine = (line) => {
    try {
      const message = JSON.parse(line);
      if (!('event' in message)) harness.answersById.set(message.id, (harness.answersById.get(message.id) ?? 0) + 1);
    } catch {
      // onLine reports it
    }
    onLine(line);
  };
  harness.sentIds = [];
  const send = harness.send.bind(harness);
  harness.send = (cmd, args, options) => {
    harness.sentIds.push(harness.nextId);
    return send(cmd, args, options);
  };
  return harness;
}

const wsUrl = (query = '') => `${service.wsUrl}?token=${encodeURIComponent(token)}&mode=coaching${query}`;

const logs = (harness) => harness.eventsNamed('debug-log').map((e) => e.payload.replace(/^\[[0-9:.]+\] /, ''));

function startSession(harness, query = '', options = {}) {
  return harness.send('start_coaching', { micDevice: MIC, speakerDevice: SPEAKER, serverUrl: wsUrl(query), mode: 'coaching' },
    { timeoutMs: 20_000, ...options });
}

/** The one connection the service opened after `count` earlier ones. */
async function connectionAfter(count) {
  await service.waitFor((s) => s.connections.length > count && s.connections[count].readyAt !== null,
    { timeoutMs: 10_000, what: 'a ready connection' });
  return service.state.connections[count];
}

function assertWavWhole(path) {
  const bytes = readFileSync(path);
  assert.ok(bytes.length > 44, `${path} holds audio`);
  assert.equal(bytes.toString('latin1', 0, 4), 'RIFF');
  assert.equal(bytes.toString('latin1', 36, 40), 'data');
  const dataSize = bytes.readUInt32LE(40);
  assert.equal(dataSize, bytes.length - 44, 'data size matches the file');
  assert.equal(bytes.readUInt32LE(4), dataSize + 36, 'RIFF size matches the file');
  assert.equal(dataSize % 4, 0, 'whole stereo frames only');
  return dataSize;
}

/**
 * What must hold after any fault: `stopAnswer` is the answer of the stop
 * that ended the faulty session (its recording's path), then the recording
 * is uploaded, a fresh session runs and stops, and every command the test
 * sent was answered exactly once.
 */
async function assertAftermath(harness, stopAnswer, { minBytes = 16_000, savedLog = true } = {}) {
  assert.equal(stopAnswer.ok, true, `the stop answers: ${stopAnswer.error}`);
  const path = stopAnswer.value;
  assert.equal(typeof path, 'string', 'the stop answers the recording path');
  const dataSize = assertWavWhole(path);
  assert.ok(dataSize >= minBytes, `the recording up to the fault is kept (${dataSize} bytes)`);
  // Standard error may trail the answer on standard output.
  if (savedLog) await harness.waitForStderr(`[audio] stereo recording saved: ${path}`, { timeoutMs: 5_000 });

  const uploadsBefore = service.state.uploads.length;
  const uploaded = await harness.send('upload_session',
    { wavPath: path, apiUrl: service.baseUrl, token, duration: 2 }, { timeoutMs: 30_000 });
  assert.equal(uploaded.ok, true, `the kept recording uploads: ${uploaded.error}`);
  assert.equal(typeof uploaded.value, 'string');
  assert.equal(service.state.uploads.length, uploadsBefore + 1, `the recording reached the service:\n${logs(harness).join("\n")}`);

  const connections = service.state.connections.length;
  const started = await startSession(harness);
  assert.equal(started.ok, true, `a new session starts: ${started.error}`);
  await connectionAfter(connections);
  await harness.waitForEvents('audio-level', { since: started.eventsBefore, count: 3, timeoutMs: 5_000 });
  const stopped = await harness.send('stop_coaching', {}, { timeoutMs: 20_000 });
  assert.equal(stopped.ok, true, `the new session stops: ${stopped.error}`);
  if (typeof stopped.value === 'string') rmSync(stopped.value, { force: true });

  assert.equal(harness.child.exitCode, null, 'the harness still runs');
  assert.equal(harness.pending.size, 0, 'no command left unanswered');
  for (const id of harness.sentIds) {
    assert.equal(harness.answersById.get(id), 1, `command ${id} answered exactly once`);
  }
}

// Tones on both sources for the whole test: a silent recording compresses
// below the size that is worth sending, and would not be uploaded.
function playTones() {
  const players = [
    peer.play(peer.tone({ frequency: 440, seconds: 40, amplitude: 0.4 }), 'micsink'),
    peer.play(peer.tone({ frequency: 1000, seconds: 40, amplitude: 0.4 }), 'spk'),
  ];
  for (const player of players) player.done.catch(() => {}); // a restarted sound server ends them
  return () => Promise.all(players.map((p) => p.stop().catch(() => {})));
}

async function withCounted(env, body) {
  const harness = startCounted(env);
  const stopTones = playTones();
  try {
    await body(harness);
  } finally {
    await stopTones();
    await harness.close({ timeoutMs: 20_000 });
    const n = Object.keys(consoles).length + 1;
    consoles[`harness ${n} standard error`] = harness.stderr;
    consoles[`harness ${n} events`] = JSON.stringify(harness.events);
  }
}

/** A session that has streamed for a second, then `inject`ed; gives the stop's answer. */
async function faultySession(harness, { query = '', inject, settleMs = 500, disconnected }) {
  const count = service.state.connections.length;
  const started = await startSession(harness, query);
  assert.equal(started.ok, true, `the session starts: ${started.error}`);
  const conn = await connectionAfter(count);
  await sleep(1_000);
  const since = harness.events.length;
  await inject(conn, harness);
  if (disconnected === true) {
    // A lost connection reaches the page as "disconnected".
    await harness.waitFor(harness.eventWaiters,
      () => harness.eventsNamed('gemini-status', since).some((e) => e.payload === 'disconnected'),
      () => 'a "disconnected" status', 20_000);
  }
  await sleep(settleMs);
  return { conn, stop: await harness.send('stop_coaching', {}, { timeoutMs: 20_000 }) };
}

const RELAY_FAULTS = [
  {
    name: 'the service closes the connection',
    inject: (conn) => service.disconnect(conn.id, { code: 1000 }),
    log: '[relay] disconnected',
    disconnected: true,
  },
  {
    name: 'the service resets the connection',
    inject: (conn) => service.disconnect(conn.id, { terminate: true }),
    log: '[relay] disconnected',
    disconnected: true,
  },
  {
    name: 'the service stalls (no message, no ping)',
    query: '&scenario=silence',
    inject: () => {},
    log: '[relay] heartbeat timeout \u2014 no server messages for 10s',
    disconnected: true,
  },
  {
    name: 'the service sends malformed text messages',
    inject: (conn) => {
      for (const text of ['not json {', '{"type":', '[]', '{"type":42}', '{"type":"tip_done"}', '\u0000\uffff']) {
        service.send(conn.id, text);
      }
      service.send(conn.id, { type: 'tip_done', text: 'still here' });
    },
    log: '[coach] tip: still here',
    disconnected: false,
  },
  {
    name: 'the service sends an oversized text message',
    inject: (conn) => service.send(conn.id, JSON.stringify({ type: 'tip_done', text: 'x'.repeat(32 * 1024 * 1024) })),
    settleMs: 1_500,
    // Beyond the largest message the client takes (16 MiB): the connection is failed.
    log: '[relay] disconnected',
    disconnected: true,
  },
  {
    name: 'the service floods speech frames',
    query: '&scenario=speech-burst&frames=600',
    inject: () => {},
    settleMs: 1_000,
    log: null,
    disconnected: false,
  },
];

describe('faults from the coaching service', () => {
  for (const fault of RELAY_FAULTS) {
    test(fault.name, { timeout: 60_000 }, async () => {
      await withCounted(harnessEnv(), async (harness) => {
        const { stop } = await faultySession(harness, fault);
        const status = harness.eventsNamed('gemini-status').map((e) => e.payload);
        assert.equal(status[0], 'connected');
        if (fault.disconnected === true) {
          assert.ok(status.includes('disconnected'), `the page hears of the lost connection: ${status}`);
        }
        if (fault.disconnected === false) {
          assert.ok(!status.slice(0, -1).includes('disconnected'), `the session survived: ${status}`);
        }
        if (fault.log) assert.ok(logs(harness).includes(fault.log), logs(harness).join('\n'));
        await assertAftermath(harness, stop);
      });
    });
  }
});

describe('stops racing the session', () => {
  test('a stop during the set-up (no "ready")', { timeout: 60_000 }, async () => {
    await withCounted(harnessEnv(), async (harness) => {
      const count = service.state.connections.length;
      // The start may wait out its set-up time before it answers.
      const starting = startSession(harness, '&scenario=no-ready', { timeoutMs: 30_000 });
      await service.waitFor((s) => s.connections.length > count, { timeoutMs: 10_000 });
      await sleep(1_000);
      const [stop, started] = await Promise.all([harness.send('stop_coaching', {}, { timeoutMs: 20_000 }), starting]);
      // A start that had its capture ended under it must not claim a running session.
      if (started.ok) {
        const status = harness.eventsNamed('gemini-status').map((e) => e.payload);
        assert.ok(status.includes('connected'), 'a start that succeeds has connected');
      }
      assert.equal(stop.ok, true, `the stop answers: ${stop.error}`);
      if (typeof stop.value === 'string') assertWavWhole(stop.value);
      // Whatever the order, a further stop finds nothing running and the next session works.
      const again = await harness.send('stop_coaching', {}, { timeoutMs: 20_000 });
      assert.equal(again.ok, true, `a stop with nothing running: ${again.error}`);
      if (typeof again.value === 'string') assertWavWhole(again.value);
      const path = [stop.value, again.value].find((v) => typeof v === 'string');
      if (path) {
        await assertAftermath(harness, { ok: true, value: path }, { minBytes: 4 });
      } else {
        const restarted = await faultySession(harness, { inject: () => {} });
        await assertAftermath(harness, restarted.stop);
      }
    });
  });

  test('two stops at once', { timeout: 60_000 }, async () => {
    await withCounted(harnessEnv(), async (harness) => {
      const count = service.state.connections.length;
      const started = await startSession(harness);
      assert.equal(started.ok, true, started.error);
      await connectionAfter(count);
      await sleep(1_000);
      const stops = await Promise.all([
        harness.send('stop_coaching', {}, { timeoutMs: 20_000 }),
        harness.send('stop_coaching', {}, { timeoutMs: 20_000 }),
      ]);
      for (const stop of stops) assert.equal(stop.ok, true, `both stops answer: ${stop.error}`);
      const paths = stops.map((s) => s.value).filter((v) => typeof v === 'string');
      assert.equal(paths.length, 1, `one stop hands over the recording: ${JSON.stringify(stops)}`);
      await service.waitFor((s) => s.connections[count].closed !== null, { timeoutMs: 5_000, what: 'the close' });
      await assertAftermath(harness, { ok: true, value: paths[0] });
    });
  });
});

describe('the session ends itself under a stop', () => {
  // The service closes the connection at the moment the page stops: with
  // the close sent first, at once, and a little after the stop.
  for (const [order, closeFirst, gapMs] of [['close, then stop', true, 0], ['at once', false, 0],
    ['stop, then close', false, 15]]) {
    test(`the service closes while the page stops (${order})`, { timeout: 60_000 }, async () => {
      await withCounted(harnessEnv(), async (harness) => {
        const count = service.state.connections.length;
        const started = await startSession(harness);
        assert.equal(started.ok, true, started.error);
        const conn = await connectionAfter(count);
        await sleep(1_000);
        const close = () => service.disconnect(conn.id, { code: 1000 });
        if (closeFirst) close();
        const stopping = harness.send('stop_coaching', {}, { timeoutMs: 20_000 });
        if (!closeFirst) setTimeout(close, gapMs);
        const stop = await stopping;
        await service.waitFor((s) => s.connections[count].closed !== null, { timeoutMs: 5_000, what: 'the close' });
        await assertAftermath(harness, stop);
      });
    });
  }
});

describe('faults of the machine', () => {
  test('the sound server is killed and restarted mid-session', { timeout: 60_000 }, async () => {
    await withCounted(harnessEnv(), async (harness) => {
      const { stop } = await faultySession(harness, {
        inject: async () => {
          execFileSync(SERVER_SCRIPT, ['stop', peer.dir], { timeout: 30_000 });
          await sleep(1_000);
          execFileSync(SERVER_SCRIPT, ['start', peer.dir], { timeout: 30_000 });
        },
      });
      assert.ok(/\[audio\]/.test(harness.stderr), harness.stderr);
      await assertAftermath(harness, stop);
    });
  });

  test("the microphone's device disappears mid-session", { timeout: 60_000 }, async () => {
    const moduleOfMic = () => peer.pactl('list', 'short', 'modules').split('\n')
      .find((line) => /\tmodule-remap-source\t.*source_name=mic\b/.test(line))?.split('\t')[0];
    await withCounted(harnessEnv(), async (harness) => {
      let micGoneAt = 0;
      try {
        const { stop } = await faultySession(harness, {
          inject: async () => {
            peer.pactl('unload-module', moduleOfMic());
            micGoneAt = harness.events.length;
            await sleep(1_500);
          },
        });
        // The system audio carries on without the microphone.
        assert.ok(harness.eventsNamed('audio-level-speaker', micGoneAt).length >= 10, 'the system audio kept flowing');
        assert.match(harness.stderr, /\[wasapi\] read error: .*killed/i, 'the log names the lost stream');
        // The next session needs the microphone back.
        peer.pactl('load-module', 'module-remap-source', 'master=micsink.monitor', 'source_name=mic',
          'source_properties=device.description=VirtualMic');
        // About three seconds: the system audio after the loss is recorded against silence.
        await assertAftermath(harness, stop, { minBytes: 2.5 * 64_000 });
      } finally {
        if (!moduleOfMic()) {
          peer.pactl('load-module', 'module-remap-source', 'master=micsink.monitor', 'source_name=mic',
            'source_properties=device.description=VirtualMic');
        }
      }
    });
  });

  test('the disk fills while recording', {
    timeout: 60_000,
    skip: process.getuid?.() !== 0 && 'mounting a small tmpfs needs root',
  }, async () => {
    const small = join(root, 'small');
    mkdirSync(small);
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=128k', 'tmpfs', small]);
    try {
      // Recordings are kept in the runtime folder.
      await withCounted(harnessEnv({ XDG_RUNTIME_DIR: small }), async (harness) => {
        // 128 KiB hold two seconds of 16 kHz stereo; the session records for
        // more than four, so the disk fills even when a loaded machine
        // delivers the audio late.
        const { stop } = await faultySession(harness, { inject: () => sleep(3_000) });
        // Frames that wait for their partner are written at the stop, so the
        // failure's line may follow the stop's answer.
        await harness.waitForStderr('[audio] recording write failed: ', { timeoutMs: 5_000 });
        assert.match(harness.stderr, /\[audio\] recording write failed: No space left on device/, 'the log names the full disk');
        const kept = join(small, 'vantorell');
        const files = existsSync(kept) ? readdirSync(kept).filter((f) => f.endsWith('.wav')) : [];
        assert.equal(files.length, 1, `the cut recording is kept: ${files}`);
        const path = join(kept, files[0]);
        // Completing the header needs no new room: the stop hands over the cut recording.
        assert.equal(stop.ok, true, `the stop answers the recording: ${stop.error}`);
        assert.equal(stop.value, path);
        await assertAftermath(harness, { ok: true, value: path }, { savedLog: false });
      });
    } finally {
      spawnSync('umount', [small]);
    }
  });
});

let uploadCount = 0;
/** A recording of `seconds` of tones, made the harness's own as if it had recorded it. */
async function recordingFile(harness, seconds = 2) {
  uploadCount += 1;
  const dir = join(root, `upload-${uploadCount}`);
  mkdirSync(dir, { recursive: true });
  const source = join(dir, 'session.wav');
  writeFileSync(source, makeWav(seconds));
  return harness.call('debug_adopt_recording', { from: source });
}

describe('faults of the upload', () => {
  test('ffmpeg killed mid-compression: the WAV itself is sent', { timeout: 60_000 }, async () => {
    const bin = join(root, 'fake-bin');
    mkdirSync(bin, { recursive: true });
    // Half an output file, then the process dies as a killed ffmpeg would.
    writeFileSync(join(bin, 'ffmpeg'), '#!/bin/sh\nfor out; do :; done\nhead -c 3000 /dev/urandom > "$out"\nkill -9 $$\n');
    chmodSync(join(bin, 'ffmpeg'), 0o755);
    await withCounted(harnessEnv({ PATH: `${bin}:/usr/bin:/bin` }), async (harness) => {
      const wav = await recordingFile(harness);
      const bytes = readFileSync(wav);
      const before = service.state.uploads.length;
      const answer = await harness.send('upload_session', { wavPath: wav, apiUrl: service.baseUrl, token, duration: 2 },
        { timeoutMs: 30_000 });
      assert.equal(answer.ok, true, answer.error);
      assert.ok(logs(harness).includes('[upload] ffmpeg failed (terminated by signal 9): '), logs(harness).join('\n'));
      const stored = service.state.uploads[before];
      assert.equal(stored.contentType, 'audio/wav', 'the half-written compressed file is not sent');
      assert.deepEqual([stored.size, stored.sha256], [bytes.length, sha256(bytes)], 'the recording itself is sent');
    });
  });

  test('the upload server drops the connection mid-body: an error, the file kept', { timeout: 60_000 }, async () => {
    const dropper = await startDroppingUploadServer({ afterBytes: 16_384 });
    try {
      await withCounted(harnessEnv({ PATH: '/nonexistent', VANTORELL_HARNESS_SERVICE_URLS: dropper.url }), async (harness) => {
        const wav = await recordingFile(harness, 3);
        const answer = await harness.send('upload_session', { wavPath: wav, apiUrl: dropper.url, token, duration: 3 },
          { timeoutMs: 30_000 });
        assert.equal(answer.ok, false, 'a dropped upload is not reported as stored');
        assert.match(answer.error, /^upload request: /);
        assert.ok(dropper.dropped >= 1);
        assert.ok(existsSync(wav), 'the recording stays for a retry');
        assert.ok(harness.eventsNamed('upload-status').every((e) => e.payload !== 'done'));
        assert.ok(!harness.stderr.includes(token) && !JSON.stringify(harness.events).includes(token));
      });
    } finally {
      await dropper.close();
    }
  });

  test('a slow upload server is waited for', { timeout: 60_000 }, async () => {
    service.setHttpScenario('POST /api/sessions/upload', 'slow', { delayMs: 3_000, times: 1 });
    await withCounted(harnessEnv({ PATH: '/nonexistent' }), async (harness) => {
      const wav = await recordingFile(harness);
      const answer = await harness.send('upload_session', { wavPath: wav, apiUrl: service.baseUrl, token, duration: 2 },
        { timeoutMs: 30_000 });
      assert.equal(answer.ok, true, answer.error);
      assert.equal(typeof answer.value, 'string');
    });
  });
});

describe('back-pressure', () => {
  test('a service that stops reading never stalls the capture', { timeout: 60_000 }, async () => {
    const slow = await startSlowReader();
    try {
      await withCounted(harnessEnv({ VANTORELL_HARNESS_SERVICE_URLS: serviceUrls(slow.url) }), async (harness) => {
        const started = await harness.send('start_coaching',
          { micDevice: MIC, speakerDevice: SPEAKER, serverUrl: slow.url, mode: 'coaching' }, { timeoutMs: 20_000 });
        assert.equal(started.ok, true, started.error);
        // Give the socket buffers time to fill, then count a 5 s window.
        await sleep(3_000);
        const from = harness.events.length;
        const readBefore = slow.bytesRead;
        await sleep(5_000);
        const mic = harness.eventsNamed('audio-level', from).length;
        const speaker = harness.eventsNamed('audio-level-speaker', from).length;
        assert.ok(mic >= 40 && speaker >= 40, `levels kept flowing: ${mic} mic, ${speaker} speaker in 5 s`);
        assert.equal(slow.bytesRead, readBefore, 'the peer really read nothing');
        const stop = await harness.send('stop_coaching', {}, { timeoutMs: 20_000 });
        assert.equal(stop.ok, true, stop.error);
        assert.ok(assertWavWhole(stop.value) >= 8 * 64_000 * 0.9, 'the recording holds the whole stall');
        rmSync(stop.value, { force: true });
      });
    } finally {
      await slow.close();
    }
  });
});



