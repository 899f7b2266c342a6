import { useEffect, useRef, type RefObject } from 'react';
import { levelPercent } from '../format';
import { batchToFrames, coalesceToFrames } from '../frames';
import type { LevelStore } from './levels';
import { listen, type EventHandler, type EventName, type Events, type UnlistenFn } from '../native';
import type { SessionAction } from './sessionMachine';
import {
  SESSION_EVENTS,
  extendsConversation,
  isTipAction,
  sessionEventAction,
  type SessionEventName,
} from './coachEventActions';
import { SCROLL_DELAY_MS, createTipScroller } from './tipScroll';

export { SCROLL_DELAY_MS } from './tipScroll';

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
 * Only the context panel takes drops; anywhere else in the window a dropped
 * file must not make the page open or navigate to it. Returns the undo.
 */
function cancelDocumentDrops(): () => void {
  const cancelDefault = (event: Event) => event.preventDefault();
  document.addEventListener('dragover', cancelDefault);
  document.addEventListener('drop', cancelDefault);
  return () => {
    document.removeEventListener('dragover', cancelDefault);
    document.removeEventListener('drop', cancelDefault);
  };
}

/** Both sources' levels, one event per level change the meters can show. */
function listenToLevels(levels: LevelStore): { handler: [EventName, EventHandler<never>]; cancel(): void } {
  const meters = coalesceToFrames((payload: Events['audio-levels']) => {
    if (payload && 'mic' in payload) levels.set('mic', levelPercent(payload.mic));
    if (payload && 'spk' in payload) levels.set('spk', levelPercent(payload.spk));
  });
  const handler = ({ payload }: { payload: Events['audio-levels'] }) => meters.push(payload);
  return { handler: ['audio-levels', handler], cancel: () => meters.cancel() };
}

/**
 * Hands the native session events to the coaching view's session machine for
 * as long as the view lives. Tip events are handed over once per frame, all
 * that arrived since the last, so a burst of tips is one render; any other
 * event first hands over the tips before it, keeping the order. The tips
 * panel scrolls smoothly when a tip starts, ends or is awaited, and follows a
 * streaming tip's later pieces at once; the conversation scrolls after each
 * new line.
 */
export function useCoachEvents(options: CoachEventsOptions): void {
  // The dispatcher and the refs are those of the first render: the machine
  // behind the dispatcher lives as long as the view.
  const optionsRef = useRef(options);

  useEffect(() => {
    const { dispatch, suggestionsEndRef, convEndRef, levels } = optionsRef.current;
    const tipScroller = createTipScroller(suggestionsEndRef);
    let conversationScroll: ReturnType<typeof setTimeout> | null = null;
    const scrollConversation = () => {
      if (conversationScroll !== null) return;
      conversationScroll = setTimeout(() => {
        conversationScroll = null;
        convEndRef.current?.scrollIntoView?.({ behavior: 'smooth' });
      }, SCROLL_DELAY_MS);
    };

    // Whether a tip is streaming: its first piece scrolls smoothly, the rest follow.
    let tipStreaming = false;
    const apply = (action: SessionAction) => {
      dispatch(action);
      if (action.type === 'tipDelta') {
        tipScroller.request(tipStreaming ? 'follow' : 'smooth');
        tipStreaming = true;
      } else if (action.type === 'tipDone') {
        tipStreaming = false;
        tipScroller.request('smooth');
      } else if (action.type === 'theirLine' || action.type === 'interviewerLine') {
        // Both await a tip: the waiting line comes into sight.
        tipScroller.request('smooth');
      }
      if (extendsConversation(action)) scrollConversation();
    };
    const tips = batchToFrames((actions: SessionAction[]) => actions.forEach(apply));
    const take = (action: SessionAction | null) => {
      if (action === null) return;
      if (isTipAction(action)) {
        tips.push(action);
        return;
      }
      tips.flush();
      apply(action);
    };

    const sessionHandlers = SESSION_EVENTS.map(
      (event): [EventName, EventHandler<never>] => [
        event,
        (({ payload }: { payload: Events[SessionEventName] }) =>
          take(sessionEventAction(event, payload))) as EventHandler<never>,
      ],
    );
    const levelEvents = listenToLevels(levels);
    const undoDrops = cancelDocumentDrops();
    const unsubscribe = subscribeAll([...sessionHandlers, levelEvents.handler]);

    return () => {
      undoDrops();
      unsubscribe();
      levelEvents.cancel();
      tips.cancel();
      tipScroller.cancel();
      if (conversationScroll !== null) clearTimeout(conversationScroll);
    };
  }, []);
}
