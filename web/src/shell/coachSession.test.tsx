// The shell around a real coaching view: from the Start until the native
// session has ended the other tabs stay locked, and however the session ends
// or the page goes, `stop_coaching` is called and the recording sent.
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { MockNative } from '../native-mock';
import { json, stubFetch, stubSession } from '../test/helpers';
import { AppRoot } from './AppRoot';

const mock = () => window.__VANTORELL_IPC__ as MockNative;
const calls = (cmd: 'start_coaching' | 'stop_coaching' | 'upload_session') => mock().callsOf(cmd);
const uploadedPaths = () => calls('upload_session').map((call) => call.args.wavPath);
const statusText = () => document.querySelector('.overlay-status-bar .status')?.textContent;
const tab = (label: string) => screen.getByText(label, { selector: '.nav-label' }).closest('button')!;
const lockedTabs = () => ['Settings', 'History', 'Profile'].filter((label) => tab(label).disabled);
const settle = () => act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
const emit: MockNative['emit'] = (event, payload) => act(() => mock().emit(event, payload));
// Generous: the page's first drawing and the device list can be slow on a busy machine.
const PATIENCE = { timeout: 10_000 };

/** Each `start_coaching` waits until the test answers it, as one waiting for "ready" does. */
function holdStarts(): Array<() => void> {
  const answers: Array<() => void> = [];
  mock().handle('start_coaching', () => new Promise<null>((resolve) => answers.push(() => resolve(null))));
  return answers;
}

/** Each `stop_coaching` answers the next of `paths`. */
function recordings(...paths: string[]) {
  mock().handle('stop_coaching', () => paths.shift() ?? null);
}

async function openCoachTab() {
  const view = render(<AppRoot />);
  await screen.findByRole('option', { name: /Built-in Audio Analog Stereo \(default\)/ }, PATIENCE);
  fireEvent.click(screen.getByRole('button', { name: 'Start Coaching →' }));
  await settle();
  return view;
}

async function clickStart() {
  fireEvent.click(screen.getByRole('button', { name: 'Start Coaching' }));
  await settle();
}

beforeEach(() => {
  stubSession('tok');
  stubFetch(() => json({ version: '1.2.0' }));
});

afterEach(() => {
  vi.unstubAllGlobals();
});

// Each drives the whole page through a session: generous on a busy machine.
describe('a session the shell shows from its Start to its end', { timeout: 30_000 }, () => {
  it('a start that turns into a reconnection locks the tabs like any start, and Stop ends it with both recordings', async () => {
    const starts = holdStarts();
    recordings('/tmp/first.wav', '/tmp/second.wav');
    await openCoachTab();
    await clickStart();
    expect(lockedTabs()).toEqual(['Settings', 'History', 'Profile']);
    expect(tab('Stop').className).toBe('nav-tab active stop');

    // The service closes at once: the drop comes before the start's answer.
    await emit('tracking-id', 'trk-1');
    await emit('gemini-status', 'disconnected');
    await settle();
    expect(calls('stop_coaching')).toHaveLength(1);
    expect(calls('start_coaching')).toHaveLength(2);
    await act(async () => starts.forEach((answer) => answer()));
    await settle();
    expect(statusText()).toBe('Reconnected');
    expect(lockedTabs()).toEqual(['Settings', 'History', 'Profile']);
    fireEvent.click(tab('Settings'));
    expect(screen.getByRole('button', { name: 'Stop' })).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Stop' }));
    await settle();
    expect(calls('stop_coaching')).toHaveLength(2);
    expect(uploadedPaths()).toEqual(['/tmp/first.wav', '/tmp/second.wav']);
    expect(lockedTabs()).toEqual([]);
    expect(statusText()).toBe('Session saved');
  });

  const ways: Array<[string, (view: ReturnType<typeof render>) => void]> = [
    ['Stop while connecting', () => fireEvent.click(screen.getByRole('button', { name: 'Stop' }))],
    ['the page going (pagehide)', () => window.dispatchEvent(new Event('pagehide'))],
    ['the view unmounted', (view) => view.unmount()],
  ];
  it.each(ways)('%s stops the session whose start is still waiting, and sends its recording', async (_, leave) => {
    const starts = holdStarts();
    recordings('/tmp/rec.wav');
    const view = await openCoachTab();
    await clickStart();
    expect(screen.getByRole('button', { name: 'Connecting...' })).toBeTruthy();
    fireEvent.click(tab('History'));
    expect(document.querySelector('.nav-tab.active')?.textContent).toContain('Stop');

    await act(async () => leave(view));
    await settle();
    // Called before the start answered: the native side takes it after that start.
    expect(calls('start_coaching')).toHaveLength(1);
    expect(calls('stop_coaching')).toHaveLength(1);
    await act(async () => starts[0]());
    await settle();
    expect(calls('stop_coaching')).toHaveLength(1);
    expect(uploadedPaths()).toEqual(['/tmp/rec.wav']);
  });

  it('unlocks the tabs after a start that fails, and after a Stop whose recording is kept for a retry', async () => {
    mock().handle('start_coaching', () => Promise.reject('Already capturing'));
    await openCoachTab();
    await clickStart();
    expect(lockedTabs()).toEqual([]);

    mock().handle('start_coaching', () => null);
    recordings('/tmp/rec.wav');
    mock().handle('upload_session', () => Promise.reject('upload failed 503 Service Unavailable'));
    await clickStart();
    fireEvent.click(screen.getByRole('button', { name: 'Stop' }));
    await waitFor(() => expect(screen.getByRole('button', { name: 'Retry' })).toBeTruthy(), PATIENCE);
    expect(lockedTabs()).toEqual([]);
  });
});
