// Tests of the reference coaching service itself, which the native and
// browser tests rely on: the token check at the WebSocket upgrade, the
// scripted connection behaviours, the upload and REST answers, the
// authentication calls as supabase-js makes them, CORS, and what a stranger
// who can reach the port costs it.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { DEFAULT_ANON_KEY, startCoachService } from '../../tools/coach-service/service.mjs';

const requireTool = createRequire(new URL('../../tools/coach-service/package.json', import.meta.url));
const WebSocket = requireTool('ws');
const requireWeb = createRequire(new URL('../../web/package.json', import.meta.url));

const WAIT_MS = 3000;

// A WebSocket client that keeps everything it receives. `opened` resolves
// once the upgrade succeeded and rejects with the HTTP status otherwise.
function connect(url) {
  const ws = new WebSocket(url);
  const client = { ws, messages: [], closed: null };
  ws.on('message', (data, isBinary) => {
    client.messages.push(isBinary ? { binary: data } : JSON.parse(data.toString('utf8')));
  });
  client.closedPromise = new Promise((resolve) => {
    ws.on('close', (code) => {
      client.closed = { code };
      resolve(client.closed);
    });
  });
  client.opened = new Promise((resolve, reject) => {
    ws.once('open', () => resolve(client));
    ws.once('unexpected-response', (_req, res) => {
      reject(Object.assign(new Error(`upgrade answered ${res.statusCode}`), { status: res.statusCode }));
      ws.terminate();
    });
    ws.once('error', reject);
  });
  client.opened.catch(() => {});
  return client;
}

async function until(predicate, what) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const value = predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const MIB = 1024 * 1024;
const texts = (client) => client.messages.filter((m) => !m.binary);
const binaries = (client) => client.messages.filter((m) => m.binary);

async function startSession(service, { mode = 'coaching', query = '', email = 'ws@example.com' } = {}) {
  const token = encodeURIComponent(service.issueToken(email));
  const client = connect(`${service.wsUrl}?token=${token}&mode=${mode}&language=multi${query}`);
  await client.opened;
  client.ws.send(JSON.stringify({ mode, type: 'start' }));
  return client;
}

describe('coaching WebSocket', () => {
  let service;
  before(async () => {
    service = await startCoachService({ secret: 'test-secret', messageIntervalMs: 40, pingIntervalMs: 100, keepFrameData: true });
  });
  after(() => service.close());

  it('refuses the upgrade with 401 unless the token is one it issued, unexpired and not signed out', async () => {
    const expired = service.issueToken('old@example.com', { expiresInSeconds: -5 });
    const other = await startCoachService({ secret: 'another-secret' });
    const foreign = other.issueToken('ws@example.com');
    await other.close();
    const good = service.issueToken('ws@example.com');
    const [head, body] = good.split('.');
    const cases = [
      ['no token', ''],
      ['garbage', '?token=not-a-token'],
      ['expired', `?token=${expired}`],
      ['signed with another secret', `?token=${foreign}`],
      ['unsigned', `?token=${head}.${body}.`],
      ['scripted refusal', `?token=${good}&scenario=unauthorized`],
    ];
    for (const [name, query] of cases) {
      await assert.rejects(connect(`${service.wsUrl}${query}`).opened, { status: 401 }, name);
    }
    assert.equal(service.state.rejectedUpgrades.length, cases.length);
    assert.ok(service.state.rejectedUpgrades.every((r) => r.status === 401));
    assert.equal(service.state.connections.length, 0);
    await assert.rejects(connect(`ws://127.0.0.1:${service.port}/other?token=${good}`).opened, { status: 404 });

    const client = connect(`${service.wsUrl}?token=${good}`);
    await client.opened;
    client.ws.close();
  });

  it('answers the start with ready, streams transcripts and tips, and records frames in order', async () => {
    const client = await startSession(service, { query: '&reconnect_id=trk%201' });
    const conn = await service.waitFor((s) => s.connections.at(-1)?.readyAt && s.connections.at(-1));
    assert.deepEqual(conn.queryKeys, ['token', 'mode', 'language', 'reconnect_id']);
    assert.equal(conn.query.reconnect_id, 'trk 1');
    assert.deepEqual(conn.start, { mode: 'coaching', type: 'start' });
    assert.equal(conn.startText, '{"mode":"coaching","type":"start"}');

    const sentFrames = [0, 1, 0, 1, 1].map((tag, i) => Buffer.concat([Buffer.from([tag]), Buffer.alloc(3200, i)]));
    for (const frame of sentFrames) client.ws.send(frame);
    await until(() => texts(client).some((m) => m.type === 'tip_done'), 'a finished tip');
    await service.waitFor((s) => conn.frames.length === sentFrames.length);
    assert.deepEqual(conn.frames.map((f) => [f.tag, f.length]), [[0, 3201], [1, 3201], [0, 3201], [1, 3201], [1, 3201]]);
    assert.ok(conn.frames.every((f, i) => f.payload.equals(sentFrames[i].subarray(1)) && (i === 0 || f.at >= conn.frames[i - 1].at)));

    const messages = texts(client);
    const ready = messages[0];
    assert.deepEqual(Object.keys(ready), ['type', 'tracking_id']);
    assert.equal(ready.type, 'ready');
    assert.equal(ready.tracking_id, conn.trackingId);
    const transcripts = messages.filter((m) => m.type === 'transcript');
    assert.ok(transcripts.every((m) => Object.keys(m).sort().join() === 'final,speaker,text,type' && typeof m.final === 'boolean'));
    assert.ok(transcripts.some((m) => m.final && m.speaker === 'You') && transcripts.some((m) => m.final && m.speaker === 'Them'));
    // Each delta is the whole tip so far; the finished tip completes them.
    const tipStart = messages.findIndex((m) => m.type === 'tip_delta');
    const done = messages.find((m) => m.type === 'tip_done');
    const deltas = messages.slice(tipStart, messages.indexOf(done));
    assert.ok(deltas.length >= 2 && deltas.every((m) => m.type === 'tip_delta' && done.text.startsWith(m.text)));
    assert.ok(deltas.every((m, i) => i === 0 || m.text.length > deltas[i - 1].text.length));

    // A client close without a status code is recorded as such.
    client.ws.close();
    await service.waitFor(() => conn.closed);
    assert.deepEqual([conn.closed.code, conn.closed.by], [1005, 'client']);
    assert.equal(service.state.sessions.length, 0, 'coaching sessions are stored by their upload');
  });

  it('in practice mode speaks 24 kHz tone frames between the question and the turn, and stores the session', async () => {
    const client = await startSession(service, { mode: 'practice', query: '&voice=true', email: 'practice@example.com' });
    await until(() => texts(client).filter((m) => m.type === 'interviewer').length >= 2, 'a second question');
    const kinds = client.messages.map((m) => (m.binary ? 'speech' : m.type));
    const first = kinds.slice(0, kinds.indexOf('turn') + 1);
    assert.deepEqual(
      [...new Set(first)],
      ['ready', 'interviewer', 'tts_start', 'speech', 'turn'],
      'question, speech start, speech frames, then the turn',
    );
    const speech = binaries(client).map((m) => m.binary);
    assert.ok(speech.every((b) => b.length === 4800), '100 ms frames of 16-bit samples');
    const samples = new Int16Array(speech[0].buffer.slice(speech[0].byteOffset, speech[0].byteOffset + speech[0].length));
    assert.ok(Math.max(...samples) > 5000 && Math.min(...samples) < -5000, 'an audible tone');
    const turn = texts(client).find((m) => m.type === 'turn');
    assert.deepEqual(turn, { type: 'turn', speaker: 'You' });

    client.ws.close();
    const conn = service.state.connections.at(-1);
    const record = await service.waitFor(() => service.state.sessions.find((s) => s.id === conn.sessionId));
    assert.equal(record.session_type, 'practice');
    assert.equal(record.status, 'completed');
    assert.match(record.transcript, /^Interviewer: /);
    const list = await fetch(`${service.baseUrl}/api/sessions?limit=1`, {
      headers: { Authorization: `Bearer ${service.issueToken('practice@example.com')}` },
    }).then((r) => r.json());
    assert.deepEqual(list.map((s) => [s.id, s.session_type]), [[record.id, 'practice']]);
  });

  it('plays each scripted scenario', async () => {
    // Each scenario: what must arrive, then what must still hold a little
    // later (nothing further was sent, nothing closed that should stay).
    const ready = (c) => texts(c)[0]?.type === 'ready';
    const scenarios = [
      ['no-ready', (c) => c.pings >= 2, (c) => texts(c).length === 0 && !c.closed],
      ['error-before-ready', (c) => texts(c).length > 0, (c) => texts(c).length === 1 && texts(c)[0].type === 'error' && typeof texts(c)[0].message === 'string' && !c.closed],
      ['close-at-once', (c) => c.closed, (c) => texts(c).length === 1 && ready(c) && c.closed.code === 1000],
      ['silence', ready, (c) => c.messages.length === 1 && c.pings === 0 && !c.closed],
      ['speech-burst', (c) => binaries(c).length >= 50, (c) => ready(c) && texts(c)[1].type === 'tts_start' && binaries(c).length === 50 && binaries(c).every((m) => m.binary.length === 4800)],
      ['no-tracking-id', (c) => texts(c).length > 1, (c) => ready(c) && !('tracking_id' in texts(c)[0])],
    ];
    for (const [name, arrived, settled] of scenarios) {
      const client = await startSession(service, { query: `&scenario=${name}` });
      client.pings = 0;
      client.ws.on('ping', () => (client.pings += 1));
      await until(() => arrived(client), name);
      await sleep(250);
      assert.ok(settled(client), `${name}: ${JSON.stringify(texts(client))}`);
      client.ws.close();
      await client.closedPromise;
    }

    // Scenarios set for the next connections only, then back to normal.
    service.setScenario('close-after', { ms: 150, times: 1 });
    const closing = await startSession(service);
    await closing.closedPromise;
    const conn = service.state.connections.at(-1);
    await service.waitFor(() => conn.closed);
    assert.equal(conn.scenario, 'close-after');
    assert.equal(texts(closing)[0].type, 'ready');
    assert.ok(conn.closed.at - conn.readyAt >= 140, 'closed after the given delay, not at once');
    assert.deepEqual([conn.closed.by, conn.closed.code], ['service', 1000]);
    const next = await startSession(service);
    await until(() => texts(next).length > 2, 'a normal stream');
    assert.equal(service.state.connections.at(-1).scenario, 'normal');
    next.ws.close();
  });

  it('lets a test send to and close a live connection', async () => {
    const client = await startSession(service, { query: '&scenario=silence' });
    const conn = await service.waitFor((s) => s.connections.at(-1)?.readyAt && s.connections.at(-1));
    service.send(conn.id, { type: 'tip_done', text: 'hello' });
    service.send(conn.id, Buffer.from([1, 2, 3]));
    await until(() => client.messages.length === 3, 'the pushed messages');
    assert.deepEqual(client.messages[1], { type: 'tip_done', text: 'hello' });
    assert.equal(client.messages[2].binary.length, 3);
    service.disconnect(conn.id, { code: 1001 });
    assert.equal((await client.closedPromise).code, 1001);
  });
});

describe('upload and REST calls', () => {
  let service;
  let token;
  const ogg = Buffer.concat([Buffer.from('OggS'), Buffer.alloc(5000, 7)]);
  const upload = (body, { query = '?duration=42&tracking_id=&context=a%20b', type = 'audio/ogg', auth = token } = {}) =>
    fetch(`${service.baseUrl}/api/sessions/upload${query}`, {
      method: 'POST',
      headers: { 'Content-Type': type, ...(auth ? { Authorization: `Bearer ${auth}` } : {}) },
      body,
    });
  const api = (path, init = {}) =>
    fetch(`${service.baseUrl}${path}`, { ...init, headers: { Authorization: `Bearer ${token}`, ...init.headers } });

  before(async () => {
    service = await startCoachService({ version: '9.9.9' });
    token = service.issueToken('upload@example.com');
  });
  after(() => service.close());

  it('stores an upload as a completed session and answers its id', async () => {
    const res = await upload(ogg);
    assert.equal(res.status, 200);
    const { id } = await res.json();
    const stored = service.state.uploads.at(-1);
    assert.deepEqual(stored.queryKeys, ['duration', 'tracking_id', 'context']);
    assert.deepEqual(stored.query, { duration: '42', tracking_id: '', context: 'a b' });
    assert.equal(stored.headers.authorization, `Bearer ${token}`);
    assert.equal(stored.contentType, 'audio/ogg');
    assert.equal(stored.container, 'ogg');
    assert.deepEqual([stored.size, stored.sha256], [ogg.length, sha256(ogg)]);
    assert.equal(stored.sessionId, id);

    const wav = Buffer.concat([Buffer.from('RIFF'), Buffer.alloc(4092)]);
    const second = await upload(wav, { query: '?duration=3', type: 'audio/wav' }).then((r) => r.json());
    assert.equal(service.state.uploads.at(-1).container, 'wav');

    const record = await api(`/api/sessions/${id}`).then((r) => r.json());
    assert.equal(record.id, id);
    assert.equal(record.status, 'completed');
    assert.equal(record.duration_seconds, 42);
    assert.equal(typeof record.created_at, 'string');
    for (const field of ['summary', 'analysis', 'transcript']) assert.equal(typeof record[field], 'string', field);
    assert.deepEqual(Object.keys(record.scores), ['overall', 'clarity', 'confidence', 'relevance', 'structure']);
    const list = await api('/api/sessions').then((r) => r.json());
    assert.deepEqual(list.map((s) => s.id), [second.id, id], 'newest first');
    assert.deepEqual(Object.keys(list[0]).sort(), ['created_at', 'duration_seconds', 'id', 'session_type', 'status']);
    assert.equal((await api('/api/sessions/no-such-id')).status, 404);
    // Another user sees none of them.
    const stranger = service.issueToken('stranger@example.com');
    const theirs = await fetch(`${service.baseUrl}/api/sessions`, { headers: { Authorization: `Bearer ${stranger}` } });
    assert.deepEqual(await theirs.json(), []);
  });

  it('refuses uploads without a valid token and plays the scripted failures', async () => {
    assert.equal((await upload(ogg, { auth: null })).status, 401);
    assert.equal((await upload(ogg, { auth: 'forged' })).status, 401);

    const route = 'POST /api/sessions/upload';
    const cases = [
      ['unauthorized', {}, 401, (t) => t.length > 0],
      ['server-error', {}, 500, (t) => t === 'Internal Server Error: storage unavailable'],
      ['not-json', {}, 200, (t) => !isJson(t)],
      ['custom', { status: 200, body: '{"id":7}' }, 200, (t) => t === '{"id":7}'],
    ];
    for (const [name, opts, status, bodyOk] of cases) {
      service.setHttpScenario(route, name, { ...opts, times: 1 });
      const res = await upload(ogg);
      const text = await res.text();
      assert.equal(res.status, status, name);
      assert.ok(bodyOk(text), `${name}: ${text}`);
      assert.equal(service.state.uploads.at(-1).sha256, sha256(ogg), `${name} still records the body`);
    }
    assert.equal((await upload(ogg)).status, 200, 'a scenario set for one request ends after it');

    service.setHttpScenario(route, 'slow', { delayMs: 200, times: 1 });
    const started = Date.now();
    const slow = await upload(ogg);
    assert.equal(slow.status, 200);
    assert.ok(Date.now() - started >= 190, 'the answer waits for the delay');
  });

  it('answers health, resume and insights', async () => {
    assert.deepEqual(await fetch(`${service.baseUrl}/health`).then((r) => r.json()), { status: 'ok', version: '9.9.9' });
    assert.deepEqual(await api('/api/profile/resume').then((r) => r.json()), { resume_text: null });
    const put = (value) =>
      api('/api/profile/resume', { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ resume_text: value }) });
    assert.equal((await put('  \n')).status, 200);
    assert.deepEqual(await api('/api/profile/resume').then((r) => r.json()), { resume_text: '  \n' });
    assert.equal((await put(12)).status, 422);
    const insights = await api('/api/profile/insights').then((r) => r.json());
    for (const key of ['strengths', 'improvements', 'patterns']) {
      assert.ok(Array.isArray(insights[key]) && insights[key].every((s) => typeof s === 'string'), key);
    }
    assert.equal((await fetch(`${service.baseUrl}/api/profile/insights`)).status, 401);
  });
});

function isJson(text) {
  try {
    JSON.parse(text);
    return true;
  } catch {
    return false;
  }
}

describe('authentication for supabase-js', () => {
  let service;
  let createClient;
  before(async () => {
    service = await startCoachService({ anonKey: 'test-anon-key' });
    ({ createClient } = requireWeb('@supabase/supabase-js'));
  });
  after(() => service.close());

  const client = () => createClient(service.baseUrl, 'test-anon-key', {
      auth: { persistSession: false, autoRefreshToken: false },
      realtime: { transport: WebSocket }, // never connected; Node 20 lacks a global one
    });

  it('signs up, signs in, reads the user, refreshes and signs out with the real client', async () => {
    const signUp = await client().auth.signUp({ email: 'Ada@example.com', password: 'secret-1' });
    assert.equal(signUp.error, null);
    assert.equal(signUp.data.user.email, 'ada@example.com');
    assert.ok(signUp.data.session?.access_token, 'auto-confirmed sign-up answers a session');

    const auth = client().auth;
    const { data, error } = await auth.signInWithPassword({ email: 'ada@example.com', password: 'secret-1' });
    assert.equal(error, null);
    const session = data.session;
    assert.equal(session.token_type, 'bearer');
    assert.ok(session.expires_in > 90 && session.expires_at > Date.now() / 1000 + 90);
    assert.deepEqual(data.user.app_metadata, { provider: 'email', providers: ['email'] });
    for (const field of ['id', 'aud', 'email', 'user_metadata', 'created_at']) assert.ok(field in data.user, field);
    assert.equal((await auth.getSession()).data.session.access_token, session.access_token);
    assert.equal((await auth.getUser()).data.user.email, 'ada@example.com');

    // The access token opens the WebSocket and the REST calls.
    const ws = connect(`${service.wsUrl}?token=${encodeURIComponent(session.access_token)}`);
    await ws.opened;
    ws.ws.close();
    const resume = await fetch(`${service.baseUrl}/api/profile/resume`, { headers: { Authorization: `Bearer ${session.access_token}` } });
    assert.equal(resume.status, 200);

    const refreshed = await auth.refreshSession();
    assert.equal(refreshed.error, null);
    assert.equal(refreshed.data.user.id, data.user.id);

    assert.equal((await auth.signOut()).error, null);
    const after = await fetch(`${service.baseUrl}/api/profile/resume`, {
      headers: { Authorization: `Bearer ${refreshed.data.session.access_token}` },
    });
    assert.equal(after.status, 401, 'a signed-out session no longer opens anything');
    await assert.rejects(connect(`${service.wsUrl}?token=${session.access_token}`).opened, { status: 401 });
    const reuse = await client().auth.refreshSession({ refresh_token: session.refresh_token });
    assert.equal(reuse.error.message, 'Invalid Refresh Token: Refresh Token Not Found');

    // Only salted hashes are kept: the password appears nowhere in the state.
    assert.ok(!JSON.stringify(service.state).includes('secret-1'));
  });

  it('answers refusals in the shape the client shows as its message', async () => {
    await service.addUser('bob@example.com', 'right-password');
    const cases = [
      [(a) => a.signInWithPassword({ email: 'bob@example.com', password: 'wrong-password' }), 'Invalid login credentials', 400],
      [(a) => a.signInWithPassword({ email: 'nobody@example.com', password: 'whatever' }), 'Invalid login credentials', 400],
      [(a) => a.signUp({ email: 'bob@example.com', password: 'another-1' }), 'User already registered', 422],
      [(a) => a.signUp({ email: 'carol@example.com', password: '12345' }), 'Password should be at least 6 characters.', 422],
    ];
    for (const [call, message, status] of cases) {
      const { error } = await call(client().auth);
      assert.equal(error?.message, message);
      assert.equal(error.status, status);
    }
    const wrongKey = createClient(service.baseUrl, 'not-the-anon-key', {
      auth: { persistSession: false },
      realtime: { transport: WebSocket },
    });
    const { error } = await wrongKey.auth.signInWithPassword({ email: 'bob@example.com', password: 'right-password' });
    assert.equal(error?.status, 401);
  });
});

describe('cross-origin calls', () => {
  let service;
  before(async () => {
    service = await startCoachService();
  });
  after(() => service.close());

  const requested = 'apikey, authorization, content-type, x-client-info, x-supabase-api-version';

  it('answers preflights and calls from the program and loopback pages only', async () => {
    for (const origin of ['vantorell://localhost', 'https://vantorell.localhost', 'http://127.0.0.1:5173', 'http://localhost:4173']) {
      const pre = await fetch(`${service.baseUrl}/auth/v1/token?grant_type=password`, {
        method: 'OPTIONS',
        headers: { Origin: origin, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': requested },
      });
      assert.equal(pre.status, 204, origin);
      assert.equal(pre.headers.get('access-control-allow-origin'), origin);
      const allowed = pre.headers.get('access-control-allow-headers').split(/,\s*/);
      for (const header of requested.split(', ')) assert.ok(allowed.includes(header), `${origin} ${header}`);
      assert.match(pre.headers.get('access-control-allow-methods'), /\bPUT\b/);
      const health = await fetch(`${service.baseUrl}/health`, { headers: { Origin: origin } });
      assert.equal(health.headers.get('access-control-allow-origin'), origin);
    }
    for (const origin of ['http://example.com', 'https://127.0.0.1:5173', 'vantorell://elsewhere',
      'https://vantorell.localhost.example.com', 'http://vantorell.localhost']) {
      const pre = await fetch(`${service.baseUrl}/api/sessions`, {
        method: 'OPTIONS',
        headers: { Origin: origin, 'Access-Control-Request-Method': 'GET', 'Access-Control-Request-Headers': 'authorization' },
      });
      assert.equal(pre.headers.get('access-control-allow-origin'), null, origin);
    }
  });
});

// Posts `bytes` bytes of upload as they are generated, so that the client
// holds no copy of the body; with `expectContinue` it waits for the go-ahead
// first, without `declareLength` the body goes in chunks of unknown total.
// Resolves with the answer's status and how much of the body was handed over.
function postUpload(baseUrl, { token = null, bytes, declareLength = true, expectContinue = false }) {
  return new Promise((resolve, reject) => {
    const headers = { 'Content-Type': 'audio/ogg' };
    if (token) headers.Authorization = `Bearer ${token}`;
    if (declareLength) headers['Content-Length'] = String(bytes);
    if (expectContinue) headers.Expect = '100-continue';
    const req = http.request(`${baseUrl}/api/sessions/upload?duration=1`, { method: 'POST', headers, agent: false });
    const outcome = { status: null, continued: false, sent: 0 };
    const piece = Buffer.alloc(64 * 1024, 0x4f);
    const send = () => {
      while (outcome.status === null && outcome.sent < bytes && !req.destroyed) {
        const chunk = piece.subarray(0, Math.min(piece.length, bytes - outcome.sent));
        outcome.sent += chunk.length;
        if (!req.write(chunk)) return void req.once('drain', send);
      }
      if (outcome.status === null && !req.destroyed) req.end();
    };
    req.on('continue', () => {
      outcome.continued = true;
      send();
    });
    req.on('response', (res) => {
      outcome.status = res.statusCode;
      res.resume();
      res.on('end', () => {
        req.destroy();
        resolve(outcome);
      });
    });
    req.on('error', (error) => (outcome.status === null ? reject(error) : resolve(outcome)));
    if (!expectContinue) send();
  });
}

describe('uploads a service must not be buried by', () => {
  it('answers 413 past the upload limit, with or without a declared length, and takes an upload at the limit', async () => {
    const limit = 256 * 1024;
    const service = await startCoachService({ maxUploadBytes: limit });
    try {
      const token = service.issueToken('big@example.com');
      const cases = [
        ['at the limit', { bytes: limit }, 200],
        ['one byte past it, declared', { bytes: limit + 1 }, 413],
        ['one byte past it, in chunks of unknown total', { bytes: limit + 1, declareLength: false }, 413],
        ['far past it, in chunks', { bytes: 8 * MIB, declareLength: false }, 413],
        ['past it, waiting for the go-ahead', { bytes: limit + 1, expectContinue: true }, 413],
      ];
      for (const [name, request, status] of cases) {
        const outcome = await postUpload(service.baseUrl, { token, ...request });
        assert.equal(outcome.status, status, name);
        assert.equal(service.state.uploads.at(-1).status, status, name);
      }
      assert.equal(service.state.sessions.length, 1, 'only the upload at the limit is stored');
      // A declared length past the limit is refused before the client sends a byte.
      const waited = await postUpload(service.baseUrl, { token, bytes: limit + 1, expectContinue: true });
      assert.deepEqual([waited.continued, waited.sent], [false, 0]);
    } finally {
      await service.close();
    }
  });

  it('refuses an upload without a valid token on its headers, and its body costs the service no memory', { timeout: 60_000 }, async (t) => {
    // The service in a process of its own, as scripts/run starts it, so that
    // its memory is its own; the limit comes from its setting.
    const main = fileURLToPath(new URL('../../tools/coach-service/main.mjs', import.meta.url));
    const child = spawn(process.execPath, [main, '--port', '0'], {
      env: { ...process.env, VANTORELL_SERVICE_MAX_UPLOAD_BYTES: String(4 * MIB) },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    try {
      const baseUrl = await new Promise((resolve, reject) => {
        let out = '';
        child.stdout.on('data', (text) => {
          out += text;
          const match = /listening on (http:\S+)/.exec(out);
          if (match) resolve(match[1]);
        });
        child.once('exit', (code) => reject(new Error(`the service ended (${code}) before it listened`)));
      });
      const rss = () => Number(/^VmRSS:\s+(\d+) kB/m.exec(readFileSync(`/proc/${child.pid}/status`, 'utf8'))[1]) * 1024;
      const signUp = await fetch(`${baseUrl}/auth/v1/signup`, {
        method: 'POST',
        headers: { apikey: DEFAULT_ANON_KEY, 'Content-Type': 'application/json' },
        body: JSON.stringify({ email: 'owner@example.com', password: 'secret-1' }),
      }).then((r) => r.json());

      // Warm the paths up, then measure.
      await postUpload(baseUrl, { bytes: 1024 });
      await postUpload(baseUrl, { token: signUp.access_token, bytes: 1024 });
      const before = rss();
      const BODY = 50 * MIB;
      const cases = [
        ['no token, declared length', { bytes: BODY }, 401],
        ['a forged token, in chunks', { token: 'forged', bytes: BODY, declareLength: false }, 401],
        ['no token, waiting for the go-ahead', { bytes: BODY, expectContinue: true }, 401],
        ['a valid token past the limit of the setting, in chunks', { token: signUp.access_token, bytes: BODY, declareLength: false }, 413],
      ];
      for (const [name, request, status] of cases) {
        const outcome = await postUpload(baseUrl, request);
        assert.equal(outcome.status, status, name);
        assert.ok(outcome.sent < BODY, `${name}: answered before the body was sent (${outcome.sent} bytes sent)`);
        if (request.expectContinue) assert.deepEqual([outcome.continued, outcome.sent], [false, 0], name);
      }
      // What arrived before the client read the answer was thrown away; the
      // allocator may keep some of it, but never a body (the four would be
      // 200 MiB kept).
      const grown = rss() - before;
      t.diagnostic(`the service grew by ${(grown / MIB).toFixed(1)} MiB`);
      assert.ok(grown < 40 * MIB, `the service grew by ${(grown / MIB).toFixed(1)} MiB for ${cases.length} refused posts of 50 MiB`);
      // Still serving.
      assert.equal((await postUpload(baseUrl, { token: signUp.access_token, bytes: 1024 })).status, 200);
    } finally {
      child.kill('SIGTERM');
    }
  });
});
