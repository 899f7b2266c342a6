import { useEffect, useRef, type RefObject } from 'react';
import { levelPercent } from '../format';
import { coalesceToFrames } from '../frames';
import type { LevelStore } from './levels';
import { listen, type EventHandler, type EventName, type Events, type UnlistenFn } from '../native';
import type { SessionAction } from './sessionMachine';

/** Scrolling waits for React to have drawn what the event brought. */
export const SCROLL_DELAY_MS = 50;

export interface CoachEventsOptions {
  /** Takes each event as an action of the session machine. */
  dispatch(action: SessionAction): void;
  suggestionsEndRef: RefObject<HTMLElement | null>;
  convEndRef: RefObject<HTMLElement | null>;
  /** Where the sources' levels go, for the meters alone. */
  levels: LevelStore;
}

/**
 * Subscribes to a set of native events and returns the function that ends
 * them all, including subscriptions whose registration completes later.
 */
export function subscribeAll(entries: Array<[EventName, EventHandler<never>]>): () => void {
  let ended = false;
  const unlistens: UnlistenFn[] = [];
  for (const [event, handler] of entries) {
    listen(event, handler as EventHandler<Events[typeof event]>).then(
      (unlisten) => {
        if (ended) unlisten();
        else unlistens.push(unlisten);
      },
      () => {
        // A subscription the native side refused leaves nothing to end.
      },
    );
  }
  return () => {
    ended = true;
    for (const unlisten of unlistens.splice(0)) unlisten();
  };
}

/**
 * Hands the native session events to the coaching view's session machine for
 * as long as the view lives, and scrolls the tips and the conversation after
 * the events that bring something new to them.
 */
export function useCoachEvents(options: CoachEventsOptions): void {
  // The dispatcher and the refs are those of the first render: the machine
  // behind the dispatcher lives as long as the view.
  const optionsRef = useRef(options);

  useEffect(() => {
    const { dispatch, suggestionsEndRef, convEndRef, levels } = optionsRef.current;
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const later = (action: () => void) => {
      const timer = setTimeout(() => {
        timers.delete(timer);
        action();
      }, SCROLL_DELAY_MS);
      timers.add(timer);
    };
    // A streamed tip brings many deltas within one scroll delay; one pending
    // scroll serves them all, reading the panel's height (a layout) once.
    let tipsScrollPending = false;
    const scrollTips = () => {
      if (tipsScrollPending) return;
      tipsScrollPending = true;
      later(() => {
        tipsScrollPending = false;
        const panel = suggestionsEndRef.current;
        if (panel) panel.scrollTop = panel.scrollHeight;
      });
    };
    const micLevel = coalesceToFrames((percent: number) => levels.set('mic', percent));
    const spkLevel = coalesceToFrames((percent: number) => levels.set('spk', percent));
    const scrollConversation = () =>
      later(() => {
        convEndRef.current?.scrollIntoView?.({ behavior: 'smooth' });
      });

    // Only the context panel takes drops; anywhere else a dropped file must
    // not make the page open or navigate to it.
    const cancelDefault = (event: Event) => event.preventDefault();
    document.addEventListener('dragover', cancelDefault);
    document.addEventListener('drop', cancelDefault);

    const handlers: Array<[EventName, EventHandler<never>]> = [
      [
        'suggestion-delta',
        ({ payload }: { payload: string }) => {
          dispatch({ type: 'tipDelta', text: payload });
          scrollTips();
        },
      ],
      [
        'suggestion-done',
        ({ payload }: { payload: string }) => {
          dispatch({ type: 'tipDone', text: payload });
          scrollTips();
        },
      ],
      ['gemini-status', ({ payload }: { payload: string }) => dispatch({ type: 'connection', status: payload })],
      [
        'audio-level',
        ({ payload }: { payload: Events['audio-level'] }) =>
          micLevel.push(levelPercent(payload?.rms)),
      ],
      [
        'audio-level-speaker',
        ({ payload }: { payload: Events['audio-level-speaker'] }) =>
          spkLevel.push(levelPercent(payload?.rms)),
      ],
      ['upload-status', ({ payload }: { payload: string }) => dispatch({ type: 'uploadProgress', status: payload })],
      [
        'transcript-final',
        ({ payload }: { payload: Events['transcript-final'] }) => {
          const [speaker, text] = Array.isArray(payload) ? payload : [];
          if (speaker === 'You') {
            dispatch({ type: 'userLine', text: String(text ?? '') });
            scrollConversation();
          } else if (speaker === 'Them') {
            dispatch({ type: 'theirLine' });
          }
        },
      ],
      [
        'interviewer-text',
        ({ payload }: { payload: string }) => {
          dispatch({ type: 'interviewerLine', text: payload });
          scrollConversation();
        },
      ],
      [
        'turn-signal',
        () => {
          dispatch({ type: 'turn' });
          scrollConversation();
        },
      ],
      ['tracking-id', ({ payload }: { payload: string }) => dispatch({ type: 'trackingId', id: payload })],
    ];
    const unsubscribe = subscribeAll(handlers);

    return () => {
      document.removeEventListener('dragover', cancelDefault);
      document.removeEventListener('drop', cancelDefault);
      unsubscribe();
      micLevel.cancel();
      spkLevel.cancel();
      for (const timer of timers) clearTimeout(timer);
    };
  }, []);
}
