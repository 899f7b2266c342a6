import { useEffect, useRef, useState, useSyncExternalStore, type RefObject } from 'react';
import { latestSession } from '../api';
import { getAccessToken } from '../auth';
import { API_BASE_URL } from '../config';
import { errorText } from '../format';
import { invoke } from '../native';
import {
  initialSession,
  startCoachingArgs,
  transition,
  type RetryTarget,
  type SessionAction,
  type SessionEffect,
  type SessionState,
  type ViewInputs,
} from './sessionMachine';
import type { LevelStore } from './levels';
import { useCoachEvents } from './useCoachEvents';

export interface SessionShell {
  onListeningChange(listening: boolean): void;
  onCompactChange(compact: boolean): void;
}

/**
 * Holds the session machine's state and does the work its transitions ask
 * for: native commands, service calls and waits. Each outcome goes back in as
 * an action. When the view goes, the machine is told, and the work it asks
 * for then (ending a session still held, sending its recording) runs to its
 * end unseen; the shell still hears when no session is held any more.
 */
class SessionDriver {
  private state: SessionState = initialSession;
  private readonly subscribers = new Set<() => void>();
  private attached = false;

  constructor(
    private readonly view: () => Omit<ViewInputs, 'now'>,
    private readonly shell: () => SessionShell,
  ) {}

  readonly getState = (): SessionState => this.state;

  readonly subscribe = (onChange: () => void): (() => void) => {
    this.subscribers.add(onChange);
    return () => this.subscribers.delete(onChange);
  };

  readonly dispatch = (action: SessionAction): void => {
    const next = transition(this.state, action, { ...this.view(), now: Date.now() });
    if (next.state !== this.state) {
      this.state = next.state;
      for (const onChange of this.subscribers) onChange();
    }
    for (const effect of next.effects) this.run(effect);
  };

  attach(): void {
    this.attached = true;
    window.addEventListener('pagehide', this.leave);
  }

  detach(): void {
    this.attached = false;
    window.removeEventListener('pagehide', this.leave);
    this.leave();
  }

  /**
   * The view goes, or the page does (a reload, the window's end), where
   * nothing can be awaited: the stop of a session still held is invoked at
   * once, and the native side ends it even if its answer finds no page.
   */
  private readonly leave = (): void => this.dispatch({ type: 'leave' });

  private run(effect: SessionEffect): void {
    const report = this.dispatch;
    switch (effect.kind) {
      case 'open':
        void this.open(effect, report);
        return;
      case 'close':
        invoke('stop_coaching').then(
          (path) => report({ type: 'closed', purpose: effect.purpose, path }),
          (reason) => report({ type: 'closeFailed', purpose: effect.purpose, error: errorText(reason) }),
        );
        return;
      case 'upload':
        void this.upload(effect.target, report);
        return;
      case 'wait':
        // Not cancelled when the view goes: the machine ignores a wait that
        // is over, and one that ends a reconnection must still run.
        setTimeout(() => report(effect.then), effect.ms);
        return;
      case 'checkSignedIn':
        void getAccessToken().then((token) =>
          report({ type: 'pollSignedIn', generation: effect.generation, signedIn: Boolean(token) }),
        );
        return;
      case 'findSaved':
        latestSession().then(
          (found) => report({ type: 'pollAnswer', generation: effect.generation, found }),
          () => report({ type: 'pollFailed', generation: effect.generation }),
        );
        return;
      case 'listeningChanged':
        // Also once the view has gone: the shell keeps its tabs locked until then.
        this.shell().onListeningChange(effect.listening);
        return;
      case 'showMainView':
        if (this.attached) this.shell().onCompactChange(false);
        return;
    }
  }

  private async open(
    { purpose, request, generation }: Extract<SessionEffect, { kind: 'open' }>,
    report: (action: SessionAction) => void,
  ): Promise<void> {
    const token = await getAccessToken();
    if (!token) {
      report({ type: 'openFailed', purpose, generation, error: errorText(new Error('Not authenticated')) });
      return;
    }
    // The call is placed before `sending` is reported: a stop that the
    // machine asks for from then on reaches the native side after it.
    const answer = invoke('start_coaching', startCoachingArgs(request, token));
    report({ type: 'sending', purpose, generation });
    try {
      await answer;
      report({ type: 'opened', purpose, generation });
    } catch (reason) {
      report({ type: 'openFailed', purpose, generation, error: errorText(reason) });
    }
  }

  private async upload(target: RetryTarget, report: (action: SessionAction) => void): Promise<void> {
    const token = await getAccessToken();
    if (!token) {
      report({ type: 'uploadUnauthenticated', target });
      return;
    }
    try {
      const id = await invoke('upload_session', {
        wavPath: target.path,
        apiUrl: API_BASE_URL,
        token,
        duration: target.duration,
        // The context as it reads now: a retry sends what was added since.
        context: this.view().context.trim() || null,
        trackingId: this.state.trackingId,
      });
      report({ type: 'uploaded', id: typeof id === 'string' ? id : '' });
    } catch (reason) {
      report({ type: 'uploadFailed', target, error: errorText(reason) });
    }
  }
}

/**
 * The coaching view's session: its state, rendered as it changes, and the
 * dispatcher for what the user does. The machine reads the view's inputs and
 * the shell's callbacks as they are at each action.
 */
export function useCoachSession(
  inputs: Omit<ViewInputs, 'now'>,
  shell: SessionShell,
  scrollTargets: { suggestionsEndRef: RefObject<HTMLElement | null>; convEndRef: RefObject<HTMLElement | null> },
  levels: LevelStore,
): [SessionState, (action: SessionAction) => void] {
  // What the view shows now: the machine reads it at each action, and work
  // that resumes after a wait reads it as it is then.
  const latest = useRef({ inputs, shell });
  latest.current = { inputs, shell };
  const [driver] = useState(
    () =>
      new SessionDriver(
        () => latest.current.inputs,
        () => latest.current.shell,
      ),
  );
  useEffect(() => {
    driver.attach();
    return () => driver.detach();
  }, [driver]);
  const state = useSyncExternalStore(driver.subscribe, driver.getState);
  useCoachEvents({ dispatch: driver.dispatch, ...scrollTargets, levels });
  return [state, driver.dispatch];
}
