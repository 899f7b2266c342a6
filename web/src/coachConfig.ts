// The device and language choice that the Settings tab hands to the coaching
// view, and its one stored form.
import { COACH_WS_URL } from './config';

export interface CoachConfig {
  /** Endpoint id of the microphone; empty means none chosen. */
  micDevice: string;
  /** Endpoint id of the system-audio source; empty means none chosen. */
  speakerDevice: string;
  /** Always COACH_WS_URL; never stored. */
  serverUrl: string;
  /** "multi" (automatic detection) or a language code. */
  language: string;
}

export const DEVICES_STORAGE_KEY = 'vantorell-devices';

export function defaultCoachConfig(): CoachConfig {
  return { micDevice: '', speakerDevice: '', serverUrl: COACH_WS_URL, language: 'multi' };
}

function textOr(value: unknown, fallback: string): string {
  return typeof value === 'string' && value ? value : fallback;
}

/** The stored choice, member by member; anything unreadable gives the defaults. */
export function loadCoachConfig(storage: Storage | undefined = globalThis.localStorage): CoachConfig {
  const defaults = defaultCoachConfig();
  let stored: unknown;
  try {
    const text = storage?.getItem(DEVICES_STORAGE_KEY);
    if (text == null) return defaults;
    stored = JSON.parse(text);
  } catch {
    return defaults;
  }
  if (stored === null || typeof stored !== 'object') return defaults;
  const record = stored as Record<string, unknown>;
  return {
    micDevice: textOr(record.micDevice, defaults.micDevice),
    speakerDevice: textOr(record.speakerDevice, defaults.speakerDevice),
    serverUrl: COACH_WS_URL,
    language: textOr(record.language, defaults.language),
  };
}

/** Writes exactly micDevice, speakerDevice and language, compactly; a failing write is ignored. */
export function storeCoachConfig(config: CoachConfig, storage: Storage | undefined = globalThis.localStorage): void {
  try {
    const { micDevice, speakerDevice, language } = config;
    storage?.setItem(DEVICES_STORAGE_KEY, JSON.stringify({ micDevice, speakerDevice, language }));
  } catch {
    // Full or blocked storage: the choice still holds for this run.
  }
}
