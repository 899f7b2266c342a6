// The coaching view's session life as one state machine. `transition` is
// pure: it takes the state, one thing that happened and what the view shows
// at that moment, and gives the next state with the work to do next
// (commands, waits, calls to the shell). The hook that runs that work feeds
// each outcome back in as another action, so every decision about a session
// (when it counts as running, when a dropped connection is reopened, how
// often, and what a Stop meanwhile does) is taken here and nowhere else.

import type { CoachConfig } from '../coachConfig';
import { buildCoachUrl, type CoachMode } from './coachUrl';
import { reconnectContext, sessionDuration, uploadErrorText, type ConversationEntry } from './sessionEnd';

/** At most this many finished tips are kept; older ones drop out. */
export const MAX_SUGGESTIONS = 12;

/** The tips with `text` added at the end, the oldest dropped past the cap. */
function withTip(state: SessionState, text: string): Pick<SessionState, 'suggestions' | 'tipsDropped'> {
  if (!text) return { suggestions: state.suggestions, tipsDropped: state.tipsDropped };
  const all = [...state.suggestions, text];
  const dropped = Math.max(0, all.length - MAX_SUGGESTIONS);
  return { suggestions: all.slice(dropped), tipsDropped: state.tipsDropped + dropped };
}
/** A practice session is looked for this often, this many times, after its stop. */
export const SAVE_POLL_INTERVAL_MS = 3000;
export const SAVE_POLL_TRIES = 10;
/** A dropped coaching connection is reopened this many times, this far apart. */
export const RECONNECT_ATTEMPTS = 3;
export const RECONNECT_DELAY_MS = 2000;

export type InterviewType = 'behavioral' | 'technical' | 'case';

export interface RetryTarget {
  path: string;
  duration: number;
}

/** What the view shows when something happens; the machine reads, never keeps, it. */
export interface ViewInputs {
  config: CoachConfig;
  mode: CoachMode;
  interviewType: InterviewType;
  voice: boolean;
  context: string;
  /** The stored resume goes along: offered and ticked. */
  includeResume: boolean;
  compact: boolean;
  /** Wall-clock milliseconds. */
  now: number;
}

/** Everything `start_coaching` needs but the access token, which is read right before each use. */
export interface SessionRequest {
  serverUrl: string;
  language: string;
  mode: CoachMode;
  voice?: boolean;
  reconnectId?: string;
  micDevice: string | null;
  speakerDevice: string | null;
  context: string | null;
  interviewType: InterviewType | null;
  includeResume: boolean;
}

export type Phase =
  /** Nothing has run yet, or the last start failed. */
  | { name: 'idle' }
  /**
   * A start is under way since `since`; `armed` once the command is sent, so
   * a drop already counts. `stopRequested`: Stop (or the view's going) came
   * before the command was sent; the stop follows it as soon as it is.
   */
  | { name: 'starting'; mode: CoachMode; armed: boolean; stopRequested: boolean; since: number }
  | { name: 'live' }
  /**
   * Stop was asked for; the native session is being ended. `whileStarting`:
   * before its start had answered, so it may never have captured or reached
   * the service.
   */
  | { name: 'stopping'; mode: CoachMode; startedAt: number | null; duration: number; whileStarting: boolean }
  /**
   * The connection dropped. Attempt 0 is the ending of the dropped session;
   * attempts 1 to RECONNECT_ATTEMPTS open it again under the tracking id.
   */
  | {
      name: 'reconnecting';
      attempt: number;
      request: SessionRequest;
      duration: number;
      earlierPath: string | null;
      stopRequested: boolean;
    }
  /** A practice session was stopped; the service is asked until it lists it. */
  | { name: 'saving'; generation: number; startedAt: number | null; tries: number }
  /** A recording is on its way to the service. */
  | { name: 'uploading' }
  | { name: 'ended' };

export interface SessionState {
  phase: Phase;
  status: string;
  suggestions: string[];
  /** How many tips of this session fell off the front of `suggestions`: a tip's number is this plus its index. */
  tipsDropped: number;
  streaming: string;
  tipThinking: boolean;
  uploadStatus: string;
  conversation: ConversationEntry[];
  isMyTurn: boolean;
  startedAt: number | null;
  uploadError: string;
  retryTarget: RetryTarget | null;
  saved: boolean;
  savedSessionId: string | null;
  /** Survives sessions: a later one without its own id reuses it. */
  trackingId: string | null;
  /**
   * Raised by every start and every practice stop; a save poll of another
   * number is over, and so is the answer of an earlier start.
   */
  generation: number;
  /** The view went while this session ran: it ends unseen, with nothing left to show. */
  viewGone: boolean;
}

export const initialSession: SessionState = {
  phase: { name: 'idle' },
  status: 'Ready',
  suggestions: [],
  tipsDropped: 0,
  streaming: '',
  tipThinking: false,
  uploadStatus: '',
  conversation: [],
  isMyTurn: false,
  startedAt: null,
  uploadError: '',
  retryTarget: null,
  saved: false,
  savedSessionId: null,
  trackingId: null,
  generation: 0,
  viewGone: false,
};

export type OpenPurpose = 'start' | 'reconnect';
export type ClosePurpose = 'stop' | 'reconnect';

export type SessionAction =
  // the user
  | { type: 'start' }
  | { type: 'stop' }
  | { type: 'retryUpload' }
  | { type: 'dismissUploadError' }
  | { type: 'openSaved' }
  /** The view goes (a tab, a sign-out, a fault while drawing, the page unloading). */
  | { type: 'leave' }
  // the native session's events
  | { type: 'connection'; status: string }
  | { type: 'tipDelta'; text: string }
  | { type: 'tipDone'; text: string }
  | { type: 'uploadProgress'; status: string }
  | { type: 'userLine'; text: string }
  | { type: 'theirLine' }
  | { type: 'interviewerLine'; text: string }
  | { type: 'turn' }
  | { type: 'trackingId'; id: string }
  // outcomes of the work `transition` asked for
  | { type: 'sending'; purpose: OpenPurpose; generation: number }
  | { type: 'opened'; purpose: OpenPurpose; generation: number }
  | { type: 'openFailed'; purpose: OpenPurpose; generation: number; error: string }
  | { type: 'closed'; purpose: ClosePurpose; path: string | null }
  | { type: 'closeFailed'; purpose: ClosePurpose; error: string }
  | { type: 'reconnectDue' }
  | { type: 'uploaded'; id: string }
  | { type: 'uploadFailed'; target: RetryTarget; error: string }
  | { type: 'uploadUnauthenticated'; target: RetryTarget }
  | { type: 'pollSignedIn'; generation: number; signedIn: boolean }
  | { type: 'pollDue'; generation: number }
  | { type: 'pollAnswer'; generation: number; found: { id?: string; created_at?: string } | null }
  | { type: 'pollFailed'; generation: number };

export type SessionEffect =
  /**
   * Reads the token, invokes `start_coaching` and reports `sending` once the
   * call is placed, so a stop asked for then follows it. Its outcomes carry
   * `generation`.
   */
  | { kind: 'open'; purpose: OpenPurpose; request: SessionRequest; generation: number }
  /** Invokes `stop_coaching`. */
  | { kind: 'close'; purpose: ClosePurpose }
  /** Reads the token and invokes `upload_session` with the view's context as it reads then. */
  | { kind: 'upload'; target: RetryTarget }
  | { kind: 'wait'; ms: number; then: SessionAction }
  | { kind: 'checkSignedIn'; generation: number }
  | { kind: 'findSaved'; generation: number }
  /** Tells the shell whether a native session is held (see holdsNativeSession). */
  | { kind: 'listeningChanged'; listening: boolean }
  | { kind: 'showMainView' };

export interface Transition {
  state: SessionState;
  effects: SessionEffect[];
}

/** The view counts a session as running: Stop and the meters show. */
export function isListening(phase: Phase): boolean {
  return phase.name === 'live' || phase.name === 'stopping' || phase.name === 'reconnecting';
}

/**
 * A native session is being started, runs, or is being ended: from the Start
 * until then the shell keeps the Coach tab, and a view that goes stops it.
 */
export function holdsNativeSession(phase: Phase): boolean {
  return phase.name === 'starting' || isListening(phase);
}

/** A "disconnected" now means a running session lost its connection. */
export function isArmed(phase: Phase): boolean {
  return phase.name === 'live' || (phase.name === 'starting' && phase.armed);
}

/** The arguments of `start_coaching`, for a first start and a reconnection alike. */
export function startCoachingArgs(request: SessionRequest, token: string) {
  return {
    micDevice: request.micDevice,
    speakerDevice: request.speakerDevice,
    serverUrl: buildCoachUrl({
      serverUrl: request.serverUrl,
      token,
      mode: request.mode,
      language: request.language,
      voice: request.voice,
      reconnectId: request.reconnectId,
    }),
    context: request.context,
    mode: request.mode,
    interviewType: request.interviewType,
    includeResume: request.includeResume,
  };
}

export function startRequest(view: ViewInputs): SessionRequest {
  const practice = view.mode === 'practice';
  return {
    serverUrl: view.config.serverUrl,
    language: view.config.language,
    mode: view.mode,
    voice: practice ? view.voice : undefined,
    micDevice: view.config.micDevice || null,
    speakerDevice: practice ? null : view.config.speakerDevice || null,
    context: view.context.trim() || null,
    interviewType: practice ? view.interviewType : null,
    includeResume: view.includeResume,
  };
}

export function reconnectRequest(config: CoachConfig, trackingId: string, context: string): SessionRequest {
  return {
    serverUrl: config.serverUrl,
    language: config.language,
    mode: 'coaching',
    reconnectId: trackingId,
    micDevice: config.micDevice || null,
    speakerDevice: config.speakerDevice || null,
    context: context || null,
    interviewType: null,
    includeResume: false,
  };
}

const stay = (state: SessionState): Transition => ({ state, effects: [] });

/**
 * The next state and its work. The shell hears of every change of whether a
 * native session is held, whichever way it came (a start, a start that turned
 * into a reconnection, a stop, a reconnection given up), before the work.
 */
export function transition(state: SessionState, action: SessionAction, view: ViewInputs): Transition {
  const next = step(state, action, view);
  const held = holdsNativeSession(next.state.phase);
  if (held === holdsNativeSession(state.phase)) return next;
  return withEffects(next, [{ kind: 'listeningChanged', listening: held }]);
}

function step(state: SessionState, action: SessionAction, view: ViewInputs): Transition {
  const { phase } = state;
  switch (action.type) {
    case 'start':
      if (holdsNativeSession(phase)) return stay(state);
      return {
        state: {
          ...state,
          phase: { name: 'starting', mode: view.mode, armed: false, stopRequested: false, since: view.now },
          status: 'Connecting...',
          uploadStatus: '',
          uploadError: '',
          retryTarget: null,
          streaming: '',
          conversation: [],
          isMyTurn: false,
          saved: false,
          savedSessionId: null,
          generation: state.generation + 1,
          viewGone: false,
        },
        effects: [{ kind: 'open', purpose: 'start', request: startRequest(view), generation: state.generation + 1 }],
      };

    case 'sending':
      if (action.purpose !== 'start' || !awaitsStart(phase, state, action.generation)) return stay(state);
      // The start is placed: a stop asked for meanwhile can follow it now.
      if (phase.stopRequested) return beginStop(state, view);
      return stay({ ...state, phase: { ...phase, armed: true } });

    case 'opened':
      if (action.purpose === 'start') {
        if (!awaitsStart(phase, state, action.generation)) return stay(state);
        return stay({
          ...state,
          phase: { name: 'live' },
          startedAt: view.now,
          status: phase.mode === 'practice' ? 'Interview started' : 'Listening',
          suggestions: [],
        });
      }
      if (phase.name !== 'reconnecting') return stay(state);
      return reconnected(state, phase, view);

    case 'openFailed':
      if (action.purpose === 'start') {
        if (!awaitsStart(phase, state, action.generation)) return stay(state);
        return stay({ ...state, phase: { name: 'idle' }, status: 'Error', suggestions: [action.error] });
      }
      if (phase.name !== 'reconnecting') return stay(state);
      if (phase.attempt >= RECONNECT_ATTEMPTS || phase.stopRequested) return giveUpReconnecting(state, phase, view);
      return {
        state: { ...state, status: `Reconnecting... (${phase.attempt}/${RECONNECT_ATTEMPTS})` },
        effects: [{ kind: 'wait', ms: RECONNECT_DELAY_MS, then: { type: 'reconnectDue' } }],
      };

    case 'reconnectDue':
      if (phase.name !== 'reconnecting') return stay(state);
      return nextReconnectAttempt(state, phase, view);

    case 'stop':
      return requestStop(state, view);

    case 'leave':
      // Nothing is left to show what follows: a session still held is ended
      // as by Stop and its recording goes out unseen; a save poll ends.
      if (phase.name === 'saving') return stay({ ...state, phase: { name: 'ended' } });
      if (!holdsNativeSession(phase)) return stay(state);
      return requestStop({ ...state, viewGone: true }, view);

    case 'closed':
      if (action.purpose === 'reconnect') {
        if (phase.name !== 'reconnecting') return stay(state);
        return nextReconnectAttempt(state, { ...phase, earlierPath: action.path }, view);
      }
      if (phase.name !== 'stopping') return stay(state);
      return afterStop(state, phase, action.path, view);

    case 'closeFailed':
      if (action.purpose === 'reconnect') {
        // Nothing recorded to keep; the attempts go ahead.
        if (phase.name !== 'reconnecting') return stay(state);
        return nextReconnectAttempt(state, phase, view);
      }
      if (phase.name !== 'stopping') return stay(state);
      return {
        state: {
          ...state,
          phase: { name: 'ended' },
          startedAt: null,
          uploadError: `Stop failed: ${action.error}`,
          status: 'Ready',
        },
        effects: [],
      };

    case 'connection': {
      const next = { ...state, status: action.status };
      if (action.status !== 'disconnected' || !isArmed(phase)) return stay(next);
      return beginReconnecting(next, view);
    }

    case 'retryUpload':
      if (!state.retryTarget) return stay(state);
      return beginUpload(state, state.retryTarget);

    case 'uploaded':
      // An earlier part of the running session: the session itself is not
      // saved yet, and the status speaks of the connection.
      if (isListening(phase)) return stay({ ...state, retryTarget: null });
      return stay({
        ...state,
        phase: phase.name === 'uploading' ? { name: 'ended' } : phase,
        status: 'Session saved',
        retryTarget: null,
        saved: true,
        savedSessionId: action.id,
      });

    case 'uploadFailed':
      return stay({
        ...state,
        phase: phase.name === 'uploading' ? { name: 'ended' } : phase,
        uploadError: uploadErrorText(action.error),
        retryTarget: action.target,
        uploadStatus: '',
        status: isListening(phase) ? state.status : 'Ready',
      });

    case 'uploadUnauthenticated':
      return stay({
        ...state,
        phase: phase.name === 'uploading' ? { name: 'ended' } : phase,
        uploadError: 'Not authenticated — sign in and retry',
        retryTarget: action.target,
        status: 'Ready',
      });

    case 'dismissUploadError':
      return stay({ ...state, uploadError: '', retryTarget: null });

    case 'openSaved':
      return stay({ ...state, saved: false });

    case 'pollSignedIn':
      if (!isPolling(state, action.generation)) return stay(state);
      if (!action.signedIn) return stay(savingGaveUp(state));
      return { state, effects: [pollWait(action.generation)] };

    case 'pollDue':
      if (!isPolling(state, action.generation)) return stay(state);
      return { state, effects: [{ kind: 'findSaved', generation: action.generation }] };

    case 'pollAnswer': {
      if (!isPolling(state, action.generation) || phase.name !== 'saving') return stay(state);
      const { found } = action;
      if (found?.id && phase.startedAt !== null && Date.parse(found.created_at ?? '') >= phase.startedAt) {
        return stay({
          ...state,
          phase: { name: 'ended' },
          savedSessionId: found.id,
          saved: true,
          status: 'Session saved',
        });
      }
      const tries = phase.tries + 1;
      if (tries >= SAVE_POLL_TRIES) return stay(savingGaveUp(state));
      return { state: { ...state, phase: { ...phase, tries } }, effects: [pollWait(action.generation)] };
    }

    case 'pollFailed':
      // Signed out meanwhile: nothing more can be found.
      if (!isPolling(state, action.generation)) return stay(state);
      return stay(savingGaveUp(state));

    case 'tipDelta':
      return stay({ ...state, tipThinking: false, streaming: action.text });
    case 'tipDone':
      return stay({
        ...state,
        tipThinking: false,
        streaming: '',
        ...withTip(state, action.text),
      });
    case 'uploadProgress':
      return stay({ ...state, uploadStatus: action.status });
    case 'userLine':
      return stay({ ...state, conversation: [...state.conversation, { speaker: 'You', text: action.text }] });
    case 'theirLine':
      return stay({ ...state, tipThinking: true });
    case 'interviewerLine':
      return stay({
        ...state,
        conversation: [...state.conversation, { speaker: 'Interviewer', text: action.text }],
        isMyTurn: false,
        tipThinking: true,
      });
    case 'turn':
      return stay({ ...state, isMyTurn: true });
    case 'trackingId':
      return stay({ ...state, trackingId: action.id });
  }
}

type StartingPhase = Extract<Phase, { name: 'starting' }>;

/** Whether `phase` still awaits the outcome of the start numbered `generation`. */
function awaitsStart(phase: Phase, state: SessionState, generation: number): phase is StartingPhase {
  return phase.name === 'starting' && state.generation === generation;
}

/** The session's mode: a start keeps the one it was begun with, whatever the set-up shows meanwhile. */
function sessionMode(state: SessionState, view: ViewInputs): CoachMode {
  return state.phase.name === 'starting' ? state.phase.mode : view.mode;
}

/** Since when the session has run: its start time, or while it starts, the Start. */
function runningSince(state: SessionState): number | null {
  return state.startedAt ?? (state.phase.name === 'starting' ? state.phase.since : null);
}

/** Stop: the session ends now, or as soon as the step that owns it allows. */
function requestStop(state: SessionState, view: ViewInputs): Transition {
  const { phase } = state;
  switch (phase.name) {
    case 'reconnecting':
      // The reconnection owns the native session right now; it ends the
      // session itself once its current step is done.
      return stay({ ...state, phase: { ...phase, stopRequested: true } });
    case 'starting':
      // Once the start is placed, the native side takes a stop after it and
      // ends whatever the start has begun; before that, the stop waits.
      if (!phase.armed) return stay({ ...state, phase: { ...phase, stopRequested: true } });
      return beginStop(state, view);
    case 'live':
      return beginStop(state, view);
    default:
      return stay(state);
  }
}

function beginStop(state: SessionState, view: ViewInputs): Transition {
  const since = runningSince(state);
  return {
    state: {
      ...state,
      phase: {
        name: 'stopping',
        mode: sessionMode(state, view),
        startedAt: since,
        duration: sessionDuration(since, view.now),
        whileStarting: state.phase.name === 'starting',
      },
    },
    effects: [{ kind: 'close', purpose: 'stop' }],
  };
}

/** What every end of a running session clears, whether stopped or lost. */
function endSession(state: SessionState, view: ViewInputs): Transition {
  return {
    state: {
      ...state,
      phase: { name: 'ended' },
      startedAt: null,
      suggestions: [],
      streaming: '',
      tipThinking: false,
    },
    effects: view.compact ? [{ kind: 'showMainView' }] : [],
  };
}

function afterStop(
  state: SessionState,
  phase: Extract<Phase, { name: 'stopping' }>,
  path: string | null,
  view: ViewInputs,
): Transition {
  const ended = endSession(state, view);
  // Stopped before it was ready: the service holds no practice session to
  // wait for, and a stop that overtook the capture's begin left no recording
  // to miss. With no view left, nothing is waited for or reported either.
  const nothingToAwait = phase.whileStarting || state.viewGone;
  const ready: Transition = { state: { ...ended.state, status: 'Ready' }, effects: ended.effects };
  if (phase.mode === 'practice') {
    if (nothingToAwait) return ready;
    const generation = state.generation + 1;
    return {
      state: {
        ...ended.state,
        phase: { name: 'saving', generation, startedAt: phase.startedAt, tries: 0 },
        generation,
        status: 'Saving session...',
        conversation: [],
        isMyTurn: false,
      },
      effects: [...ended.effects, { kind: 'checkSignedIn', generation }],
    };
  }
  if (path) return withEffects(beginUpload(ended.state, { path, duration: phase.duration }), ended.effects);
  if (nothingToAwait) return ready;
  return {
    state: {
      ...ended.state,
      uploadError: 'No recording file — audio capture may have failed',
      status: 'Ready',
    },
    effects: ended.effects,
  };
}

function beginUpload(state: SessionState, target: RetryTarget): Transition {
  const { phase } = state;
  const background = phase.name === 'starting' || isListening(phase) || phase.name === 'saving';
  return {
    state: {
      ...state,
      phase: background ? phase : { name: 'uploading' },
      uploadError: '',
      status: 'Processing...',
    },
    effects: [{ kind: 'upload', target }],
  };
}

function beginReconnecting(state: SessionState, view: ViewInputs): Transition {
  if (sessionMode(state, view) === 'practice' || !state.trackingId) {
    return beginStop({ ...state, status: 'Connection lost' }, view);
  }
  const context = reconnectContext(view.context, state.conversation);
  return {
    state: {
      ...state,
      phase: {
        name: 'reconnecting',
        attempt: 0,
        request: reconnectRequest(view.config, state.trackingId, context),
        duration: sessionDuration(runningSince(state), view.now),
        earlierPath: null,
        stopRequested: false,
      },
      status: 'Reconnecting...',
    },
    effects: [{ kind: 'close', purpose: 'reconnect' }],
  };
}

function nextReconnectAttempt(
  state: SessionState,
  phase: Extract<Phase, { name: 'reconnecting' }>,
  view: ViewInputs,
): Transition {
  if (phase.stopRequested || phase.attempt >= RECONNECT_ATTEMPTS) return giveUpReconnecting(state, phase, view);
  return {
    state: { ...state, phase: { ...phase, attempt: phase.attempt + 1 } },
    effects: [{ kind: 'open', purpose: 'reconnect', request: phase.request, generation: state.generation }],
  };
}

function reconnected(
  state: SessionState,
  phase: Extract<Phase, { name: 'reconnecting' }>,
  view: ViewInputs,
): Transition {
  const reopened: SessionState = { ...state, phase: { name: 'live' }, startedAt: view.now, status: 'Reconnected' };
  // The recording up to the drop is complete and nothing else holds on to
  // it: it goes out now, under the session's tracking id, ahead of the part
  // recorded from here on.
  const earlierPart: SessionEffect[] = phase.earlierPath
    ? [{ kind: 'upload', target: { path: phase.earlierPath, duration: phase.duration } }]
    : [];
  // Stop was pressed while this attempt ran: end the session it opened.
  const next = phase.stopRequested ? beginStop(reopened, view) : stay(reopened);
  return withEffects(next, earlierPart);
}

function giveUpReconnecting(
  state: SessionState,
  phase: Extract<Phase, { name: 'reconnecting' }>,
  view: ViewInputs,
): Transition {
  const ended = endSession(state, view);
  if (phase.earlierPath) {
    return withEffects(beginUpload(ended.state, { path: phase.earlierPath, duration: phase.duration }), ended.effects);
  }
  return { state: { ...ended.state, status: 'Connection lost' }, effects: ended.effects };
}

function isPolling(state: SessionState, generation: number): boolean {
  return state.phase.name === 'saving' && state.generation === generation;
}

function pollWait(generation: number): SessionEffect {
  return { kind: 'wait', ms: SAVE_POLL_INTERVAL_MS, then: { type: 'pollDue', generation } };
}

function savingGaveUp(state: SessionState): SessionState {
  return { ...state, phase: { name: 'ended' }, status: 'Ready' };
}

function withEffects(next: Transition, before: SessionEffect[]): Transition {
  return { state: next.state, effects: [...before, ...next.effects] };
}
