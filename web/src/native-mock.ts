// A stand-in for the native bridge, used when the page runs in a plain browser
// during development and by the interface's unit tests; the shipped page never
// loads it. It answers commands the way the program does: a value, or a
// rejection with a plain error string.
import type {
  AudioDevice,
  CommandArgs,
  CommandName,
  CommandResult,
  EventName,
  Events,
  VantorellIpc,
} from './native';

/** Answers one command the way the program would: its value, a promise of it, or a throw. */
export type CommandHandler<K extends CommandName> = (
  args: CommandArgs<K>,
) => CommandResult<K> | Promise<CommandResult<K>>;

type AnyHandler = (args: Record<string, unknown>) => unknown;

export interface MockCall {
  cmd: string;
  args: Record<string, unknown>;
}

export interface MockNative extends VantorellIpc {
  /** Every command invoked, in order, framework commands included. */
  readonly calls: MockCall[];
  /**
   * Answers `cmd` with `fn` from now on. Its return value (or the value its
   * promise resolves with) is the command's value; a throw or a rejection
   * becomes the error string.
   */
  handle<K extends CommandName>(cmd: K, fn: CommandHandler<K>): void;
  /** Delivers an event the way the program does: only when the page listens to it. */
  emit<K extends EventName>(event: K, payload: Events[K]): void;
  /** The calls made with `cmd`. */
  callsOf(cmd: CommandName): MockCall[];
  /** The events the page currently listens to, one entry per listener. */
  listenedEvents(): string[];
}

export type MockAudioDevice = AudioDevice;

export interface MockOptions {
  /**
   * Emit made-up levels while a capture or a scan runs, so the meters move
   * in a browser. Off in tests, which emit their own events.
   */
  simulate?: boolean;
}

export const MOCK_VERSION = '1.2.0';

export const MOCK_AUDIO_DEVICES: readonly MockAudioDevice[] = [
  {
    name: 'alsa_input.pci-0000_00_1f.3.analog-stereo',
    display_name: 'Built-in Audio Analog Stereo',
    is_input: true,
    is_default: true,
    is_monitor: false,
  },
  {
    name: 'alsa_input.usb-headset.mono-fallback',
    display_name: 'USB Headset Mono',
    is_input: true,
    is_default: false,
    is_monitor: false,
  },
  {
    name: 'alsa_output.pci-0000_00_1f.3.analog-stereo',
    display_name: 'Built-in Audio Analog Stereo (Loopback)',
    is_input: true,
    is_default: true,
    is_monitor: true,
  },
];

// Native errors reach the page as bare strings; keep the mock's the same shape
// even when a test handler throws an Error.
function asErrorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

export function createMockNative(options: MockOptions = {}): MockNative {
  const calls: MockCall[] = [];
  const handlers = new Map<string, AnyHandler>();
  const listeners = new Map<number, string>();
  let nextListenerId = 1;

  const mock: MockNative = {
    calls,
    onEvent: null,

    invoke(cmd, args) {
      const safeArgs = args ?? {};
      calls.push({ cmd, args: safeArgs });
      const handler = handlers.get(cmd);
      if (!handler) return Promise.reject(`Command ${cmd} not found`);
      try {
        return Promise.resolve(handler(safeArgs)).catch((reason: unknown) =>
          Promise.reject(asErrorText(reason)),
        );
      } catch (reason) {
        return Promise.reject(asErrorText(reason));
      }
    },

    deliver(event, payload) {
      mock.onEvent?.(event, payload);
    },

    handle(cmd, fn) {
      handlers.set(cmd, fn as AnyHandler);
    },

    emit(event, payload) {
      if ([...listeners.values()].includes(event)) mock.deliver(event, payload);
    },

    callsOf(cmd) {
      return calls.filter((call) => call.cmd === cmd);
    },

    listenedEvents() {
      return [...listeners.values()];
    },
  };

  mock.handle('plugin:app|version', () => MOCK_VERSION);
  mock.handle('plugin:event|listen', (args) => {
    const id = nextListenerId++;
    listeners.set(id, String(args.event));
    return id;
  });
  mock.handle('plugin:event|unlisten', (args) => {
    listeners.delete(Number(args.eventId));
    return null;
  });
  for (const cmd of [
    'plugin:window|hide',
    'plugin:window|show',
    'plugin:window|minimize',
    'plugin:window|set_focus',
    'plugin:window|set_size',
    'plugin:window|start_dragging',
    'plugin:opener|open_url',
  ] as const) {
    mock.handle(cmd, () => null);
  }
  mock.handle('list_audio_devices', () => MOCK_AUDIO_DEVICES.map((device) => ({ ...device })));
  mock.handle('scan_audio_devices', (args) =>
    args.deviceNames.map((name) => ({ name, rms: 0 })),
  );
  for (const cmd of ['open_log_dir', 'start_coaching', 'stop_device_scan', 'stop_capture'] as const) {
    mock.handle(cmd, () => null);
  }
  mock.handle('stop_coaching', () => null);
  mock.handle('upload_session', () => 'mock-session');
  mock.handle('read_file_bytes', (args) => Promise.reject(`read ${String(args.path)}: No such file or directory`));

  let capturing = false;
  let timer: ReturnType<typeof setInterval> | undefined;
  const stopTimer = () => {
    if (timer !== undefined) clearInterval(timer);
    timer = undefined;
  };
  const wobble = () => 0.002 + Math.random() * 0.05;
  mock.handle('start_capture', () => {
    if (capturing) return Promise.reject('Already capturing');
    capturing = true;
    if (options.simulate) {
      stopTimer();
      timer = setInterval(() => {
        const rms = wobble();
        mock.emit('audio-level', { rms, peak: Math.min(1, rms * 3) });
      }, 100);
    }
    return null;
  });
  mock.handle('stop_capture', () => {
    capturing = false;
    stopTimer();
    return null;
  });
  mock.handle('start_device_scan', (args) => {
    const names = args.deviceNames;
    if (options.simulate) {
      stopTimer();
      timer = setInterval(() => {
        mock.emit('scan-round', { devices: names.map((name, i) => ({ name, rms: i === 0 ? wobble() : 0.0005 })) });
      }, 250);
    }
    return null;
  });
  mock.handle('stop_device_scan', () => {
    if (!capturing) stopTimer();
    return null;
  });

  return mock;
}

/** Puts a fresh mock in place of the native bridge and returns it. */
export function installMockNative(options: MockOptions = {}): MockNative {
  const mock = createMockNative(options);
  window.__VANTORELL_IPC__ = mock;
  return mock;
}
