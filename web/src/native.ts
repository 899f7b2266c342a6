// The page's only door to the native side. Every command and event of the
// interface goes through here, so the rest of the page never touches the
// injected bridge object and runs unchanged against the mock in a browser or
// under test.
import { installMockNative } from './native-mock';

/** The object the native side injects into the page at document start. */
export interface VantorellIpc {
  /** Resolves with the command's value; rejects with the native error text (a string). */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Set by this module; called for every delivered event. */
  onEvent: ((event: string, payload: unknown) => void) | null;
  /** Called by the native side for every emitted event the page listens to. */
  deliver(event: string, payload: unknown): void;
}

declare global {
  interface Window {
    __VANTORELL_IPC__?: VantorellIpc;
  }
}

export interface NativeEvent<T> {
  event: string;
  /** The listener id the native side gave this subscription. */
  id: number;
  payload: T;
}

export type EventHandler<T> = (event: NativeEvent<T>) => void;
export type UnlistenFn = () => void;

interface Listener {
  event: string;
  id: number;
  handler: EventHandler<unknown>;
}

let boundIpc: VantorellIpc | null = null;
const listeners = new Set<Listener>();

function dispatch(event: string, payload: unknown): void {
  // Copy first: a handler may unlisten (itself or another) while we iterate.
  for (const listener of [...listeners]) {
    if (listener.event === event) {
      listener.handler({ event, id: listener.id, payload });
    }
  }
}

function ipc(): VantorellIpc {
  const current = window.__VANTORELL_IPC__ ?? installMockNative();
  if (current !== boundIpc) {
    // A new bridge (a reload in tests, or the mock replaced) knows none of
    // the old subscriptions, so their handlers must not linger either.
    listeners.clear();
    boundIpc = current;
  }
  current.onEvent = dispatch;
  return current;
}

export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return ipc().invoke(cmd, args) as Promise<T>;
}

export async function listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const id = await invoke<number>('plugin:event|listen', { event });
  const listener: Listener = { event, id, handler: handler as EventHandler<unknown> };
  listeners.add(listener);
  return () => {
    if (!listeners.delete(listener)) return;
    // Local delivery stops at once; a failing native unlisten (the window
    // going away) leaves nothing for the page to do.
    invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
  };
}

export function getVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
}

export function hideWindow(): Promise<void> {
  return invoke<void>('plugin:window|hide');
}

/** Width and height in logical pixels. */
export function setWindowSize(width: number, height: number): Promise<void> {
  return invoke<void>('plugin:window|set_size', { width, height });
}

export function startDragging(): Promise<void> {
  return invoke<void>('plugin:window|start_dragging');
}

export function openUrl(url: string): Promise<void> {
  return invoke<void>('plugin:opener|open_url', { url });
}
