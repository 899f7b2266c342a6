import type { RefObject } from 'react';

/** Scrolling waits for React to have drawn what the event brought. */
export const SCROLL_DELAY_MS = 50;

/**
 * Brings the newest tip (or the waiting line) of the tips panel into sight.
 * The panel scrolls once per tip that starts or ends, never per streamed
 * piece: its smooth scroll then runs a few frames per tip and rests between.
 * Requests within one delay share one scroll, which reads the panel's height
 * (a layout) once.
 */
export interface TipScroller {
  request(): void;
  cancel(): void;
}

export function createTipScroller(panelRef: RefObject<HTMLElement | null>): TipScroller {
  let timer: ReturnType<typeof setTimeout> | null = null;
  return {
    request() {
      if (timer !== null) return;
      timer = setTimeout(() => {
        timer = null;
        const panel = panelRef.current;
        if (panel) panel.scrollTop = panel.scrollHeight;
      }, SCROLL_DELAY_MS);
    },
    cancel() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
    },
  };
}
