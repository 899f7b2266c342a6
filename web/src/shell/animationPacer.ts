/**
 * Draws the stylesheet's animations only when their picture changes.
 *
 * The program's engine draws without a compositor: while any animation runs,
 * it recomputes the page's style and redraws every display frame, sixty a
 * second, for as long as the animation lasts, even where the picture stays
 * the same (an endless stepped pulse changes four times a second; the tail of
 * a tip's slide-in moves a tenth of a pixel). Once an animation has started,
 * the pacer pauses it and moves it on with a timer, exactly to the moments
 * where its look changes: each step of a stepped easing, and on a curve each
 * moment the eased progress has moved a hundredth of the way since the last
 * drawn frame. The keyframes, durations, delays and easings stay those of the
 * stylesheet; only the frames that would repeat the last picture, or differ
 * from it by less than a hundredth of the motion, are left out.
 */

/** The least change of eased progress (of the whole motion) worth a frame. */
export const PROGRESS_QUANTUM = 0.01;
/** Frames are never closer than one display frame. */
export const FRAME_MS = 1000 / 60;
/** Beyond this share of its display frames kept, an animation is left alone. */
const MOST_FRAMES_KEPT = 0.8;

type Easing = (progress: number) => number;

interface KeyframeTiming {
  offset: number;
  easing: string;
}

function cubicBezier(x1: number, y1: number, x2: number, y2: number): Easing {
  const at = (t: number, a: number, b: number) => 3 * a * (1 - t) ** 2 * t + 3 * b * (1 - t) * t * t + t ** 3;
  return (x) => {
    if (x <= 0) return 0;
    if (x >= 1) return 1;
    let lo = 0;
    let hi = 1;
    for (let i = 0; i < 40; i++) {
      const mid = (lo + hi) / 2;
      if (at(mid, x1, x2) < x) lo = mid;
      else hi = mid;
    }
    return at((lo + hi) / 2, y1, y2);
  };
}

const NAMED_CURVES: Record<string, [number, number, number, number]> = {
  ease: [0.25, 0.1, 0.25, 1],
  'ease-in': [0.42, 0, 1, 1],
  'ease-out': [0, 0, 0.58, 1],
  'ease-in-out': [0.42, 0, 0.58, 1],
  linear: [0, 0, 1, 1],
};

/** A curve easing; null for steps and for anything this pacer does not know. */
export function curveOf(easing: string): Easing | null {
  const text = easing.trim();
  if (text in NAMED_CURVES) return cubicBezier(...NAMED_CURVES[text]);
  const bezier = /^cubic-bezier\(([^)]*)\)$/.exec(text);
  if (!bezier) return null;
  const values = bezier[1].split(',').map(Number);
  if (values.length !== 4 || values.some((v) => !Number.isFinite(v))) return null;
  return cubicBezier(values[0], values[1], values[2], values[3]);
}

/** The number of steps of a stepped easing; null for any other easing. */
export function stepsOf(easing: string): number | null {
  const match = /^steps\(\s*(\d+)\s*(?:,\s*([a-z-]+)\s*)?\)$/.exec(easing.trim());
  if (!match) return null;
  const count = Number(match[1]);
  return count >= 1 ? count : null;
}

/**
 * The moments (ms from the start of one iteration, ascending, the last being
 * `duration`) at which an iteration's picture changes enough to draw a
 * frame; null when an easing is unknown (the animation then runs as the
 * engine runs it).
 */
export function frameOffsets(keyframes: KeyframeTiming[], duration: number): number[] | null {
  if (!(duration > 0) || keyframes.length < 2) return null;
  const times = new Set<number>();
  for (let i = 0; i + 1 < keyframes.length; i++) {
    const from = keyframes[i].offset * duration;
    const to = keyframes[i + 1].offset * duration;
    const span = to - from;
    if (span <= 0) continue;
    const steps = stepsOf(keyframes[i].easing);
    if (steps !== null) {
      // A stepped interval changes at each step's boundary (whatever its
      // jump position, a boundary falls on each n-th of the interval).
      for (let k = 1; k <= steps; k++) times.add(from + (span * k) / steps);
      continue;
    }
    const curve = curveOf(keyframes[i].easing);
    if (!curve) return null;
    let drawn = 0;
    const frames = Math.max(1, Math.floor(span / FRAME_MS));
    for (let f = 1; f < frames; f++) {
      const value = curve((f * FRAME_MS) / span);
      if (Math.abs(value - drawn) >= PROGRESS_QUANTUM) {
        times.add(from + f * FRAME_MS);
        drawn = value;
      }
    }
    times.add(to);
  }
  times.add(duration);
  return [...times].map((t) => Math.round(t * 1000) / 1000).sort((a, b) => a - b);
}

interface PacedTiming {
  delay: number;
  duration: number;
  iterations: number;
  offsets: number[];
}

/**
 * The animation's next moment to draw after its local time `now` (ms, delay
 * included), or null once it has no more.
 */
export function nextFrameAt({ delay, duration, iterations, offsets }: PacedTiming, now: number): number | null {
  const active = now - delay;
  if (active < 0) return delay;
  const iteration = Math.floor(active / duration);
  if (iteration >= iterations) return null;
  const within = active - iteration * duration;
  const next = offsets.find((offset) => offset > within + 0.5);
  if (next !== undefined) return delay + iteration * duration + next;
  if (iteration + 1 >= iterations) return null;
  return delay + (iteration + 1) * duration + offsets[0];
}

type CssAnimation = Animation & { animationName?: string };

function pacedTimingOf(animation: Animation): PacedTiming | null {
  const effect = animation.effect;
  if (typeof KeyframeEffect === 'undefined' || !(effect instanceof KeyframeEffect)) return null;
  const timing = effect.getTiming();
  const duration = typeof timing.duration === 'number' ? timing.duration : Number.NaN;
  const iterations = timing.iterations ?? 1;
  if ((timing.direction ?? 'normal') !== 'normal' || (timing.easing ?? 'linear') !== 'linear') return null;
  const keyframes = effect.getKeyframes().map((k) => ({ offset: k.computedOffset, easing: k.easing ?? 'linear' }));
  const offsets = frameOffsets(keyframes, duration);
  // A motion that changes visibly in nearly every frame (a linear turn, a
  // short fade) gains nothing from a timer and keeps the engine's own pace.
  if (!offsets || offsets.length > (MOST_FRAMES_KEPT * duration) / FRAME_MS) return null;
  return { delay: timing.delay ?? 0, duration, iterations, offsets };
}

/** Takes one running animation over; leaves it to the engine when it cannot. */
export function paceAnimation(animation: Animation, now: () => number = () => performance.now()): void {
  const paced = pacedTimingOf(animation);
  if (!paced || animation.playState !== 'running' || animation.currentTime === null) return;
  const origin = now() - Number(animation.currentTime);
  animation.pause();
  const advance = () => {
    // A style change that removed the animation (a state class gone, the
    // element gone) ends the pacing as well.
    if (animation.playState !== 'paused') return;
    const local = now() - origin;
    const next = nextFrameAt(paced, local);
    if (next === null) {
      animation.finish();
      return;
    }
    animation.currentTime = local;
    // A millisecond late rather than early: a timer that fired a moment
    // before a step's boundary would draw the old step until the next one.
    setTimeout(advance, Math.max(0, next - local) + 1);
  };
  advance();
}

/** Paces every CSS animation of the page as it starts. */
export function installAnimationPacer(root: Document = document): () => void {
  const onStart = (event: Event) => {
    const { target, animationName } = event as AnimationEvent;
    if (!(target instanceof Element) || typeof target.getAnimations !== 'function') return;
    for (const animation of target.getAnimations() as CssAnimation[]) {
      if (animation.animationName === animationName) paceAnimation(animation);
    }
  };
  root.addEventListener('animationstart', onStart, true);
  return () => root.removeEventListener('animationstart', onStart, true);
}
