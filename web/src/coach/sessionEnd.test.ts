import { describe, expect, it } from 'vitest';
import { buildCoachUrl } from './coachUrl';
import { reconnectContext, sessionDuration, uploadErrorText } from './sessionEnd';

describe('buildCoachUrl', () => {
  const base = { serverUrl: 'wss://coach.test/ws', token: "a+b/c= é~*'()!" };

  it('puts the keys in order and encodes only the token and the tracking id', () => {
    expect(buildCoachUrl({ ...base, mode: 'practice', language: 'de', voice: false })).toBe(
      "wss://coach.test/ws?token=a%2Bb%2Fc%3D%20%C3%A9~*'()!&mode=practice&language=de&voice=false",
    );
    expect(buildCoachUrl({ ...base, token: 't', mode: 'coaching', language: '', reconnectId: 'id 1/2' })).toBe(
      'wss://coach.test/ws?token=t&mode=coaching&language=multi&reconnect_id=id%201%2F2',
    );
  });
});

describe('uploadErrorText', () => {
  it.each([
    ['upload request: error sending request for url (http://x/api)', 'Upload failed — check your connection'],
    ['upload failed 500 Internal Server Error: boom', 'Upload failed — server error'],
    ['upload failed 401 Unauthorized: ' + 'x'.repeat(100), 'Upload failed — server error'],
    ['upload failed 302 Found: moved', 'upload failed 302 Found: moved'],
    ['Recording file not found', 'Recording file not found'],
    ['e'.repeat(80), 'e'.repeat(80)],
    ['e'.repeat(81), 'Upload failed'],
  ])('%s', (error, shown) => {
    expect(uploadErrorText(error)).toBe(shown);
  });
});

describe('sessionDuration and reconnectContext', () => {
  it('rounds halves up and is 0 without a start', () => {
    expect(sessionDuration(1000, 3499)).toBe(2);
    expect(sessionDuration(1000, 3500)).toBe(3);
    expect(sessionDuration(null, 3500)).toBe(0);
  });

  it('puts the conversation after the context, with the separator only between both', () => {
    const lines = [
      { speaker: 'You', text: 'Hi' },
      { speaker: 'Interviewer', text: 'Hello' },
    ];
    expect(reconnectContext('  Job: SRE  ', lines)).toBe('Job: SRE\n\n---\nPrevious conversation:\nYou: Hi\nInterviewer: Hello');
    expect(reconnectContext('   ', lines)).toBe('You: Hi\nInterviewer: Hello');
    expect(reconnectContext('Job', [])).toBe('Job');
    expect(reconnectContext('', [])).toBe('');
  });
});
