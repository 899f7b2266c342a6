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
  type OpenPurpose,
  type RetryTarget,
  type SessionAction,
  type SessionEffect,
  type SessionRequest,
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
 * an action. Work begun before the view went reports to nobody.
 */
class SessionDriver {
  private state: SessionState = initialSession;
  private readonly subscribers = new Set<() => void>();
  private readonly timers = new Set<ReturnType<typeof setTimeout>>();
  /** Raised when the view goes; work of an earlier epoch reports to nobody. */
  private epoch = 0;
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
  }

  detach(): void {
    this.attached = false;
    this.epoch += 1;
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
  }

  /** A dispatcher for the outcome of work begun now, silent once the view has gone. */
  private reporter(): (action: SessionAction) => void {
    const epoch = this.epoch;
    return (action) => {
      if (epoch === this.epoch) this.dispatch(action);
    };
  }

  private run(effect: SessionEffect): void {
    const report = this.reporter();
    switch (effect.kind) {
      case 'open':
        void this.open(effect.purpose, effect.request, report);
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
      case 'wait': {
        const timer = setTimeout(() => {
          this.timers.delete(timer);
          report(effect.then);
        }, effect.ms);
        this.timers.add(timer);
        return;
      }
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
        if (this.attached) this.shell().onListeningChange(effect.listening);
        return;
      case 'showMainView':
        if (this.attached) this.shell().onCompactChange(false);
        return;
    }
  }

  private async open(
    purpose: OpenPurpose,
    request: SessionRequest,
    report: (action: SessionAction) => void,
  ): Promise<void> {
    const token = await getAccessToken();
    if (!token) {
      report({ type: 'openFailed', purpose, error: errorText(new Error('Not authenticated')) });
      return;
    }
    report({ type: 'sending', purpose });
    try {
      await invoke('start_coaching', startCoachingArgs(request, token));
      report({ type: 'opened', purpose });
    } catch (reason) {
      report({ type: 'openFailed', purpose, error: errorText(reason) });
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
