// Checks of what a coaching session carries, shared by the suites that drive
// the command harness on Linux and under Wine: the frames the reference
// service receives, the recording the stop hands over, the sound on a
// monitor, and the test signals they are made from.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

/** One tag byte and 100 ms of 16 kHz mono audio. */
export const FRAME_BYTES = 3201;
export const TAG_MIC = 0x00;
export const TAG_SYSTEM = 0x01;

// The pitch of a mono block from its upward zero crossings, measured between
// the first and the last crossing so that a block the tone only partly fills
// still reads its true pitch.
export function crossingRate(samples, rate) {
  const crossings = [];
  for (let i = 1; i < samples.length; i++) if (samples[i - 1] < 0 && samples[i] >= 0) crossings.push(i);
  if (crossings.length < 2) return 0;
  return (crossings.length - 1) / ((crossings.at(-1) - crossings[0]) / rate);
}

export function rmsOf(samples) {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (const s of samples) sum += s * s;
  return Math.sqrt(sum / samples.length);
}

export const pcm = (bytes) => {
  const out = new Float64Array(Math.floor(bytes.length / 2));
  for (let i = 0; i < out.length; i++) out[i] = bytes.readInt16LE(i * 2) / 32768;
  return out;
};

/** A 48 kHz stereo WAV of a sine rising from `from` to `to` Hz, in `peer`'s tone folder. */
export function sweep(peer, from, to, seconds) {
  const path = join(peer.toneDir, `sweep-${from}-${to}-${seconds}.wav`);
  execSox(['-D', '-n', '-r', '48000', '-c', '2', '-b', '16', path,
    'synth', String(seconds), 'sine', `${from}-${to}`, 'vol', '0.5']);
  return path;
}

function execSox(args) {
  const run = spawnSync('sox', args, { encoding: 'utf8' });
  assert.equal(run.status, 0, `sox failed: ${run.stderr}`);
}

/**
 * Records the monitor of `peer`'s `sink` as 24 kHz mono; `blocks` holds the
 * RMS of each 20 ms piece with the time it arrived.
 */
export function recordMonitor(peer, sink) {
  const child = spawn('parec', ['--raw', '--format=s16le', '--rate=24000', '--channels=1',
    '--latency-msec=20', '-d', `${sink}.monitor`], { env: peer.env, stdio: ['ignore', 'pipe', 'ignore'] });
  const recording = { blocks: [], samples: [] };
  let pending = Buffer.alloc(0);
  const BLOCK_BYTES = 960; // 20 ms
  child.stdout.on('data', (data) => {
    pending = Buffer.concat([pending, data]);
    while (pending.length >= BLOCK_BYTES) {
      const samples = pcm(pending.subarray(0, BLOCK_BYTES));
      pending = pending.subarray(BLOCK_BYTES);
      recording.blocks.push({ at: performance.now(), rms: rmsOf(samples) });
      recording.samples.push(samples);
    }
  });
  recording.stop = () => {
    if (child.exitCode === null) child.kill('SIGTERM');
  };
  return recording;
}

export function parseWavHeader(bytes) {
  const text = (offset) => bytes.subarray(offset, offset + 4).toString('latin1');
  return {
    riff: text(0), riffSize: bytes.readUInt32LE(4), wave: text(8), fmt: text(12),
    fmtSize: bytes.readUInt32LE(16), formatTag: bytes.readUInt16LE(20), channels: bytes.readUInt16LE(22),
    rate: bytes.readUInt32LE(24), byteRate: bytes.readUInt32LE(28), blockAlign: bytes.readUInt16LE(32),
    bits: bytes.readUInt16LE(34), data: text(36), dataSize: bytes.readUInt32LE(40),
  };
}

export function assertSessionWav(path) {
  assert.equal(typeof path, 'string', 'stop_coaching answers the recording path');
  assert.ok(existsSync(path), `the recording ${path} exists`);
  const bytes = readFileSync(path);
  const wav = parseWavHeader(bytes);
  assert.deepEqual(
    [wav.riff, wav.wave, wav.fmt, wav.fmtSize, wav.formatTag, wav.channels, wav.rate, wav.byteRate,
      wav.blockAlign, wav.bits, wav.data],
    ['RIFF', 'WAVE', 'fmt ', 16, 1, 2, 16_000, 64_000, 4, 16, 'data'],
  );
  assert.equal(wav.dataSize, bytes.length - 44);
  assert.equal(wav.riffSize, wav.dataSize + 36);
  assert.ok(wav.dataSize > 0, 'the recording holds audio');
}

/**
 * The frames of a coaching session of about 3 s whose microphone carried a
 * rising sweep (`sweep`, 300 to 3000 Hz) and whose system audio 1 kHz.
 */
export function assertCoachingFrames(conn) {
  // Every frame is one tag byte and 100 ms of 16 kHz mono audio, from both sources.
  assert.ok(conn.frames.length > 40, `frames of about 3 s from two sources, got ${conn.frames.length}`);
  assert.deepEqual([...new Set(conn.frames.map((f) => f.length))], [FRAME_BYTES]);
  assert.deepEqual([...new Set(conn.frames.map((f) => f.tag))].sort(), [TAG_MIC, TAG_SYSTEM]);

  // The microphone carried a rising sweep: its frames in arrival order
  // must carry a rising pitch; the system audio carried 1 kHz.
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
}
