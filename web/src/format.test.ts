import { describe, expect, it } from 'vitest';
import { errorText, formatMinSec, levelPercent } from './format';

describe('formatMinSec', () => {
  it.each([
    [0, '0:00'],
    [5, '0:05'],
    [65, '1:05'],
    [600, '10:00'],
    [3600, '60:00'],
    [3725, '62:05'],
  ])('%i seconds read %s', (seconds, text) => {
    expect(formatMinSec(seconds)).toBe(text);
  });
});

describe('levelPercent', () => {
  it.each([
    [0, 0],
    [0.0000009, 0],
    [0.001, 0],
    [1, 100],
    [4, 100],
  ])('%f gives %f', (level, percent) => {
    expect(levelPercent(level)).toBe(percent);
  });

  it('is linear in dBFS between -60 and 0', () => {
    expect(levelPercent(0.0316)).toBeCloseTo(50, 0);
    expect(levelPercent(0.005)).toBeCloseTo(23.3, 1);
  });

  it('reads a level that could not be measured as silence', () => {
    expect(levelPercent(null)).toBe(0);
    expect(levelPercent(Number.NaN)).toBe(0);
    expect(levelPercent(-0.5)).toBe(0);
  });
});

describe('errorText', () => {
  it('shows native error strings unchanged and other failures as kind and message', () => {
    expect(errorText('Already capturing')).toBe('Already capturing');
    expect(errorText(new TypeError('Failed to fetch'))).toBe('TypeError: Failed to fetch');
  });
});
