import { useCallback, type MouseEvent } from 'react';
import { setWindowSize, startDragging } from '../native';

export type View = 'login' | 'main' | 'compact';

/** Logical window size of each view. */
export const VIEW_SIZES: Record<View, { width: number; height: number }> = {
  login: { width: 400, height: 400 },
  main: { width: 880, height: 620 },
  compact: { width: 360, height: 100 },
};

/** Gives the window the size of `view`; completes when the window has answered. */
export function resizeForView(view: View): Promise<void> {
  const { width, height } = VIEW_SIZES[view];
  return setWindowSize(width, height);
}

/** Presses on these keep their own meaning instead of moving the window. */
const NO_DRAG = 'button, select, input, textarea, .no-drag';

/**
 * The frameless window moves when the user presses on anything that is not a
 * control. Returns one mouse-down handler for the component's whole life.
 */
export function useWindowDrag(): (event: MouseEvent<Element>) => void {
  return useCallback((event: MouseEvent<Element>) => {
    const target = event.target as Element | null;
    if (target && typeof target.closest === 'function' && target.closest(NO_DRAG)) return;
    event.preventDefault();
    startDragging().catch(() => {});
  }, []);
}
