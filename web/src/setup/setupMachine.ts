// The Settings tab's device setup as one state machine: the device list and
// the choices made from it, the level test of either source, and the opening
// of the automatic detection. `setupTransition` is pure; the view draws the
// state, sends the user's actions, and runs the effects, whose outcomes come
// back as actions. Outcomes that arrive after the view went (a test whose
// start answers late) are still turned into the clean-up they need.

import type { CoachConfig } from '../coachConfig';
import type { AudioDevice } from '../native';
import { defaultDeviceId, microphonesOf, systemSourcesOf } from './devices';
import { AUTO_LANGUAGE } from './languages';
import type { Step } from './useMachine';

export type TestKind = 'mic' | 'speaker';

export interface Level {
  rms: number;
  peak: number;
}

export const SILENT: Level = { rms: 0, peak: 0 };

export interface SetupState {
  devices: AudioDevice[];
  mic: string;
  speaker: string;
  language: string;
  /** The level test: asked for (`starting`) until its command answers, then `running`. */
  test: { kind: TestKind; running: boolean; subscription: number } | null;
  level: Level;
  error: string;
  /** The detection dialog is shown. */
  detecting: boolean;
  /** "Auto detect" waits for a device list before the dialog opens. */
  detectionWaits: boolean;
  serverUrl: string;
  /** False once the view has gone: nothing is started any more, late work is undone. */
  shown: boolean;
  /** The id of the next event subscription a test makes. */
  nextSubscription: number;
}

export type SetupAction =
  // the view
  | { type: 'shown' }
  | { type: 'gone' }
  // the user
  | { type: 'chooseMic'; id: string }
  | { type: 'chooseSpeaker'; id: string }
  | { type: 'chooseLanguage'; code: string }
  | { type: 'startTest'; kind: TestKind }
  | { type: 'stopTest' }
  | { type: 'autoDetect' }
  | { type: 'detectionApplied'; mic: string | null; speaker: string | null }
  | { type: 'detectionClosed' }
  | { type: 'openLogs' }
  | { type: 'startCoaching' }
  // outcomes of the effects
  | { type: 'devicesLoaded'; devices: AudioDevice[] }
  | { type: 'devicesFailed'; error: string }
  | { type: 'level'; level: Level }
  | { type: 'testStarted'; subscription: number }
  | { type: 'testFailed'; subscription: number; error: string };

export type SetupEffect =
  /** Invokes `list_audio_devices`: `devicesLoaded` or `devicesFailed`. */
  | { kind: 'loadDevices' }
  /**
   * Subscribes to the test's event (each event a `level`), then invokes the
   * test's start command: `testStarted`, or `testFailed` when either fails.
   */
  | { kind: 'startTest'; test: TestKind; device: string; subscription: number }
  /** Invokes the test's stop command, ignoring its answer. */
  | { kind: 'stopTest'; test: TestKind }
  /** Ends the subscription, now or as soon as it stands. */
  | { kind: 'unsubscribe'; subscription: number }
  | { kind: 'openLogs' }
  | { kind: 'handOver'; config: CoachConfig };

export function initialSetup(config: CoachConfig): SetupState {
  return {
    devices: [],
    mic: config.micDevice,
    speaker: config.speakerDevice,
    language: config.language || AUTO_LANGUAGE,
    test: null,
    level: SILENT,
    error: '',
    detecting: false,
    detectionWaits: false,
    serverUrl: config.serverUrl,
    shown: false,
    nextSubscription: 1,
  };
}

/** A test runs: the choices, "Auto detect" and "Start Coaching →" wait for it. */
export function testing(state: SetupState): boolean {
  return state.test?.running === true;
}

export function canStartTest(state: SetupState, kind: TestKind): boolean {
  return !testing(state) && (kind === 'mic' ? state.mic : state.speaker) !== '';
}

export function canStartCoaching(state: SetupState): boolean {
  return state.mic !== '' && !testing(state);
}

const stay = (state: SetupState): Step<SetupState, SetupEffect> => ({ state, effects: [] });

export function setupTransition(state: SetupState, action: SetupAction): Step<SetupState, SetupEffect> {
  switch (action.type) {
    case 'shown':
      return { state: { ...state, shown: true }, effects: [{ kind: 'loadDevices' }] };
    case 'gone':
      return leave(state);
    case 'devicesLoaded':
      return devicesLoaded(state, action.devices);
    case 'devicesFailed':
      if (!state.shown) return stay(state);
      return { state: { ...state, error: action.error, ...openWaitingDetection(state) }, effects: [] };
    case 'testStarted':
      return testStarted(state, action.subscription);
    case 'testFailed':
      return testFailed(state, action.subscription, action.error);
    default:
      break;
  }
  if (!state.shown) return stay(state);
  switch (action.type) {
    case 'chooseMic':
      return testing(state) ? stay(state) : stay({ ...state, mic: action.id });
    case 'chooseSpeaker':
      return testing(state) ? stay(state) : stay({ ...state, speaker: action.id });
    case 'chooseLanguage':
      return testing(state) ? stay(state) : stay({ ...state, language: action.code });
    case 'startTest':
      return startTest(state, action.kind);
    case 'stopTest':
      return stopTest(state);
    case 'level':
      return state.test ? stay({ ...state, level: action.level }) : stay(state);
    case 'autoDetect':
      if (testing(state) || state.detecting || state.detectionWaits) return stay(state);
      // The dialog finds devices in the list it is given: an empty one is loaded again first.
      if (state.devices.length === 0) {
        return { state: { ...state, detectionWaits: true }, effects: [{ kind: 'loadDevices' }] };
      }
      return stay({ ...state, detecting: true });
    case 'detectionApplied':
      return stay({
        ...state,
        mic: action.mic ?? state.mic,
        speaker: action.speaker ?? state.speaker,
        detecting: false,
      });
    case 'detectionClosed':
      return stay({ ...state, detecting: false });
    case 'openLogs':
      return { state, effects: [{ kind: 'openLogs' }] };
    case 'startCoaching':
      if (!canStartCoaching(state)) return stay(state);
      return {
        state,
        effects: [
          {
            kind: 'handOver',
            config: {
              micDevice: state.mic,
              speakerDevice: state.speaker,
              serverUrl: state.serverUrl,
              language: state.language,
            },
          },
        ],
      };
  }
}

function openWaitingDetection(state: SetupState): Partial<SetupState> {
  return state.detectionWaits ? { detectionWaits: false, detecting: true } : {};
}

function devicesLoaded(state: SetupState, devices: AudioDevice[]): Step<SetupState, SetupEffect> {
  if (!state.shown) return stay(state);
  // A choice already made (or stored) stays, even when the list lost it.
  return stay({
    ...state,
    devices,
    mic: state.mic || defaultDeviceId(microphonesOf(devices)),
    speaker: state.speaker || defaultDeviceId(systemSourcesOf(devices)),
    ...openWaitingDetection(state),
  });
}

function startTest(state: SetupState, kind: TestKind): Step<SetupState, SetupEffect> {
  // One test at a time; a second press while the first starts does nothing.
  if (state.test || !canStartTest(state, kind)) return stay(state);
  const subscription = state.nextSubscription;
  return {
    state: {
      ...state,
      error: '',
      test: { kind, running: false, subscription },
      nextSubscription: subscription + 1,
    },
    effects: [{ kind: 'startTest', test: kind, device: kind === 'mic' ? state.mic : state.speaker, subscription }],
  };
}

function testStarted(state: SetupState, subscription: number): Step<SetupState, SetupEffect> {
  const test = state.test;
  if (!test || test.subscription !== subscription) return { state, effects: [unsubscribe(subscription)] };
  if (!state.shown) {
    // Its start answered after the view went: undo it.
    return {
      state: { ...state, test: null },
      effects: [{ kind: 'stopTest', test: test.kind }, unsubscribe(subscription)],
    };
  }
  return stay({ ...state, test: { ...test, running: true } });
}

function testFailed(state: SetupState, subscription: number, error: string): Step<SetupState, SetupEffect> {
  const current = state.test?.subscription === subscription;
  const next = current ? { ...state, test: null, level: SILENT, error: state.shown ? error : state.error } : state;
  return { state: next, effects: [unsubscribe(subscription)] };
}

function stopTest(state: SetupState): Step<SetupState, SetupEffect> {
  const test = state.test;
  if (!test?.running) return stay(state);
  return {
    state: { ...state, test: null, level: SILENT },
    effects: [{ kind: 'stopTest', test: test.kind }, unsubscribe(test.subscription)],
  };
}

/**
 * No test outlives the view: the running test's stop is sent, or the
 * microphone's when none runs (which also ends a capture whose start is on
 * its way). A test still starting stays, so that its start is undone when
 * it answers.
 */
function leave(state: SetupState): Step<SetupState, SetupEffect> {
  const test = state.test;
  const running = test?.running ? test : null;
  const effects: SetupEffect[] = [{ kind: 'stopTest', test: running?.kind ?? 'mic' }];
  if (running) effects.push(unsubscribe(running.subscription));
  return {
    state: {
      ...state,
      shown: false,
      detecting: false,
      detectionWaits: false,
      test: running ? null : test,
      level: SILENT,
    },
    effects,
  };
}

function unsubscribe(subscription: number): SetupEffect {
  return { kind: 'unsubscribe', subscription };
}
