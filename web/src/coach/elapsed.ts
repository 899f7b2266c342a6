import { useEffect, useState } from 'react';
import { documentShown } from '../frames';

/**
 * Whole seconds since `startedAt`, counted each second; 0 without a start.
 * Only the clock that shows it should call this: its tick redraws the
 * caller, and the view around it stays as it is.
 */
export function useElapsedSeconds(startedAt: number | null): number {
  // A clock shown in the middle of a session (the other layout) starts at
  // the time already elapsed.
  const [elapsed, setElapsed] = useState(() => secondsSince(startedAt));
  useEffect(() => {
    setElapsed(secondsSince(startedAt));
    if (startedAt === null) return;
    // While the window is hidden nothing is drawn, so the count waits for it
    // to be shown again and catches up then.
    const update = () => {
      if (documentShown()) setElapsed(secondsSince(startedAt));
    };
    const timer = setInterval(update, 1000);
    document.addEventListener('visibilitychange', update);
    return () => {
      clearInterval(timer);
      document.removeEventListener('visibilitychange', update);
    };
  }, [startedAt]);
  return elapsed;
}

function secondsSince(startedAt: number | null): number {
  return startedAt === null ? 0 : Math.floor((Date.now() - startedAt) / 1000);
}
