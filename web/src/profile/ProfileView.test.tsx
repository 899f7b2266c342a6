import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { authClient } from '../auth';
import { fileOf } from '../coach/testFiles';
import { API_BASE_URL, SITE_URL } from '../config';
import type { MockNative } from '../native-mock';
import { ProfileView } from './ProfileView';

const mock = () => window.__VANTORELL_IPC__ as MockNative;

function signIn(token: string | null = 'tok', email: string | null = 'ada@example.com') {
  vi.spyOn(authClient.auth, 'getSession').mockResolvedValue({
    data: { session: token ? { access_token: token } : null },
    error: null,
  } as never);
  vi.spyOn(authClient.auth, 'getUser').mockResolvedValue({
    data: { user: token ? { email: email ?? undefined } : null },
    error: null,
  } as never);
}

const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });

function serve(routes: Record<string, (init?: RequestInit) => Response>) {
  return vi.spyOn(globalThis, 'fetch').mockImplementation(async (input, init) => {
    const path = String(input).slice(API_BASE_URL.length);
    const route = routes[`${init?.method ?? 'GET'} ${path}`];
    if (!route) throw new TypeError('Failed to fetch');
    return route(init);
  });
}

const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));
const errorLine = () => document.querySelector('.settings-error')?.textContent;
const editor = () => document.querySelector('textarea') as HTMLTextAreaElement;
const saveButton = () => screen.getByRole('button', { name: /^Save|Saving/ }) as HTMLButtonElement;

async function renderProfile(routes: Record<string, (init?: RequestInit) => Response>) {
  const fetchSpy = serve(routes);
  const onLogout = vi.fn();
  render(<ProfileView onLogout={onLogout} />);
  await settle();
  return { fetchSpy, onLogout };
}

describe('ProfileView', () => {
  it('shows the account, the insights by category and the footer', async () => {
    signIn();
    await renderProfile({
      'GET /api/profile/insights': () => json({ strengths: ['Clear', 'Calm'], improvements: [], patterns: ['Fast'] }),
      'GET /api/profile/resume': () => json({ resume_text: null }),
    });
    expect(document.querySelector('.account-email')?.textContent).toBe('ada@example.com');
    const sections = [...document.querySelectorAll('.profile-section')];
    expect(sections.map((section) => section.className)).toEqual(['profile-section strength', 'profile-section pattern']);
    expect(sections[0].querySelector('.cat-count')?.textContent).toBe('2');
    expect(screen.getByText('Based on your coaching sessions. Updates after each session.')).toBeTruthy();

    fireEvent.click(sections[0].querySelector('.profile-category')!);
    expect(screen.queryByText('Clear')).toBeNull();
    expect(sections[0].querySelector('.cat-count')?.textContent).toBe('2');
    expect(sections[0].querySelector('.cat-chevron')?.className).toBe('cat-chevron');
  });

  it('shows the empty text without a footer when every list is empty, and no account without an e-mail', async () => {
    signIn('tok', null);
    await renderProfile({
      'GET /api/profile/insights': () => json({ strengths: [], improvements: [], patterns: [] }),
      'GET /api/profile/resume': () => json({}),
    });
    expect(screen.getByText(/^No insights yet\./)).toBeTruthy();
    expect(document.querySelector('.profile-footer')).toBeNull();
    expect(document.querySelector('.account-section')).toBeNull();
  });

  it.each([
    ['nobody signed in', null, 'Error: Not authenticated'],
    ['a non-2xx answer', 'tok', 'Error: Failed to load (503)'],
  ])('reports %s on the insights line', async (_case, token, line) => {
    signIn(token);
    await renderProfile({ 'GET /api/profile/insights': () => json({}, 503) });
    expect(errorLine()).toBe(line);
    expect(screen.queryByText('Loading insights...')).toBeNull();
  });

  it('loads, edits, clears and saves the resume, null when empty', async () => {
    signIn();
    const bodies: unknown[] = [];
    await renderProfile({
      'GET /api/profile/insights': () => json({ strengths: [], improvements: [], patterns: [] }),
      'GET /api/profile/resume': () => json({ resume_text: 'Old CV' }),
      'PUT /api/profile/resume': (init) => {
        bodies.push(JSON.parse(String(init?.body)));
        return json({}, 500);
      },
    });
    expect(document.querySelector('.resume-toggle .context-dot')).toBeTruthy();
    fireEvent.click(screen.getByText('Resume / Background'));
    expect(editor().value).toBe('Old CV');
    expect(saveButton().disabled).toBe(true);

    fireEvent.click(screen.getByRole('button', { name: 'Clear' }));
    fireEvent.click(saveButton());
    await settle();
    expect(bodies).toEqual([{ resume_text: null }]);
    expect(saveButton().disabled).toBe(true);
    expect(errorLine()).toBeUndefined();
  });

  it('keeps the change when the service cannot be reached', async () => {
    signIn();
    await renderProfile({});
    fireEvent.click(screen.getByText('Resume / Background'));
    fireEvent.change(editor(), { target: { value: 'New' } });
    fireEvent.click(saveButton());
    await settle();
    expect(errorLine()).toBe('TypeError: Failed to fetch');
    expect(saveButton().disabled).toBe(false);
  });

  it('replaces the resume with an uploaded file, reads the same file twice, and reports bad files', async () => {
    signIn();
    const { fetchSpy } = await renderProfile({
      'GET /api/profile/insights': () => json({ strengths: [], improvements: [], patterns: [] }),
      'GET /api/profile/resume': () => json({ resume_text: 'Old CV' }),
    });
    const input = screen.getByTestId('resume-file') as HTMLInputElement;
    const file = fileOf('  Fresh resume \n', 'cv.txt');
    fireEvent.change(input, { target: { files: [file] } });
    await settle();
    expect(editor().value).toBe('Fresh resume');
    expect(saveButton().disabled).toBe(false);
    expect(input.value).toBe('');
    fireEvent.change(editor(), { target: { value: 'typed' } });
    fireEvent.change(input, { target: { files: [file] } });
    await settle();
    expect(editor().value).toBe('Fresh resume');
    expect(fetchSpy.mock.calls.some(([, init]) => init?.method === 'PUT')).toBe(false);

    fireEvent.change(input, { target: { files: [fileOf('x', 'photo.png')] } });
    await settle();
    expect(errorLine()).toBe('Unsupported file type: .png');
    fireEvent.change(input, { target: { files: [fileOf('  ', 'blank.txt')] } });
    await settle();
    expect(errorLine()).toBe('No text extracted from file');
  });

  it('shows the editor as loading until the resume arrives', async () => {
    signIn();
    let answer: (response: Response) => void = () => {};
    vi.spyOn(globalThis, 'fetch').mockImplementation((input) =>
      String(input).endsWith('/resume') ? new Promise((resolve) => (answer = resolve)) : Promise.reject(new TypeError('x')),
    );
    render(<ProfileView onLogout={vi.fn()} />);
    await settle();
    fireEvent.click(screen.getByText('Resume / Background'));
    expect(editor().value).toBe('Loading...');
    expect(editor().disabled).toBe(true);
    answer(json({ resume_text: 'CV' }));
    await settle();
    expect(editor().value).toBe('CV');
    expect(editor().disabled).toBe(false);
  });

  it('keeps a file chosen while the stored resume loads, and saves it', async () => {
    signIn();
    let answer: (response: Response) => void = () => {};
    const bodies: unknown[] = [];
    vi.spyOn(globalThis, 'fetch').mockImplementation((input, init) => {
      if (init?.method === 'PUT') {
        bodies.push(JSON.parse(String(init.body)));
        return Promise.resolve(json({}));
      }
      return String(input).endsWith('/resume') ? new Promise((resolve) => (answer = resolve)) : Promise.reject(new TypeError('x'));
    });
    render(<ProfileView onLogout={vi.fn()} />);
    await settle();
    fireEvent.change(screen.getByTestId('resume-file'), { target: { files: [fileOf('Chosen CV', 'cv.txt')] } });
    await settle();
    answer(json({ resume_text: 'Stored CV' }));
    await settle();
    expect(editor().value).toBe('Chosen CV');
    fireEvent.click(saveButton());
    await settle();
    expect(bodies).toEqual([{ resume_text: 'Chosen CV' }]);
  });

  it('logs out and opens the legal pages through the opener', async () => {
    signIn();
    const { onLogout } = await renderProfile({});
    fireEvent.click(screen.getByRole('button', { name: 'Logout' }));
    expect(onLogout).toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Privacy' }));
    fireEvent.click(screen.getByRole('button', { name: 'Terms' }));
    expect(mock().callsOf('plugin:opener|open_url').map((call) => call.args.url)).toEqual([
      `${SITE_URL}/privacy`,
      `${SITE_URL}/terms`,
    ]);
  });
});
