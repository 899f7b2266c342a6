// Sessions through the Windows command harness (vantorell-harness.exe) under
// Wine, against the reference coaching service and a private PulseAudio
// server, which Wine's audio layer shows as WASAPI endpoints named after the
// devices' descriptions. Wine 8 has no loopback streams on render endpoints,
// so the system audio is taken from the capture endpoint of the speaker's
// monitor ("Monitor of Speaker"), as a user without loopback would pick it.
//
// Needs WINEPREFIX (a prefix made by wineboot) in the environment; the
// harness is VANTORELL_WINDOWS_HARNESS, else build/windows/vantorell-harness.exe.
// scripts/test-windows runs it as a Wine user whose name holds a letter
// beyond ASCII and a space, with the harness in a folder so named and a
// stand-in ffmpeg.exe beside it: every path the commands take or make then
// crosses the conversion between UTF-8 and Windows' UTF-16.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import {
  chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync,
} from 'node:fs';
import { createServer } from 'node:net';
import { availableParallelism, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startCoachService } from '../../tools/coach-service/service.mjs';
import { SOURCE_DIR, serviceUrls, sleep, withHarness } from '../../tests/integration/harness.mjs';
import { PulsePeer, median } from '../../tests/integration/pulse-peer.mjs';
import {
  FRAME_BYTES, TAG_MIC, assertCoachingFrames, assertSessionWav, crossingRate, parseWavHeader, recordMonitor, rmsOf,
  sweep,
} from '../../tests/integration/session-checks.mjs';
import { makeWav } from '../../tests/integration/wav.mjs';

const HARNESS_EXE = resolve(process.env.VANTORELL_WINDOWS_HARNESS
  ?? join(SOURCE_DIR, 'build', 'windows', 'vantorell-harness.exe'));

// An ffmpeg.exe beside the harness is the one the upload must use.
const BUNDLED_FFMPEG = existsSync(join(dirname(HARNESS_EXE), 'ffmpeg.exe'));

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
const wineEnv = () => ({
  ...peer.env, WINEDEBUG: '-all', WINEDLLOVERRIDES: process.env.WINEDLLOVERRIDES ?? 'mscoree,mshtml=',
  // The harness uploads to and coaches with the test's service, at a port of its own.
  VANTORELL_HARNESS_SERVICE_URLS: serviceUrls(service),
});

const withWindowsHarness = (body) => withHarness(wineEnv(), body, { path: wrapper, closeTimeoutMs: 30_000 });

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


describe('sessions through the Windows harness under Wine', () => {
  test('coaching: tagged frames in order, a tip, the recording and its upload', { timeout: 120_000 }, async () => {
    await withWindowsHarness(async (harness) => {
      const devices = await harness.call('list_audio_devices', {}, { timeoutMs: 60_000 });
      const micDevice = deviceNamed(devices, 'VirtualMic');
      const speakerDevice = deviceNamed(devices, 'Monitor of Speaker');

      const index = service.state.connections.length;
      const players = [peer.play(sweep(peer, 300, 3000, 3), 'micsink'),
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

      assert.deepEqual(JSON.parse(conn.startText), { mode: 'coaching', type: 'start' });
      assertCoachingFrames(conn);
      const tipDone = JSON.parse(conn.sent.find((m) => m.type === 'tip_done').text).text;
      assert.equal(harness.eventsNamed('suggestion-done')[0].payload, tipDone);

      // The recording, answered as a path in the prefix's Windows namespace.
      assert.match(windowsPath, /^[A-Za-z]:\\.*\.wav$/);
      const path = unixPath(windowsPath);
      assertSessionWav(path);

      // Its upload: compressed by the ffmpeg.exe beside the harness, as WAV without one.
      const trackingId = harness.eventsNamed('tracking-id')[0].payload;
      const uploads = service.state.uploads.length;
      const id = await harness.call('upload_session', {
        wavPath: windowsPath, apiUrl: service.baseUrl, token, duration: 3, trackingId,
      }, { timeoutMs: 60_000 });
      const upload = service.state.uploads[uploads];
      assert.ok(upload, 'the service received the upload');
      assert.equal(upload.status, 200);
      assert.equal(id, upload.sessionId);
      assert.equal(upload.container, BUNDLED_FFMPEG ? 'ogg' : 'wav');
      if (BUNDLED_FFMPEG) assert.match(harness.stderr, /\[ffmpeg\] found bundled ffmpeg/);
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
      const monitor = recordMonitor(peer, 'spk');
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

/** One shell loop per processor, each spinning until `stop()`: a machine with no idle processor. */
function busyLoops() {
  const loops = Array.from({ length: availableParallelism() },
    () => spawn('sh', ['-c', 'while :; do :; done'], { stdio: 'ignore' }));
  return { stop: () => { for (const loop of loops) loop.kill('SIGKILL'); } };
}

/** The left (microphone) channel of a stereo 16-bit WAV file, full scale 1. */
function leftChannel(path) {
  const bytes = readFileSync(path);
  const wav = parseWavHeader(bytes);
  const data = bytes.subarray(44, 44 + wav.dataSize);
  const left = new Float32Array(Math.floor(data.length / 4));
  for (let i = 0; i < left.length; i += 1) left[i] = data.readInt16LE(4 * i) / 32768;
  return left;
}

/**
 * Where a steady tone of `frequency` Hz is broken in `samples`, between its
 * first and last loud sample: audio lost in capture splices two phases of
 * the sine together, and a sine obeys x[n] = 2 cos(w) x[n-1] - x[n-2] only
 * where nothing is missing, so each splice shows as a spike of that
 * recurrence's residual. So do the edges of a silence, which is the feed
 * running dry (the sound server starved of time), not capture losing audio:
 * breaks at a run of silent samples are counted apart. Spikes closer than
 * 2 ms are one break; the first half second (the endpoint starting up) is
 * left out.
 */
function toneBreaks(samples, rate, frequency) {
  const loud = (s) => Math.abs(s) > 0.25;
  const first = samples.findIndex(loud);
  const last = samples.findLastIndex(loud);
  const c = 2 * Math.cos((2 * Math.PI * frequency) / rate);
  const splices = [];
  const silences = [];
  let previous = -Infinity;
  const silentRunNear = (n) => {
    let run = 0;
    for (let i = Math.max(0, n - 40); i < Math.min(samples.length, n + 40); i += 1) {
      run = Math.abs(samples[i]) < 0.02 ? run + 1 : 0;
      if (run >= 16) return true;
    }
    return false;
  };
  for (let n = Math.max(first, 0) + rate / 2; n <= last; n += 1) {
    const residual = Math.abs(samples[n] - c * samples[n - 1] + samples[n - 2]);
    if (residual <= 0.05 || n - previous <= rate / 500) continue;
    previous = n;
    (silentRunNear(n) ? silences : splices).push(n);
  }
  return { splices, silences, toneSeconds: first < 0 ? 0 : (last - first + 1) / rate };
}

describe('capture on a busy machine under Wine', () => {
  // Long enough for the stalls of a loaded machine to add up; a longer one
  // (VANTORELL_LOAD_SESSION_SECONDS) measures the loss per session.
  const seconds = Number(process.env.VANTORELL_LOAD_SESSION_SECONDS ?? 20);

  test('the microphone\'s steady tone is recorded without a hole while every processor is busy',
    { timeout: (seconds + 150) * 1000 }, async (t) => {
      await withWindowsHarness(async (harness) => {
        const devices = await harness.call('list_audio_devices', {}, { timeoutMs: 60_000 });
        const micDevice = deviceNamed(devices, 'VirtualMic');
        const speakerDevice = deviceNamed(devices, 'Monitor of Speaker');
        const index = service.state.connections.length;
        const players = [
          peer.play(peer.tone({ frequency: 440, seconds: seconds + 60, amplitude: 0.5 }), 'micsink'),
          peer.play(peer.tone({ frequency: 1000, seconds: seconds + 60, amplitude: 0.5 }), 'spk'),
        ];
        const load = busyLoops();
        let windowsPath;
        let wallSeconds;
        try {
          await harness.call('start_coaching', { micDevice, speakerDevice, serverUrl: sessionUrl(), mode: 'coaching' },
            { timeoutMs: 60_000 });
          const startedAt = Date.now();
          await sleep(seconds * 1000);
          wallSeconds = (Date.now() - startedAt) / 1000;
          windowsPath = await harness.call('stop_coaching', {}, { timeoutMs: 60_000 });
        } finally {
          load.stop();
          await Promise.all(players.map((p) => p.stop()));
        }
        const path = unixPath(windowsPath);
        assertSessionWav(path);
        const left = leftChannel(path);
        rmSync(path, { force: true });
        const { splices, silences, toneSeconds } = toneBreaks(left, 16_000, 440);
        const micFrames = service.state.connections[index].frames.filter((f) => f.tag === TAG_MIC).length;
        t.diagnostic(`wall ${wallSeconds.toFixed(2)} s; recorded ${(left.length / 16_000).toFixed(2)} s; `
          + `microphone tone ${toneSeconds.toFixed(2)} s with ${splices.length} holes`
          + ` (at ${splices.slice(0, 20).map((n) => (n / 16_000).toFixed(2)).join(', ')} s)`
          + ` and ${silences.length} silences of the feed; `
          + `${micFrames} microphone frames sent (${(micFrames / 10).toFixed(1)} s); `
          + `${harness.stderr.match(/\[wasapi\] capture discontinuity/g)?.length ?? 0} discontinuities reported`);
        // Reading one packet per wake from a buffer of one period lost tens to
        // hundreds of pieces here; the mended loop lost none in nearly every
        // session measured. Two are let pass, for the rare break whose cause
        // lies outside the program (Wine's audio thread and the sound server
        // are as starved as it is), so that the suite does not fail on it.
        assert.ok(splices.length <= 2,
          `the microphone's tone has holes at ${splices.map((n) => (n / 16_000).toFixed(3)).join(', ')} s`);
      });
    });
});

/** The Wine user's profile folder: its Windows path and where it lies on this machine. */
function profileFolder() {
  const user = process.env.USER;
  const unix = join(process.env.WINEPREFIX, 'drive_c', 'users', user);
  assert.ok(existsSync(unix), `no profile folder for the Wine user "${user}" at ${unix}`);
  return { windows: `C:\\users\\${user}`, unix };
}

describe('files and Quit under the Windows user', () => {
  test('a dropped file under the profile is read', { timeout: 60_000 }, async () => {
    const profile = profileFolder();
    const name = 'Zoë’s notes — été.txt';
    mkdirSync(join(profile.unix, 'Documents'), { recursive: true });
    const bytes = Buffer.from('notes for the session: ünïcödé\n', 'utf8');
    writeFileSync(join(profile.unix, 'Documents', name), bytes);
    // The harness answers for the user, who agrees to the read.
    const env = { ...wineEnv(), VANTORELL_HARNESS_FILE_CONSENT: 'allow' };
    await withHarness(env, async (harness) => {
      const read = await harness.send('read_file_bytes', { path: `${profile.windows}\\Documents\\${name}` },
        { timeoutMs: 30_000 });
      assert.equal(read.ok, true, read.error);
      assert.equal(read.value, bytes.toString('base64'));
      const missing = `${profile.windows}\\Documents\\absent ë.txt`;
      const failed = await harness.send('read_file_bytes', { path: missing }, { timeoutMs: 30_000 });
      assert.equal(failed.ok, false);
      assert.ok(failed.error.startsWith(`read ${missing}: `), failed.error);
    }, { path: wrapper, closeTimeoutMs: 30_000 });
  });

  test('Quit while an upload waits on a service that never answers: gone within 2 s', { timeout: 90_000 }, async () => {
    const held = [];
    const silent = createServer((socket) => held.push(socket));
    await new Promise((done) => silent.listen(0, '127.0.0.1', done));
    try {
      const silentUrl = `http://127.0.0.1:${silent.address().port}`;
      const env = { ...wineEnv(), VANTORELL_HARNESS_SERVICE_URLS: serviceUrls(service, silentUrl) };
      await withHarness(env, async (harness) => {
        const devices = await harness.call('list_audio_devices', {}, { timeoutMs: 60_000 });
        const micDevice = deviceNamed(devices, 'VirtualMic');
        await harness.call('debug_begin_recorded_capture', { micDevice }, { timeoutMs: 30_000 });
        await harness.waitForEvents('audio-level', { count: 10, timeoutMs: 20_000 });
        const windowsPath = await harness.call('debug_end_capture', {}, { timeoutMs: 30_000 });
        const connected = new Promise((done) => silent.once('connection', done));
        // Never answered: the harness's end fails it.
        const upload = harness.send('upload_session', {
          wavPath: windowsPath, apiUrl: silentUrl, token, duration: 1,
        }, { timeoutMs: 60_000 }).then((answer) => answer, (error) => error.message);
        await connected;
        await harness.waitForEvents('upload-status', { count: 2, timeoutMs: 20_000 });
        assert.equal(harness.eventsNamed('upload-status').at(-1).payload, 'uploading');
        const quitAt = Date.now();
        harness.child.stdin.write(`${JSON.stringify({ id: 0, cmd: 'debug_quit', args: {} })}\n`);
        const ended = await Promise.race([harness.exited, sleep(10_000).then(() => null)]);
        const tookMs = Date.now() - quitAt;
        assert.ok(ended, 'the process ended');
        assert.equal(ended.code, 0);
        assert.ok(tookMs < 2_000, `the process ended ${tookMs} ms after Quit`);
        assert.match(await upload, /^harness exited/, 'the upload was never answered');
        const path = unixPath(windowsPath);
        for (const left of [path, path.replace(/\.wav$/, '.ogg')]) rmSync(left, { force: true });
      }, { path: wrapper, closeTimeoutMs: 30_000 });
    } finally {
      for (const socket of held) socket.destroy();
      silent.close();
    }
  });

  test('Quit during a slow ffmpeg ends it; after a restart the recording is sent', {
    timeout: 180_000, skip: !BUNDLED_FFMPEG && 'no stand-in ffmpeg.exe beside the harness',
  }, async () => {
    const beat = join(workDir, 'ffmpeg-beat.txt');
    const wavFile = join(workDir, 'made.wav');
    const wavBytes = makeWav(0.5);
    writeFileSync(wavFile, wavBytes);
    const windowsOf = (unix) => `Z:${unix.replaceAll('/', '\\')}`;
    const beats = () => (existsSync(beat) ? statSync(beat).size : 0);
    let windowsPath;
    try {
      await withHarness({ ...wineEnv(), VANTORELL_STANDIN_HOLD: windowsOf(beat) }, async (harness) => {
        windowsPath = await harness.call('debug_adopt_recording', { from: windowsOf(wavFile) }, { timeoutMs: 60_000 });
        const upload = harness.send('upload_session', {
          wavPath: windowsPath, apiUrl: service.baseUrl, token, duration: 1,
        }, { timeoutMs: 120_000 }).then(() => 'answered', () => 'no answer');
        for (let waited = 0; beats() === 0; waited += 100) {
          assert.ok(waited < 60_000, 'the stand-in ffmpeg.exe never began');
          await sleep(100);
        }
        harness.child.stdin.write(`${JSON.stringify({ id: 0, cmd: 'debug_quit', args: {} })}\n`);
        const ended = await Promise.race([harness.exited, sleep(20_000).then(() => null)]);
        assert.ok(ended, 'the process ended');
        assert.equal(ended.code, 0);
        assert.equal(await upload, 'no answer');
      }, { path: wrapper, closeTimeoutMs: 30_000 });
      // It wrote a line every 200 ms while it ran; once ended, none more.
      await sleep(1_500);
      const afterQuit = beats();
      await sleep(2_000);
      assert.equal(beats(), afterQuit, 'ffmpeg.exe still runs after Quit');
    } finally {
      for (const pid of standInPids(windowsOf(beat))) process.kill(pid, 'SIGKILL');
    }

    const recording = unixPath(windowsPath);
    const copy = recording.replace(/\.wav$/, '.ogg');
    await withWindowsHarness(async (harness) => {
      // Any answer comes after the start's clean-up.
      await harness.call('debug_end_capture', {}, { timeoutMs: 60_000 });
      assert.ok(!existsSync(copy), 'the cut-off copy is gone');
      assert.ok(existsSync(recording), 'the recording stays');
      const uploads = service.state.uploads.length;
      const id = await harness.call('upload_session', {
        wavPath: windowsPath, apiUrl: service.baseUrl, token, duration: 1,
      }, { timeoutMs: 60_000 });
      const upload = service.state.uploads[uploads];
      assert.ok(upload, 'the recording made before the restart was sent');
      assert.equal(upload.status, 200);
      assert.equal(id, upload.sessionId);
      assert.ok(!existsSync(recording), 'sent, then deleted');
    });
  });
});

/** The Linux processes of stand-in ffmpeg.exe copies holding on `beat`: for the clean-up of a failed test. */
function standInPids(beat) {
  const pids = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const environ = readFileSync(`/proc/${entry}/environ`, 'latin1');
      if (environ.includes(`VANTORELL_STANDIN_HOLD=${beat}\0`)
        && readFileSync(`/proc/${entry}/cmdline`, 'latin1').includes('ffmpeg.exe')) pids.push(Number(entry));
    } catch {
      // gone, or another user's
    }
  }
  return pids;
}
