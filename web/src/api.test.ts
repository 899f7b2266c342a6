import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  checkServerHealth,
  getInsights,
  getResume,
  getSession,
  latestSession,
  listSessions,
  putResume,
} from './api';
import { API_BASE_URL } from './config';
import { json, stubFetch, stubSession } from './test/helpers';

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('checkServerHealth', () => {
  it('gives the JSON body of a 2xx answer, asked without credentials', async () => {
    const fetchMock = stubFetch(() => json({ version: '1.2.0' }));
    await expect(checkServerHealth()).resolves.toEqual({ version: '1.2.0' });
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe(`${API_BASE_URL}/health`);
    expect(init?.credentials).toBe('omit');
    expect(init?.headers).toBeUndefined();
  });

  it.each<[string, () => Response | Promise<Response>]>([
    ['a 503 answer', () => json({ version: '1.2.0' }, 503)],
    ['a 2xx body that is not JSON', () => new Response('<html>ok</html>', { status: 200 })],
    ['a 2xx body that is JSON null', () => json(null)],
    ['a failed request', () => Promise.reject(new TypeError('Failed to fetch'))],
  ])('gives null for %s', async (_case, respond) => {
    stubFetch(respond);
    await expect(checkServerHealth()).resolves.toBeNull();
  });

  it('gives up after 5 seconds', async () => {
    vi.useFakeTimers();
    stubFetch(
      (_url, init) =>
        new Promise<Response>((_resolve, reject) => {
          init?.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
        }),
    );
    const result = checkServerHealth();
    await vi.advanceTimersByTimeAsync(4999);
    let settled = false;
    void result.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(result).resolves.toBeNull();
  });
});

describe('calls that need the signed-in user', () => {
  it('read the token right before each call and send it as a bearer token', async () => {
    const session = stubSession('first-token');
    const fetchMock = stubFetch(() => json([]));
    await listSessions();
    session.mockResolvedValue({ data: { session: { access_token: 'refreshed' } }, error: null } as never);
    await listSessions();
    const tokens = fetchMock.mock.calls.map(([, init]) => (init?.headers as Record<string, string>).Authorization);
    expect(tokens).toEqual(['Bearer first-token', 'Bearer refreshed']);
  });

  it('are not made without a session, each answering its own way', async () => {
    stubSession(null);
    const fetchMock = stubFetch(() => json({}));
    await expect(getResume()).resolves.toBeNull();
    await expect(putResume('text')).resolves.toBeUndefined();
    await expect(listSessions()).resolves.toBeUndefined();
    await expect(getSession('abc')).resolves.toBeNull();
    await expect(getInsights()).rejects.toThrow('Not authenticated');
    await expect(latestSession()).rejects.toThrow('Not authenticated');
    expect(fetchMock).not.toHaveBeenCalled();
  });
});

describe('resume', () => {
  it('sends white space unchanged and an empty text as null', async () => {
    stubSession('tok');
    const fetchMock = stubFetch(() => new Response(null, { status: 500 }));
    await putResume('  \n ');
    await putResume('');
    const bodies = fetchMock.mock.calls.map(([, init]) => init?.body);
    expect(bodies).toEqual(['{"resume_text":"  \\n "}', '{"resume_text":null}']);
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe(`${API_BASE_URL}/api/profile/resume`);
    expect(init?.method).toBe('PUT');
    expect((init?.headers as Record<string, string>)['Content-Type']).toBe('application/json');
  });

  it('rejects a save that cannot reach the service', async () => {
    stubSession('tok');
    stubFetch(() => Promise.reject(new TypeError('Failed to fetch')));
    await expect(putResume('x')).rejects.toThrow('Failed to fetch');
  });

  it('reads the text, with a null text as none and a failed answer as unavailable', async () => {
    stubSession('tok');
    stubFetch(() => json({ resume_text: 'Ten years of C++' }));
    await expect(getResume()).resolves.toBe('Ten years of C++');
    stubFetch(() => json({ resume_text: null }));
    await expect(getResume()).resolves.toBe('');
    stubFetch(() => json({ resume_text: 'x' }, 401));
    await expect(getResume()).resolves.toBeNull();
  });
});

describe('insights', () => {
  it('reports a non-2xx answer with its status', async () => {
    stubSession('tok');
    stubFetch(() => json({}, 502));
    await expect(getInsights()).rejects.toThrow('Failed to load (502)');
  });

  it('reads a missing list as empty', async () => {
    stubSession('tok');
    stubFetch(() => json({ strengths: ['Clear answers'], patterns: [] }));
    await expect(getInsights()).resolves.toEqual({ strengths: ['Clear answers'], improvements: [], patterns: [] });
  });
});

describe('sessions', () => {
  const record = { id: 's1', created_at: '2026-12-17T07:00:00Z', duration_seconds: 60, status: 'completed' };

  it('leaves the list alone on a non-2xx answer and fails on a failure or an unreadable body', async () => {
    stubSession('tok');
    stubFetch(() => json([record], 500));
    await expect(listSessions()).resolves.toBeUndefined();
    stubFetch(() => Promise.reject(new TypeError('Failed to fetch')));
    await expect(listSessions()).rejects.toThrow('Failed to fetch');
    stubFetch(() => new Response('oops', { status: 200 }));
    await expect(listSessions()).rejects.toThrow();
    stubFetch(() => json({ sessions: [record] }));
    await expect(listSessions()).rejects.toThrow();
  });

  it('asks for the newest session only and counts an empty list or a failure as not found yet', async () => {
    stubSession('tok');
    const fetchMock = stubFetch(() => json([record]));
    await expect(latestSession()).resolves.toEqual(record);
    expect(fetchMock.mock.calls[0][0]).toBe(`${API_BASE_URL}/api/sessions?limit=1`);
    stubFetch(() => json([]));
    await expect(latestSession()).resolves.toBeNull();
    stubFetch(() => Promise.reject(new TypeError('Failed to fetch')));
    await expect(latestSession()).resolves.toBeNull();
  });

  it('appends a session id unencoded and changes nothing on a failure', async () => {
    stubSession('tok');
    const fetchMock = stubFetch(() => json(record));
    await expect(getSession('a b/c?d')).resolves.toEqual(record);
    expect(fetchMock.mock.calls[0][0]).toBe(`${API_BASE_URL}/api/sessions/a b/c?d`);
    stubFetch(() => json({}, 404));
    await expect(getSession('s1')).resolves.toBeNull();
  });
});
