// Sessions through the Windows command harness (vantorell-harness.exe) under
// Wine, against the reference coaching service and a private PulseAudio
// server, which Wine's audio layer shows as WASAPI endpoints named after the
// devices' descriptions. Wine 8 has no loopback streams on render endpoints,
// so the system audio is taken from the capture endpoint of the speaker's
// monitor ("Monitor of Speaker"), as a user without loopback would pick it.
//
// Needs WINEPREFIX (a prefix made by wineboot) in the environment; the
// harness is VANTORELL_WINDOWS_HARNESS, else build/windows/vantorell-harness.exe.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startCoachService } from '../../tools/coach-service/service.mjs';
import { Harness, SOURCE_DIR, sleep } from '../../tests/integration/harness.mjs';
import { PulsePeer, median } from '../../tests/integration/pulse-peer.mjs';

const FRAME_BYTES = 3201;
const TAG_MIC = 0x00;
const TAG_SYSTEM = 0x01;
const HARNESS_EXE = resolve(process.env.VANTORELL_WINDOWS_HARNESS
  ?? join(SOURCE_DIR, 'build', 'windows', 'vantorell-harness.exe'));

let peer;
let service;
let token;
let workDir;
let wrapper;

before(async () => {
  assert.ok(process.env.WINEPREFIX, 'WINEPREFIX names the Wine prefix to run in');
  assert.ok(existsSync(HARNESS_EXE), `no Windows harness at ${HARNESS_EXE}`);
  peer = PulsePeer.start('winsession');
  service = await startCoachService({ port: 0, messageIntervalMs: 300, keepFrameData: true, log: null });
  token = service.issueToken('windows-session@example.com');
  workDir = mkdtempSync(join(tmpdir(), 'vantorell-winsession-'));
  // Harness spawns one program; Wine needs the executable as its argument.
  wrapper = join(workDir, 'harness.sh');
  writeFileSync(wrapper, `#!/bin/sh\nexec wine ${JSON.stringify(HARNESS_EXE)}\n`);
  chmodSync(wrapper, 0o755);
});

after(async () => {
  await service?.close();
  peer?.stop();
  if (workDir) rmSync(workDir, { recursive: true, force: true });
});

// The test server's devices for every Wine process, in the prefix of the run.
const wineEnv = () => ({ ...peer.env, WINEDEBUG: '-all', WINEDLLOVERRIDES: process.env.WINEDLLOVERRIDES ?? 'mscoree,mshtml=' });

async function withWindowsHarness(body) {
  const harness = Harness.start({ env: wineEnv(), path: wrapper });
  let failed = false;
  try {
    return await body(harness);
  } catch (error) {
    failed = true;
    throw error;
  } finally {
    await harness.close({ timeoutMs: 30_000 }).catch((error) => {
      if (!failed) throw error;
    });
  }
}

/** The Linux path of a path in the prefix's Windows namespace. */
const unixPath = (windowsPath) =>
  execFileSync('wine', ['winepath', '-u', windowsPath], { env: wineEnv(), encoding: 'utf8', timeout: 60_000 }).trim();

/** The harness's name (endpoint id) of the capture device whose description is `displayName`. */
function deviceNamed(devices, displayName) {
  const device = devices.find((d) => d.display_name === displayName && !d.is_monitor);
  assert.ok(device, `no capture endpoint "${displayName}" in ${devices.map((d) => d.display_name).join(', ')}`);
  return device.name;
}

const sessionUrl = () => `${service.wsUrl}?token=${encodeURIComponent(token)}`;

const pcm = (bytes) => {
  const out = new Float64Array(Math.floor(bytes.length / 2));
  for (let i = 0; i < out.length; i++) out[i] = bytes.readInt16LE(i * 2) / 32768;
  return out;
};

function rmsOf(samples) {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (const s of samples) sum += s * s;
  return Math.sqrt(sum / samples.length);
}

// The pitch of a block from its upward zero crossings, between the first and
// the last, so that a block the tone only partly fills reads its true pitch.
function crossingRate(samples, rate) {
  const crossings = [];
  for (let i = 1; i < samples.length; i++) if (samples[i - 1] < 0 && samples[i] >= 0) crossings.push(i);
  if (crossings.length < 2) return 0;
  return (crossings.length - 1) / ((crossings.at(-1) - crossings[0]) / rate);
}

/** A 48 kHz stereo WAV of a sine rising from `from` to `to` Hz. */
function sweep(from, to, seconds) {
  const path = join(peer.toneDir, `sweep-${from}-${to}-${seconds}.wav`);
  const run = spawnSync('sox', ['-D', '-n', '-r', '48000', '-c', '2', '-b', '16', path,
    'synth', String(seconds), 'sine', `${from}-${to}`, 'vol', '0.5'], { encoding: 'utf8' });
  assert.equal(run.status, 0, `sox failed: ${run.stderr}`);
  return path;
}

function assertSessionWav(path) {
  const bytes = readFileSync(path);
  const text = (offset) => bytes.subarray(offset, offset + 4).toString('latin1');
  assert.deepEqual(
    [text(0), text(8), text(12), bytes.readUInt16LE(20), bytes.readUInt16LE(22), bytes.readUInt32LE(24),
      bytes.readUInt16LE(34), text(36)],
    ['RIFF', 'WAVE', 'fmt ', 1, 2, 16_000, 16, 'data'],
  );
  const dataSize = bytes.readUInt32LE(40);
  assert.equal(dataSize, bytes.length - 44, 'the data size is what follows the header');
  assert.equal(bytes.readUInt32LE(4), dataSize + 36, 'the RIFF size covers the whole file');
  assert.ok(dataSize > 0, 'the recording holds audio');
}

/** Records `sink`'s monitor as 24 kHz mono blocks of 20 ms. */
function recordMonitor(sink) {
  const child = spawn('parec', ['--raw', '--format=s16le', '--rate=24000', '--channels=1',
    '--latency-msec=20', '-d', `${sink}.monitor`], { env: peer.env, stdio: ['ignore', 'pipe', 'ignore'] });
  const recording = { samples: [] };
  let pending = Buffer.alloc(0);
  const BLOCK_BYTES = 960;
  child.stdout.on('data', (data) => {
    pending = Buffer.concat([pending, data]);
    while (pending.length >= BLOCK_BYTES) {
      recording.samples.push(pcm(pending.subarray(0, BLOCK_BYTES)));
      pending = pending.subarray(BLOCK_BYTES);
    }
  });
  recording.stop = () => {
    if (child.exitCode === null) child.kill('SIGTERM');
  };
  return recording;
}

describe('sessions through the Windows harness under Wine', () => {
  test('coaching: tagged frames in order, a tip, the recording and its upload', { timeout: 120_000 }, async () => {
    await withWindowsHarness(async (harness) => {
      const devices = await harness.call('list_audio_devices', {}, { timeoutMs: 60_000 });
      const micDevice = deviceNamed(devices, 'VirtualMic');
      const speakerDevice = deviceNamed(devices, 'Monitor of Speaker');

      const index = service.state.connections.length;
      const players = [peer.play(sweep(300, 3000, 3), 'micsink'),
        peer.play(peer.tone({ frequency: 1000, seconds: 3, amplitude: 0.5 }), 'spk')];
      await harness.call('start_coaching', { micDevice, speakerDevice, serverUrl: sessionUrl(), mode: 'coaching' },
        { timeoutMs: 30_000 });
      await service.waitFor((state) => state.connections[index]?.readyAt != null,
        { timeoutMs: 20_000, what: 'a ready connection' });
      const conn = service.state.connections[index];
      await harness.waitForEvents('suggestion-done', { timeoutMs: 20_000 });
      await Promise.all(players.map((p) => p.done));
      await sleep(300);
      const windowsPath = await harness.call('stop_coaching', {}, { timeoutMs: 30_000 });

      // One tag byte and 100 ms of 16 kHz mono audio per frame, from both sources.
      assert.deepEqual(JSON.parse(conn.startText), { mode: 'coaching', type: 'start' });
      assert.ok(conn.frames.length > 40, `frames of about 3 s from two sources, got ${conn.frames.length}`);
      assert.deepEqual([...new Set(conn.frames.map((f) => f.length))], [FRAME_BYTES]);
      assert.deepEqual([...new Set(conn.frames.map((f) => f.tag))].sort(), [TAG_MIC, TAG_SYSTEM]);
      // The microphone carried a rising sweep, so its frames in arrival order
      // carry a rising pitch; the system audio carried 1 kHz.
      const loud = (tag) => conn.frames.filter((f) => f.tag === tag)
        .map((f) => pcm(f.payload)).filter((s) => rmsOf(s) > 0.3);
      const micRates = loud(TAG_MIC).map((s) => crossingRate(s, 16_000));
      assert.ok(micRates.length >= 20, `about 30 frames of the sweep, got ${micRates.length}`);
      for (let i = 1; i < micRates.length; i++) {
        assert.ok(micRates[i] >= micRates[i - 1] - 40,
          `microphone frame ${i} out of order: ${micRates[i - 1]} Hz then ${micRates[i]} Hz`);
      }
      assert.ok(micRates.at(-1) - micRates[0] > 1500, `the sweep rises: ${micRates[0]} to ${micRates.at(-1)} Hz`);
      const systemRates = loud(TAG_SYSTEM).map((s) => crossingRate(s, 16_000));
      assert.ok(systemRates.length >= 20, `about 30 frames of the tone, got ${systemRates.length}`);
      for (const rate of systemRates) assert.ok(Math.abs(rate - 1000) <= 30, `system audio frame at ${rate} Hz`);
      const tipDone = JSON.parse(conn.sent.find((m) => m.type === 'tip_done').text).text;
      assert.equal(harness.eventsNamed('suggestion-done')[0].payload, tipDone);

      // The recording, answered as a path in the prefix's Windows namespace.
      assert.match(windowsPath, /^[A-Za-z]:\\.*\.wav$/);
      const path = unixPath(windowsPath);
      assertSessionWav(path);

      // Its upload, as WAV when there is no ffmpeg.exe beside the harness.
      const trackingId = harness.eventsNamed('tracking-id')[0].payload;
      const uploads = service.state.uploads.length;
      const id = await harness.call('upload_session', {
        wavPath: windowsPath, apiUrl: service.baseUrl, token, duration: 3, trackingId,
      }, { timeoutMs: 60_000 });
      const upload = service.state.uploads[uploads];
      assert.ok(upload, 'the service received the upload');
      assert.equal(upload.status, 200);
      assert.equal(id, upload.sessionId);
      assert.equal(upload.container, 'wav');
      assert.equal(upload.query.tracking_id, trackingId);
      assert.equal(harness.eventsNamed('upload-status').at(-1)?.payload, 'done');
      assert.ok(!existsSync(path), 'the recording is deleted after the upload');
      assert.ok(!harness.stderr.includes(token), 'the access token reached standard error');
    });
  });

  test('practice: microphone frames only, the speech heard on the default output', { timeout: 120_000 }, async () => {
    await withWindowsHarness(async (harness) => {
      const devices = await harness.call('list_audio_devices', {}, { timeoutMs: 60_000 });
      const micDevice = deviceNamed(devices, 'VirtualMic');
      const index = service.state.connections.length;
      const monitor = recordMonitor('spk');
      const micTone = peer.play(peer.tone({ frequency: 440, seconds: 3, amplitude: 0.5 }), 'micsink');
      try {
        await harness.call('start_coaching', { micDevice, serverUrl: sessionUrl(), mode: 'practice' },
          { timeoutMs: 30_000 });
        await service.waitFor((state) => state.connections[index]?.readyAt != null,
          { timeoutMs: 20_000, what: 'a ready connection' });
        const conn = service.state.connections[index];
        await harness.waitForEvents('tts-start', { timeoutMs: 15_000 });
        await harness.waitForEvents('turn-signal', { timeoutMs: 20_000 });
        await micTone.done;
        assert.equal(await harness.call('stop_coaching', {}, { timeoutMs: 30_000 }), null,
          'a practice session keeps no recording');

        assert.ok(conn.frames.length >= 10, `microphone frames, got ${conn.frames.length}`);
        assert.deepEqual([...new Set(conn.frames.map((f) => f.tag))], [TAG_MIC]);
        assert.deepEqual([...new Set(conn.frames.map((f) => f.length))], [FRAME_BYTES]);
        // The service's 1.5 s of 440 Hz speech came out of Wine's default
        // output, the test server's default sink.
        const loud = monitor.samples.filter((s) => rmsOf(s) > 0.05);
        assert.ok(loud.length >= 40, `about 75 loud 20 ms pieces of speech, got ${loud.length}`);
        const hz = median(loud.map((s) => crossingRate(s, 24_000)));
        assert.ok(Math.abs(hz - 440) <= 15, `the speech heard is at ${hz} Hz`);
      } finally {
        monitor.stop();
        await micTone.stop();
      }
    });
  });
});
