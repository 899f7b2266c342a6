import { describe, expect, it } from 'vitest';
import type { AudioDevice } from '../native';
import {
  detectedRow,
  detectionTransition,
  initialDetection,
  type DetectionAction,
  type DetectionEffect,
  type DetectionRow,
  type DetectionState,
} from './detectionMachine';

const device = (name: string, monitor: boolean): AudioDevice => ({
  name,
  display_name: name.toUpperCase(),
  is_input: true,
  is_default: false,
  is_monitor: monitor,
});
const row = (name: string, rms: number, peak: number): DetectionRow => ({ name, displayName: name.toUpperCase(), rms, peak });

/** Open, subscribed, scanning the microphones m1 and m2; one source o1. */
const listening: DetectionState = {
  ...initialDetection([device('m1', false), device('o1', true), device('m2', false)]),
  opening: 1,
  open: true,
};
const heard: DetectionState = { ...listening, micRows: [row('m1', 0.001, 0.02), row('m2', 0.03, 0.03)] };
const done: DetectionState = {
  ...heard,
  phase: 'done',
  sourceRows: [row('o1', 0.1, 0.1)],
  detectedMic: row('m2', 0.03, 0.03),
  detectedSource: null,
};

type Case = [string, DetectionState, DetectionAction, Partial<DetectionState>, DetectionEffect[]];

// [what happens, state before, action, what changes, effects]
const cases: Case[] = [
  ['the dialog opens: subscribe', initialDetection([]), { type: 'opened' }, { opening: 1, open: true }, [{ kind: 'subscribe', opening: 1 }]],
  ['the subscription stands: scan the microphones', listening, { type: 'subscribed', opening: 1 }, { busy: 'scan' }, [{ kind: 'restartScan', names: ['m1', 'm2'] }]],
  ['a subscription of an earlier opening: ended', { ...listening, opening: 2 }, { type: 'subscribed', opening: 1 }, {}, [{ kind: 'unsubscribe', opening: 1 }]],
  ['a subscription after the dialog went: ended', { ...listening, open: false }, { type: 'subscribed', opening: 1 }, {}, [{ kind: 'unsubscribe', opening: 1 }]],
  [
    'a round in step 1: the microphone rows, the highest level kept, rows not named untouched',
    heard,
    { type: 'round', round: { devices: [{ name: 'm1', rms: 0.01 }, { name: 'o1', rms: 0.9 }] } },
    { micRows: [row('m1', 0.01, 0.02), row('m2', 0.03, 0.03)] },
    [],
  ],
  ['a round in step 2: the source rows only', { ...heard, phase: 'speaker' }, { type: 'round', round: { devices: [{ name: 'o1', rms: 0.2 }, { name: 'm1', rms: 0.9 }] } }, { sourceRows: [row('o1', 0.2, 0.2)] }, []],
  ['a round once done: nothing', done, { type: 'round', round: { devices: [{ name: 'o1', rms: 0.9 }] } }, {}, []],
  ['Next: the scan stops first', heard, { type: 'advance' }, { busy: 'advance' }, [{ kind: 'stopScan' }]],
  ['Next while the scan starts: ignored', { ...heard, busy: 'scan' }, { type: 'advance' }, {}, []],
  [
    'stopped for Next in step 1: the loudest microphone, then the sources are scanned',
    { ...heard, busy: 'advance' },
    { type: 'scanStopped' },
    { detectedMic: row('m2', 0.03, 0.03), phase: 'speaker', busy: 'scan' },
    [{ kind: 'restartScan', names: ['o1'] }],
  ],
  [
    'stopped for Skip in step 2 without signal: done, no source',
    { ...heard, phase: 'speaker', sourceRows: [row('o1', 0.005, 0.005)], busy: 'advance' },
    { type: 'scanStopped' },
    { phase: 'done', detectedSource: null, busy: null },
    [],
  ],
  [
    'stopped for Retry: both steps from zero, the microphones scanned again',
    { ...done, busy: 'retry' },
    { type: 'scanStopped' },
    {
      phase: 'mic',
      micRows: [row('m1', 0, 0), row('m2', 0, 0)],
      sourceRows: [row('o1', 0, 0)],
      detectedMic: null,
      detectedSource: null,
      busy: 'scan',
    },
    [{ kind: 'restartScan', names: ['m1', 'm2'] }],
  ],
  ['Apply with nothing found: ignored', { ...done, detectedMic: null }, { type: 'apply' }, {}, []],
  ['stopped for Apply: what was found goes out', { ...done, busy: 'apply' }, { type: 'scanStopped' }, { busy: null, open: false }, [{ kind: 'apply', mic: 'm2', speaker: null }]],
  ['Retry before the end: ignored', heard, { type: 'retry' }, {}, []],
  ['a close while idle: the scan stops first', heard, { type: 'close' }, { busy: 'close' }, [{ kind: 'stopScan' }]],
  ['a close while a step waits: kept for later', { ...heard, busy: 'advance' }, { type: 'close' }, { closeRequested: true }, []],
  ['the wait ends with a close kept: it runs', { ...heard, busy: 'scan', closeRequested: true }, { type: 'scanRestarted' }, { busy: 'close', closeRequested: false }, [{ kind: 'stopScan' }]],
  ['stopped for the close: closed once', { ...heard, busy: 'close' }, { type: 'scanStopped' }, { busy: null, open: false }, [{ kind: 'close' }]],
  ['a second close after that: nothing', { ...heard, open: false }, { type: 'close' }, {}, []],
  ['the dialog goes: the scan stops unwaited, the subscription ends', heard, { type: 'gone' }, { open: false }, [{ kind: 'dropScan' }, { kind: 'unsubscribe', opening: 1 }]],
  ['a stop that ends after the dialog went: nothing handed over', { ...done, busy: 'apply', open: false }, { type: 'scanStopped' }, { busy: null }, []],
];

describe('the detection machine', () => {
  it.each(cases)('%s', (_case, before, action, changes, effects) => {
    const next = detectionTransition(before, action);
    expect(next.state).toEqual({ ...before, ...changes });
    expect(next.effects).toEqual(effects);
  });

  it.each<[string, DetectionRow[], string | null]>([
    ['the loudest above the threshold', [row('a', 0, 0.01), row('b', 0, 0.02)], 'b'],
    ['the first of a tie', [row('a', 0, 0.02), row('b', 0, 0.02)], 'a'],
    ['none at exactly the threshold', [row('a', 0, 0.005)], null],
    ['none without rows', [], null],
  ])('detects %s', (_case, rows, name) => {
    expect(detectedRow(rows)?.name ?? null).toBe(name);
  });
});
