// The stereo session recording on a real PulseAudio server: the microphone's
// tone on the left channel, the system audio's on the right. Reached through
// the harness's test-only commands, since the window records only coaching
// sessions.
import assert from 'node:assert/strict';
import {
  chownSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, symlinkSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';

import { sleep, withHarness } from './harness.mjs';
import { PulsePeer, decibels, median, sineRms, withinDb } from './pulse-peer.mjs';

const AMPLITUDE = 0.5;
const MIC_HZ = 440;
const SPEAKER_HZ = 1000;
const RATE = 16_000;
const BLOCK = RATE / 10; // 100 ms of frames

let peer;

before(() => {
  peer = PulsePeer.start('recording');
});

after(() => {
  peer?.stop();
});

function parseWav(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const text = (offset) => bytes.subarray(offset, offset + 4).toString('latin1');
  return {
    riff: text(0), riffSize: view.getUint32(4, true), wave: text(8), fmt: text(12),
    fmtSize: view.getUint32(16, true), formatTag: view.getUint16(20, true),
    channels: view.getUint16(22, true), rate: view.getUint32(24, true),
    byteRate: view.getUint32(28, true), blockAlign: view.getUint16(32, true),
    bits: view.getUint16(34, true), data: text(36), dataSize: view.getUint32(40, true),
    left: (frame) => view.getInt16(44 + frame * 4, true) / 32768,
    right: (frame) => view.getInt16(44 + frame * 4 + 2, true) / 32768,
  };
}

// Per 100 ms block of one channel: its RMS and its upward zero crossings.
function blocks(frames, sample) {
  const result = [];
  for (let start = 0; start + BLOCK <= frames; start += BLOCK) {
    let sum = 0;
    let crossings = 0;
    let previous = sample(start);
    for (let i = start; i < start + BLOCK; i++) {
      const value = sample(i);
      sum += value * value;
      if (previous < 0 && value >= 0) crossings++;
      previous = value;
    }
    result.push({ rms: Math.sqrt(sum / BLOCK), crossings });
  }
  return result;
}

// The frequency from the zero crossings of the blocks that carry the tone.
const frequencyOf = (loud) => loud.reduce((n, b) => n + b.crossings, 0) / (loud.length * 0.1);

test('a recorded capture writes the microphone left and the system audio right', { timeout: 30_000 }, async () => {
  await withHarness(peer.env, async (harness) => {
    const begun = await harness.send('debug_begin_recorded_capture', { micDevice: 'mic', speakerDevice: 'spk' });
    assert.equal(begun.ok, true, `the harness must offer debug_begin_recorded_capture: ${begun.error}`);
    await harness.waitForEvents('audio-level', { timeoutMs: 5_000 });
    await harness.waitForEvents('audio-level-speaker', { timeoutMs: 5_000 });

    let path;
    try {
      await Promise.all([
        peer.play(peer.tone({ frequency: MIC_HZ, seconds: 2, amplitude: AMPLITUDE }), 'micsink').done,
        peer.play(peer.tone({ frequency: SPEAKER_HZ, seconds: 2, amplitude: AMPLITUDE }), 'spk').done,
      ]);
      await sleep(200);
    } finally {
      const ended = await harness.send('debug_end_capture', {});
      assert.equal(ended.ok, true, `debug_end_capture: ${ended.error}`);
      path = ended.value;
    }
    assert.equal(typeof path, 'string', 'the recording path is answered');
    assert.match(path, /vantorell\/session-\d+\.wav$/);
    // Only the user can read the recording or replace anything beside it.
    assert.equal(dirname(path), `${peer.env.XDG_RUNTIME_DIR}/vantorell`);
    assert.equal(statSync(dirname(path)).mode & 0o777, 0o700);
    assert.equal(statSync(path).mode & 0o777, 0o600);
    assert.ok(harness.stderr.includes(`[audio] recording stereo to ${path}\n`));

    const bytes = readFileSync(path);
    rmSync(path, { force: true });
    const wav = parseWav(bytes);
    assert.deepEqual(
      [wav.riff, wav.wave, wav.fmt, wav.fmtSize, wav.formatTag, wav.channels, wav.rate, wav.byteRate,
        wav.blockAlign, wav.bits, wav.data],
      ['RIFF', 'WAVE', 'fmt ', 16, 1, 2, 16_000, 64_000, 4, 16, 'data'],
    );
    assert.equal(wav.dataSize, bytes.length - 44, 'data size set from the file length');
    assert.equal(wav.riffSize, wav.dataSize + 36);
    assert.equal(wav.dataSize % 4, 0, 'whole frames only');
    // The line is written before the answer, but on another pipe, which may
    // reach this process later.
    await harness.waitForStderr(`[audio] stereo recording saved: ${path} (${bytes.length} bytes)\n`, { timeoutMs: 2_000 });

    const frames = wav.dataSize / 4;
    assert.ok(frames >= 2 * RATE, `at least the 2 s of tone, got ${frames} frames`);
    const left = blocks(frames, wav.left);
    const right = blocks(frames, wav.right);
    // Blocks wholly inside each tone: the others hold its start, end or silence.
    const loudLeft = left.filter((b) => b.rms > 0.3);
    const loudRight = right.filter((b) => b.rms > 0.3);
    assert.ok(loudLeft.length >= 15 && loudRight.length >= 15,
      `about 20 loud blocks per side, got ${loudLeft.length} left and ${loudRight.length} right`);

    const expected = sineRms(AMPLITUDE);
    for (const [side, loud, hz] of [['left', loudLeft, MIC_HZ], ['right', loudRight, SPEAKER_HZ]]) {
      const rms = median(loud.map((b) => b.rms));
      assert.ok(withinDb(rms, expected, 1), `${side} RMS ${rms} (${decibels(rms / expected).toFixed(2)} dB)`);
      const frequency = frequencyOf(loud);
      assert.ok(Math.abs(frequency - hz) / hz < 0.03, `${side} carries ${frequency} Hz, expected ${hz} Hz`);
    }
  });
});

// Another local user who makes the temporary recordings folder first (or
// plants a link there) must not stop the user from recording: the capture
// records into the private folder under the user's cache folder instead.
test('a recordings folder taken by another user: the capture still records', { timeout: 30_000 }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'vantorell-taken-'));
  try {
    const temp = join(root, 'tmp');
    const taken = join(temp, `vantorell-${process.getuid()}`);
    mkdirSync(temp, { recursive: true });
    if (process.getuid() === 0) {
      mkdirSync(taken, { mode: 0o700 });
      chownSync(taken, 65534, 65534);
    } else {
      mkdirSync(join(root, 'elsewhere'));
      symlinkSync(join(root, 'elsewhere'), taken);
    }
    // No runtime folder: the sound server is reached through PULSE_SERVER.
    const { XDG_RUNTIME_DIR: _unused, ...env } = peer.env;
    await withHarness({ ...env, TMPDIR: temp, XDG_CACHE_HOME: join(root, 'cache') }, async (harness) => {
      const begun = await harness.send('debug_begin_recorded_capture', { micDevice: 'mic', speakerDevice: 'spk' });
      assert.equal(begun.ok, true, begun.error);
      await harness.waitForEvents('audio-level', { timeoutMs: 5_000 });
      await peer.play(peer.tone({ frequency: MIC_HZ, seconds: 1, amplitude: AMPLITUDE }), 'micsink').done;
      const path = await harness.call('debug_end_capture', {});
      assert.equal(dirname(path), join(root, 'cache', 'vantorell', 'recordings'));
      assert.equal(statSync(dirname(path)).mode & 0o777, 0o700);
      assert.ok(statSync(path).size > 44 + RATE * 4 * 0.5, 'the tone was recorded');
      assert.deepEqual(readdirSync(process.getuid() === 0 ? taken : join(root, 'elsewhere')), [], 'nothing in the taken folder');
    });
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
