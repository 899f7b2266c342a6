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

/** Whether the document is shown; false while the window is hidden or minimised. */
export function documentShown(): boolean {
  return !document.hidden;
}
