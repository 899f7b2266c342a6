import { afterEach, describe, expect, it, vi } from 'vitest';
import { coalesceToFrames } from './frames';

function setHidden(hidden: boolean) {
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
  document.dispatchEvent(new Event('visibilitychange'));
}

describe('coalesceToFrames', () => {
  let frames: FrameRequestCallback[] = [];
  const runFrame = () => frames.splice(0).forEach((callback) => callback(0));

  afterEach(() => {
    vi.unstubAllGlobals();
    setHidden(false);
    frames = [];
  });

  const stubFrames = () => {
    vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => frames.push(callback));
    vi.stubGlobal('cancelAnimationFrame', () => {
      frames = [];
    });
  };

  it('applies the newest of the values pushed within one frame, once', () => {
    stubFrames();
    const apply = vi.fn();
    const levels = coalesceToFrames(apply);
    levels.push(10);
    levels.push(20);
    levels.push(30);
    expect(frames).toHaveLength(1);
    expect(apply).not.toHaveBeenCalled();
    runFrame();
    expect(apply.mock.calls).toEqual([[30]]);
    levels.push(40);
    runFrame();
    expect(apply.mock.calls).toEqual([[30], [40]]);
    levels.cancel();
  });

  it('holds values while the document is hidden and applies the newest when shown', () => {
    stubFrames();
    const apply = vi.fn();
    const levels = coalesceToFrames(apply);
    setHidden(true);
    levels.push(1);
    levels.push(2);
    runFrame();
    expect(frames).toHaveLength(0);
    expect(apply).not.toHaveBeenCalled();
    setHidden(false);
    runFrame();
    expect(apply.mock.calls).toEqual([[2]]);
    levels.cancel();
  });

  it('applies nothing after cancel', () => {
    stubFrames();
    const apply = vi.fn();
    const levels = coalesceToFrames(apply);
    levels.push(5);
    levels.cancel();
    runFrame();
    setHidden(false);
    runFrame();
    expect(apply).not.toHaveBeenCalled();
  });
});
