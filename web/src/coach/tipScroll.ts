import type { RefObject } from 'react';

/** Scrolling waits for React to have drawn what the event brought. */
export const SCROLL_DELAY_MS = 50;

/**
 * How the tips panel reaches its bottom: `smooth` by the panel's own smooth
 * motion, when a tip starts or ends or one is awaited; `follow` at once,
 * after each later piece of a streaming tip, so a tip that grows past the
 * bottom stays in sight without a smooth scroll per piece (a new one every
 * 50 ms would keep the panel animating for the whole tip).
 */
export type ScrollMotion = 'smooth' | 'follow';

/**
 * Brings the newest tip (or the waiting line) of the tips panel into sight.
 * Requests within one delay share one scroll, which reads the panel's height
 * (a layout) once; it moves smoothly when any of them asked for that.
 */
export interface TipScroller {
  request(motion: ScrollMotion): void;
  cancel(): void;
}

export function createTipScroller(panelRef: RefObject<HTMLElement | null>): TipScroller {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let pending: ScrollMotion = 'follow';
  return {
    request(motion) {
      if (motion === 'smooth') pending = 'smooth';
      if (timer !== null) return;
      timer = setTimeout(() => {
        timer = null;
        const motionNow = pending;
        pending = 'follow';
        const panel = panelRef.current;
        if (!panel) return;
        if (motionNow === 'smooth') panel.scrollTop = panel.scrollHeight;
        else jumpToBottom(panel);
      }, SCROLL_DELAY_MS);
    },
    cancel() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      pending = 'follow';
    },
  };
}

/**
 * Shows the panel's bottom at once, past the style's smooth motion (which
 * also ends a smooth scroll still under way); nothing when it shows already.
 */
function jumpToBottom(panel: HTMLElement): void {
  if (panel.scrollTop + panel.clientHeight >= panel.scrollHeight) return;
  const { style } = panel;
  const before = style.scrollBehavior;
  style.scrollBehavior = 'auto';
  panel.scrollTop = panel.scrollHeight;
  style.scrollBehavior = before;
}
