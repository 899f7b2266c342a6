// The page's only door to the native side. Every command and event of the
// interface goes through here, typed by the two maps below, so the rest of
// the page never touches the injected bridge object. In development and in
// tests a stand-in bridge is installed before the page starts (see main.tsx
// and the test setup); the shipped page never carries it, and a window
// without the bridge is an error the page shows (see `nativeBridgeMissing`).

import type { Commands, Events, NoArgs } from './contract.gen';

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

// ---------------------------------------------------------------------------
// The contract, generated from the schema the native side is checked against
// (src/core/ipc/contract.json).

export type { AudioDevice, AudioLevel, Commands, DeviceLevel, Events, ScanRound } from './contract.gen';

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandResult<K extends CommandName> = Commands[K]['result'];

export type EventName = keyof Events;

export interface NativeEvent<T> {
  event: string;
  /** The listener id the native side gave this subscription. */
  id: number;
  payload: T;
}

export type EventHandler<T> = (event: NativeEvent<T>) => void;
export type UnlistenFn = () => void;

// ---------------------------------------------------------------------------
// The bridge

/** The text every call rejects with when the window has no native bridge. */
export const BRIDGE_MISSING = 'the native bridge is not available';

/** True when the page runs without the native side (the page then shows an error). */
export function nativeBridgeMissing(): boolean {
  return typeof window === 'undefined' || !window.__VANTORELL_IPC__;
}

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

function ipc(): VantorellIpc | null {
  const current = window.__VANTORELL_IPC__ ?? null;
  if (current !== boundIpc) {
    // A new bridge (a fresh stand-in between tests) knows none of the old
    // subscriptions, so their handlers must not linger either.
    listeners.clear();
    boundIpc = current;
  }
  if (current) current.onEvent = dispatch;
  return current;
}

type ArgsParam<K extends CommandName> = NoArgs extends CommandArgs<K>
  ? [args?: CommandArgs<K>]
  : [args: CommandArgs<K>];

/** Calls a command; rejects with the native error text (a string) unchanged. */
export function invoke<K extends CommandName>(cmd: K, ...rest: ArgsParam<K>): Promise<CommandResult<K>> {
  const bridge = ipc();
  if (!bridge) return Promise.reject(BRIDGE_MISSING);
  const args = (rest[0] ?? {}) as Record<string, unknown>;
  return bridge.invoke(cmd, args) as Promise<CommandResult<K>>;
}

/**
 * Subscribes to a native event. Resolves once the native side has taken the
 * subscription (so nothing emitted after that is missed) with the function
 * that ends it; calling that function twice is harmless.
 */
export async function listen<K extends EventName>(event: K, handler: EventHandler<Events[K]>): Promise<UnlistenFn> {
  const id = await invoke('plugin:event|listen', { event });
  const listener: Listener = { event, id, handler: handler as EventHandler<unknown> };
  listeners.add(listener);
  return () => {
    if (!listeners.delete(listener)) return;
    // Local delivery stops at once; a failing native unlisten (the window
    // going away) leaves nothing for the page to do.
    invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
  };
}

/** The program's version. */
export function appVersion(): Promise<string> {
  return invoke('plugin:app|version');
}

export async function hideWindow(): Promise<void> {
  await invoke('plugin:window|hide');
}

/** Width and height in logical pixels. */
export async function setWindowSize(width: number, height: number): Promise<void> {
  await invoke('plugin:window|set_size', { width, height });
}

export async function startDragging(): Promise<void> {
  await invoke('plugin:window|start_dragging');
}

/** Opens a web, mail or telephone address in the system's handler. */
export async function openUrl(url: string): Promise<void> {
  await invoke('plugin:opener|open_url', { url });
}
