import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { authClient } from '../auth';
import type { CoachViewProps } from '../coach/CoachView';
import { DEVICES_STORAGE_KEY } from '../coachConfig';
import type { MockNative } from '../native-mock';
import { json, stubFetch, stubSession } from '../test/helpers';
import { AppRoot, HEALTH_INTERVAL_MS } from './AppRoot';

// A stand-in coaching view: it shows what it was given and offers the
// hand-overs the real one makes, and counts its own instances so the tests
// can tell whether a layout change kept it.
let coachInstances = 0;
vi.mock('../coach/CoachView', () => ({
  CoachView(props: CoachViewProps) {
    const [instance] = useState(() => ++coachInstances);
    return (
      <div data-testid="coach" data-compact={String(Boolean(props.compact))} data-instance={instance}>
        <span>mic={props.config.micDevice}</span>
        <button type="button" onClick={() => props.onListeningChange(true)}>listen</button>
        <button type="button" onClick={() => props.onListeningChange(false)}>quiet</button>
        <button type="button" onClick={() => props.onCompactChange(!props.compact)}>toggle compact</button>
        <button type="button" onClick={() => props.onViewSession(`session-${instance}`)}>open session</button>
      </div>
    );
  },
}));

// Set by a test to make the History stand-in fail while drawing, as a view
// does on an answer it cannot handle.
let historyFailure: Error | null = null;
vi.mock('../history/HistoryView', () => ({
  HistoryView: ({ initialSessionId }: { initialSessionId?: string | null }) => {
    if (historyFailure) throw historyFailure;
    return <div data-testid="history">initial={String(initialSessionId)}</div>;
  },
}));

vi.mock('../profile/ProfileView', () => ({
  ProfileView: ({ onLogout }: { onLogout(): void }) => (
    <button type="button" onClick={onLogout}>
      Logout
    </button>
  ),
}));

const mock = () => window.__VANTORELL_IPC__ as MockNative;
const sizes = () => mock().callsOf('plugin:window|set_size').map((call) => call.args);

beforeEach(() => {
  coachInstances = 0;
  historyFailure = null;
  stubFetch(() => json({ version: '1.2.0' }));
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

async function renderSignedIn() {
  stubSession('tok');
  render(<AppRoot />);
  await screen.findByText('Settings');
}

function tab(label: string): HTMLButtonElement {
  return screen.getByText(label).closest('button')!;
}

describe('start-up', () => {
  it('renders nothing until the session check answers, then the main view at its size', async () => {
    let answer!: (value: unknown) => void;
    vi.spyOn(authClient.auth, 'getSession').mockReturnValue(new Promise((resolve) => (answer = resolve)) as never);
    const { container } = render(<AppRoot />);
    await act(async () => {});
    expect(container.innerHTML).toBe('');
    await act(async () => answer({ data: { session: { access_token: 't' } }, error: null }));
    expect(tab('Settings').className).toBe('nav-tab active');
    expect(sizes()).toEqual([{ width: 880, height: 620 }]);
    expect(await screen.findByText('v1.2.0')).toBeTruthy();
  });

  it.each([
    ['no session', () => stubSession(null)],
    ['a session that cannot be refreshed', () =>
      vi.spyOn(authClient.auth, 'getSession').mockResolvedValue({
        data: { session: null },
        error: { message: 'Invalid Refresh Token' },
      } as never)],
    ['a check that fails outright', () => vi.spyOn(authClient.auth, 'getSession').mockRejectedValue(new Error('boom'))],
  ])('shows the sign-in view at 400 x 400 with %s', async (_case, arrange) => {
    arrange();
    render(<AppRoot />);
    expect(await screen.findByRole('button', { name: 'Sign In' })).toBeTruthy();
    expect(sizes()).toEqual([{ width: 400, height: 400 }]);
  });

  it('shows an error instead of the views when the window has no native bridge', async () => {
    delete (window as { __VANTORELL_IPC__?: unknown }).__VANTORELL_IPC__;
    stubSession('tok');
    render(<AppRoot />);
    expect(screen.getByRole('alert').textContent).toContain('the native bridge is not available');
  });
});

describe('banners', () => {
  it.each<[string, unknown, number, string[]]>([
    ['an older service version', { version: '1.1.0' }, 200, ['Update available: v1.1.0 (you have v1.2.0)']],
    ['the same version', { version: '1.2.0' }, 200, []],
    ['a health answer without a version', { status: 'ok' }, 200, []],
    ['a service that answers 500', { version: '1.2.0' }, 500, ['Server unreachable']],
    ['a health body that is JSON null', null, 200, ['Server unreachable']],
  ])('%s', async (_case, body, status, banners) => {
    stubFetch(() => json(body, status));
    await renderSignedIn();
    await act(async () => {});
    const shown = [...document.querySelectorAll('.version-banner')].map((node) => node.textContent);
    expect(shown).toEqual(banners);
  });

  it('checks again every 5 minutes and keeps the last known version when the service goes away', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let up = true;
    const fetchMock = stubFetch(() => (up ? json({ version: '1.3.0' }) : Promise.reject(new TypeError('Failed to fetch'))));
    await renderSignedIn();
    await act(async () => {});
    expect(screen.queryByText('Server unreachable')).toBeNull();
    up = false;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(HEALTH_INTERVAL_MS);
    });
    expect(fetchMock).toHaveBeenCalledTimes(2);
    expect(screen.getByText('Server unreachable')).toBeTruthy();
    expect(screen.getByText('Update available: v1.3.0 (you have v1.2.0)')).toBeTruthy();
    up = true;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(HEALTH_INTERVAL_MS);
    });
    expect(screen.queryByText('Server unreachable')).toBeNull();
  });

  it('shows neither the label nor the update banner when the version cannot be read', async () => {
    mock().handle('plugin:app|version', () => Promise.reject('no version'));
    stubFetch(() => json({ version: '9.9.9' }));
    await renderSignedIn();
    await act(async () => {});
    expect(document.querySelector('.version-label')).toBeNull();
    expect(document.querySelector('.version-banner')).toBeNull();
  });
});

describe('tabs and hand-overs', () => {
  async function startCoaching() {
    await screen.findByRole('option', { name: /Built-in Audio Analog Stereo \(default\)/ });
    fireEvent.click(screen.getByRole('button', { name: 'Start Coaching →' }));
  }

  it('stores the choice only on "Start Coaching →" and opens the Coach tab with it', async () => {
    await renderSignedIn();
    await screen.findByRole('option', { name: /USB Headset Mono/ });
    fireEvent.change(screen.getByLabelText('Microphone'), { target: { value: 'alsa_input.usb-headset.mono-fallback' } });
    expect(localStorage.getItem(DEVICES_STORAGE_KEY)).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Start Coaching →' }));
    expect(JSON.parse(localStorage.getItem(DEVICES_STORAGE_KEY)!)).toEqual({
      micDevice: 'alsa_input.usb-headset.mono-fallback',
      speakerDevice: 'alsa_output.pci-0000_00_1f.3.analog-stereo',
      language: 'multi',
    });
    expect(tab('Coach').className).toBe('nav-tab active');
    expect(screen.getByText('mic=alsa_input.usb-headset.mono-fallback')).toBeTruthy();
  });

  it('while listening allows only the Coach tab and the active tab, and "Stop" only selects', async () => {
    await renderSignedIn();
    await startCoaching();
    fireEvent.click(screen.getByRole('button', { name: 'listen' }));
    const coach = tab('Stop');
    expect(coach.className).toBe('nav-tab active stop');
    expect(within(coach).getByText('■')).toBeTruthy();
    expect([tab('Settings'), tab('History'), tab('Profile')].map((b) => b.disabled)).toEqual([true, true, true]);
    fireEvent.click(coach);
    expect(screen.getByTestId('coach')).toBeTruthy();
    expect(tab('Stop').className).toBe('nav-tab active stop');
    fireEvent.click(screen.getByRole('button', { name: 'quiet' }));
    expect(tab('Settings').disabled).toBe(false);
    expect(tab('Coach').className).toBe('nav-tab active');
  });

  it('keeps the same coaching view across the compact bar and back', async () => {
    await renderSignedIn();
    await startCoaching();
    const before = screen.getByTestId('coach').dataset.instance;
    fireEvent.click(screen.getByRole('button', { name: 'toggle compact' }));
    expect(screen.getByTestId('coach').dataset.compact).toBe('true');
    expect(document.querySelector('.app-shell')!.className).toBe('app-shell compact-shell');
    expect(document.querySelector('.nav-bar')).toBeNull();
    expect(document.querySelector('.window-controls')).toBeNull();
    expect(sizes().at(-1)).toEqual({ width: 360, height: 100 });
    fireEvent.click(screen.getByRole('button', { name: 'toggle compact' }));
    expect(screen.getByTestId('coach').dataset.compact).toBe('false');
    expect(screen.getByTestId('coach').dataset.instance).toBe(before);
    expect(tab('Coach').className).toBe('nav-tab active');
    expect(sizes().at(-1)).toEqual({ width: 880, height: 620 });
  });

  it('opens History at the latest session it was asked for, also on later visits', async () => {
    await renderSignedIn();
    await startCoaching();
    fireEvent.click(screen.getByRole('button', { name: 'open session' }));
    expect(screen.getByTestId('history').textContent).toBe('initial=session-1');
    fireEvent.click(tab('Coach'));
    fireEvent.click(screen.getByRole('button', { name: 'open session' }));
    expect(screen.getByTestId('history').textContent).toBe('initial=session-2');
    fireEvent.click(tab('Settings'));
    fireEvent.click(tab('History'));
    expect(screen.getByTestId('history').textContent).toBe('initial=session-2');
  });

  it('keeps a view that fails to draw inside its tab, and draws it afresh on the next visit', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await renderSignedIn();
    historyFailure = new TypeError('text.split is not a function');
    fireEvent.click(tab('History'));
    expect(screen.getByRole('alert').textContent).toContain('TypeError: text.split is not a function');
    expect(tab('History').className).toBe('nav-tab active');
    historyFailure = null;
    fireEvent.click(tab('Settings'));
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.click(tab('History'));
    expect(screen.getByTestId('history')).toBeTruthy();
  });

  it('signs out, shows the sign-in view, and on sign-in returns to Settings with the configuration kept', async () => {
    const signOut = vi.spyOn(authClient.auth, 'signOut').mockResolvedValue({ error: null });
    vi.spyOn(authClient.auth, 'signInWithPassword').mockResolvedValue({ data: {}, error: null } as never);
    await renderSignedIn();
    await startCoaching();
    fireEvent.click(tab('Profile'));
    fireEvent.click(screen.getByRole('button', { name: 'Logout' }));
    await screen.findByRole('button', { name: 'Sign In' });
    expect(signOut).toHaveBeenCalledTimes(1);
    expect(sizes().at(-1)).toEqual({ width: 400, height: 400 });
    fireEvent.change(screen.getByLabelText('Email'), { target: { value: 'ada@example.com' } });
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'secret1' } });
    fireEvent.click(screen.getByRole('button', { name: 'Sign In' }));
    await screen.findByText('Settings');
    expect(tab('Settings').className).toBe('nav-tab active');
    fireEvent.click(tab('Coach'));
    expect(screen.getByText('mic=alsa_input.pci-0000_00_1f.3.analog-stereo')).toBeTruthy();
  });
});

describe('window', () => {
  it('drags from empty space and text but not from controls or anything inside .no-drag', async () => {
    await renderSignedIn();
    const drags = () => mock().callsOf('plugin:window|start_dragging').length;
    fireEvent.mouseDown(document.querySelector('.nav-title')!);
    fireEvent.mouseDown(document.querySelector('.tab-content')!);
    expect(drags()).toBe(2);
    for (const target of [
      tab('History'),
      screen.getByText('History'),
      screen.getByLabelText('Microphone'),
      document.querySelector('.window-controls')!,
    ]) {
      fireEvent.mouseDown(target);
    }
    expect(drags()).toBe(2);
  });

  it('hides the window from "Hide to tray"', async () => {
    await renderSignedIn();
    fireEvent.click(screen.getByTitle('Hide to tray'));
    expect(mock().callsOf('plugin:window|hide')).toHaveLength(1);
  });
});
