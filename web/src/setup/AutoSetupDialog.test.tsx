import { act, fireEvent, render, screen } from '@testing-library/react';
import { StrictMode } from 'react';
import { describe, expect, it, vi } from 'vitest';
import type { AudioDevice } from '../native';
import type { MockNative } from '../native-mock';
import { AutoSetupDialog } from './AutoSetupDialog';

const mock = () => window.__VANTORELL_IPC__ as MockNative;

const DEVICES: AudioDevice[] = [
  { name: 'm1', display_name: 'Desk Mic', is_input: true, is_default: true, is_monitor: false },
  { name: 'o1', display_name: 'Speakers (Loopback)', is_input: true, is_default: true, is_monitor: true },
  { name: 'm2', display_name: 'Headset Mic', is_input: true, is_default: false, is_monitor: false },
];

async function open(devices = DEVICES) {
  const onApply = vi.fn();
  const onClose = vi.fn();
  const view = render(<AutoSetupDialog devices={devices} onApply={onApply} onClose={onClose} />);
  await act(async () => {});
  return { onApply, onClose, ...view };
}

function round(levels: Record<string, number>) {
  act(() => mock().emit('scan-round', { devices: Object.entries(levels).map(([name, rms]) => ({ name, rms })) }));
}

async function press(name: string | RegExp) {
  fireEvent.click(screen.getByRole('button', { name }));
  await act(async () => {});
}

const rows = () =>
  [...document.querySelectorAll('.auto-device-row')].map((row) => ({
    name: row.querySelector('.auto-device-name')!.textContent,
    best: row.classList.contains('best'),
    check: row.querySelector('.auto-check') !== null,
  }));
const scanStarts = () => mock().callsOf('start_device_scan').map((call) => call.args.deviceNames);
const resultBox = () => document.querySelector('.auto-result')!;

describe('AutoSetupDialog', () => {
  it('subscribes, then scans all microphones after stopping any scan', async () => {
    await open();
    const cmds = mock().calls.map((call) => call.cmd);
    expect(cmds).toEqual(['plugin:event|listen', 'stop_device_scan', 'start_device_scan']);
    expect(scanStarts()).toEqual([['m1', 'm2']]);
    expect(screen.getByText('Step 1 — Microphone')).toBeTruthy();
    expect(screen.getByText('Listening...')).toBeTruthy();
  });

  it('counts a peak of exactly 0.005 as no signal', async () => {
    await open();
    round({ m1: 0.005, m2: 0.001 });
    expect(screen.getByRole('button', { name: 'Skip →' })).toBeTruthy();
    expect(rows().some((row) => row.best)).toBe(false);
    await press('Skip →');
    expect(screen.getByText('🎤 No mic detected')).toBeTruthy();
  });

  it('marks every tied loudest row but detects the first of them', async () => {
    const { onApply } = await open();
    round({ m1: 0.02, m2: 0.02 });
    expect(rows()).toEqual([
      { name: 'Desk Mic', best: true, check: true },
      { name: 'Headset Mic', best: true, check: true },
    ]);
    expect(screen.getByText('Signal detected — confirm when ready')).toBeTruthy();
    await press('Next →');
    expect(screen.getByText('🎤 Mic: Desk Mic')).toBeTruthy();
    await press('Skip');
    await press('Apply');
    expect(onApply).toHaveBeenCalledWith('m1', null);
  });

  it('keeps the highest level of each row and leaves rows a round does not mention', async () => {
    await open();
    const widths = (selector: string) =>
      [...document.querySelectorAll(selector)].map((bar) => Math.round(parseFloat((bar as HTMLElement).style.width)));
    round({ m1: 0.01, m2: 0.3 });
    round({ m1: 0.02 });
    expect(widths('.auto-device-bar-fill')).toEqual([43, 83]);
    round({ m1: 0.001, m2: 0.0 });
    expect(widths('.auto-device-bar-fill')).toEqual([0, 0]);
    expect(widths('.auto-device-bar-peak')).toEqual([43, 83]);
    expect(rows().map((row) => row.best)).toEqual([false, true]);
  });

  it('applies each step\'s rounds only to its own rows and scans the sources in step 2', async () => {
    const { onApply } = await open();
    round({ m2: 0.1 });
    await press('Next →');
    expect(scanStarts().at(-1)).toEqual(['o1']);
    expect(mock().calls.slice(-3).map((call) => call.cmd)).toEqual(['stop_device_scan', 'stop_device_scan', 'start_device_scan']);
    round({ m2: 0.9, m1: 0.9, o1: 0.05 });
    expect(rows()).toEqual([{ name: 'Speakers (Loopback)', best: true, check: true }]);
    await press('Confirm');
    expect(screen.getByText('🔊 Speaker: Speakers (Loopback)')).toBeTruthy();
    expect(resultBox().textContent).toBe('Both devices detected');
    const startsBefore = scanStarts().length;
    round({ o1: 0.9 });
    expect(scanStarts()).toHaveLength(startsBefore);
    await press('Apply');
    expect(onApply).toHaveBeenCalledWith('m2', 'o1');
  });

  it.each<[string, Record<string, number>, Record<string, number>, string, string, [string | null, string | null] | null]>([
    ['only the microphone', { m1: 0.1 }, {}, 'Mic found, but no speaker signal detected', 'success', ['m1', null]],
    ['only the system audio', {}, { o1: 0.1 }, 'Speaker found, but no mic signal detected', 'success', [null, 'o1']],
    ['nothing', {}, {}, 'No signal detected — check your audio and try again', 'warn', null],
  ])('reports finding %s', async (_case, micLevels, sourceLevels, text, kind, applied) => {
    const { onApply } = await open();
    round(micLevels);
    await press(/Next →|Skip →/);
    round(sourceLevels);
    await press(/^(Confirm|Skip)$/);
    expect(resultBox().textContent).toBe(text);
    expect(resultBox().className).toBe(`auto-result ${kind}`);
    const apply = screen.getByRole('button', { name: 'Apply' }) as HTMLButtonElement;
    expect(apply.disabled).toBe(applied === null);
    if (applied) {
      await press('Apply');
      expect(onApply).toHaveBeenCalledWith(...applied);
    }
  });

  it('"Retry" starts step 1 again from zero', async () => {
    await open();
    round({ m1: 0.5 });
    await press('Next →');
    await press('Skip');
    await press('Retry');
    expect(screen.getByText('Step 1 — Microphone')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Skip →' })).toBeTruthy();
    const widths = [...document.querySelectorAll('.auto-device-bar-peak, .auto-device-bar-fill')].map(
      (bar) => (bar as HTMLElement).style.width,
    );
    expect(widths.every((width) => width === '0%')).toBe(true);
    expect(scanStarts().at(-1)).toEqual(['m1', 'm2']);
  });

  it.each([
    ['the close button', () => fireEvent.click(screen.getByRole('button', { name: '✕' }))],
    ['"Cancel"', () => fireEvent.click(screen.getByRole('button', { name: 'Cancel' }))],
    ['the backdrop', () => fireEvent.click(document.querySelector('.auto-modal-overlay')!)],
  ])('closes from %s, ending the scan first', async (_case, close) => {
    const { onClose } = await open();
    const stops = mock().callsOf('stop_device_scan').length;
    close();
    await act(async () => {});
    expect(mock().callsOf('stop_device_scan')).toHaveLength(stops + 1);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['the close button', () => fireEvent.click(screen.getByRole('button', { name: '✕' }))],
    ['"Cancel"', () => fireEvent.click(screen.getByRole('button', { name: 'Cancel' }))],
    ['the backdrop', () => fireEvent.click(document.querySelector('.auto-modal-overlay')!)],
  ])('closes from %s also while a step waits for the scan to stop', async (_case, close) => {
    const { onClose } = await open();
    let finishStop: () => void = () => {};
    mock().handle('stop_device_scan', () => new Promise<null>((resolve) => (finishStop = () => resolve(null))));
    await press('Skip →');
    close();
    await act(async () => {});
    expect(onClose).not.toHaveBeenCalled();
    mock().handle('stop_device_scan', () => null);
    await act(async () => finishStop());
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('closes once for two presses of "✕" while the scan stops', async () => {
    const { onClose } = await open();
    let finishStop: () => void = () => {};
    mock().handle('stop_device_scan', () => new Promise<null>((resolve) => (finishStop = () => resolve(null))));
    fireEvent.click(screen.getByRole('button', { name: '✕' }));
    fireEvent.click(screen.getByRole('button', { name: '✕' }));
    mock().handle('stop_device_scan', () => null);
    await act(async () => finishStop());
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('ignores clicks inside the box, and ends scan and subscription when it goes away', async () => {
    const { onClose, unmount } = await open();
    fireEvent.click(document.querySelector('.auto-modal')!);
    expect(onClose).not.toHaveBeenCalled();
    const stops = mock().callsOf('stop_device_scan').length;
    unmount();
    expect(mock().callsOf('stop_device_scan')).toHaveLength(stops + 1);
    expect(mock().listenedEvents()).toEqual([]);
  });

  it('shows a step without endpoints as listening with nothing to find, and hides a failing scan start', async () => {
    mock().handle('start_device_scan', () => Promise.reject('Audio server gone'));
    await open([DEVICES[0]]);
    await press('Skip →');
    expect(document.querySelectorAll('.auto-device-row')).toHaveLength(0);
    expect(screen.getByText('Listening...')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Skip' })).toBeTruthy();
    expect(screen.queryByText(/Audio server gone/)).toBeNull();
  });

  it('leaves one subscription and a running scan after a development double mount', async () => {
    render(
      <StrictMode>
        <AutoSetupDialog devices={DEVICES} onApply={vi.fn()} onClose={vi.fn()} />
      </StrictMode>,
    );
    await act(async () => {});
    expect(mock().listenedEvents()).toEqual(['scan-round']);
    expect(mock().calls.at(-1)).toEqual({ cmd: 'start_device_scan', args: { deviceNames: ['m1', 'm2'] } });
    round({ m2: 0.1 });
    expect(rows().map((row) => row.best)).toEqual([false, true]);
  });
});
