// The automatic detection as one state machine: it measures all microphones,
// then all system-audio sources, keeping each endpoint's highest level, and
// takes the loudest endpoint of each step that passed the threshold.
// `detectionTransition` is pure; the dialog draws the state, sends the
// user's actions and runs the effects (scan commands, the event
// subscription, the calls to its owner), whose outcomes come back as
// actions. Every change of step first waits for the running scan to stop,
// so the rounds of one step never reach the rows of another.

import type { AudioDevice, ScanRound } from '../native';
import { microphonesOf, systemSourcesOf } from './devices';
import type { Step } from './useMachine';

/** A linear RMS level above this counts as signal (about -46 dBFS). */
export const SIGNAL_THRESHOLD = 0.005;

export type DetectionPhase = 'mic' | 'speaker' | 'done';

export interface DetectionRow {
  name: string;
  displayName: string;
  /** The last level measured. */
  rms: number;
  /** The highest level since the step began. */
  peak: number;
}

/** What the dialog does once the running scan has stopped. */
type Pending = 'advance' | 'retry' | 'apply' | 'close';

export interface DetectionState {
  phase: DetectionPhase;
  micRows: DetectionRow[];
  sourceRows: DetectionRow[];
  detectedMic: DetectionRow | null;
  detectedSource: DetectionRow | null;
  /** A step waits for the scan to stop or start; other step actions are ignored meanwhile. */
  busy: Pending | 'scan' | null;
  /** A close asked for while busy: it runs once the wait ends. */
  closeRequested: boolean;
  /** Raised each time the dialog appears; a subscription of an earlier one is ended when it stands. */
  opening: number;
  /** False once the dialog has gone (or closed): nothing more is started or handed over. */
  open: boolean;
}

export type DetectionAction =
  // the dialog
  | { type: 'opened' }
  | { type: 'gone' }
  // the user
  | { type: 'advance' }
  | { type: 'retry' }
  | { type: 'apply' }
  | { type: 'close' }
  // outcomes of the effects
  | { type: 'subscribed'; opening: number }
  | { type: 'round'; round: ScanRound }
  | { type: 'scanStopped' }
  | { type: 'scanRestarted' };

export type DetectionEffect =
  /** Subscribes to "scan-round" (each event a `round`): `subscribed` once it stands. */
  | { kind: 'subscribe'; opening: number }
  /** Ends that opening's subscription, now or as soon as it stands. */
  | { kind: 'unsubscribe'; opening: number }
  /** Invokes `stop_device_scan` and waits for it, ignoring any error: `scanStopped`. */
  | { kind: 'stopScan' }
  /** Invokes `stop_device_scan` without waiting. */
  | { kind: 'dropScan' }
  /** Stops the scan and waits, then starts it over `names` (a failure is not shown): `scanRestarted`. */
  | { kind: 'restartScan'; names: string[] }
  | { kind: 'apply'; mic: string | null; speaker: string | null }
  | { kind: 'close' };

function rowsOf(devices: AudioDevice[]): DetectionRow[] {
  return devices.map((device) => ({ name: device.name, displayName: device.display_name, rms: 0, peak: 0 }));
}

export function initialDetection(devices: AudioDevice[]): DetectionState {
  return {
    phase: 'mic',
    micRows: rowsOf(microphonesOf(devices)),
    sourceRows: rowsOf(systemSourcesOf(devices)),
    detectedMic: null,
    detectedSource: null,
    busy: null,
    closeRequested: false,
    opening: 0,
    open: false,
  };
}

/** Applies one scan round: rows the round does not mention keep their level. */
export function applyRound(rows: DetectionRow[], round: ScanRound): DetectionRow[] {
  const levels = new Map<string, number>();
  for (const entry of round.devices) levels.set(entry.name, entry.rms ?? 0);
  return rows.map((row) => {
    const value = levels.get(row.name);
    return { ...row, rms: value ?? row.rms, peak: Math.max(row.peak, value ?? 0) };
  });
}

export function highestPeak(rows: DetectionRow[]): number {
  return rows.reduce((best, row) => Math.max(best, row.peak), 0);
}

/** The loudest row (the first of a tie) when it carried signal; else null. */
export function detectedRow(rows: DetectionRow[]): DetectionRow | null {
  let best: DetectionRow | null = null;
  for (const row of rows) if (!best || row.peak > best.peak) best = row;
  return best && best.peak > SIGNAL_THRESHOLD ? best : null;
}

/** The rows of the step shown (none once both steps are done). */
export function stepRows(state: DetectionState): DetectionRow[] {
  if (state.phase === 'mic') return state.micRows;
  if (state.phase === 'speaker') return state.sourceRows;
  return [];
}

const names = (rows: DetectionRow[]) => rows.map((row) => row.name);
const stay = (state: DetectionState): Step<DetectionState, DetectionEffect> => ({ state, effects: [] });

export function detectionTransition(
  state: DetectionState,
  action: DetectionAction,
): Step<DetectionState, DetectionEffect> {
  switch (action.type) {
    case 'opened': {
      const opening = state.opening + 1;
      return {
        state: { ...state, opening, open: true, busy: null, closeRequested: false },
        effects: [{ kind: 'subscribe', opening }],
      };
    }
    case 'gone':
      // No scan outlives the dialog; the stop is not waited for.
      return {
        state: { ...state, open: false },
        effects: [{ kind: 'dropScan' }, { kind: 'unsubscribe', opening: state.opening }],
      };
    case 'subscribed':
      if (!state.open || action.opening !== state.opening) {
        return { state, effects: [{ kind: 'unsubscribe', opening: action.opening }] };
      }
      return {
        state: { ...state, busy: 'scan' },
        effects: [{ kind: 'restartScan', names: names(state.micRows) }],
      };
    case 'round':
      return stay(withRound(state, action.round));
    case 'scanStopped':
      return scanStopped(state);
    case 'scanRestarted':
      return settle({ ...state, busy: null });
    case 'advance':
      return begin(state, state.phase === 'done' ? null : 'advance');
    case 'retry':
      return begin(state, state.phase === 'done' ? 'retry' : null);
    case 'apply':
      return begin(state, state.phase === 'done' && (state.detectedMic || state.detectedSource) ? 'apply' : null);
    case 'close':
      if (!state.open) return stay(state);
      if (state.busy) return stay({ ...state, closeRequested: true });
      return begin(state, 'close');
  }
}

function withRound(state: DetectionState, round: ScanRound): DetectionState {
  if (state.phase === 'mic') return { ...state, micRows: applyRound(state.micRows, round) };
  if (state.phase === 'speaker') return { ...state, sourceRows: applyRound(state.sourceRows, round) };
  return state;
}

/** A step action: first the running scan stops; a second action meanwhile is ignored. */
function begin(state: DetectionState, pending: Pending | null): Step<DetectionState, DetectionEffect> {
  if (!pending || !state.open || state.busy) return stay(state);
  return { state: { ...state, busy: pending }, effects: [{ kind: 'stopScan' }] };
}

function scanStopped(state: DetectionState): Step<DetectionState, DetectionEffect> {
  if (!state.open) return stay({ ...state, busy: null });
  switch (state.busy) {
    case 'advance':
      if (state.phase === 'mic') {
        return {
          state: { ...state, detectedMic: detectedRow(state.micRows), phase: 'speaker', busy: 'scan' },
          effects: [{ kind: 'restartScan', names: names(state.sourceRows) }],
        };
      }
      return settle({ ...state, detectedSource: detectedRow(state.sourceRows), phase: 'done', busy: null });
    case 'retry': {
      const cleared = (rows: DetectionRow[]) => rows.map((row) => ({ ...row, rms: 0, peak: 0 }));
      return {
        state: {
          ...state,
          micRows: cleared(state.micRows),
          sourceRows: cleared(state.sourceRows),
          detectedMic: null,
          detectedSource: null,
          phase: 'mic',
          busy: 'scan',
        },
        effects: [{ kind: 'restartScan', names: names(state.micRows) }],
      };
    }
    case 'apply':
      return {
        state: { ...state, busy: null, open: false },
        effects: [{ kind: 'apply', mic: state.detectedMic?.name ?? null, speaker: state.detectedSource?.name ?? null }],
      };
    case 'close':
      return { state: { ...state, busy: null, open: false, closeRequested: false }, effects: [{ kind: 'close' }] };
    default:
      return stay(state);
  }
}

/** The wait has ended: a close asked for meanwhile runs now. */
function settle(state: DetectionState): Step<DetectionState, DetectionEffect> {
  if (!state.closeRequested || !state.open) return stay(state);
  return begin({ ...state, closeRequested: false }, 'close');
}
