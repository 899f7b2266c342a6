import { describe, expect, it } from 'vitest';
import type { AudioDevice } from '../native';
import { initialSetup, setupTransition, SILENT, type SetupAction, type SetupEffect, type SetupState } from './setupMachine';

const mic = (name: string, isDefault = false): AudioDevice => ({
  name,
  display_name: `Mic ${name}`,
  is_input: true,
  is_default: isDefault,
  is_monitor: false,
});
const monitor = (name: string): AudioDevice => ({ ...mic(name, true), is_monitor: true });

const config = { micDevice: '', speakerDevice: '', serverUrl: 'ws://127.0.0.1:9/ws', language: '' };
/** The view shown, its list loaded: m1, m2 (default) and one monitor. */
const ready: SetupState = {
  ...initialSetup(config),
  shown: true,
  devices: [mic('m1'), mic('m2', true), monitor('o1')],
  mic: 'm2',
  speaker: 'o1',
};
const starting = (kind: 'mic' | 'speaker'): SetupState => ({
  ...ready,
  test: { kind, running: false, subscription: 1 },
  nextSubscription: 2,
});
const running = (kind: 'mic' | 'speaker'): SetupState => ({
  ...starting(kind),
  test: { kind, running: true, subscription: 1 },
  level: { rms: 0.2, peak: 0.5 },
});

type Case = [string, SetupState, SetupAction, Partial<SetupState>, SetupEffect[]];

// [what happens, state before, action, what changes, effects]
const cases: Case[] = [
  // the device list
  ['the view shows: the list loads', initialSetup(config), { type: 'shown' }, { shown: true, language: 'multi' }, [{ kind: 'loadDevices' }]],
  [
    'a list: the default of each kind is chosen, or the first',
    { ...initialSetup(config), shown: true },
    { type: 'devicesLoaded', devices: [mic('a'), mic('b', true), monitor('s')] },
    { devices: [mic('a'), mic('b', true), monitor('s')], mic: 'b', speaker: 's' },
    [],
  ],
  [
    'a list without the stored microphone: the choice stays',
    { ...initialSetup({ ...config, micDevice: 'gone' }), shown: true },
    { type: 'devicesLoaded', devices: [mic('a', true)] },
    { devices: [mic('a', true)], mic: 'gone', speaker: '' },
    [],
  ],
  ['a failing list: its text, the lists as they were', ready, { type: 'devicesFailed', error: 'refused' }, { error: 'refused', devices: ready.devices }, []],
  ['a list after the view went: ignored', { ...initialSetup(config) }, { type: 'devicesLoaded', devices: [mic('a')] }, { devices: [], mic: '' }, []],
  // the level test
  [
    'Test: the error clears, subscribe and start',
    { ...ready, error: 'old' },
    { type: 'startTest', kind: 'mic' },
    { error: '', test: { kind: 'mic', running: false, subscription: 1 }, nextSubscription: 2 },
    [{ kind: 'startTest', test: 'mic', device: 'm2', subscription: 1 }],
  ],
  ['Test without a chosen source: nothing', { ...ready, speaker: '' }, { type: 'startTest', kind: 'speaker' }, { test: null }, []],
  ['a second Test while one starts: nothing', starting('mic'), { type: 'startTest', kind: 'speaker' }, { test: starting('mic').test }, []],
  ['the start answers: the test runs', starting('speaker'), { type: 'testStarted', subscription: 1 }, { test: { kind: 'speaker', running: true, subscription: 1 } }, []],
  [
    'the start fails: its text, no test, the subscription ends',
    starting('mic'),
    { type: 'testFailed', subscription: 1, error: 'Already capturing' },
    { test: null, error: 'Already capturing' },
    [{ kind: 'unsubscribe', subscription: 1 }],
  ],
  ['a level while the test starts or runs: shown', starting('mic'), { type: 'level', level: { rms: 0.1, peak: 0.3 } }, { level: { rms: 0.1, peak: 0.3 } }, []],
  ['a level without a test: ignored', ready, { type: 'level', level: { rms: 0.1, peak: 0.3 } }, { level: SILENT }, []],
  [
    'Stop: the stop command, the subscription ends, the level drops',
    running('speaker'),
    { type: 'stopTest' },
    { test: null, level: SILENT },
    [{ kind: 'stopTest', test: 'speaker' }, { kind: 'unsubscribe', subscription: 1 }],
  ],
  ['a choice while a test runs: ignored', running('mic'), { type: 'chooseMic', id: 'm1' }, { mic: 'm2' }, []],
  ['a choice: taken', ready, { type: 'chooseLanguage', code: 'de' }, { language: 'de' }, []],
  // the view goes
  [
    'the view goes during the system-audio test: the scan stops',
    running('speaker'),
    { type: 'gone' },
    { shown: false, test: null, level: SILENT },
    [{ kind: 'stopTest', test: 'speaker' }, { kind: 'unsubscribe', subscription: 1 }],
  ],
  ['the view goes without a test: the capture stops', ready, { type: 'gone' }, { shown: false }, [{ kind: 'stopTest', test: 'mic' }]],
  [
    'the view goes while the system-audio test starts: the capture stops, the test waits for its answer',
    starting('speaker'),
    { type: 'gone' },
    { shown: false, test: starting('speaker').test },
    [{ kind: 'stopTest', test: 'mic' }],
  ],
  [
    'that start answers after the view went: it is undone',
    { ...starting('speaker'), shown: false },
    { type: 'testStarted', subscription: 1 },
    { test: null },
    [{ kind: 'stopTest', test: 'speaker' }, { kind: 'unsubscribe', subscription: 1 }],
  ],
  // detection, logs, hand-over
  ['Auto detect with a list: the dialog opens', ready, { type: 'autoDetect' }, { detecting: true }, []],
  [
    'Auto detect with an empty list: loaded first',
    { ...ready, devices: [] },
    { type: 'autoDetect' },
    { detecting: false, detectionWaits: true },
    [{ kind: 'loadDevices' }],
  ],
  ['the list it waited for: the dialog opens', { ...ready, devices: [], detectionWaits: true }, { type: 'devicesLoaded', devices: [mic('a')] }, { devices: [mic('a')], detecting: true, detectionWaits: false }, []],
  ['a failing list it waited for: the dialog opens all the same', { ...ready, devices: [], detectionWaits: true }, { type: 'devicesFailed', error: 'x' }, { detecting: true, detectionWaits: false, error: 'x' }, []],
  ['Auto detect while a test runs: nothing', running('mic'), { type: 'autoDetect' }, { detecting: false }, []],
  [
    'the dialog applies only a microphone: the system audio stays',
    { ...ready, detecting: true },
    { type: 'detectionApplied', mic: 'm1', speaker: null },
    { mic: 'm1', speaker: 'o1', detecting: false },
    [],
  ],
  ['Logs: the folder opens', ready, { type: 'openLogs' }, {}, [{ kind: 'openLogs' }]],
  [
    'Start Coaching: the choice goes to the shell',
    { ...ready, language: 'de' },
    { type: 'startCoaching' },
    {},
    [{ kind: 'handOver', config: { micDevice: 'm2', speakerDevice: 'o1', serverUrl: config.serverUrl, language: 'de' } }],
  ],
  ['Start Coaching without a microphone: nothing', { ...ready, mic: '' }, { type: 'startCoaching' }, {}, []],
  ['Start Coaching while a test runs: nothing', running('mic'), { type: 'startCoaching' }, {}, []],
];

describe('the device setup machine', () => {
  it.each(cases)('%s', (_case, before, action, changes, effects) => {
    const next = setupTransition(before, action);
    expect(next.state).toEqual({ ...before, ...changes });
    expect(next.effects).toEqual(effects);
  });
});
