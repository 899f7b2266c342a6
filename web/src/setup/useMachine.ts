import { useEffect, useRef, useSyncExternalStore } from 'react';

/** What a pure transition gives: the next state and the work to do next. */
export interface Step<S, E> {
  state: S;
  effects: E[];
}

export type Dispatch<A> = (action: A) => void;

/**
 * Runs one effect. It may report outcomes through `dispatch`, now or later;
 * the machine decides what a late outcome still means.
 */
export type EffectRunner<A, E> = (effect: E, dispatch: Dispatch<A>) => void;

/**
 * Holds a machine's state and runs the effects of its transitions, feeding
 * each outcome back in as an action. It keeps running after its view has
 * gone, so that work finishing late is still cleaned up as the machine says.
 */
class MachineDriver<S, A, E> {
  private state: S;
  private readonly subscribers = new Set<() => void>();

  constructor(
    initial: S,
    private readonly transition: (state: S, action: A) => Step<S, E>,
    private readonly runner: () => EffectRunner<A, E>,
  ) {
    this.state = initial;
  }

  readonly getState = (): S => this.state;

  readonly subscribe = (onChange: () => void): (() => void) => {
    this.subscribers.add(onChange);
    return () => this.subscribers.delete(onChange);
  };

  readonly dispatch = (action: A): void => {
    const next = this.transition(this.state, action);
    if (next.state !== this.state) {
      this.state = next.state;
      for (const onChange of this.subscribers) onChange();
    }
    const run = this.runner();
    for (const effect of next.effects) run(effect, this.dispatch);
  };
}

/**
 * A state machine for a view: `transition` decides, `run` does the work
 * (the latest `run` is used, so it may close over the view's props). The
 * view sends `mounted` when it appears and `unmounted` when it goes; under
 * React's development double mount it sees both twice.
 */
export function useMachine<S, A, E>(
  initial: () => S,
  transition: (state: S, action: A) => Step<S, E>,
  run: EffectRunner<A, E>,
  lifecycle: { mounted: A; unmounted: A },
): [S, Dispatch<A>] {
  const runRef = useRef(run);
  runRef.current = run;
  const driver = useRef<MachineDriver<S, A, E> | null>(null);
  if (driver.current === null) driver.current = new MachineDriver(initial(), transition, () => runRef.current);
  const current = driver.current;
  const state = useSyncExternalStore(current.subscribe, current.getState);

  const { mounted, unmounted } = lifecycle;
  useEffect(() => {
    current.dispatch(mounted);
    return () => current.dispatch(unmounted);
    // The lifecycle actions are fixed for the view's life.
  }, [current]);

  return [state, current.dispatch];
}
