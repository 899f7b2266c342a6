import { useSyncExternalStore } from 'react';

export type LevelSource = 'mic' | 'spk';

/**
 * The newest level (percent) of each source of the running session. The
 * levels change ten times a second per source: only the meters read them,
 * so a change redraws a bar and not the whole view with its tips.
 */
export interface LevelStore {
  get(source: LevelSource): number;
  set(source: LevelSource, percent: number): void;
  /** Back to silence, as a session that ended. */
  reset(): void;
  subscribe(listener: () => void): () => void;
}

export function createLevelStore(): LevelStore {
  const levels: Record<LevelSource, number> = { mic: 0, spk: 0 };
  const listeners = new Set<() => void>();
  const changed = () => {
    for (const listener of listeners) listener();
  };
  return {
    get: (source) => levels[source],
    set(source, percent) {
      if (levels[source] === percent) return;
      levels[source] = percent;
      changed();
    },
    reset() {
      if (levels.mic === 0 && levels.spk === 0) return;
      levels.mic = 0;
      levels.spk = 0;
      changed();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export function useLevel(store: LevelStore, source: LevelSource): number {
  return useSyncExternalStore(store.subscribe, () => store.get(source));
}
