import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { COACH_WS_URL } from '../config';
import type { CoachConfig } from '../coachConfig';
import type { AudioDevice } from '../native';
import type { MockNative } from '../native-mock';
import { AudioSetupView } from './AudioSetupView';

const mock = () => window.__VANTORELL_IPC__ as MockNative;

function device(name: string, kind: 'mic' | 'monitor', isDefault = false): AudioDevice {
  return {
    name,
    display_name: kind === 'mic' ? `Mic ${name}` : `Speakers ${name} (Loopback)`,
    is_input: true,
    is_default: isDefault,
    is_monitor: kind === 'monitor',
  };
}

function config(overrides: Partial<CoachConfig> = {}): CoachConfig {
  return { micDevice: '', speakerDevice: '', serverUrl: COACH_WS_URL, language: 'multi', ...overrides };
}

async function renderSetup(devices: AudioDevice[] | string, initial = config()) {
  mock().handle('list_audio_devices', () => (typeof devices === 'string' ? Promise.reject(devices) : devices));
  const onReady = vi.fn();
  const view = render(<AudioSetupView config={initial} onReady={onReady} />);
  await act(async () => {});
  return { onReady, ...view };
}

const select = (label: string) => screen.getByLabelText(label) as HTMLSelectElement;
const testButton = (row: 'Microphone' | 'System audio') =>
  within(select(row).closest('.audio-device') as HTMLElement).getByRole('button') as HTMLButtonElement;
const startButton = () => screen.getByRole('button', { name: 'Start Coaching →' }) as HTMLButtonElement;
const optionTexts = (label: string) => [...select(label).options].map((option) => option.textContent);

describe('device lists and defaults', () => {
  it('picks the default of each kind, labels it, and lists each kind in the list order', async () => {
    await renderSetup([device('a', 'mic'), device('s1', 'monitor'), device('b', 'mic', true), device('s2', 'monitor', true)]);
    expect(select('Microphone').value).toBe('b');
    expect(optionTexts('Microphone')).toEqual(['Mic a', 'Mic b (default)']);
    expect(select('System audio').value).toBe('s2');
    expect(optionTexts('System audio')).toEqual(['Speakers s1 (Loopback)', 'Speakers s2 (Loopback) (default)']);
  });

  it('takes the first of a kind when none is the default', async () => {
    await renderSetup([device('a', 'mic'), device('b', 'mic')]);
    expect(select('Microphone').value).toBe('a');
  });

  it('keeps a stored microphone that the list no longer holds', async () => {
    const { onReady } = await renderSetup([device('a', 'mic', true)], config({ micDevice: 'gone', language: 'de' }));
    expect(select('Microphone').value).toBe('gone');
    expect(select('Language').value).toBe('de');
    fireEvent.click(startButton());
    expect(onReady).toHaveBeenCalledWith(config({ micDevice: 'gone', speakerDevice: '', language: 'de' }));
  });

  it('without system-audio sources shows the placeholder, disables its test and hands over none', async () => {
    const { onReady } = await renderSetup([device('a', 'mic', true)]);
    expect(optionTexts('System audio')).toEqual(['No monitor sources found']);
    expect(testButton('System audio').disabled).toBe(true);
    fireEvent.change(select('Language'), { target: { value: 'zh-HK' } });
    fireEvent.click(startButton());
    expect(onReady).toHaveBeenCalledWith(config({ micDevice: 'a', language: 'zh-HK' }));
  });

  it('shows a failing list in the error box and still lets a stored microphone start', async () => {
    await renderSetup('Connection refused', config({ micDevice: 'stored' }));
    expect(document.querySelector('.settings-error')!.textContent).toBe('Connection refused');
    expect(optionTexts('Microphone')).toEqual(['No microphones found']);
    expect(testButton('Microphone').disabled).toBe(false);
    expect(startButton().disabled).toBe(false);
  });

  it('offers "Auto-detect (10 languages)" first and then the 52 languages', async () => {
    await renderSetup([]);
    const groups = [...select('Language').querySelectorAll('optgroup')];
    expect(groups.map((group) => [group.label, group.children.length])).toEqual([
      ['Auto-detect', 1],
      ['All languages', 52],
    ]);
    expect(select('Language').options[0]).toMatchObject({ value: 'multi', textContent: 'Auto-detect (10 languages)' });
    const names = [...groups[1].children].map((option) => option.textContent);
    expect(names.slice(6, 8)).toEqual(['Chinese (Mandarin)', 'Chinese (Cantonese)']);
    expect(startButton().disabled).toBe(true);
  });
});

describe('device tests', () => {
  const devices = [device('mic-1', 'mic', true), device('mon-1', 'monitor', true)];

  it('tests the microphone: subscribes first, shows the levels, locks the rest, and stops', async () => {
    await renderSetup(devices);
    fireEvent.click(testButton('Microphone'));
    await act(async () => {});
    const order = mock().calls.map((call) => call.cmd).filter((cmd) => cmd === 'plugin:event|listen' || cmd === 'start_capture');
    expect(order).toEqual(['plugin:event|listen', 'start_capture']);
    expect(mock().callsOf('start_capture')[0].args).toEqual({ micDevice: 'mic-1', speakerDevice: null });
    expect(testButton('Microphone').textContent).toBe('Stop');
    expect(testButton('System audio').disabled).toBe(true);
    expect([select('Microphone'), select('System audio'), select('Language')].every((s) => s.disabled)).toBe(true);
    expect(startButton().disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Auto detect' }) as HTMLButtonElement).disabled).toBe(true);

    act(() => mock().emit('audio-level', { rms: 0.0316, peak: 1 }));
    const bar = document.querySelector('.level-bar') as HTMLElement;
    expect(parseFloat(bar.style.width)).toBeCloseTo(50, 0);
    expect((document.querySelector('.level-peak') as HTMLElement).style.left).toBe('98%');

    fireEvent.click(testButton('Microphone'));
    expect(mock().callsOf('stop_capture')).toHaveLength(1);
    expect(mock().listenedEvents()).toEqual([]);
    expect(document.querySelector('.level-meter')).toBeNull();
    expect(testButton('Microphone').textContent).toBe('Test');
  });

  it('tests the system audio through the scan of that one source, its level driving bar and marker', async () => {
    await renderSetup(devices);
    fireEvent.click(testButton('System audio'));
    await act(async () => {});
    expect(mock().callsOf('start_device_scan')[0].args).toEqual({ deviceNames: ['mon-1'] });
    act(() => mock().emit('scan-round', { devices: [{ name: 'mon-1', rms: 0.001 }] }));
    act(() => mock().emit('scan-round', { devices: [] }));
    expect((document.querySelector('.level-bar') as HTMLElement).style.width).toBe('0%');
    expect((document.querySelector('.level-peak') as HTMLElement).style.left).toBe('0%');
    act(() => mock().emit('scan-round', { devices: [{ name: 'mon-1', rms: 1 }] }));
    expect((document.querySelector('.level-bar') as HTMLElement).style.width).toBe('100%');
    expect((document.querySelector('.level-peak') as HTMLElement).style.left).toBe('98%');
    fireEvent.click(testButton('System audio'));
    expect(mock().callsOf('stop_device_scan')).toHaveLength(1);
  });

  it('shows why a test cannot start, ends its subscription and runs nothing', async () => {
    await renderSetup(devices);
    mock().handle('start_capture', () => Promise.reject('Already capturing'));
    fireEvent.click(testButton('Microphone'));
    await act(async () => {});
    expect(document.querySelector('.settings-error')!.textContent).toBe('Already capturing');
    expect(mock().listenedEvents()).toEqual([]);
    expect(testButton('Microphone').textContent).toBe('Test');
    expect(startButton().disabled).toBe(false);
  });

  it.each([
    ['microphone', 'Microphone', 'stop_capture'],
    ['system-audio', 'System audio', 'stop_device_scan'],
  ] as const)('ends the %s test when the view goes away', async (_kind, row, stop) => {
    const { unmount } = await renderSetup(devices);
    fireEvent.click(testButton(row));
    await act(async () => {});
    unmount();
    expect(mock().callsOf(stop)).toHaveLength(1);
    expect(mock().listenedEvents()).toEqual([]);
  });

  it('stops a test whose start answers only after the view went away', async () => {
    let answer!: (value: null) => void;
    const { unmount } = await renderSetup(devices);
    mock().handle('start_device_scan', () => new Promise((resolve) => (answer = resolve)));
    fireEvent.click(testButton('System audio'));
    await act(async () => {});
    unmount();
    await act(async () => answer(null));
    expect(mock().callsOf('stop_device_scan')).toHaveLength(1);
    expect(mock().listenedEvents()).toEqual([]);
  });
});

describe('actions', () => {
  it('"Logs" opens the log folder and shows none of its errors', async () => {
    await renderSetup([device('a', 'mic', true)]);
    mock().handle('open_log_dir', () => Promise.reject('Permission denied'));
    fireEvent.click(screen.getByRole('button', { name: 'Logs' }));
    await act(async () => {});
    expect(mock().callsOf('open_log_dir')).toHaveLength(1);
    expect(document.querySelector('.settings-error')).toBeNull();
  });

  it('"Auto detect" loads an empty list again first and applies only the ids found', async () => {
    let list: AudioDevice[] = [];
    await renderSetup([]);
    mock().handle('list_audio_devices', () => list);
    list = [device('mic-1', 'mic', true), device('mic-2', 'mic'), device('mon-1', 'monitor', true)];
    fireEvent.click(screen.getByRole('button', { name: 'Auto detect' }));
    await screen.findByText('Auto Setup');
    expect(mock().callsOf('list_audio_devices')).toHaveLength(2);
    // The dialog subscribes after it shows; a round sent before that is lost.
    await waitFor(() => expect(mock().listenedEvents()).toContain('scan-round'));
    act(() => mock().emit('scan-round', { devices: [{ name: 'mic-2', rms: 0.2 }] }));
    fireEvent.click(screen.getByRole('button', { name: 'Next →' }));
    await screen.findByText('Step 2 — System Audio');
    fireEvent.click(screen.getByRole('button', { name: 'Skip' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Apply' }));
    await act(async () => {});
    expect(screen.queryByText('Auto Setup')).toBeNull();
    expect(select('Microphone').value).toBe('mic-2');
    expect(select('System audio').value).toBe('mon-1');
  });
});
