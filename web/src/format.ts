/** Whole seconds as "m:ss", with no hours: 65 -> "1:05", 3600 -> "60:00". */
export function formatMinSec(seconds: number): string {
  const whole = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const minutes = Math.floor(whole / 60);
  const rest = whole % 60;
  return `${minutes}:${rest.toString().padStart(2, '0')}`;
}

/** Below this a level counts as silence (and its logarithm would run away). */
const SILENCE = 0.000001;

/**
 * A linear level (full scale 1) on a 0-100 scale spanning -60..0 dBFS:
 * -30 dBFS gives 50. Silence, and anything that is not a number (a level the
 * native side could not measure arrives as null), gives 0.
 */
export function levelPercent(level: number | null | undefined): number {
  if (typeof level !== 'number' || !(level >= SILENCE)) return 0;
  const dbfs = 20 * Math.log10(level);
  return Math.min(100, Math.max(0, ((dbfs + 60) * 100) / 60));
}

/**
 * How a failure reads on screen: a rejected native command's error string
 * unchanged, anything else as its kind, ": " and its message.
 */
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return `${reason.name}: ${reason.message}`;
  return String(reason);
}
