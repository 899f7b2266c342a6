import { useEffect, useRef, type Dispatch, type RefObject, type SetStateAction } from 'react';
import { levelPercent } from '../format';
import { listen, type EventHandler, type EventName, type Events, type UnlistenFn } from '../native';
import type { ConversationEntry } from './sessionEnd';

/** At most this many finished tips are kept; older ones drop out. */
export const MAX_SUGGESTIONS = 12;
/** Scrolling waits for React to have drawn what the event brought. */
export const SCROLL_DELAY_MS = 50;

type Setter<T> = Dispatch<SetStateAction<T>>;

export interface CoachEventsOptions {
  setTipThinking: Setter<boolean>;
  setStreaming: Setter<string>;
  setSuggestions: Setter<string[]>;
  setStatus: Setter<string>;
  setMicLevel: Setter<number>;
  setSpkLevel: Setter<number>;
  setUploadStatus: Setter<string>;
  setConversation: Setter<ConversationEntry[]>;
  setIsMyTurn: Setter<boolean>;
  /** Runs when the connection drops while a session is meant to run. */
  onDisconnect(): void;
  suggestionsEndRef: RefObject<HTMLElement | null>;
  convEndRef: RefObject<HTMLElement | null>;
}

export function appendSuggestion(list: string[], tip: string): string[] {
  return [...list, tip].slice(-MAX_SUGGESTIONS);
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
 * Turns the native session events into the coaching view's state for as long
 * as the view lives, and owns the mark that a session is meant to run.
 */
export function useCoachEvents(options: CoachEventsOptions): { listeningRef: RefObject<boolean> } {
  const listeningRef = useRef(false);
  // The setters and refs are those of the first render; only the reconnection
  // must follow the view's current state, so it is read through a ref.
  const optionsRef = useRef(options);
  optionsRef.current = options;

  useEffect(() => {
    const {
      setTipThinking,
      setStreaming,
      setSuggestions,
      setStatus,
      setMicLevel,
      setSpkLevel,
      setUploadStatus,
      setConversation,
      setIsMyTurn,
      suggestionsEndRef,
      convEndRef,
    } = optionsRef.current;
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const later = (action: () => void) => {
      const timer = setTimeout(() => {
        timers.delete(timer);
        action();
      }, SCROLL_DELAY_MS);
      timers.add(timer);
    };
    const scrollTips = () =>
      later(() => {
        const panel = suggestionsEndRef.current;
        if (panel) panel.scrollTop = panel.scrollHeight;
      });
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
          setTipThinking(false);
          setStreaming(payload);
          scrollTips();
        },
      ],
      [
        'suggestion-done',
        ({ payload }: { payload: string }) => {
          setTipThinking(false);
          setStreaming('');
          if (payload) setSuggestions((list) => appendSuggestion(list, payload));
          scrollTips();
        },
      ],
      [
        'gemini-status',
        ({ payload }: { payload: string }) => {
          setStatus(payload);
          if (payload === 'disconnected' && listeningRef.current) optionsRef.current.onDisconnect();
        },
      ],
      ['audio-level', ({ payload }: { payload: Events['audio-level'] }) => setMicLevel(levelPercent(payload?.rms))],
      [
        'audio-level-speaker',
        ({ payload }: { payload: Events['audio-level-speaker'] }) => setSpkLevel(levelPercent(payload?.rms)),
      ],
      ['upload-status', ({ payload }: { payload: string }) => setUploadStatus(payload)],
      [
        'transcript-final',
        ({ payload }: { payload: Events['transcript-final'] }) => {
          const [speaker, text] = Array.isArray(payload) ? payload : [];
          if (speaker === 'You') {
            setConversation((list) => [...list, { speaker: 'You', text: String(text ?? '') }]);
            scrollConversation();
          } else if (speaker === 'Them') {
            setTipThinking(true);
          }
        },
      ],
      [
        'interviewer-text',
        ({ payload }: { payload: string }) => {
          setConversation((list) => [...list, { speaker: 'Interviewer', text: payload }]);
          setIsMyTurn(false);
          setTipThinking(true);
          scrollConversation();
        },
      ],
      [
        'turn-signal',
        () => {
          setIsMyTurn(true);
          scrollConversation();
        },
      ],
    ];
    const unsubscribe = subscribeAll(handlers);

    return () => {
      document.removeEventListener('dragover', cancelDefault);
      document.removeEventListener('drop', cancelDefault);
      unsubscribe();
      for (const timer of timers) clearTimeout(timer);
    };
  }, []);

  return { listeningRef };
}
