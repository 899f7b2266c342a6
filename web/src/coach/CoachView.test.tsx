import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { authClient } from '../auth';
import type { CoachConfig } from '../coachConfig';
import { API_BASE_URL } from '../config';
import type { MockNative } from '../native-mock';
import type { EventName, Events } from '../native';
import { fileOf } from './testFiles';
import { CoachView, type CoachViewProps } from './CoachView';

const WS = 'wss://coach.test/ws';
const mock = () => window.__VANTORELL_IPC__ as MockNative;

function config(overrides: Partial<CoachConfig> = {}): CoachConfig {
  return { micDevice: '', speakerDevice: 'spk-1', serverUrl: WS, language: '', ...overrides };
}

function signIn(token: string | null = 'tok en') {
  vi.spyOn(authClient.auth, 'getSession').mockResolvedValue({
    data: { session: token ? { access_token: token } : null },
    error: null,
  } as never);
}

const json = (body: unknown, status = 200) =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

/** Answers the service's REST paths; anything else is a 404. */
function serve(routes: Record<string, () => Response>) {
  return vi.spyOn(globalThis, 'fetch').mockImplementation(async (input) => {
    const path = String(input).slice(API_BASE_URL.length);
    return routes[path]?.() ?? new Response('', { status: 404 });
  });
}

/** Lets pending promises settle, also under fake timers. */
const settle = () =>
  act(async () => {
    if (vi.isFakeTimers()) await vi.advanceTimersByTimeAsync(0);
    else await new Promise((resolve) => setTimeout(resolve, 0));
  });

async function renderCoach(props: Partial<CoachViewProps> = {}) {
  const all: CoachViewProps = {
    config: config(),
    onListeningChange: vi.fn(),
    onCompactChange: vi.fn(),
    onViewSession: vi.fn(),
    ...props,
  };
  const view = render(<CoachView {...all} />);
  await settle();
  return { ...view, props: all, update: (next: Partial<CoachViewProps>) => view.rerender(<CoachView {...all} {...next} />) };
}

// Tips and levels are drawn on the animation frame after their event: their
// emit waits for it.
const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));
const drawnOnNextFrame = (event: EventName) => event.startsWith('suggestion-') || event === 'audio-levels';
const emit = <K extends EventName>(event: K, payload: Events[K]) =>
  act(async () => {
    mock().emit(event, payload);
    if (!drawnOnNextFrame(event)) return;
    if (vi.isFakeTimers()) vi.advanceTimersToNextFrame();
    else await nextFrame();
  });
const click = async (name: string | RegExp) => {
  fireEvent.click(screen.getByRole('button', { name }));
  await settle();
};
const statusText = () => document.querySelector('.status')?.textContent;
const tips = () => [...document.querySelectorAll('.suggestion')].map((el) => el.textContent);
const startArgs = (n = -1) => mock().callsOf('start_coaching').at(n)?.args;

afterEach(() => {
  vi.useRealTimers();
});

describe('start', () => {
  it('starts a coaching session with the resume and the URL keys in order', async () => {
    signIn('a+b c');
    serve({ '/api/profile/resume': () => json({ resume_text: 'My CV' }) });
    const { props } = await renderCoach();
    expect(screen.getByText('Include my resume')).toBeTruthy();
    fireEvent.click(screen.getByText('Meeting Context'));
    fireEvent.change(screen.getByPlaceholderText(/meeting agenda/), { target: { value: '  Agenda  ' } });

    await click('Start Coaching');

    expect(startArgs()).toEqual({
      micDevice: null,
      speakerDevice: 'spk-1',
      serverUrl: `${WS}?token=a%2Bb%20c&mode=coaching&language=multi`,
      context: 'Agenda',
      mode: 'coaching',
      interviewType: null,
      includeResume: true,
    });
    expect(statusText()).toBe('Listening');
    expect(props.onListeningChange).toHaveBeenLastCalledWith(true);
    expect(screen.getByText('SPK')).toBeTruthy();
    expect(screen.getByText('Listening for conversation...')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Stop' })).toBeTruthy();
  });

  it('starts a practice interview with voice and type but no system audio', async () => {
    signIn('t');
    serve({ '/api/profile/resume': () => json({ resume_text: '' }) });
    await renderCoach({ config: config({ micDevice: 'mic-1', language: 'de' }) });
    expect(screen.queryByText('Include my resume')).toBeNull();
    fireEvent.click(screen.getByText('Practice Interview'));
    fireEvent.change(screen.getByLabelText('Interview type'), { target: { value: 'case' } });
    fireEvent.click(screen.getByLabelText('Voice interview'));

    await click('Start Interview');

    expect(startArgs()).toEqual({
      micDevice: 'mic-1',
      speakerDevice: null,
      serverUrl: `${WS}?token=t&mode=practice&language=de&voice=false`,
      context: null,
      mode: 'practice',
      interviewType: 'case',
      includeResume: false,
    });
    expect(statusText()).toBe('Interview started');
    expect(screen.queryByText('SPK')).toBeNull();
    expect(screen.getByText('Starting interview...')).toBeTruthy();
  });

  it('shows the failure as the only tip and keeps no session armed', async () => {
    signIn(null);
    await renderCoach();
    await click('Start Coaching');
    expect(statusText()).toBe('Error');
    expect(tips()).toEqual(['Error: Not authenticated']);
    expect(mock().callsOf('start_coaching')).toHaveLength(0);
    await emit('gemini-status', 'disconnected');
    expect(mock().callsOf('stop_coaching')).toHaveLength(0);

    signIn('t');
    mock().handle('start_coaching', () => Promise.reject('Already capturing'));
    await click('Start Coaching');
    expect(tips()).toEqual(['Already capturing']);
    expect(screen.getByRole('button', { name: 'Start Coaching' })).toBeTruthy();
  });
});

describe('coaching events', () => {
  it('streams, finishes and caps the tips, and follows the conversation', async () => {
    signIn();
    await renderCoach();
    fireEvent.click(screen.getByText('Practice Interview'));
    await click('Start Interview');

    await emit('suggestion-delta', 'partial one');
    await emit('suggestion-delta', '[Go, Rust] → Say');
    expect(document.querySelector('.suggestion.streaming')?.textContent).toBe('GoRust Say');
    await emit('suggestion-done', '');
    expect(document.querySelector('.suggestion.streaming')).toBeNull();
    expect(tips()).toEqual([]);
    for (let i = 1; i <= 13; i++) await emit('suggestion-done', `tip ${i}`);
    expect(tips()).toHaveLength(12);
    expect(tips()[0]).toBe('tip 2');
    // A full list drops its oldest tip; the others keep their elements.
    const tipElement = (text: string) => [...document.querySelectorAll('.suggestion')].find((el) => el.textContent === text);
    const last = tipElement('tip 13');
    await emit('suggestion-done', 'tip 14');
    expect(tips()[0]).toBe('tip 3');
    expect(tipElement('tip 13')).toBe(last);

    await emit('interviewer-text', 'Tell me about you');
    expect(screen.getByText('Analyzing conversation...')).toBeTruthy();
    await emit('turn-signal', 'anything');
    expect(screen.getByText('Your turn to respond...')).toBeTruthy();
    await emit('transcript-final', ['You', 'I build things']);
    await emit('transcript-final', ['Them', 'ignored']);
    await emit('interviewer-text', 'Why?');
    expect(screen.queryByText('Your turn to respond...')).toBeNull();
    expect([...document.querySelectorAll('.conv-msg')].map((el) => el.className + '|' + el.textContent)).toEqual([
      'conv-msg interviewer|InterviewerTell me about you',
      'conv-msg user|YouI build things',
      'conv-msg interviewer|InterviewerWhy?',
    ]);

    // Levels are drawn on the next animation frame.
    const micFill = () => (document.querySelector('.audio-ind-fill') as HTMLElement).style.width;
    await emit('audio-levels', { mic: 1 });
    await waitFor(() => expect(micFill()).toBe('100%'));
    await emit('audio-levels', { mic: null });
    await waitFor(() => expect(micFill()).toBe('0%'));
    await emit('gemini-status', 'connected');
    expect(statusText()).toBe('connected');
  });

  it('scrolls the tips and the conversation 50 ms after the events that ask for it', async () => {
    vi.useFakeTimers();
    signIn();
    await renderCoach();
    fireEvent.click(screen.getByText('Practice Interview'));
    await click('Start Interview');
    const panel = document.querySelector('.session-panel.tips .suggestions') as HTMLElement;
    Object.defineProperty(panel, 'scrollHeight', { configurable: true, value: 480 });
    const intoView = vi.fn();
    Element.prototype.scrollIntoView = intoView;

    await emit('suggestion-done', 'tip');
    await act(() => vi.advanceTimersByTimeAsync(49));
    expect(panel.scrollTop).toBe(0);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(panel.scrollTop).toBe(480);

    await emit('turn-signal', 'You');
    expect(intoView).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(50));
    expect(intoView).toHaveBeenCalledWith({ behavior: 'smooth' });
    expect(intoView.mock.contexts[0]).toBe(document.querySelector('.conversation-view')?.lastElementChild);
    delete (Element.prototype as Partial<Element>).scrollIntoView;
  });

  it('follows a streaming tip past the panel’s bottom at once, and scrolls smoothly when a tip starts and ends', async () => {
    vi.useFakeTimers();
    signIn();
    await renderCoach();
    await click('Start Coaching');
    const panel = document.querySelector('.suggestions') as HTMLElement;
    const visible = 100;
    let height = 0;
    let top = 0;
    const scrolls: Array<[number, string]> = [];
    Object.defineProperty(panel, 'clientHeight', { configurable: true, value: visible });
    Object.defineProperty(panel, 'scrollHeight', { configurable: true, get: () => height });
    Object.defineProperty(panel, 'scrollTop', {
      configurable: true,
      get: () => top,
      set: (value: number) => {
        scrolls.push([value, panel.style.scrollBehavior === 'auto' ? 'instant' : 'smooth']);
        top = Math.max(0, Math.min(value, height - visible));
      },
    });
    const piece = async (text: string, contentHeight: number, event: 'suggestion-delta' | 'suggestion-done' = 'suggestion-delta') => {
      height = contentHeight;
      await emit(event, text);
      await act(() => vi.advanceTimersByTimeAsync(100));
    };

    await piece('[a', 150);
    await piece('[a, b] → Say', 200);
    await piece('[a, b] → Say it', 200);
    await piece('[a, b] → Say it now', 260);
    await piece('[a, b] → Say it now', 260, 'suggestion-done');
    expect(scrolls).toEqual([
      [150, 'smooth'],
      [200, 'instant'],
      [260, 'instant'],
      [260, 'smooth'],
    ]);
    expect(panel.style.scrollBehavior).toBe('');
  });

  it('takes a burst of tips as one update and keeps the order of the events after it', async () => {
    signIn();
    await renderCoach();
    await click('Start Coaching');
    await act(async () => {
      for (let i = 1; i <= 500; i++) mock().emit('suggestion-done', `tip ${i}`);
      // Not a tip: the tips before it are handed over first, then it.
      mock().emit('transcript-final', ['Them', 'And then?']);
    });
    expect(tips()).toEqual(Array.from({ length: 12 }, (_, i) => `tip ${489 + i}`));
    expect(document.querySelector('.tip-thinking')?.textContent).toBe('Analyzing conversation...');
  });

  it('shows the keywords of the current tip in the compact bar and keeps the session across layouts', async () => {
    vi.useFakeTimers();
    signIn();
    const { update, props } = await renderCoach();
    await click('Start Coaching');
    fireEvent.click(screen.getByTitle('Compact mode'));
    expect(props.onCompactChange).toHaveBeenCalledWith(true);
    update({ compact: true });

    expect(document.querySelector('.compact-status')?.textContent).toBe('Listening...');
    await emit('transcript-final', ['Them', 'question']);
    expect(document.querySelector('.compact-status')?.textContent).toBe('Analyzing...');
    await emit('suggestion-done', '[Scale, Cost] → Mention both');
    await emit('suggestion-delta', 'context → no keywords');
    expect(document.querySelectorAll('.compact-keywords .keyword')).toHaveLength(0);
    await emit('suggestion-done', 'context → no keywords');
    await emit('suggestion-done', '[Scale, Cost] → Mention both');
    expect([...document.querySelectorAll('.compact-keywords .keyword')].map((el) => el.textContent)).toEqual(['Scale', 'Cost']);
    await act(() => vi.advanceTimersByTimeAsync(65_000));
    expect(document.querySelector('.compact-timer')?.textContent).toBe('1:05');

    update({ compact: false });
    expect(document.querySelector('.timer-elapsed')?.textContent).toBe('1:05');
    await click('Stop');
    expect(mock().callsOf('stop_coaching')).toHaveLength(1);
  });

  it('ends every subscription when the view goes, also those registered late', async () => {
    const early = render(<CoachView config={config()} onListeningChange={vi.fn()} onCompactChange={vi.fn()} onViewSession={vi.fn()} />);
    early.unmount();
    await settle();
    expect(mock().listenedEvents()).toEqual([]);

    const { unmount } = await renderCoach();
    expect(new Set(mock().listenedEvents())).toEqual(
      new Set([
        'suggestion-delta',
        'suggestion-done',
        'gemini-status',
        'audio-levels',
        'upload-status',
        'transcript-final',
        'interviewer-text',
        'turn-signal',
        'tracking-id',
      ]),
    );
    const outside = new Event('drop', { bubbles: true, cancelable: true });
    document.body.dispatchEvent(outside);
    expect(outside.defaultPrevented).toBe(true);

    unmount();
    await settle();
    expect(mock().listenedEvents()).toEqual([]);
    const after = new Event('drop', { bubbles: true, cancelable: true });
    document.body.dispatchEvent(after);
    expect(after.defaultPrevented).toBe(false);
  });
});

describe('stop and upload', () => {
  async function startCoaching(props: Partial<CoachViewProps> = {}) {
    signIn('tok');
    const view = await renderCoach(props);
    await click('Start Coaching');
    return view;
  }

  it('uploads the recording and offers the saved session', async () => {
    mock().handle('stop_coaching', () => '/tmp/rec.wav');
    mock().handle('upload_session', () => 'sess-9');
    const { props } = await startCoaching();
    await emit('tracking-id', 'trk-1');
    await emit('suggestion-done', 'a tip');
    await click('Stop');

    expect(mock().callsOf('upload_session')[0].args).toEqual({
      wavPath: '/tmp/rec.wav',
      apiUrl: API_BASE_URL,
      token: 'tok',
      duration: 0,
      context: null,
      trackingId: 'trk-1',
    });
    expect(statusText()).toBe('Session saved');
    expect(tips()).toEqual([]);
    expect(props.onListeningChange).toHaveBeenLastCalledWith(false);
    await click('View in History');
    expect(props.onViewSession).toHaveBeenCalledWith('sess-9');
    expect(screen.queryByText('View in History')).toBeNull();
  });

  it('starts the next session with silent meters', async () => {
    await startCoaching();
    const fills = () => [...document.querySelectorAll<HTMLElement>('.audio-ind-fill')].map((el) => el.style.width);
    await emit('audio-levels', { mic: 1, spk: 1 });
    await waitFor(() => expect(fills()).toEqual(['100%', '100%']));
    await click('Stop');
    await click('Start Coaching');
    expect(fills()).toEqual(['0%', '0%']);
  });

  it('maps a failed upload, retries it with the first duration and today’s context, and dismisses', async () => {
    vi.useFakeTimers();
    mock().handle('stop_coaching', () => '/tmp/rec.wav');
    mock().handle('upload_session', () => Promise.reject('upload failed 500 Internal Server Error: oops'));
    await startCoaching();
    await emit('upload-status', 'uploading');
    await act(() => vi.advanceTimersByTimeAsync(4_600));
    await click('Stop');

    expect(screen.getByText('Upload failed — server error')).toBeTruthy();
    expect(statusText()).toBe('Ready');
    expect(document.querySelector('.upload-status')).toBeNull();
    expect((screen.getByRole('button', { name: 'Start Coaching' }) as HTMLButtonElement).disabled).toBe(false);

    fireEvent.click(screen.getByText('Meeting Context'));
    fireEvent.change(screen.getByPlaceholderText(/meeting agenda/), { target: { value: 'added later' } });
    mock().handle('upload_session', () => 'sess-2');
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    await click('Retry');
    const retry = mock().callsOf('upload_session')[1].args;
    expect(retry).toMatchObject({ wavPath: '/tmp/rec.wav', duration: 5, context: 'added later' });
    expect(screen.queryByText('Upload failed — server error')).toBeNull();
    expect(statusText()).toBe('Session saved');
  });

  it('keeps the retry for a missing sign-in and clears the line with ✕', async () => {
    mock().handle('stop_coaching', () => '/tmp/rec.wav');
    await startCoaching();
    signIn(null);
    await click('Stop');
    expect(screen.getByText('Not authenticated — sign in and retry')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Retry' })).toBeTruthy();
    await click('✕');
    expect(document.querySelector('.upload-error')).toBeNull();
  });

  it('reports a stop without a recording and a failed stop', async () => {
    await startCoaching();
    await click('Stop');
    expect(screen.getByText('No recording file — audio capture may have failed')).toBeTruthy();
    expect(statusText()).toBe('Ready');

    await click('Start Coaching');
    expect(document.querySelector('.upload-error')).toBeNull();
    await emit('suggestion-done', 'kept');
    mock().handle('stop_coaching', () => Promise.reject('Not capturing'));
    await click('Stop');
    expect(screen.getByText('Stop failed: Not capturing')).toBeTruthy();
    expect(tips()).toEqual(['kept']);
    expect(screen.getByRole('button', { name: 'Start Coaching' })).toBeTruthy();
    await emit('gemini-status', 'disconnected');
    expect(mock().callsOf('stop_coaching')).toHaveLength(2);
  });

  it('keeps Start disabled while the upload compresses or sends', async () => {
    mock().handle('stop_coaching', () => '/tmp/rec.wav');
    mock().handle('upload_session', () => new Promise(() => {}));
    await startCoaching();
    await click('Stop');
    await emit('upload-status', 'compressing');
    expect(screen.getByText('Compressing audio...')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Start Coaching' }) as HTMLButtonElement).disabled).toBe(true);
    await emit('upload-status', 'done');
    expect(document.querySelector('.upload-status')).toBeNull();
    expect((screen.getByRole('button', { name: 'Start Coaching' }) as HTMLButtonElement).disabled).toBe(false);
  });
  it.each([
    ['coaching', 'Start Coaching', ['/tmp/rec.wav']],
    ['practice', 'Start Interview', []],
  ])('ends a running %s session when the view goes, and sends its recording unseen', async (mode, start, uploads) => {
    vi.useFakeTimers();
    signIn('tok');
    const fetchSpy = serve({});
    mock().handle('stop_coaching', () => (mode === 'coaching' ? '/tmp/rec.wav' : null));
    const { props, unmount } = await renderCoach();
    if (mode === 'practice') fireEvent.click(screen.getByText('Practice Interview'));
    await click(start);
    unmount();
    await settle();
    expect(mock().callsOf('stop_coaching')).toHaveLength(1);
    expect(mock().callsOf('upload_session').map((call) => call.args.wavPath)).toEqual(uploads);
    expect(props.onListeningChange).toHaveBeenLastCalledWith(false);
    // Nobody is left to tell of a practice session found: it is not looked for.
    await act(() => vi.advanceTimersByTimeAsync(40_000));
    expect(fetchSpy.mock.calls.filter(([url]) => String(url).includes('/api/sessions'))).toEqual([]);
  });

  it('runs a whole session under the development mode’s second mount', async () => {
    signIn('tok');
    mock().handle('stop_coaching', () => '/tmp/rec.wav');
    const onListeningChange = vi.fn();
    render(
      <StrictMode>
        <CoachView config={config()} onListeningChange={onListeningChange} onCompactChange={vi.fn()} onViewSession={vi.fn()} />
      </StrictMode>,
    );
    await settle();
    await click('Start Coaching');
    await emit('suggestion-done', 'a tip');
    expect(tips()).toEqual(['a tip']);
    await click('Stop');
    expect(mock().callsOf('upload_session')).toHaveLength(1);
    expect(statusText()).toBe('Session saved');
    expect(onListeningChange.mock.calls).toEqual([[true], [false]]);
  });
});

describe('practice save poll', () => {
  async function stopPractice(sessions: () => Response) {
    vi.useFakeTimers();
    signIn();
    const fetchSpy = serve({ '/api/sessions?limit=1': sessions });
    await renderCoach();
    fireEvent.click(screen.getByText('Practice Interview'));
    await click('Start Interview');
    await click('Stop');
    const polls = () => fetchSpy.mock.calls.filter(([url]) => String(url).endsWith('limit=1')).length;
    return { polls };
  }

  it('finds the session created since the start', async () => {
    let answers = 0;
    const { polls } = await stopPractice(() => {
      answers++;
      if (answers === 1) return json([{ id: 'old', created_at: '2000-01-01T00:00:00Z' }]);
      if (answers === 2) return new Response('', { status: 500 });
      return json([{ id: 'new', created_at: new Date(Date.now() + 1000).toISOString() }]);
    });
    expect(statusText()).toBe('Saving session...');
    await act(() => vi.advanceTimersByTimeAsync(2_999));
    expect(polls()).toBe(0);
    await act(() => vi.advanceTimersByTimeAsync(6_001));
    expect(polls()).toBe(3);
    expect(statusText()).toBe('Session saved');
    expect(screen.getByText('View in History')).toBeTruthy();
  });

  it('gives up after ten tries on sessions older than the start', async () => {
    const { polls } = await stopPractice(() => json([{ id: 'old', created_at: '2000-01-01T00:00:00Z' }]));
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(polls()).toBe(10);
    expect(statusText()).toBe('Ready');
  });

  it('ends silently when a new session starts before it finds anything', async () => {
    const { polls } = await stopPractice(() => json([{ id: 'new', created_at: new Date(Date.now() + 60_000).toISOString() }]));
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    await click('Start Interview');
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(polls()).toBe(0);
    expect(statusText()).toBe('Interview started');
    expect(screen.queryByText('Session saved')).toBeNull();
  });

  it('ends at once without a sign-in', async () => {
    vi.useFakeTimers();
    signIn();
    await renderCoach();
    fireEvent.click(screen.getByText('Practice Interview'));
    await click('Start Interview');
    signIn(null);
    await click('Stop');
    expect(statusText()).toBe('Ready');
  });
});

describe('reconnection', () => {
  async function runningCoaching(props: Partial<CoachViewProps> = {}) {
    vi.useFakeTimers();
    signIn('tok');
    const view = await renderCoach(props);
    fireEvent.click(screen.getByText('Meeting Context'));
    fireEvent.change(screen.getByPlaceholderText(/meeting agenda/), { target: { value: 'Agenda' } });
    await click('Start Coaching');
    await emit('tracking-id', 'trk/1');
    await emit('transcript-final', ['You', 'Hello there']);
    await emit('suggestion-done', 'kept tip');
    return view;
  }

  it('reopens the session with the tracking id after failed attempts 2 s apart', async () => {
    await runningCoaching();
    mock().handle('stop_coaching', () => '/tmp/first.wav');
    let attempts = 0;
    mock().handle('start_coaching', () => (++attempts < 3 ? Promise.reject('server closed before ready') : null));
    await act(() => vi.advanceTimersByTimeAsync(7_000));

    await emit('gemini-status', 'disconnected');
    await settle();
    expect(mock().callsOf('stop_coaching')).toHaveLength(1);
    expect(mock().callsOf('start_coaching')).toHaveLength(2);
    expect(statusText()).toBe('Reconnecting... (1/3)');
    await emit('gemini-status', 'disconnected');
    await act(() => vi.advanceTimersByTimeAsync(1_999));
    expect(mock().callsOf('start_coaching')).toHaveLength(2);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(statusText()).toBe('Reconnecting... (2/3)');
    await act(() => vi.advanceTimersByTimeAsync(2_000));

    expect(mock().callsOf('stop_coaching')).toHaveLength(1);
    expect(startArgs()).toEqual({
      micDevice: null,
      speakerDevice: 'spk-1',
      serverUrl: `${WS}?token=tok&mode=coaching&language=multi&reconnect_id=trk%2F1`,
      context: 'Agenda\n\n---\nPrevious conversation:\nYou: Hello there',
      mode: 'coaching',
      interviewType: null,
      includeResume: false,
    });
    expect(statusText()).toBe('Reconnected');
    expect(tips()).toEqual(['kept tip']);
    expect(document.querySelector('.timer-elapsed')?.textContent).toBe('0:00');
    // The part recorded before the drop goes out at once, under the same id.
    expect(mock().callsOf('upload_session').map((c) => c.args)).toMatchObject([
      { wavPath: '/tmp/first.wav', duration: 7, trackingId: 'trk/1' },
    ]);

    mock().handle('stop_coaching', () => '/tmp/second.wav');
    await act(() => vi.advanceTimersByTimeAsync(3_000));
    await click('Stop');
    expect(mock().callsOf('upload_session').map((c) => c.args)).toMatchObject([
      { wavPath: '/tmp/first.wav', duration: 7, trackingId: 'trk/1' },
      { wavPath: '/tmp/second.wav', duration: 3, trackingId: 'trk/1' },
    ]);
  });

  it('ends after three failures and uploads the first recording', async () => {
    const { props } = await runningCoaching();
    mock().handle('stop_coaching', () => '/tmp/first.wav');
    mock().handle('start_coaching', () => Promise.reject('nope'));
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    await emit('gemini-status', 'disconnected');
    await act(() => vi.advanceTimersByTimeAsync(4_000));

    expect(mock().callsOf('start_coaching')).toHaveLength(4);
    expect(mock().callsOf('upload_session')[0].args).toMatchObject({ wavPath: '/tmp/first.wav', duration: 10, trackingId: 'trk/1' });
    expect(statusText()).toBe('Session saved');
    expect(tips()).toEqual([]);
    expect(props.onListeningChange).toHaveBeenLastCalledWith(false);
  });

  it('asks for the main view and says the connection is lost without a recording', async () => {
    const { props, update } = await runningCoaching();
    update({ compact: true });
    mock().handle('start_coaching', () => Promise.reject('nope'));
    await emit('gemini-status', 'disconnected');
    await act(() => vi.advanceTimersByTimeAsync(4_000));
    expect(props.onCompactChange).toHaveBeenLastCalledWith(false);
    update({ compact: false });
    expect(statusText()).toBe('Connection lost');
  });

  it('ends a practice session or one without a tracking id as after Stop', async () => {
    vi.useFakeTimers();
    signIn();
    await renderCoach();
    await click('Start Coaching');
    await emit('gemini-status', 'disconnected');
    await settle();
    expect(mock().callsOf('start_coaching')).toHaveLength(1);
    expect(mock().callsOf('stop_coaching')).toHaveLength(1);
    expect(screen.getByText('No recording file — audio capture may have failed')).toBeTruthy();
  });

  it('ends the session once the running attempt is done when Stop is pressed meanwhile', async () => {
    await runningCoaching();
    mock().handle('start_coaching', () => Promise.reject('nope'));
    await emit('gemini-status', 'disconnected');
    await settle();
    await click('Stop');
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(mock().callsOf('start_coaching')).toHaveLength(2);
    expect(screen.getByRole('button', { name: 'Start Coaching' })).toBeTruthy();
  });
});

describe('context panel', () => {
  it('appends dropped and chosen files, shows their chips and errors, and clears', async () => {
    await renderCoach();
    const section = screen.getByTestId('context-section');
    fireEvent.dragOver(section);
    expect(section.className).toContain('drag-over');
    fireEvent.drop(section, { dataTransfer: { files: [fileOf('First text', 'a.txt')], getData: () => '' } });
    await settle();
    expect(section.className).not.toContain('drag-over');
    const input = screen.getByTestId('context-file') as HTMLInputElement;
    fireEvent.change(input, { target: { files: [fileOf('  Second text \n', 'b.md')] } });
    await settle();

    expect((screen.getByRole('textbox') as HTMLTextAreaElement).value).toBe('First text\n\n--- b.md ---\nSecond text');
    expect([...document.querySelectorAll('.file-chip')].map((el) => el.textContent)).toEqual(['a.txt', 'b.md']);

    fireEvent.drop(section, { dataTransfer: { files: [], getData: (type: string) => (type === 'text/plain' ? 'hi' : '') } });
    await settle();
    expect(document.querySelector('.context-error')?.textContent).toBe('Drop failed — unsupported drop type');

    fireEvent.change(input, { target: { files: [fileOf('broken', 'cv.docx')] } });
    await waitFor(() => expect(document.querySelector('.context-error')?.textContent).toMatch(/^\w*Error: /));
    expect(input.value).toBe('');
    fireEvent.change(input, { target: { files: [fileOf('   ', 'empty.txt')] } });
    await settle();
    expect(document.querySelector('.context-error')?.textContent).toBe('No text extracted from file');

    await click('Clear');
    expect((screen.getByRole('textbox') as HTMLTextAreaElement).value).toBe('');
    expect(document.querySelector('.file-chips')).toBeNull();
  });
  it('reads a dropped file path only after the user confirmed it, and never a network path', async () => {
    mock().handle('read_file_bytes', (args) => btoa(`text of ${String(args.path)}`));
    await renderCoach();
    const section = screen.getByTestId('context-section');
    const dropUri = (uri: string) =>
      fireEvent.drop(section, { dataTransfer: { files: [], getData: (type: string) => (type === 'text/uri-list' ? uri : '') } });
    const prompt = () => document.querySelector('.drop-confirm');

    // A drag from a web page carries only the URL: nothing is read until the user says so.
    dropUri('file:///home/ada/.aws/credentials.txt');
    await settle();
    expect(prompt()?.querySelector('.drop-confirm-text')?.textContent).toBe('Attach /home/ada/.aws/credentials.txt?');
    await click('Cancel');
    expect(prompt()).toBeNull();
    expect(mock().callsOf('read_file_bytes')).toEqual([]);

    // A type the attachments refuse is refused without asking; a network path outright.
    dropUri('file:///home/ada/.ssh/id_ed25519');
    await settle();
    expect(prompt()).toBeNull();
    fireEvent.click(document.querySelector('.context-toggle')!);
    expect(document.querySelector('.context-error')?.textContent).toBe('Unsupported file type: .id_ed25519');
    dropUri('file:////attacker.example/share/notes.txt');
    await settle();
    expect(prompt()).toBeNull();
    expect(document.querySelector('.context-error')?.textContent).toBe(
      'Drop refused — network paths are not read: //attacker.example/share/notes.txt',
    );
    expect(mock().callsOf('read_file_bytes')).toEqual([]);

    dropUri('file:///C:/My%20Docs/cv.txt');
    await settle();
    await click('Attach');
    await settle();
    expect(prompt()).toBeNull();
    expect(mock().callsOf('read_file_bytes').map((call) => call.args)).toEqual([{ path: 'C:/My Docs/cv.txt' }]);
    expect((screen.getByRole('textbox') as HTMLTextAreaElement).value).toBe('text of C:/My Docs/cv.txt');
    expect([...document.querySelectorAll('.file-chip')].map((el) => el.textContent)).toEqual(['cv.txt']);
  });
});
