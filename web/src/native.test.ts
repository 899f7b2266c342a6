import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockNative, type MockNative } from './native-mock';
import { BRIDGE_MISSING, appVersion, invoke, listen, nativeBridgeMissing, openUrl, setWindowSize } from './native';

let mock: MockNative;

beforeEach(() => {
  mock = installMockNative();
});

describe('invoke', () => {
  it('resolves with the bare command value and passes args through', async () => {
    mock.handle('read_file_bytes', (args) => `bytes of ${String(args.path)}`);
    await expect(invoke('read_file_bytes', { path: '/tmp/a.pdf' })).resolves.toBe('bytes of /tmp/a.pdf');
    expect(mock.callsOf('read_file_bytes')).toEqual([{ cmd: 'read_file_bytes', args: { path: '/tmp/a.pdf' } }]);
  });

  it('rejects with the native error string unchanged', async () => {
    const text = 'Command plugin:window|hide not allowed by ACL';
    mock.handle('plugin:window|hide', () => Promise.reject(text));
    const reason = await invoke('plugin:window|hide').catch((e: unknown) => e);
    expect(reason).toBe(text);
  });

  it('rejects every call with a readable text when the window has no bridge', async () => {
    delete (window as { __VANTORELL_IPC__?: unknown }).__VANTORELL_IPC__;
    expect(nativeBridgeMissing()).toBe(true);
    await expect(invoke('list_audio_devices')).rejects.toBe(BRIDGE_MISSING);
    await expect(listen('audio-level', () => {})).rejects.toBe(BRIDGE_MISSING);
  });

  it('maps the helpers onto the framework commands', async () => {
    await expect(appVersion()).resolves.toBe('1.2.0');
    await setWindowSize(400, 620);
    await openUrl('https://example.com/');
    expect(mock.calls.slice(-2)).toEqual([
      { cmd: 'plugin:window|set_size', args: { width: 400, height: 620 } },
      { cmd: 'plugin:opener|open_url', args: { url: 'https://example.com/' } },
    ]);
  });
});

describe('listen', () => {
  it('delivers only the listened event, and unlisten stops delivery and tells native', async () => {
    const levels = vi.fn();
    const unlisten = await listen('audio-level', levels);
    const [listenCall] = mock.callsOf('plugin:event|listen');
    expect(listenCall.args).toEqual({ event: 'audio-level' });

    // The native side delivers whatever it was asked to: the page must filter.
    mock.deliver('scan-round', { devices: [] });
    mock.emit('audio-level', { rms: 0.25, peak: 0.5 });
    expect(levels).toHaveBeenCalledTimes(1);
    expect(levels).toHaveBeenCalledWith({ event: 'audio-level', id: expect.any(Number), payload: { rms: 0.25, peak: 0.5 } });
    const id = levels.mock.calls[0][0].id;

    unlisten();
    mock.deliver('audio-level', { rms: 0.5 });
    expect(levels).toHaveBeenCalledTimes(1);
    expect(mock.callsOf('plugin:event|unlisten')).toEqual([
      { cmd: 'plugin:event|unlisten', args: { event: 'audio-level', eventId: id } },
    ]);
    expect(mock.listenedEvents()).toEqual([]);

    unlisten();
    expect(mock.callsOf('plugin:event|unlisten')).toHaveLength(1);
  });

  it('keeps other listeners of the same event when one unlistens', async () => {
    const first = vi.fn();
    const second = vi.fn();
    const unlistenFirst = await listen('suggestion-delta', first);
    await listen('suggestion-delta', second);
    unlistenFirst();
    mock.emit('suggestion-delta', 'Say this');
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledWith(expect.objectContaining({ payload: 'Say this' }));
  });

  it('rejects with the native text when the subscription is refused', async () => {
    mock.handle('plugin:event|listen', () => {
      throw 'Command plugin:event|listen not allowed by ACL';
    });
    const handler = vi.fn();
    await expect(listen('tracking-id', handler)).rejects.toBe('Command plugin:event|listen not allowed by ACL');
    mock.deliver('tracking-id', 'abc');
    expect(handler).not.toHaveBeenCalled();
  });
});
