// The native audio side on a real PulseAudio server, driven through the
// command harness: the device list, capture of a microphone and of system
// audio by loopback, level probes and the device scan.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { sleep, withHarness } from './harness.mjs';
import { PulsePeer, decibels, median, sineRms, withinDb } from './pulse-peer.mjs';

const AMPLITUDE = 0.5;
const EXPECTED_RMS = sineRms(AMPLITUDE);
const SILENT = 1e-3;
const TEST_TIMEOUT = { timeout: 30_000 };

let peer;
let env;

before(() => {
  peer = PulsePeer.start('audio');
  env = peer.env;
});

after(() => {
  peer?.stop();
});

const rmsOf = (events) => events.map((e) => e.payload.rms);

function assertLevelNear(rms, expected, what) {
  assert.ok(withinDb(rms, expected, 1),
    `${what}: RMS ${rms} is ${decibels(rms / expected).toFixed(2)} dB from ${expected.toFixed(4)}`);
}

// Plays a tone on `sink` while capture runs and returns the events called
// `name` that arrived while it played.
async function levelsDuringTone(harness, name, sink, { seconds = 2, frequency = 440 } = {}) {
  const since = harness.events.length;
  await peer.play(peer.tone({ frequency, seconds, amplitude: AMPLITUDE }), sink).done;
  return harness.eventsNamed(name, since);
}

test('the device list shows the sources, then the sinks as loopback sources', TEST_TIMEOUT, async () => {
  await withHarness(env, async (harness) => {
    const devices = await harness.call('list_audio_devices');
    assert.ok(Array.isArray(devices));

    for (const device of devices) {
      assert.deepEqual(Object.keys(device), ['name', 'display_name', 'is_input', 'is_default', 'is_monitor']);
      assert.equal(device.is_input, true);
    }
    const firstRender = devices.findIndex((d) => d.is_monitor);
    assert.ok(firstRender > 0, 'at least one capture entry comes first');
    assert.ok(devices.slice(firstRender).every((d) => d.is_monitor), 'capture entries precede render entries');

    const capture = devices.filter((d) => !d.is_monitor);
    assert.deepEqual(capture, [
      { name: 'mic', display_name: 'VirtualMic', is_input: true, is_default: true, is_monitor: false },
    ], 'monitor sources are no capture entries');

    const render = devices.filter((d) => d.is_monitor);
    assert.deepEqual(render.map((d) => [d.name, d.display_name, d.is_default]), [
      ['spk', 'Speaker (Loopback)', true],
      ['micsink', 'MicFeed (Loopback)', false],
      ['quiet', 'Quiet (Loopback)', false],
    ]);
  });
});

test('a tone fed into the virtual microphone gives its level in "audio-level"', TEST_TIMEOUT, async () => {
  await withHarness(env, async (harness) => {
    assert.equal(await harness.call('start_capture', { micDevice: 'mic' }), null);
    await harness.waitForStderr('[wasapi] capture format: 48000Hz 2ch 16bit int\n');

    const again = await harness.send('start_capture', { micDevice: 'mic' });
    assert.deepEqual([again.ok, again.error], [false, 'Already capturing']);

    const quiet = await harness.waitForEvents('audio-level', { count: 3, timeoutMs: 5_000 });
    assert.ok(rmsOf(quiet).every((rms) => rms < SILENT), `silence before the tone: ${rmsOf(quiet)}`);

    const during = await levelsDuringTone(harness, 'audio-level', 'micsink');
    assert.ok(during.length >= 15, `about 10 chunks a second while the tone played, got ${during.length}`);
    assertLevelNear(median(rmsOf(during)), EXPECTED_RMS, 'microphone');
    assertLevelNear(median(during.map((e) => e.payload.peak)), AMPLITUDE, 'microphone peak');
    assert.equal(harness.eventsNamed('audio-level-speaker').length, 0, 'no system-audio thread');

    const stopped = await harness.send('stop_capture');
    assert.equal(stopped.ok, true);
    await sleep(400);
    assert.equal(harness.events.length, stopped.eventsBefore, 'no level event after stop_capture answered');
  });
});

test('a tone played on a sink is captured by loopback as "audio-level-speaker"', TEST_TIMEOUT, async () => {
  await withHarness(env, async (harness) => {
    await harness.call('start_capture', { micDevice: 'mic', speakerDevice: 'spk' });
    await harness.waitForStderr('[wasapi] loopback format: 48000Hz 2ch 16bit int\n');
    await harness.waitForEvents('audio-level-speaker', { timeoutMs: 5_000 });
    // Until the microphone's first chunk, the meters' event carries the
    // speaker alone; on a busy machine that chunk may come later.
    await harness.waitFor(harness.eventWaiters,
      () => harness.eventsNamed('audio-levels').some((e) => typeof e.payload.mic === 'number'),
      () => 'an "audio-levels" event with the microphone\'s level within 5000 ms', 5_000);

    const since = harness.events.length;
    const speaker = await levelsDuringTone(harness, 'audio-level-speaker', 'spk', { frequency: 1000 });
    const microphone = harness.eventsNamed('audio-level', since);
    const both = harness.eventsNamed('audio-levels', since);
    await harness.call('stop_capture');

    // The session meters' event: both sources in one, never more often than
    // a chunk, and a steady tone on a silent microphone sends little once
    // the meters stand still.
    assert.ok(both.length >= 1, 'the levels of both sources reach the meters');
    assert.ok(both.every((e) => typeof e.payload.mic === 'number' && typeof e.payload.spk === 'number'), JSON.stringify(both.slice(0, 3)));
    assert.ok(both.length < speaker.length, `${both.length} combined events against ${speaker.length} chunks`);
    // The last event may already carry the tone's end (the meters fall when
    // it stops): the meters must have stood at the tone's level meanwhile.
    const steady = both.map((e) => e.payload.spk).filter((spk) => withinDb(spk, EXPECTED_RMS, 1));
    assert.ok(steady.length >= 1, `system audio on the meters: ${both.map((e) => e.payload.spk.toFixed(4)).join(', ')}`);

    assert.ok(speaker.length >= 15, `speaker events while the tone played: ${speaker.length}`);
    assertLevelNear(median(rmsOf(speaker)), EXPECTED_RMS, 'system audio');
    assert.ok(microphone.length >= 15, `microphone events meanwhile: ${microphone.length}`);
    assert.ok(Math.max(...rmsOf(microphone)) < SILENT, 'the microphone hears nothing of the speaker');
  });
});

test('a sink given as the microphone is captured by loopback under "audio-level"', TEST_TIMEOUT, async () => {
  await withHarness(env, async (harness) => {
    await harness.call('start_capture', { micDevice: 'spk' });
    await harness.waitForStderr('[wasapi] capture format: 48000Hz 2ch 16bit int\n');
    await harness.waitForEvents('audio-level', { timeoutMs: 5_000 });
    const during = await levelsDuringTone(harness, 'audio-level', 'spk');
    await harness.call('stop_capture');
    assertLevelNear(median(rmsOf(during)), EXPECTED_RMS, 'sink as microphone');
  });
});

test('an endpoint that does not exist fails its capture thread with a device error', TEST_TIMEOUT, async () => {
  // A monitor source is no capture endpoint: its sink's name is the id.
  for (const name of ['nosuch', 'spk.monitor']) {
    await withHarness(env, async (harness) => {
      assert.equal(await harness.call('start_capture', { micDevice: name }), null);
      await harness.waitForStderr(`[wasapi] device error: no such audio endpoint: ${name}\n`, { timeoutMs: 5_000 });
      await sleep(300);
      assert.equal(harness.eventsNamed('audio-level').length, 0);
      // The failed thread leaves the capture flag set until stop_capture.
      const again = await harness.send('start_capture', { micDevice: 'mic' });
      assert.equal(again.error, 'Already capturing');
      await harness.call('stop_capture');
    });
  }
});

test('probes measure what plays on a sink and report silence as 0', TEST_TIMEOUT, async () => {
  await withHarness(env, async (harness) => {
    assert.deepEqual(await harness.call('scan_audio_devices', { deviceNames: [] }), []);

    const player = peer.play(peer.tone({ frequency: 440, seconds: 12, amplitude: AMPLITUDE }), 'spk');
    try {
      await sleep(300);
      const levels = await harness.call('scan_audio_devices',
        { deviceNames: ['spk', 'quiet', 'nosuch'] }, { timeoutMs: 15_000 });
      assert.deepEqual(levels.map((l) => l.name), ['spk', 'quiet', 'nosuch']);
      assert.deepEqual(Object.keys(levels[0]), ['name', 'rms']);
      assertLevelNear(levels[0].rms, EXPECTED_RMS, 'probe of spk');
      assert.equal(levels[1].rms, 0, 'quiet plays nothing');
      assert.equal(levels[2].rms, 0, 'an unknown id gives 0');

      assert.equal(await harness.call('start_device_scan', { deviceNames: ['spk'] }), null);
      const rounds = await harness.waitForEvents('scan-round', { count: 2, timeoutMs: 8_000 });
      assert.deepEqual(rounds[0].payload.devices.map((d) => d.name), ['spk']);
      assert.ok(rounds.every((r) => withinDb(r.payload.devices[0].rms, EXPECTED_RMS, 1)),
        `rounds: ${JSON.stringify(rounds.map((r) => r.payload))}`);

      const stopped = await harness.send('stop_device_scan', {}, { timeoutMs: 8_000 });
      assert.deepEqual([stopped.ok, stopped.value], [true, null]);
      const roundsAtStop = harness.eventsNamed('scan-round').length;
      assert.equal(harness.events.length, stopped.eventsBefore);
      await sleep(800);
      assert.equal(harness.eventsNamed('scan-round').length, roundsAtStop, 'no round after the stop answered');
    } finally {
      await player.stop();
    }
  });
});

test('every sample format of an endpoint is captured at its true level', TEST_TIMEOUT, async () => {
  // The server converts the formats the capture cannot read (8-bit,
  // companded, big-endian) into one it can, so none of them reads as silence.
  const formats = ['s24le', 's24-32le', 's32le', 'float32le', 'u8', 'alaw', 'ulaw', 's16be', 's24be',
    's32be', 'float32be'];
  const sinkOf = (format) => `fmt_${format.replace('-', '_')}`;
  const modules = [];
  const stoppers = [];
  const players = [];
  try {
    for (const format of formats) {
      modules.push(peer.pactl('load-module', 'module-null-sink', `sink_name=${sinkOf(format)}`,
        `format=${format}`, 'rate=48000', 'channels=2'));
      stoppers.push(peer.pace(sinkOf(format)));
    }
    await sleep(2_300); // the new sinks' two-second render timers run out
    const tone = peer.tone({ frequency: 440, seconds: 15, amplitude: AMPLITUDE });
    for (const format of formats) players.push(peer.play(tone, sinkOf(format)));
    await sleep(300);

    await withHarness(env, async (harness) => {
      const levels = await harness.call('scan_audio_devices', { deviceNames: formats.map(sinkOf) },
        { timeoutMs: 20_000 });
      formats.forEach((format, i) => assertLevelNear(levels[i].rms, EXPECTED_RMS, `probe of ${format}`));

      // A capture thread opens its endpoint the same way.
      await harness.call('start_capture', { micDevice: sinkOf('alaw') });
      await harness.waitForStderr('[wasapi] capture format: 48000Hz 2ch 16bit int\n');
      const chunks = await harness.waitForEvents('audio-level', { count: 8, timeoutMs: 5_000 });
      await harness.call('stop_capture');
      assertLevelNear(median(rmsOf(chunks.slice(2))), EXPECTED_RMS, 'capture of alaw');
    });
  } finally {
    await Promise.all(players.map((p) => p.stop()));
    for (const stop of stoppers) stop();
    for (const id of modules) peer.pactl('unload-module', id);
  }
});

test('captures, probes and listings share one connection, made again after the server restarts', TEST_TIMEOUT, async () => {
  const vantorellClients = () => peer.pactl('list', 'clients').split('\n')
    .filter((line) => line.includes('application.name = "Vantorell"')).length;
  await withHarness(env, async (harness) => {
    await harness.call('start_capture', { micDevice: 'mic', speakerDevice: 'spk' });
    await harness.waitForEvents('audio-level-speaker', { timeoutMs: 5_000 });
    await harness.call('list_audio_devices');
    await harness.call('scan_audio_devices', { deviceNames: ['quiet'] }, { timeoutMs: 8_000 });
    assert.equal(vantorellClients(), 1, 'one client for two streams, a listing and a probe');
    await harness.call('stop_capture');

    // The same server folder, so the harness's environment still names it.
    peer.stop();
    peer = PulsePeer.start('audio');
    assert.equal(peer.env.PULSE_SERVER, env.PULSE_SERVER);
    const devices = await harness.call('list_audio_devices');
    assert.ok(devices.some((d) => d.name === 'mic'), 'the restarted server is listed');
    const since = harness.events.length;
    await harness.call('start_capture', { micDevice: 'mic' });
    await harness.waitForEvents('audio-level', { since, timeoutMs: 5_000 });
    assert.equal(vantorellClients(), 1);
    await harness.call('stop_capture');
  });
});
