import { describe, expect, it } from 'vitest';
import { COACH_WS_URL } from './config';
import { DEVICES_STORAGE_KEY, loadCoachConfig, storeCoachConfig } from './coachConfig';

const DEFAULTS = { micDevice: '', speakerDevice: '', serverUrl: COACH_WS_URL, language: 'multi' };

describe('loadCoachConfig', () => {
  it.each<[string, string | null, object]>([
    ['nothing stored', null, DEFAULTS],
    ['text that is not JSON', '{micDevice:', DEFAULTS],
    ['JSON null', 'null', DEFAULTS],
    ['a JSON number', '7', DEFAULTS],
    ['only a microphone', '{"micDevice":"mic-2"}', { ...DEFAULTS, micDevice: 'mic-2' }],
    ['an empty language', '{"micDevice":"m","speakerDevice":"s","language":""}', { ...DEFAULTS, micDevice: 'm', speakerDevice: 's' }],
    [
      'a full choice with extra members',
      '{"micDevice":"m","speakerDevice":"s","language":"de","serverUrl":"ws://elsewhere/ws","x":1}',
      { micDevice: 'm', speakerDevice: 's', serverUrl: COACH_WS_URL, language: 'de' },
    ],
  ])('%s', (_case, stored, expected) => {
    if (stored !== null) localStorage.setItem(DEVICES_STORAGE_KEY, stored);
    expect(loadCoachConfig()).toEqual(expected);
  });

  it('falls back to the defaults when storage cannot be read', () => {
    const broken = { getItem: () => { throw new Error('denied'); } } as unknown as Storage;
    expect(loadCoachConfig(broken)).toEqual(DEFAULTS);
  });
});

describe('storeCoachConfig', () => {
  it('writes exactly the three members, compactly and in order, never the server URL', () => {
    storeCoachConfig({ language: 'fr', serverUrl: 'ws://x/ws', speakerDevice: 'spk', micDevice: 'mic' });
    expect(localStorage.getItem(DEVICES_STORAGE_KEY)).toBe('{"micDevice":"mic","speakerDevice":"spk","language":"fr"}');
  });

  it('ignores a failing write', () => {
    const full = { setItem: () => { throw new Error('QuotaExceededError'); } } as unknown as Storage;
    expect(() => storeCoachConfig(DEFAULTS, full)).not.toThrow();
  });
});
