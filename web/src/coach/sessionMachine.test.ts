import { describe, expect, it } from 'vitest';
import {
  initialSession,
  isArmed,
  isListening,
  RECONNECT_DELAY_MS,
  SAVE_POLL_TRIES,
  startCoachingArgs,
  transition,
  type SessionAction,
  type SessionEffect,
  type SessionState,
  type ViewInputs,
} from './sessionMachine';

const view = (overrides: Partial<ViewInputs> = {}): ViewInputs => ({
  config: { micDevice: '', speakerDevice: 'spk-1', serverUrl: 'wss://coach.test/ws', language: '' },
  mode: 'coaching',
  interviewType: 'behavioral',
  voice: true,
  context: '  Agenda ',
  includeResume: true,
  compact: false,
  now: 10_000,
  ...overrides,
});

/** Runs the actions in turn; gives the last state and every effect asked for on the way. */
function play(actions: SessionAction[], from: SessionState = initialSession, inputs: ViewInputs = view()) {
  let state = from;
  const effects: SessionEffect[] = [];
  for (const action of actions) {
    const next = transition(state, action, inputs);
    state = next.state;
    effects.push(...next.effects);
  }
  return { state, effects };
}

const kinds = (effects: SessionEffect[]) => effects.map((effect) => effect.kind);
const started: SessionAction[] = [
  { type: 'start' },
  { type: 'sending', purpose: 'start', generation: 1 },
  { type: 'opened', purpose: 'start', generation: 1 },
];
const live = play([...started, { type: 'trackingId', id: 'trk/1' }, { type: 'userLine', text: 'Hello' }]).state;
const drop: SessionAction = { type: 'connection', status: 'disconnected' };
const fail: SessionAction = { type: 'openFailed', purpose: 'reconnect', generation: 1, error: 'nope' };

describe('start', () => {
  it('builds the URL and the arguments once, arms on sending and goes live on success', () => {
    const pressed = play([{ type: 'start' }], { ...initialSession, uploadError: 'old', saved: true });
    expect(pressed.state).toMatchObject({
      phase: { name: 'starting', armed: false },
      status: 'Connecting...',
      uploadError: '',
      saved: false,
      generation: 1,
    });
    const open = pressed.effects.find((effect) => effect.kind === 'open');
    expect(open?.kind === 'open' && startCoachingArgs(open.request, 'a b')).toEqual({
      micDevice: null,
      speakerDevice: 'spk-1',
      serverUrl: 'wss://coach.test/ws?token=a%20b&mode=coaching&language=multi',
      context: 'Agenda',
      mode: 'coaching',
      interviewType: null,
      includeResume: true,
    });
    expect(isArmed(pressed.state.phase)).toBe(false);
    expect(isArmed(play([{ type: 'sending', purpose: 'start', generation: 1 }], pressed.state).state.phase)).toBe(true);

    const { state } = play(started, { ...initialSession, suggestions: ['old'] }, view({ now: 5_000 }));
    expect(state).toMatchObject({ phase: { name: 'live' }, status: 'Listening', startedAt: 5_000, suggestions: [] });
  });

  it('asks a practice interview with voice and type, and no system audio', () => {
    const { effects } = play(
      [{ type: 'start' }],
      initialSession,
      view({ mode: 'practice', voice: false, interviewType: 'case' }),
    );
    const open = effects.find((effect) => effect.kind === 'open');
    expect(open?.kind === 'open' && startCoachingArgs(open.request, 't')).toMatchObject({
      speakerDevice: null,
      serverUrl: 'wss://coach.test/ws?token=t&mode=practice&language=multi&voice=false',
      interviewType: 'case',
    });
  });

  it('shows a failed start as the only tip and leaves nothing armed', () => {
    const { state, effects } = play([
      { type: 'start' },
      { type: 'sending', purpose: 'start', generation: 1 },
      { type: 'openFailed', purpose: 'start', generation: 1, error: 'Already capturing' },
    ]);
    expect(state).toMatchObject({ phase: { name: 'idle' }, status: 'Error', suggestions: ['Already capturing'] });
    expect(kinds(effects)).toEqual(['listeningChanged', 'open', 'listeningChanged']);
    expect(play([drop], state).effects).toEqual([]);
  });
});

describe('the shell is told while a native session is held', () => {
  const reports = (effects: SessionEffect[]) =>
    effects.flatMap((effect) => (effect.kind === 'listeningChanged' ? [effect.listening] : []));
  const sent: SessionAction[] = [{ type: 'start' }, { type: 'sending', purpose: 'start', generation: 1 }];
  const withId = { ...initialSession, trackingId: 'trk' };
  it.each<[string, SessionAction[], boolean[], string]>([
    ['a start that fails', [...sent, { type: 'openFailed', purpose: 'start', generation: 1, error: 'x' }], [true, false], 'idle'],
    ['a start, then Stop', [...started, { type: 'stop' }, { type: 'closed', purpose: 'stop', path: null }], [true, false], 'ended'],
    [
      'a drop before the start answers, then a reconnection',
      [
        ...sent,
        drop,
        { type: 'closed', purpose: 'reconnect', path: '/tmp/first.wav' },
        { type: 'opened', purpose: 'start', generation: 1 },
        { type: 'opened', purpose: 'reconnect', generation: 1 },
      ],
      [true],
      'live',
    ],
    [
      'a drop before the start answers, and the reconnection given up',
      [...sent, drop, { type: 'closed', purpose: 'reconnect', path: null }, fail, { type: 'reconnectDue' }, fail, { type: 'reconnectDue' }, fail],
      [true, false],
      'ended',
    ],
  ])('%s', (_, actions, told, phase) => {
    const { state, effects } = play(actions, withId);
    expect(reports(effects)).toEqual(told);
    expect(state.phase.name).toBe(phase);
  });
});

describe('Stop and the view going while the session starts or runs', () => {
  const starting = play([{ type: 'start' }], initialSession, view({ now: 1_000 })).state;
  const sending: SessionAction = { type: 'sending', purpose: 'start', generation: 1 };

  it('places the stop right after the start, at once once it is sent or as soon as it is', () => {
    const armed = play([sending, { type: 'stop' }], starting, view({ now: 4_000 }));
    expect(kinds(armed.effects)).toEqual(['close']);
    expect(armed.state.phase).toMatchObject({ name: 'stopping', duration: 3 });

    const early = play([{ type: 'stop' }], starting);
    expect(early.effects).toEqual([]);
    expect(early.state.phase).toMatchObject({ name: 'starting', stopRequested: true });
    const placed = play([sending], early.state);
    expect(kinds(placed.effects)).toEqual(['close']);

    // The start's own answer changes nothing; the recording goes out as after any Stop.
    const after = play(
      [{ type: 'opened', purpose: 'start', generation: 1 }, { type: 'closed', purpose: 'stop', path: '/tmp/r.wav' }],
      armed.state,
    );
    expect(after.effects.at(-1)).toEqual({ kind: 'upload', target: { path: '/tmp/r.wav', duration: 3 } });
  });

  it.each([
    ['coaching', view()],
    ['practice', view({ mode: 'practice' })],
  ])('a %s session stopped before its capture began ends with no error line and no save poll', (_, inputs) => {
    const { state, effects } = play(
      [{ type: 'start' }, sending, { type: 'stop' }, { type: 'closed', purpose: 'stop', path: null }],
      initialSession,
      inputs,
    );
    expect(state).toMatchObject({ phase: { name: 'ended' }, status: 'Ready', uploadError: '' });
    expect(kinds(effects)).not.toContain('checkSignedIn');
  });

  it("takes no earlier start's answer for the next start's", () => {
    const stopped = play([sending, { type: 'stop' }, { type: 'closed', purpose: 'stop', path: '/p' }], starting).state;
    const next = play([{ type: 'start' }, { type: 'opened', purpose: 'start', generation: 1 }], stopped).state;
    expect(next.phase).toMatchObject({ name: 'starting' });
  });

  it('ends a session still held when the view goes, and sends its recording unseen', () => {
    const left = play([{ type: 'leave' }, { type: 'closed', purpose: 'stop', path: '/tmp/r.wav' }], live, view({ compact: true }));
    expect(kinds(left.effects)).toEqual(['close', 'listeningChanged', 'showMainView', 'upload']);

    const practice = view({ mode: 'practice' });
    const practiceLeft = play([...started, { type: 'leave' }, { type: 'closed', purpose: 'stop', path: null }], initialSession, practice);
    expect(kinds(practiceLeft.effects)).not.toContain('checkSignedIn');
    expect(practiceLeft.state.phase.name).toBe('ended');

    const reconnecting = play([drop, { type: 'leave' }, { type: 'closed', purpose: 'reconnect', path: '/tmp/first.wav' }], live);
    expect(reconnecting.effects.at(-1)).toMatchObject({ kind: 'upload', target: { path: '/tmp/first.wav' } });

    const idle = { ...initialSession, status: 'Session saved' };
    expect(play([{ type: 'leave' }], idle).state).toBe(idle);
  });
});

describe('reconnection', () => {
  it('ends the dropped session, then tries three times 2 s apart with the tracking id', () => {
    const dropped = play([drop], live, view({ now: 17_400 }));
    expect(dropped.state).toMatchObject({
      status: 'Reconnecting...',
      phase: { name: 'reconnecting', attempt: 0, duration: 7 },
    });
    expect(dropped.effects).toEqual([{ kind: 'close', purpose: 'reconnect' }]);
    expect(isListening(dropped.state.phase) && !isArmed(dropped.state.phase)).toBe(true);

    const first = play([{ type: 'closed', purpose: 'reconnect', path: '/tmp/first.wav' }], dropped.state);
    const [open] = first.effects;
    expect(open.kind === 'open' && startCoachingArgs(open.request, 'tok')).toEqual({
      micDevice: null,
      speakerDevice: 'spk-1',
      serverUrl: 'wss://coach.test/ws?token=tok&mode=coaching&language=multi&reconnect_id=trk%2F1',
      context: 'Agenda\n\n---\nPrevious conversation:\nYou: Hello',
      mode: 'coaching',
      interviewType: null,
      includeResume: false,
    });

    const once = play([fail], first.state);
    expect(once.state.status).toBe('Reconnecting... (1/3)');
    expect(once.effects).toEqual([{ kind: 'wait', ms: RECONNECT_DELAY_MS, then: { type: 'reconnectDue' } }]);
    const twice = play([{ type: 'reconnectDue' }, fail], once.state);
    expect(twice.state.status).toBe('Reconnecting... (2/3)');
    expect(kinds(twice.effects)).toEqual(['open', 'wait']);

    const back = play(
      [{ type: 'reconnectDue' }, { type: 'opened', purpose: 'reconnect', generation: 1 }],
      twice.state,
      view({ now: 30_000 }),
    );
    expect(back.state).toMatchObject({
      phase: { name: 'live' },
      status: 'Reconnected',
      startedAt: 30_000,
      suggestions: [],
    });
    expect(back.state.conversation).toEqual([{ speaker: 'You', text: 'Hello' }]);
  });

  it('sends the recording before the drop once reconnected, then the one after it at the stop', () => {
    const dropped = play([drop], live, view({ now: 17_400 }));
    const back = play(
      [{ type: 'closed', purpose: 'reconnect', path: '/tmp/first.wav' }, { type: 'opened', purpose: 'reconnect', generation: 1 }],
      dropped.state,
      view({ now: 20_000 }),
    );
    expect(back.state).toMatchObject({ phase: { name: 'live' }, status: 'Reconnected' });
    expect(back.effects.at(-1)).toEqual({ kind: 'upload', target: { path: '/tmp/first.wav', duration: 7 } });

    const first = play([{ type: 'uploaded', id: 's-1' }], back.state);
    expect(first.state).toMatchObject({ phase: { name: 'live' }, status: 'Reconnected', saved: false });
    const failed = play([{ type: 'uploadFailed', target: { path: '/tmp/first.wav', duration: 7 }, error: 'x' }], back.state);
    expect(failed.state).toMatchObject({ status: 'Reconnected', retryTarget: { path: '/tmp/first.wav', duration: 7 } });
    const stopped = play(
      [{ type: 'stop' }, { type: 'closed', purpose: 'stop', path: '/tmp/second.wav' }],
      first.state,
      view({ now: 25_000 }),
    );
    expect(stopped.effects.filter((effect) => effect.kind === 'upload')).toEqual([
      { kind: 'upload', target: { path: '/tmp/second.wav', duration: 5 } },
    ]);
  });

  it('sends the recording before the drop also when stop was pressed during the reconnection', () => {
    const reconnecting = play(
      [drop, { type: 'closed', purpose: 'reconnect', path: '/tmp/first.wav' }, { type: 'stop' }],
      live,
      view({ now: 17_400 }),
    );
    const back = play([{ type: 'opened', purpose: 'reconnect', generation: 1 }], reconnecting.state);
    expect(back.effects).toContainEqual({ kind: 'upload', target: { path: '/tmp/first.wav', duration: 7 } });
    expect(back.effects).toContainEqual({ kind: 'close', purpose: 'stop' });
  });

  const closed: SessionAction = { type: 'closed', purpose: 'reconnect', path: '/tmp/first.wav' };
  const due: SessionAction = { type: 'reconnectDue' };
  const stop: SessionAction = { type: 'stop' };
  it.each([
    ['three failed attempts', [closed, fail, due, fail, due, fail], 3],
    ['Stop while the dropped session is ended', [stop, closed], 0],
    ['Stop during an attempt that fails', [closed, stop, fail], 1],
    ['Stop during the wait', [closed, fail, stop, due], 1],
  ] as Array<[string, SessionAction[], number]>)(
    '%s: the session ends with no wait after and the first recording is uploaded',
    (_, actions, attempts) => {
      const dropped = play([drop], live, view({ now: 13_000 })).state;
      const { state, effects } = play(actions, dropped, view({ compact: true }));
      expect(effects.filter((effect) => effect.kind === 'open')).toHaveLength(attempts);
      expect(kinds(effects).slice(-3)).toEqual(['listeningChanged', 'showMainView', 'upload']);
      expect(effects.at(-1)).toEqual({ kind: 'upload', target: { path: '/tmp/first.wav', duration: 3 } });
      expect(state).toMatchObject({
        phase: { name: 'uploading' },
        status: 'Processing...',
        suggestions: [],
        startedAt: null,
      });
    },
  );

  it('says the connection is lost when nothing was recorded', () => {
    const { state } = play(
      [
        drop,
        { type: 'closeFailed', purpose: 'reconnect', error: 'x' },
        fail,
        { type: 'reconnectDue' },
        fail,
        { type: 'reconnectDue' },
        fail,
      ],
      live,
    );
    expect(state).toMatchObject({ phase: { name: 'ended' }, status: 'Connection lost' });
  });

  it('ends a session that Stop was pressed for once its attempt succeeds', () => {
    const { state, effects } = play(
      [
        drop,
        { type: 'closed', purpose: 'reconnect', path: null },
        { type: 'stop' },
        { type: 'opened', purpose: 'reconnect', generation: 1 },
      ],
      live,
    );
    expect(state.phase.name).toBe('stopping');
    expect(effects.at(-1)).toEqual({ kind: 'close', purpose: 'stop' });
  });

  it("lets a drop during the start own the session: the start's own answer changes nothing after it", () => {
    const sent = play([{ type: 'start' }, { type: 'sending', purpose: 'start', generation: 1 }], {
      ...initialSession,
      trackingId: 'trk',
    }).state;
    const dropped = play([drop], sent);
    expect(dropped.state.phase).toMatchObject({ name: 'reconnecting', attempt: 0 });
    for (const late of [
      { type: 'opened', purpose: 'start', generation: 1 },
      { type: 'openFailed', purpose: 'start', generation: 1, error: 'x' },
    ] as SessionAction[]) {
      expect(play([late], dropped.state).state).toBe(dropped.state);
    }
  });

  it('starts no second reconnection for a drop while one runs', () => {
    const dropped = play([drop], live).state;
    const again = play([drop], dropped);
    expect(again.effects).toEqual([]);
    expect(again.state.phase).toEqual(dropped.phase);
    expect(again.state.status).toBe('disconnected');
  });

  it.each([
    ['practice mode', view({ mode: 'practice' }), live],
    ['no tracking id', view(), play(started).state],
  ])('%s: the connection is lost and the session stopped', (_, inputs, from) => {
    const { state, effects } = play([drop], from, inputs);
    expect(state).toMatchObject({ status: 'Connection lost', phase: { name: 'stopping' } });
    expect(effects).toEqual([{ kind: 'close', purpose: 'stop' }]);
  });
});

describe('stop and what follows', () => {
  const stopped = (path: string | null, inputs = view()) =>
    play(
      [{ type: 'tipDone', text: 'a tip' }, { type: 'stop' }, { type: 'closed', purpose: 'stop', path }],
      live,
      inputs,
    );

  it('uploads a coaching recording with the duration at the stop', () => {
    const { state, effects } = stopped('/tmp/rec.wav', view({ now: 14_500 }));
    expect(effects).toEqual([
      { kind: 'close', purpose: 'stop' },
      { kind: 'listeningChanged', listening: false },
      { kind: 'upload', target: { path: '/tmp/rec.wav', duration: 5 } },
    ]);
    expect(state).toMatchObject({ phase: { name: 'uploading' }, status: 'Processing...', suggestions: [] });
    expect(play([{ type: 'uploaded', id: '' }], state).state).toMatchObject({
      phase: { name: 'ended' },
      saved: true,
      savedSessionId: '',
      status: 'Session saved',
    });
  });

  it('keeps the retry target of a failed upload and retries it', () => {
    const failed = play(
      [
        { type: 'uploadProgress', status: 'uploading' },
        { type: 'uploadFailed', target: { path: '/p', duration: 5 }, error: 'upload failed 503 x' },
      ],
      stopped('/p').state,
    );
    expect(failed.state).toMatchObject({
      uploadError: 'Upload failed — server error',
      retryTarget: { path: '/p', duration: 5 },
      uploadStatus: '',
      status: 'Ready',
    });
    const retried = play([{ type: 'retryUpload' }], failed.state);
    expect(retried.effects).toEqual([{ kind: 'upload', target: { path: '/p', duration: 5 } }]);
    expect(retried.state).toMatchObject({ phase: { name: 'uploading' }, uploadError: '' });
  });

  it('applies an upload that ends after the next start without leaving that session', () => {
    const next = play([{ type: 'start' }, { type: 'uploaded', id: 's1' }], stopped('/p').state).state;
    expect(next).toMatchObject({ phase: { name: 'starting' }, status: 'Session saved', saved: true });
  });

  it('reports a stop without a recording, and a failed stop keeps the tips', () => {
    expect(stopped(null).state).toMatchObject({
      phase: { name: 'ended' },
      uploadError: 'No recording file — audio capture may have failed',
      status: 'Ready',
    });
    const failed = play(
      [
        { type: 'tipDone', text: 'kept' },
        { type: 'stop' },
        { type: 'closeFailed', purpose: 'stop', error: 'Not capturing' },
      ],
      live,
      view({ compact: true }),
    );
    expect(failed.state).toMatchObject({
      phase: { name: 'ended' },
      uploadError: 'Stop failed: Not capturing',
      suggestions: ['kept'],
      status: 'Ready',
    });
    expect(kinds(failed.effects)).toEqual(['close', 'listeningChanged']);
  });

  it('ignores a second Stop while the first runs', () => {
    expect(play([{ type: 'stop' }, { type: 'stop' }], live).effects).toEqual([{ kind: 'close', purpose: 'stop' }]);
  });
});

describe('practice save poll', () => {
  const practice = view({ mode: 'practice', now: 20_000 });
  const saving = play(
    [...started, { type: 'stop' }, { type: 'closed', purpose: 'stop', path: null }],
    initialSession,
    practice,
  );
  const generation = saving.state.generation;
  const older = { id: 'old', created_at: new Date(19_000).toISOString() };

  it('asks after each wait until it finds a session created since the start', () => {
    expect(saving.state).toMatchObject({ phase: { name: 'saving' }, status: 'Saving session...' });
    expect(saving.effects.at(-1)).toEqual({ kind: 'checkSignedIn', generation });
    const asked = play(
      [
        { type: 'pollSignedIn', generation, signedIn: true },
        { type: 'pollDue', generation },
      ],
      saving.state,
    );
    expect(kinds(asked.effects)).toEqual(['wait', 'findSaved']);
    const found = play(
      [{ type: 'pollAnswer', generation, found: { id: 'new', created_at: new Date(20_000).toISOString() } }],
      asked.state,
    );
    expect(found.state).toMatchObject({
      phase: { name: 'ended' },
      saved: true,
      savedSessionId: 'new',
      status: 'Session saved',
    });
  });

  it(`gives up after ${SAVE_POLL_TRIES} answers that are older than the start`, () => {
    const answers: SessionAction[] = Array.from({ length: SAVE_POLL_TRIES }, () => ({
      type: 'pollAnswer',
      generation,
      found: older,
    }));
    const { state, effects } = play(answers, saving.state);
    expect(effects.filter((effect) => effect.kind === 'wait')).toHaveLength(SAVE_POLL_TRIES - 1);
    expect(state).toMatchObject({ phase: { name: 'ended' }, status: 'Ready' });
  });

  it('ends silently once a new start raised the counter', () => {
    const restarted = play([{ type: 'start' }], saving.state).state;
    const late = play(
      [{ type: 'pollAnswer', generation, found: { id: 'x', created_at: new Date(30_000).toISOString() } }],
      restarted,
    );
    expect(late.state).toBe(restarted);
    expect(late.effects).toEqual([]);
  });
});
