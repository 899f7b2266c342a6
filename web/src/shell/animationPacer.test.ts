import { afterEach, describe, expect, it, vi } from 'vitest';
import { FRAME_MS, PROGRESS_QUANTUM, curveOf, frameOffsets, nextFrameAt, paceAnimation } from './animationPacer';

const SLIDE_IN = 'cubic-bezier(0.16, 1, 0.3, 1)';
const twoKeyframes = (easing: string) => [
  { offset: 0, easing },
  { offset: 1, easing },
];

describe('frameOffsets', () => {
  it('draws a stepped pulse once per step and nothing between', () => {
    const pulse = [
      { offset: 0, easing: 'steps(4, jump-none)' },
      { offset: 0.5, easing: 'steps(4, jump-none)' },
      { offset: 1, easing: 'steps(4, jump-none)' },
    ];
    expect(frameOffsets(pulse, 2000)).toEqual([250, 500, 750, 1000, 1250, 1500, 1750, 2000]);
    expect(frameOffsets(pulse, 1500)).toEqual([187.5, 375, 562.5, 750, 937.5, 1125, 1312.5, 1500]);
  });

  it.each([
    ['tip slide-in', SLIDE_IN, 500],
    ['chip pop', SLIDE_IN, 400],
    ['fade', 'ease-out', 300],
    ['linear', 'linear', 200],
  ])('keeps every frame of a %s whose picture moves a hundredth, and ends on the last', (_, easing, duration) => {
    const offsets = frameOffsets(twoKeyframes(easing), duration)!;
    const curve = curveOf(easing)!;
    expect(offsets.at(-1)).toBe(duration);
    // No display frame whose progress differs by a hundredth from the last
    // drawn one is left out.
    let drawn = 0;
    for (let t = FRAME_MS; t < duration; t += FRAME_MS) {
      const value = curve(t / duration);
      const kept = offsets.some((o) => Math.abs(o - t) < 0.01);
      if (Math.abs(value - drawn) >= PROGRESS_QUANTUM) expect(kept, `frame at ${t.toFixed(1)} ms`).toBe(true);
      if (kept) drawn = value;
    }
  });

  it('leaves out the still tail of the slide-in', () => {
    const offsets = frameOffsets(twoKeyframes(SLIDE_IN), 500)!;
    expect(offsets.length).toBeLessThan(20); // the engine draws 30
    expect(offsets.filter((o) => o > 350 && o < 500)).toEqual([]);
  });

  it('gives up on easings it does not know', () => {
    expect(frameOffsets(twoKeyframes('linear(0, 0.5 20%, 1)'), 500)).toBeNull();
    expect(frameOffsets(twoKeyframes('ease'), 0)).toBeNull();
    expect(frameOffsets([{ offset: 0, easing: 'ease' }], 500)).toBeNull();
  });
});

describe('nextFrameAt', () => {
  const pulse = { delay: 300, duration: 2000, iterations: Infinity, offsets: [250, 500, 750, 1000, 1250, 1500, 1750, 2000] };

  it('waits out the delay, then goes from step to step across iterations', () => {
    expect(nextFrameAt(pulse, 100)).toBe(300);
    expect(nextFrameAt(pulse, 300)).toBe(550);
    expect(nextFrameAt(pulse, 560)).toBe(800);
    expect(nextFrameAt(pulse, 2250)).toBe(2300); // the end of the first iteration
    expect(nextFrameAt(pulse, 2301)).toBe(2550);
  });

  it('ends after the last frame of a finite animation', () => {
    const once = { delay: 0, duration: 500, iterations: 1, offsets: [100, 500] };
    expect(nextFrameAt(once, 50)).toBe(100);
    expect(nextFrameAt(once, 100)).toBe(500);
    expect(nextFrameAt(once, 500)).toBeNull();
  });
});

describe('paceAnimation', () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  class FakeEffect {
    constructor(
      private readonly timing: { delay: number; duration: number; iterations: number },
      private readonly easing: string,
    ) {}
    getTiming() {
      return { ...this.timing, direction: 'normal', easing: 'linear' };
    }
    getKeyframes() {
      return [
        { computedOffset: 0, easing: this.easing },
        { computedOffset: 1, easing: this.easing },
      ];
    }
  }

  function fakeAnimation(timing: { delay: number; duration: number; iterations: number }, easing: string) {
    vi.stubGlobal('KeyframeEffect', FakeEffect);
    const animation = {
      effect: new FakeEffect(timing, easing),
      playState: 'running',
      currentTime: 16 as number | null,
      drawn: [] as number[],
      pause: vi.fn(() => {
        animation.playState = 'paused';
      }),
      finish: vi.fn(() => {
        animation.playState = 'finished';
      }),
    };
    return new Proxy(animation, {
      set(target, key, value) {
        if (key === 'currentTime') target.drawn.push(Math.round(value));
        return Reflect.set(target, key, value);
      },
    });
  }

  it('pauses the animation, draws it only at its steps and lets it finish', () => {
    vi.useFakeTimers();
    const animation = fakeAnimation({ delay: 0, duration: 1000, iterations: 1 }, 'steps(4)');
    paceAnimation(animation as unknown as Animation, () => Date.now());
    expect(animation.pause).toHaveBeenCalled();
    vi.advanceTimersByTime(1100);
    expect(animation.drawn).toEqual([16, 251, 501, 751]);
    expect(animation.finish).toHaveBeenCalledOnce();
  });

  it('stops once the page removed the animation', () => {
    vi.useFakeTimers();
    const animation = fakeAnimation({ delay: 0, duration: 1000, iterations: Infinity }, 'steps(4)');
    paceAnimation(animation as unknown as Animation, () => Date.now());
    vi.advanceTimersByTime(300);
    animation.playState = 'idle';
    vi.advanceTimersByTime(5000);
    expect(animation.drawn).toEqual([16, 251]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each([
    ['an easing it does not know', 'linear(0, 1)'],
    ['a motion that changes in nearly every frame', 'linear'],
  ])('leaves %s to the engine', (_, easing) => {
    const animation = fakeAnimation({ delay: 0, duration: 1000, iterations: 1 }, easing);
    paceAnimation(animation as unknown as Animation);
    expect(animation.pause).not.toHaveBeenCalled();
  });
});
