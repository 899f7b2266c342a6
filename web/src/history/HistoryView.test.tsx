import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { SessionRecord } from '../api';
import { authClient } from '../auth';
import { API_BASE_URL } from '../config';
import {
  formatDuration,
  scoreLevel,
  TRANSCRIPT_LINE_PIECE_CHARS,
  TRANSCRIPT_PAGE_LINES,
  transcriptPageLines,
  transcriptPages,
  transcriptTurns,
} from './format';
import { HistoryView } from './HistoryView';

function signIn(token: string | null = 'tok') {
  vi.spyOn(authClient.auth, 'getSession').mockResolvedValue({
    data: { session: token ? { access_token: token } : null },
    error: null,
  } as never);
}

const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });

function serve(routes: Record<string, () => Response>) {
  return vi.spyOn(globalThis, 'fetch').mockImplementation(async (input) => {
    const path = String(input).slice(API_BASE_URL.length);
    const route = routes[path];
    if (!route) throw new TypeError('Failed to fetch');
    return route();
  });
}

const settle = () =>
  act(async () => {
    if (vi.isFakeTimers()) await vi.advanceTimersByTimeAsync(0);
    else await new Promise((resolve) => setTimeout(resolve, 0));
  });

const record = (overrides: Partial<SessionRecord>): SessionRecord => ({
  id: 's1',
  created_at: '2026-03-04T10:05:00Z',
  duration_seconds: 65,
  status: 'completed',
  ...overrides,
});

afterEach(() => {
  vi.useRealTimers();
});

describe('formats', () => {
  it('writes durations, score levels and transcript speakers by their rules', () => {
    expect([0, undefined, null, 65, 600].map(formatDuration)).toEqual(['—', '—', '—', '1:05', '10:00']);
    expect([80, 79, 60, 59, 0].map(scoreLevel)).toEqual(['high', 'mid', 'mid', 'low', 'low']);
    expect(transcriptTurns('You: Hi\n\nInterviewer:Why?\nThem:  Sure\nCoach: aside\nYours: no')).toEqual([
      { speaker: 'You', text: 'Hi' },
      { speaker: 'Interviewer', text: 'Why?' },
      { speaker: 'Them', text: 'Sure' },
      { text: 'Coach: aside' },
      { text: 'Yours: no' },
    ]);
  });
});

describe('HistoryView', () => {
  it('lists sessions with duration, practice badge and status badge', async () => {
    signIn();
    serve({
      '/api/sessions': () =>
        json([
          record({ id: 'a', status: 'completed' }),
          record({ id: 'b', status: 'queued', session_type: 'practice', duration_seconds: 0 }),
          record({ id: 'c', status: 'error', created_at: 'not a date' }),
        ]),
    });
    render(<HistoryView />);
    expect(screen.getByText('Loading...')).toBeTruthy();
    await settle();
    expect(screen.queryByText('Loading...')).toBeNull();
    const rows = [...document.querySelectorAll('.session-row')];
    expect(rows.map((row) => row.querySelector('.session-duration')?.textContent)).toEqual(['1:05', '—', '1:05']);
    expect(rows.map((row) => row.lastElementChild?.className)).toEqual([
      'status-badge badge-ok',
      'status-badge badge-pending',
      'status-badge badge-err',
    ]);
    expect(rows[1].lastElementChild?.textContent).toBe('queued');
    expect(rows[1].querySelector('.badge-practice')?.textContent).toBe('Practice');
    expect(rows[2].querySelector('.session-date')?.textContent).toBe('not a date');
  });

  it.each([
    ['nobody signed in', null, () => json([record({})])],
    ['a non-2xx answer', 'tok', () => json({ error: 'no' }, 500)],
  ])('shows the empty list for %s, with no error line', async (_case, token, answer) => {
    signIn(token);
    serve({ '/api/sessions': answer });
    render(<HistoryView initialSessionId="" />);
    await settle();
    expect(screen.getByText('No sessions yet. Start a coaching session to see history here.')).toBeTruthy();
    expect(document.querySelector('.settings-error')).toBeNull();
    expect(document.querySelector('.view-header h2')?.textContent).toBe('Session History');
  });

  it('shows the failure of an unreachable service', async () => {
    signIn();
    serve({});
    render(<HistoryView />);
    await settle();
    expect(document.querySelector('.settings-error')?.textContent).toBe('TypeError: Failed to fetch');
  });

  it('opens a detail with Markdown, scores and transcript, and goes back without a reload', async () => {
    signIn();
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } });
    const fetchSpy = serve({
      '/api/sessions': () => json([record({ id: 'x1' })]),
      '/api/sessions/x1': () =>
        json(
          record({
            id: 'x1',
            summary: '**Strong** start <b>raw</b> [bad](javascript:alert(1))',
            analysis: '- Slow down',
            scores: { overall: 80, clarity: 59, confidence: null, relevance: 0 },
            transcript: 'You: Hello\nThem: Hi',
            error_message: 'partly failed',
          }),
        ),
    });
    render(<HistoryView />);
    await settle();
    fireEvent.click(document.querySelector('.session-row')!);
    await settle();

    expect(document.querySelector('.view-header h2')?.textContent).toBe('Session Detail');
    const [summary, feedback] = [...document.querySelectorAll('.analysis-box')];
    expect(summary.querySelector('.transcript-header')?.textContent).toBe('Summary');
    expect(summary.querySelector('.markdown-body strong')?.textContent).toBe('Strong');
    expect(summary.querySelector('b')).toBeNull();
    expect(summary.textContent).toContain('<b>raw</b>');
    expect(summary.querySelector('a')?.getAttribute('href')).toBe('');
    expect(feedback.querySelector('li')?.textContent).toBe('Slow down');
    expect(
      [...document.querySelectorAll('.score-card')].map(
        (card) => `${card.querySelector('.score-label')?.textContent}=${card.querySelector('.score-value')?.getAttribute('data-level')}`,
      ),
    ).toEqual(['overall=high', 'clarity=low', 'relevance=low']);
    expect([...document.querySelectorAll('.transcript-label')].map((el) => el.className)).toEqual([
      'transcript-label you',
      'transcript-label them',
    ]);
    expect(screen.getByText('partly failed').className).toBe('settings-error');
    fireEvent.click(screen.getByRole('button', { name: 'Copy' }));
    expect(writeText).toHaveBeenCalledWith('You: Hello\nThem: Hi');

    fireEvent.click(screen.getByRole('button', { name: '← Back to list' }));
    expect(document.querySelectorAll('.session-row')).toHaveLength(1);
    expect(fetchSpy.mock.calls.filter(([url]) => String(url).endsWith('/api/sessions'))).toHaveLength(1);
  });

  // Draws three pages of 500 rows: slow in the test's DOM on a busy machine, not in a browser.
  it('pages a long transcript, shows a very long line in pieces, and copies the whole text', async () => {
    signIn();
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } });
    const lines = Array.from({ length: 2_000 }, (_, i) => (i % 2 ? `You: answer ${i}` : `Them: question ${i}`));
    // Thirty lines of 5,000 characters, each counting as its first piece on a page.
    for (let i = 600; i < 630; i++) lines[i] = `You: ${'long '.repeat(1_000)}`;
    const transcript = lines.join('\n\n');
    serve({ '/api/sessions': () => json([]), '/api/sessions/big': () => json(record({ id: 'big', transcript })) });
    render(<HistoryView initialSessionId="big" />);
    await waitFor(() => expect(document.querySelector('.transcript-turn')).not.toBeNull(), { timeout: 10_000 });

    const turns = () => [...document.querySelectorAll('.transcript-turn')];
    const range = () => document.querySelector('.transcript-range')?.textContent;
    const pagerButton = (name: string) =>
      [...document.querySelectorAll<HTMLButtonElement>('.transcript-pager button')].find((b) => b.textContent === name)!;
    expect(turns()).toHaveLength(TRANSCRIPT_PAGE_LINES);
    expect(turns()[0].textContent).toBe('Themquestion 0');
    expect(range()).toBe('Lines 1–500 of 2,000');
    expect([pagerButton('« First').disabled, pagerButton('‹ Previous').disabled]).toEqual([true, true]);

    // The second page ends before the long line that would take it past its character bound.
    fireEvent.click(pagerButton('Next ›'));
    expect(turns()[0].textContent).toBe('Themquestion 500');
    expect(range()).toBe('Lines 501–624 of 2,000');
    fireEvent.click(pagerButton('Next ›'));
    expect(range()).toBe('Lines 625–1,124 of 2,000');
    const long = turns()[0];
    expect(long.querySelectorAll('.text-piece')).toHaveLength(1);
    expect(long.querySelector('.text-piece')?.textContent).toHaveLength(TRANSCRIPT_LINE_PIECE_CHARS);
    fireEvent.click(long.querySelector('.show-more')!);
    expect(long.querySelectorAll('.text-piece')).toHaveLength(2);

    fireEvent.click(pagerButton('Last »'));
    expect(turns().at(-1)?.textContent).toBe('Youanswer 1999');
    expect(range()?.endsWith('–2,000 of 2,000')).toBe(true);
    expect([pagerButton('Next ›').disabled, pagerButton('Last »').disabled]).toEqual([true, true]);
    fireEvent.click(document.querySelector('.transcript-header button')!);
    expect(writeText).toHaveBeenCalledWith(transcript);
  }, 20_000);

  it('shows a short transcript whole, without a pager', () => {
    const pages = transcriptPages('You: a\n\n\nThem: b\n');
    expect(pages).toEqual({ offsets: [0], firstLines: [0], lineCount: 2 });
    expect(transcriptPageLines('You: a\n\n\nThem: b\n', pages, 0)).toEqual(['You: a', 'Them: b']);
    expect(transcriptPages('')).toEqual({ offsets: [], firstLines: [], lineCount: 0 });
  });

  it('asks for a detail in progress every 5 s until it is done, its id unencoded', async () => {
    vi.useFakeTimers();
    signIn();
    const statuses = ['transcribing', 'uploading', 'completed'];
    const fetchSpy = serve({
      '/api/sessions': () => json([]),
      '/api/sessions/p/1': () => json(record({ id: 'p/1', status: statuses.shift() ?? 'completed' })),
    });
    const detailCalls = () => fetchSpy.mock.calls.filter(([url]) => String(url).endsWith('/p/1')).length;
    render(<HistoryView initialSessionId="p/1" />);
    await settle();
    expect(screen.getByText('Transcription in progress...')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(4_999));
    expect(detailCalls()).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(detailCalls()).toBe(2);
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(detailCalls()).toBe(3);
    await act(() => vi.advanceTimersByTimeAsync(20_000));
    expect(detailCalls()).toBe(3);
  });

  it('keeps asking every 5 s after a failed refresh until the status changes', async () => {
    vi.useFakeTimers();
    signIn();
    const answers: (() => Response)[] = [
      () => json(record({ id: 'p', status: 'transcribing' })),
      () => json({ error: 'busy' }, 503),
      () => {
        throw new TypeError('Failed to fetch');
      },
      () => json(record({ id: 'p', status: 'completed' })),
    ];
    const fetchSpy = serve({
      '/api/sessions': () => json([]),
      '/api/sessions/p': () => (answers.shift() ?? (() => json(record({ id: 'p', status: 'completed' }))))(),
    });
    const detailCalls = () => fetchSpy.mock.calls.filter(([url]) => String(url).endsWith('/p')).length;
    render(<HistoryView initialSessionId="p" />);
    await settle();
    for (const expected of [2, 3, 4]) {
      await act(() => vi.advanceTimersByTimeAsync(5_000));
      expect(detailCalls()).toBe(expected);
    }
    expect(screen.queryByText('Transcription in progress...')).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(20_000));
    expect(detailCalls()).toBe(4);
  });

  it('stops asking once the detail is closed', async () => {
    vi.useFakeTimers();
    signIn();
    const fetchSpy = serve({
      '/api/sessions': () => json([]),
      '/api/sessions/p': () => json(record({ id: 'p', status: 'transcribing' })),
    });
    render(<HistoryView initialSessionId="p" />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: '← Back to list' }));
    await act(() => vi.advanceTimersByTimeAsync(20_000));
    expect(fetchSpy.mock.calls.filter(([url]) => String(url).endsWith('/p'))).toHaveLength(1);
    expect(document.querySelector('.view-header h2')?.textContent).toBe('Session History');
  });
});
