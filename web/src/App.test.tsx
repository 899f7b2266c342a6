import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { installMockNative, type MockNative } from './native-mock';
import App from './App';

let mock: MockNative;

beforeEach(() => {
  mock = installMockNative();
});

afterEach(cleanup);

describe('App', () => {
  it('shows the version and the device names from the native side', async () => {
    mock.handle('list_audio_devices', () => [
      { name: 'mic-1', display_name: 'Desk Microphone', is_input: true, is_default: true, is_monitor: false },
      { name: 'sink-1', display_name: 'Speakers (Loopback)', is_input: true, is_default: true, is_monitor: true },
    ]);
    render(<App />);
    expect(await screen.findByText('v1.2.0')).toBeTruthy();
    expect(await screen.findByText('Desk Microphone')).toBeTruthy();
    expect(screen.getByText('Speakers (Loopback)')).toBeTruthy();
    expect(screen.getByText('Vantorell')).toBeTruthy();
  });

  it('shows the error text when listing the devices fails', async () => {
    mock.handle('list_audio_devices', () => Promise.reject('Audio server unreachable'));
    render(<App />);
    expect((await screen.findByRole('alert')).textContent).toBe('Audio server unreachable');
    expect(screen.queryByRole('listitem')).toBeNull();
  });

  it('drags from the panel but not from its buttons, and hides on Hide', async () => {
    render(<App />);
    await screen.findByText('v1.2.0');
    const hide = screen.getByRole('button', { name: 'Hide' });

    fireEvent.mouseDown(hide);
    fireEvent.click(hide);
    expect(mock.callsOf('plugin:window|start_dragging')).toHaveLength(0);
    expect(mock.callsOf('plugin:window|hide')).toHaveLength(1);

    fireEvent.mouseDown(screen.getByText('Vantorell'));
    fireEvent.mouseDown(screen.getByText('Vantorell'), { button: 2 });
    expect(mock.callsOf('plugin:window|start_dragging')).toHaveLength(1);
  });
});
