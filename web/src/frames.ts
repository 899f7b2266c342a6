/**
 * Updates that arrive faster than the screen is drawn (level meters, ten a
 * second per source) are applied at most once per animation frame, with the
 * newest value, and not at all while the document is hidden: a hidden window
 * draws nothing, so the newest value is applied when it is shown again.
 */
export interface FrameCoalescer<T> {
  push(value: T): void;
  /** Drops a pending value and stops listening. */
  cancel(): void;
}

export function coalesceToFrames<T>(apply: (value: T) => void): FrameCoalescer<T> {
  let pending: { value: T } | null = null;
  let frame: number | null = null;
  const flush = () => {
    frame = null;
    if (pending === null || document.hidden) return;
    const { value } = pending;
    pending = null;
    apply(value);
  };
  const schedule = () => {
    if (frame !== null || document.hidden) return;
    frame = requestAnimationFrame(flush);
  };
  const onVisibility = () => {
    if (!document.hidden && pending !== null) schedule();
  };
  document.addEventListener('visibilitychange', onVisibility);
  return {
    push(value) {
      pending = { value };
      schedule();
    },
    cancel() {
      pending = null;
      if (frame !== null) cancelAnimationFrame(frame);
      frame = null;
      document.removeEventListener('visibilitychange', onVisibility);
    },
  };
}

/**
 * Items that may come in bursts (a service sending many tips at once) are
 * handed over together, in their order, once per animation frame: one render
 * and one paint however many arrived. A hidden document draws no frames, so
 * there they are handed over on a short timer instead of piling up.
 */
export interface FrameBatcher<T> {
  push(item: T): void;
  /** Hands over what is pending now (an event that must follow them in order). */
  flush(): void;
  /** Drops what is pending. */
  cancel(): void;
}

export const HIDDEN_BATCH_MS = 250;

export function batchToFrames<T>(applyAll: (items: T[]) => void): FrameBatcher<T> {
  let pending: T[] = [];
  let frame: number | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const unschedule = () => {
    if (frame !== null) cancelAnimationFrame(frame);
    if (timer !== null) clearTimeout(timer);
    frame = null;
    timer = null;
  };
  const flush = () => {
    unschedule();
    if (pending.length === 0) return;
    const items = pending;
    pending = [];
    applyAll(items);
  };
  return {
    push(item) {
      pending.push(item);
      if (frame !== null || timer !== null) return;
      if (document.hidden) timer = setTimeout(flush, HIDDEN_BATCH_MS);
      else frame = requestAnimationFrame(flush);
    },
    flush,
    cancel() {
      unschedule();
      pending = [];
    },
  };
}

/** Whether the document is shown; false while the window is hidden or minimised. */
export function documentShown(): boolean {
  return !document.hidden;
}
