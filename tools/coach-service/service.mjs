// Reference coaching service for tests and local runs. It speaks the coaching
// WebSocket, takes session uploads, answers the REST calls of the web
// interface and the authentication calls of supabase-js, all with canned
// data, and records everything it receives in `state` so that tests can
// check what the program sent. It listens on loopback only.
import http from 'node:http';
import crypto from 'node:crypto';
import { promisify } from 'node:util';
import { WebSocketServer } from 'ws';

const scryptAsync = promisify(crypto.scrypt);

// Local defaults, overridable by options or the environment. They only ever
// guard a loopback service holding canned data. The anonymous key is an HS256
// token (role "anon") signed with the default secret, 208 characters like the
// keys of the hosted authentication service; it is compared as a whole string.
export const DEFAULT_SECRET = 'vantorell-local-service-secret';
export const DEFAULT_ANON_KEY =
  'eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.' +
  'eyJpc3MiOiJ2YW50b3JlbGwtbG9jYWwiLCJyZWYiOiJsb2NhbGNvYWNoaW5nIiwicm9sZSI6ImFub24iLCJpYXQiOjE3NjcyMjU2MDAsImV4cCI6MjA4Mjc1ODQwMH0.' +
  'kBMmky5dqyLyKTuybEQk3XYdNG8DxqyWOeFzL9W4BfA';
export const DEFAULT_VERSION = '1.2.0';

export const WS_SCENARIOS = [
  'normal',
  'no-ready',
  'error-before-ready',
  'unauthorized',
  'close-at-once',
  'silence',
  'speech-burst',
  'close-after',
  'no-tracking-id',
];
export const HTTP_SCENARIOS = ['normal', 'unauthorized', 'server-error', 'not-json', 'slow', 'hang', 'custom'];

const SPEECH_RATE = 24_000;
const SPEECH_FRAME_BYTES = 4_800; // 100 ms of 24 kHz mono s16le
const LOOPBACK_HOSTS = new Set(['127.0.0.1', '::1', 'localhost']);
const MAX_JSON_BODY = 1 << 20;
// Sessions of an hour compressed as Ogg stay well below this; the setting
// raises it for uncompressed recordings.
export const DEFAULT_MAX_UPLOAD_BYTES = 64 * 1024 * 1024;
// How long the rest of a refused body is thrown away before the connection
// is closed under it.
const LINGER_MS = 1000;
const CORS_ALLOW_HEADERS = [
  'authorization',
  'apikey',
  'content-type',
  'x-client-info',
  'x-supabase-api-version',
  'x-retry-count',
  'accept',
  'accept-profile',
  'content-profile',
  'prefer',
  'traceparent',
  'tracestate',
  'baggage',
].join(', ');

const CANNED = {
  coaching: [
    { speaker: 'Them', partial: 'So tell me about a time', text: 'So tell me about a time you handled a tight deadline.' },
    { speaker: 'You', partial: 'Last spring our release', text: 'Last spring our release date moved up by two weeks.' },
    { speaker: 'Them', partial: 'How did you decide', text: 'How did you decide what to cut?' },
    { speaker: 'You', partial: 'I listed every feature', text: 'I listed every feature with its risk and asked the team.' },
  ],
  tips: [
    '[scope, risk, outcome] → Say what you cut, why, and what it saved.',
    'They want your reasoning → Walk through one trade-off step by step.',
    'Close with a number: how many days the plan saved.',
  ],
  questions: [
    'Tell me about yourself and what brings you to this role.',
    'Describe a project that did not go as planned. What did you do?',
    'Why do you want to work with us?',
  ],
  answers: [
    'I have spent five years building desktop software for small teams.',
    'A migration slipped by a month, so I split it into weekly releases.',
    'Your product solves a problem I have had myself for years.',
  ],
  summary: '## Summary\n\nA behavioral interview about delivery under a tight deadline.',
  analysis: '## Coaching Feedback\n\n- Clear structure.\n- Add numbers to the outcome.',
  scores: { overall: 78, clarity: 82, confidence: 71, relevance: 85, structure: 58 },
  insights: {
    strengths: ['Clear, structured answers', 'Good examples from recent work'],
    improvements: ['Quantify outcomes', 'Shorter openings'],
    patterns: ['Starts answers with context before the point'],
  },
};

const now = () => performance.timeOrigin + performance.now();
const isoNow = () => new Date().toISOString();
const b64url = (data) => Buffer.from(data).toString('base64url');

// ---------------------------------------------------------------- tokens

function signJwt(payload, secret) {
  const head = b64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }));
  const body = b64url(JSON.stringify(payload));
  const mac = crypto.createHmac('sha256', secret).update(`${head}.${body}`).digest('base64url');
  return `${head}.${body}.${mac}`;
}

// Returns the payload of a well-signed, unexpired HS256 token, else null.
function verifyJwt(token, secret) {
  if (typeof token !== 'string') return null;
  const parts = token.split('.');
  if (parts.length !== 3) return null;
  try {
    const header = JSON.parse(Buffer.from(parts[0], 'base64url').toString('utf8'));
    if (header?.alg !== 'HS256') return null;
    const expected = crypto.createHmac('sha256', secret).update(`${parts[0]}.${parts[1]}`).digest();
    const given = Buffer.from(parts[2], 'base64url');
    if (given.length !== expected.length || !crypto.timingSafeEqual(given, expected)) return null;
    const payload = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
    if (typeof payload?.exp !== 'number' || payload.exp * 1000 <= Date.now()) return null;
    return payload;
  } catch {
    return null;
  }
}

function sameSecret(a, b) {
  const x = crypto.createHash('sha256').update(String(a)).digest();
  const y = crypto.createHash('sha256').update(String(b)).digest();
  return crypto.timingSafeEqual(x, y);
}

async function hashPassword(password) {
  const salt = crypto.randomBytes(16);
  const hash = await scryptAsync(password, salt, 32);
  return `scrypt$${salt.toString('hex')}$${hash.toString('hex')}`;
}

async function passwordMatches(password, stored) {
  if (typeof stored !== 'string') return false;
  const [, saltHex, hashHex] = stored.split('$');
  const expected = Buffer.from(hashHex, 'hex');
  const hash = await scryptAsync(password, Buffer.from(saltHex, 'hex'), expected.length);
  return crypto.timingSafeEqual(hash, expected);
}

// ---------------------------------------------------------------- audio

// A continuous 440 Hz tone, cut into frames; `phase` carries over so that
// consecutive frames join without clicks.
function toneFrame(bytes, phase) {
  const buf = Buffer.alloc(bytes - (bytes % 2));
  for (let i = 0; i < buf.length / 2; i += 1) {
    const t = (phase.sample + i) / SPEECH_RATE;
    buf.writeInt16LE(Math.round(Math.sin(2 * Math.PI * 440 * t) * 9_000), i * 2);
  }
  phase.sample += buf.length / 2;
  return buf;
}

// ---------------------------------------------------------------- http helpers

// The program's page: its own scheme on Linux, the web view's virtual host on Windows.
const PROGRAM_ORIGINS = ['vantorell://localhost', 'https://vantorell.localhost'];

function allowedOrigin(origin, extra) {
  if (!origin) return false;
  if (PROGRAM_ORIGINS.includes(origin) || extra.includes(origin)) return true;
  return /^http:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d{1,5})?$/.test(origin);
}

const tooLarge = () => Object.assign(new Error('body too large'), { status: 413 });

// A client that sent "Expect: 100-continue" waits for this before it sends
// the body: a request refused on its headers never sends one.
function acceptBody(req, res) {
  if (/^100-continue$/i.test(req.headers.expect ?? '') && !res.headersSent) res.writeContinue();
}

// Hands each chunk of the body to `take` as it arrives and keeps none of
// them; rejects with status 413 as soon as the body passes `limit`, without
// reading the rest.
function streamBody(req, res, limit, take) {
  if (Number(req.headers['content-length']) > limit) return Promise.reject(tooLarge());
  acceptBody(req, res);
  return new Promise((resolve, reject) => {
    let size = 0;
    const onData = (chunk) => {
      size += chunk.length;
      if (size > limit) {
        req.off('data', onData);
        req.pause();
        reject(tooLarge());
        return;
      }
      take(chunk);
    };
    req.on('data', onData);
    req.on('end', () => resolve(size));
    req.on('error', reject);
  });
}

async function readBody(req, res, limit) {
  const chunks = [];
  await streamBody(req, res, limit, (chunk) => chunks.push(chunk));
  return Buffer.concat(chunks);
}

// What is kept of an upload: its size, its digest (to compare it with what
// was sent) and its first bytes (to tell the container), never the audio.
async function receiveUpload(req, res, limit) {
  const hash = crypto.createHash('sha256');
  let head = Buffer.alloc(0);
  const size = await streamBody(req, res, limit, (chunk) => {
    hash.update(chunk);
    if (head.length < 4) head = Buffer.concat([head, chunk.subarray(0, 4 - head.length)]);
  });
  return { size, sha256: hash.digest('hex'), container: detectContainer(head) };
}

function parseJsonBody(body) {
  if (body.length === 0) return {};
  try {
    return JSON.parse(body.toString('utf8'));
  } catch {
    return undefined;
  }
}

function bearerToken(req) {
  const match = /^Bearer (\S+)$/.exec(req.headers.authorization ?? '');
  return match ? match[1] : null;
}

function detectContainer(body) {
  const magic = body.subarray(0, 4).toString('latin1');
  if (magic === 'OggS') return 'ogg';
  if (magic === 'RIFF') return 'wav';
  return null;
}

function queryOf(url) {
  const query = {};
  const queryKeys = [];
  for (const [key, value] of url.searchParams) {
    queryKeys.push(key);
    if (!(key in query)) query[key] = value;
  }
  return { query, queryKeys };
}

// ---------------------------------------------------------------- service

export async function startCoachService({
  port = 0,
  host = '127.0.0.1',
  secret = process.env.VANTORELL_SERVICE_SECRET || DEFAULT_SECRET,
  anonKey = process.env.VANTORELL_AUTH_ANON_KEY || DEFAULT_ANON_KEY,
  version = DEFAULT_VERSION,
  tokenTtlSeconds = 3600,
  autoConfirm = true,
  allowedOrigins = [],
  messageIntervalMs = 1000,
  pingIntervalMs = 5000,
  keepFrameData = false,
  maxUploadBytes = Number(process.env.VANTORELL_SERVICE_MAX_UPLOAD_BYTES) || DEFAULT_MAX_UPLOAD_BYTES,
  scenario = 'normal',
  log = null,
} = {}) {
  if (!LOOPBACK_HOSTS.has(host)) throw new Error(`coach service listens on loopback only, not ${host}`);
  if (!WS_SCENARIOS.includes(scenario)) throw new Error(`unknown scenario: ${scenario}`);

  const state = {
    connections: [],
    rejectedUpgrades: [],
    uploads: [],
    sessions: [],
    users: [],
    requests: [],
  };
  const passwords = new Map(); // user id -> scrypt hash
  const authSessions = new Map(); // session id -> { userId, revoked }
  const refreshTokens = new Map(); // refresh token -> session id
  const sockets = new Map(); // connection id -> live WebSocket
  const timers = new Set();
  const pendingAnswers = new Set(); // responses held open by "hang"/"slow"
  let wsScenario = { name: scenario, opts: {}, remaining: Infinity };
  const httpScenarios = new Map(); // "METHOD /path" -> { name, opts, remaining }
  let nextId = 1;
  const newId = (prefix) => `${prefix}${nextId++}-${crypto.randomBytes(4).toString('hex')}`;

  const later = (fn, ms) => {
    const timer = setTimeout(() => {
      timers.delete(timer);
      fn();
    }, ms);
    timers.add(timer);
    return timer;
  };
  const every = (fn, ms) => {
    const timer = setInterval(fn, ms);
    timers.add(timer);
    return timer;
  };
  const stopTimer = (timer) => {
    clearTimeout(timer);
    clearInterval(timer);
    timers.delete(timer);
  };

  // ------------------------------------------------------------ users and tokens

  function userByEmail(email) {
    return state.users.find((u) => u.email === String(email).toLowerCase()) ?? null;
  }

  function createUser(email, userMetadata = {}) {
    const at = isoNow();
    const user = {
      id: crypto.randomUUID(),
      email: String(email).toLowerCase(),
      created_at: at,
      confirmed_at: autoConfirm ? at : null,
      user_metadata: userMetadata,
      resume_text: null,
    };
    state.users.push(user);
    return user;
  }

  function publicUser(user) {
    return {
      id: user.id,
      aud: 'authenticated',
      role: 'authenticated',
      email: user.email,
      email_confirmed_at: user.confirmed_at,
      confirmed_at: user.confirmed_at,
      phone: '',
      last_sign_in_at: user.last_sign_in_at ?? null,
      app_metadata: { provider: 'email', providers: ['email'] },
      user_metadata: user.user_metadata,
      identities: [],
      created_at: user.created_at,
      updated_at: user.created_at,
      is_anonymous: false,
    };
  }

  function accessTokenFor(user, sessionId, ttlSeconds) {
    const iat = Math.floor(Date.now() / 1000);
    return signJwt(
      {
        aud: 'authenticated',
        exp: iat + ttlSeconds,
        iat,
        iss: `${baseUrl}/auth/v1`,
        sub: user.id,
        email: user.email,
        role: 'authenticated',
        session_id: sessionId,
        app_metadata: { provider: 'email', providers: ['email'] },
        user_metadata: user.user_metadata,
      },
      secret,
    );
  }

  function sessionAnswer(user, sessionId, ttlSeconds = tokenTtlSeconds) {
    const refreshToken = crypto.randomBytes(16).toString('hex');
    refreshTokens.set(refreshToken, sessionId);
    user.last_sign_in_at = isoNow();
    return {
      access_token: accessTokenFor(user, sessionId, ttlSeconds),
      token_type: 'bearer',
      expires_in: ttlSeconds,
      expires_at: Math.floor(Date.now() / 1000) + ttlSeconds,
      refresh_token: refreshToken,
      user: publicUser(user),
    };
  }

  function openAuthSession(user, ttlSeconds) {
    const sessionId = crypto.randomUUID();
    authSessions.set(sessionId, { userId: user.id, revoked: false });
    return sessionAnswer(user, sessionId, ttlSeconds);
  }

  // The user and sign-in session of a valid access token, or null.
  function authenticate(token) {
    const claims = verifyJwt(token, secret);
    if (!claims || claims.role !== 'authenticated') return null;
    const session = authSessions.get(claims.session_id);
    if (!session || session.revoked) return null;
    const user = state.users.find((u) => u.id === claims.sub);
    return user ? { user, sessionId: claims.session_id } : null;
  }

  function issueToken(email, { expiresInSeconds = tokenTtlSeconds } = {}) {
    const user = userByEmail(email) ?? createUser(email);
    return openAuthSession(user, expiresInSeconds).access_token;
  }

  async function addUser(email, password) {
    if (userByEmail(email)) throw new Error(`user exists: ${email}`);
    const user = createUser(email);
    passwords.set(user.id, await hashPassword(password));
    return user;
  }

  // ------------------------------------------------------------ sessions

  function storeSession(record, owner) {
    const full = {
      id: newId('s'),
      created_at: isoNow(),
      duration_seconds: 0,
      status: 'completed',
      session_type: 'coaching',
      ...record,
      user_id: owner.id,
    };
    state.sessions.push(full);
    return full;
  }

  function addSession(record = {}, { email = 'tester@example.com' } = {}) {
    return storeSession(record, userByEmail(email) ?? createUser(email));
  }

  // ------------------------------------------------------------ WebSocket

  function setScenario(name, opts = {}) {
    if (!WS_SCENARIOS.includes(name)) throw new Error(`unknown scenario: ${name}`);
    const { times = Infinity, ...rest } = opts;
    wsScenario = { name, opts: rest, remaining: times };
  }

  // The query key wins; otherwise the scenario set last, for as many
  // connections as it was set for, then "normal". A connection refused for
  // its token (not by the scenario) does not use up a set scenario.
  function scenarioFor(url) {
    const named = url.searchParams.get('scenario');
    if (named !== null) {
      const opts = {};
      for (const key of ['ms', 'frames', 'message', 'tracking_id']) {
        const value = url.searchParams.get(key);
        if (value === null) continue;
        if (key === 'ms' || key === 'frames') opts[key] = Number(value);
        else if (key === 'tracking_id') opts.trackingId = value;
        else opts[key] = value;
      }
      return { name: named, opts, commit: () => {} };
    }
    const chosen = wsScenario;
    const commit = () => {
      if (chosen === wsScenario && chosen.remaining !== Infinity && --chosen.remaining <= 0) {
        wsScenario = { name: 'normal', opts: {}, remaining: Infinity };
      }
    };
    return { name: chosen.name, opts: chosen.opts, commit };
  }

  function rejectUpgrade(socket, url, status, reason) {
    const { query, queryKeys } = queryOf(url);
    state.rejectedUpgrades.push({ url: url.pathname + url.search, path: url.pathname, query, queryKeys, status, reason, at: now() });
    const body = `${reason}\n`;
    const phrase = http.STATUS_CODES[status];
    socket.end(
      `HTTP/1.1 ${status} ${phrase}\r\nConnection: close\r\nContent-Type: text/plain\r\n` +
        `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`,
    );
    log?.(`ws upgrade ${url.pathname} ${status}`);
  }

  function onUpgrade(req, socket, head) {
    socket.on('error', () => {});
    const url = new URL(req.url, 'http://service');
    if (url.pathname !== '/ws') return rejectUpgrade(socket, url, 404, 'Not Found');
    const chosen = scenarioFor(url);
    if (!WS_SCENARIOS.includes(chosen.name)) return rejectUpgrade(socket, url, 400, `unknown scenario ${chosen.name}`);
    if (chosen.name === 'unauthorized') {
      chosen.commit();
      return rejectUpgrade(socket, url, 401, 'Unauthorized');
    }
    const auth = authenticate(url.searchParams.get('token'));
    if (!auth) return rejectUpgrade(socket, url, 401, 'Invalid or expired token');
    chosen.commit();
    wss.handleUpgrade(req, socket, head, (ws) => runConnection(ws, url, chosen, auth.user));
  }

  function runConnection(ws, url, chosen, user) {
    const { query, queryKeys } = queryOf(url);
    const conn = {
      id: newId('c'),
      url: url.pathname + url.search,
      path: url.pathname,
      query,
      queryKeys,
      scenario: chosen.name,
      user: { id: user.id, email: user.email },
      openedAt: now(),
      startText: null,
      start: null,
      mode: null,
      readyAt: null,
      trackingId: null,
      texts: [],
      frames: [],
      sent: [],
      closed: null,
    };
    state.connections.push(conn);
    sockets.set(conn.id, ws);
    log?.(`ws open ${conn.path} scenario=${conn.scenario}`);
    const own = new Set(); // this connection's timers, stopped when it closes
    const at = (fn, ms) => {
      const timer = later(() => {
        own.delete(timer);
        fn();
      }, ms);
      own.add(timer);
    };
    let closedByService = false;
    const transcriptLines = [];

    const send = (message) => {
      if (ws.readyState !== ws.OPEN) return;
      if (Buffer.isBuffer(message)) {
        ws.send(message, { binary: true });
        conn.sent.push({ kind: 'binary', length: message.length, at: now() });
      } else {
        const text = typeof message === 'string' ? message : JSON.stringify(message);
        ws.send(text);
        conn.sent.push({ kind: 'text', type: safeType(text), text, at: now() });
      }
    };
    const closeFromService = (code = 1000) => {
      closedByService = true;
      if (ws.readyState === ws.OPEN) ws.close(code);
    };
    // Controls for tests, kept out of the recorded data.
    Object.defineProperty(conn, 'close', { value: closeFromService, enumerable: false });
    Object.defineProperty(conn, 'send', { value: send, enumerable: false });

    const sendReady = (withId = true) => {
      const ready = { type: 'ready' };
      if (withId) {
        const id = chosen.opts.trackingId !== undefined ? chosen.opts.trackingId : newId('trk-');
        ready.tracking_id = id;
        conn.trackingId = id;
      }
      send(ready);
      conn.readyAt = now();
    };

    const keepPinging = () => own.add(every(() => ws.readyState === ws.OPEN && ws.ping(), pingIntervalMs));

    // Coaching: the conversation's lines, each first as a partial then
    // final, and after every second line a tip written in growing pieces.
    const streamCoaching = () => {
      let step = 0;
      const next = () => {
        const line = CANNED.coaching[step % CANNED.coaching.length];
        send({ type: 'transcript', speaker: line.speaker, text: line.partial, final: false });
        at(() => {
          send({ type: 'transcript', speaker: line.speaker, text: line.text, final: true });
          transcriptLines.push(`${line.speaker}: ${line.text}`);
          step += 1;
          if (step % 2 === 0) {
            const tip = CANNED.tips[(step / 2 - 1) % CANNED.tips.length];
            const words = tip.split(' ');
            const pieces = [];
            for (let n = 1; n <= words.length; n += Math.max(1, Math.ceil(words.length / 4))) {
              pieces.push(words.slice(0, n).join(' '));
            }
            pieces.forEach((piece, i) => at(() => send({ type: 'tip_delta', text: piece }), (i + 1) * (messageIntervalMs / 5)));
            at(() => send({ type: 'tip_done', text: tip }), (pieces.length + 1) * (messageIntervalMs / 5));
          }
          at(next, messageIntervalMs * 2);
        }, messageIntervalMs);
      };
      at(next, messageIntervalMs / 2);
    };

    // Speech paced in real time: one 100 ms frame every 100 ms.
    const phase = { sample: 0 };
    const speak = (ms, then) => {
      send({ type: 'tts_start' });
      const frames = Math.max(1, Math.round(ms / 100));
      for (let i = 0; i < frames; i += 1) at(() => send(toneFrame(SPEECH_FRAME_BYTES, phase)), i * 100);
      at(then, frames * 100);
    };

    // Practice: a question, spoken unless "voice" is "false", the user's
    // turn, the user's answer as transcript, and the next question.
    const streamPractice = () => {
      const voice = query.voice !== 'false';
      let round = 0;
      const ask = () => {
        const question = CANNED.questions[round % CANNED.questions.length];
        const answer = CANNED.answers[round % CANNED.answers.length];
        round += 1;
        send({ type: 'interviewer', text: question });
        transcriptLines.push(`Interviewer: ${question}`);
        const turn = () => {
          send({ type: 'turn', speaker: 'You' });
          at(() => send({ type: 'transcript', speaker: 'You', text: answer.split(' ').slice(0, 4).join(' '), final: false }), messageIntervalMs);
          at(() => {
            send({ type: 'transcript', speaker: 'You', text: answer, final: true });
            transcriptLines.push(`You: ${answer}`);
          }, messageIntervalMs * 2);
          at(ask, messageIntervalMs * 3);
        };
        if (voice) at(() => speak(1500, turn), messageIntervalMs / 5);
        else at(turn, messageIntervalMs);
      };
      at(ask, messageIntervalMs / 5);
    };

    // After a speech burst the connection stays alive on partial lines,
    // which the program shows nowhere.
    const keepAliveQuietly = () =>
      own.add(
        every(() => send({ type: 'transcript', speaker: 'Them', text: '...', final: false }), messageIntervalMs),
      );

    const stream = () => (conn.mode === 'practice' ? streamPractice() : streamCoaching());

    const onStart = () => {
      const { name, opts } = chosen;
      switch (name) {
        case 'no-ready':
          return keepPinging();
        case 'error-before-ready':
          keepPinging();
          return send({ type: 'error', message: opts.message ?? 'Coaching is unavailable right now' });
        case 'close-at-once':
          sendReady();
          return closeFromService();
        case 'silence':
          return sendReady();
        case 'speech-burst': {
          sendReady();
          keepPinging();
          send({ type: 'tts_start' });
          for (let i = 0; i < (opts.frames ?? 50); i += 1) send(toneFrame(opts.frameBytes ?? SPEECH_FRAME_BYTES, phase));
          return keepAliveQuietly();
        }
        case 'close-after':
          sendReady();
          keepPinging();
          stream();
          return at(() => closeFromService(), opts.ms ?? 1000);
        case 'no-tracking-id':
          sendReady(false);
          keepPinging();
          return stream();
        default:
          sendReady();
          keepPinging();
          return stream();
      }
    };

    ws.on('message', (data, isBinary) => {
      const arrived = now();
      if (isBinary) {
        const bytes = Buffer.isBuffer(data) ? data : Buffer.concat(data);
        const frame = { tag: bytes.length ? bytes[0] : null, length: bytes.length, at: arrived };
        if (keepFrameData) frame.payload = bytes.subarray(1);
        conn.frames.push(frame);
        return;
      }
      const text = data.toString('utf8');
      if (conn.startText !== null) {
        conn.texts.push({ text, at: arrived });
        return;
      }
      conn.startText = text;
      try {
        conn.start = JSON.parse(text);
      } catch {
        conn.start = null;
      }
      if (conn.start?.type !== 'start' || typeof conn.start !== 'object' || Array.isArray(conn.start)) {
        send({ type: 'error', message: 'expected a start message' });
        return closeFromService(1008);
      }
      conn.mode = typeof conn.start.mode === 'string' && conn.start.mode ? conn.start.mode : (query.mode ?? 'coaching');
      onStart();
    });

    ws.on('close', (code, reason) => {
      for (const timer of own) stopTimer(timer);
      own.clear();
      sockets.delete(conn.id);
      conn.closed = { code, reason: reason.toString('utf8'), by: closedByService ? 'service' : 'client', at: now() };
      log?.(`ws close ${conn.path} code=${code}`);
      if (conn.mode === 'practice' && conn.readyAt !== null) {
        conn.sessionId = storeSession(
          {
            duration_seconds: Math.round((conn.closed.at - conn.readyAt) / 1000),
            session_type: 'practice',
            tracking_id: conn.trackingId,
            summary: CANNED.summary,
            analysis: CANNED.analysis,
            scores: { ...CANNED.scores },
            transcript: transcriptLines.join('\n'),
          },
          user,
        ).id;
      }
    });
    ws.on('error', () => {});
  }

  function safeType(text) {
    try {
      return JSON.parse(text)?.type ?? null;
    } catch {
      return null;
    }
  }

  function sendTo(connectionId, message) {
    const conn = state.connections.find((c) => c.id === connectionId);
    if (!conn || !sockets.has(connectionId)) throw new Error(`no open connection ${connectionId}`);
    conn.send(message);
  }

  function disconnect(connectionId, { code = 1000, terminate = false } = {}) {
    const ws = sockets.get(connectionId);
    if (!ws) return;
    const conn = state.connections.find((c) => c.id === connectionId);
    if (terminate) ws.terminate();
    else conn.close(code);
  }

  // ------------------------------------------------------------ HTTP

  function setHttpScenario(route, name, opts = {}) {
    if (!HTTP_SCENARIOS.includes(name)) throw new Error(`unknown HTTP scenario: ${name}`);
    const { times = Infinity, ...rest } = opts;
    if (name === 'normal') httpScenarios.delete(route);
    else httpScenarios.set(route, { name, opts: rest, remaining: times });
  }

  function takeHttpScenario(route) {
    const entry = httpScenarios.get(route);
    if (!entry) return null;
    if (--entry.remaining <= 0) httpScenarios.delete(route);
    return entry;
  }

  const answer = (res, status, body, contentType = 'application/json') => {
    if (res.writableEnded || res.destroyed) return;
    const payload = body === undefined || body === null ? '' : typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body);
    const headers = { 'Content-Length': Buffer.byteLength(payload) };
    if (payload.length) headers['Content-Type'] = contentType;
    res.writeHead(status, headers);
    res.end(payload);
  };
  const authError = (res, status, errorCode, msg, extra = {}) =>
    answer(res, status, { code: status, error_code: errorCode, msg, ...extra });
  // An answer given before the body was read, or while it is still coming.
  // The whole answer goes out at once, but the response ends (and the
  // connection closes) only when the body is over: a client sends its body
  // until it reads the answer, and a connection closed under it would show
  // it a reset instead. What arrives meanwhile is thrown away, never kept; a
  // client that goes on sending is cut off.
  function answerUnread(req, res, status, body) {
    const payload = JSON.stringify(body);
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(payload), Connection: 'close' });
    res.write(payload);
    req.removeAllListeners('data');
    req.resume();
    if (req.complete) return void res.end();
    const cutOff = later(() => {
      res.end();
      req.socket?.destroy();
    }, LINGER_MS);
    req.once('end', () => {
      stopTimer(cutOff);
      res.end();
    });
    req.once('close', () => stopTimer(cutOff));
  }

  // Answers a scripted failure; returns true when the request is answered
  // (or held) by it and the normal handling must not run.
  async function scripted(route, res) {
    const entry = takeHttpScenario(route);
    if (!entry) return false;
    const { name, opts } = entry;
    if (name === 'slow') {
      await new Promise((resolve) => {
        pendingAnswers.add(resolve);
        later(() => {
          pendingAnswers.delete(resolve);
          resolve();
        }, opts.delayMs ?? 3000);
      });
      return res.destroyed;
    }
    if (name === 'hang') return true;
    if (name === 'unauthorized') answer(res, 401, opts.body ?? '{"detail":"Invalid or expired token"}');
    else if (name === 'server-error') answer(res, 500, opts.body ?? 'Internal Server Error: storage unavailable', 'text/plain; charset=utf-8');
    else if (name === 'not-json') answer(res, 200, opts.body ?? '<html><body>OK</body></html>', 'text/html; charset=utf-8');
    else answer(res, opts.status ?? 200, opts.body ?? '', opts.contentType ?? 'application/json');
    return true;
  }

  const UNAUTHORIZED = { detail: 'Invalid or missing token' };

  function requireUser(req, res) {
    const auth = authenticate(bearerToken(req));
    if (!auth) answer(res, 401, UNAUTHORIZED);
    return auth?.user ?? null;
  }

  function requireApiKey(req, res) {
    const key = req.headers.apikey;
    if (typeof key === 'string' && sameSecret(key, anonKey)) return true;
    authError(res, 401, 'no_authorization', 'Invalid API key');
    return false;
  }

  const sessionListItem = (s) => ({
    id: s.id,
    created_at: s.created_at,
    duration_seconds: s.duration_seconds,
    status: s.status,
    session_type: s.session_type,
  });

  // The token is checked on the headers, before a byte of the body is read:
  // anyone who can reach the port may post, only a user's upload is taken.
  async function handleUpload(req, res, url) {
    const { query, queryKeys } = queryOf(url);
    const upload = {
      url: url.pathname + url.search,
      query,
      queryKeys,
      headers: { ...req.headers },
      contentType: req.headers['content-type'] ?? null,
      size: null,
      sha256: null,
      container: null,
      at: now(),
      status: null,
      sessionId: null,
    };
    state.uploads.push(upload);
    const user = authenticate(bearerToken(req))?.user;
    if (!user) {
      upload.status = 401;
      return answerUnread(req, res, 401, UNAUTHORIZED);
    }
    try {
      Object.assign(upload, await receiveUpload(req, res, maxUploadBytes));
    } catch (error) {
      if (error.status !== 413) throw error;
      upload.status = 413;
      return answerUnread(req, res, 413, { detail: `the upload is larger than ${maxUploadBytes} bytes` });
    }
    if (await scripted('POST /api/sessions/upload', res)) {
      upload.status = res.statusCode;
      return;
    }
    const duration = Number(query.duration);
    if (!Number.isInteger(duration)) {
      upload.status = 400;
      return answer(res, 400, { detail: 'duration must be a whole number of seconds' });
    }
    const record = storeSession(
      {
        duration_seconds: duration,
        session_type: 'coaching',
        tracking_id: query.tracking_id ?? null,
        summary: CANNED.summary,
        analysis: CANNED.analysis,
        scores: { ...CANNED.scores },
        transcript: CANNED.coaching.map((l) => `${l.speaker}: ${l.text}`).join('\n'),
      },
      user,
    );
    upload.status = 200;
    upload.sessionId = record.id;
    answer(res, 200, { id: record.id });
  }

  async function handleAuth(req, res, url, body) {
    const route = url.pathname.slice('/auth/v1'.length);
    if (!requireApiKey(req, res)) return;
    const grant = url.searchParams.get('grant_type');
    if (req.method === 'POST' && route === '/signup') {
      const email = typeof body.email === 'string' ? body.email.trim() : '';
      if (!/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email)) {
        return authError(res, 400, 'validation_failed', 'Unable to validate email address: invalid format');
      }
      if (typeof body.password !== 'string' || body.password.length < 6) {
        return authError(res, 422, 'weak_password', 'Password should be at least 6 characters.', {
          weak_password: { reasons: ['length'] },
        });
      }
      if (userByEmail(email)) return authError(res, 422, 'user_already_exists', 'User already registered');
      const user = createUser(email, body.data && typeof body.data === 'object' ? body.data : {});
      passwords.set(user.id, await hashPassword(body.password));
      return answer(res, 200, autoConfirm ? openAuthSession(user, tokenTtlSeconds) : publicUser(user));
    }
    if (req.method === 'POST' && route === '/token' && grant === 'password') {
      const user = typeof body.email === 'string' ? userByEmail(body.email.trim()) : null;
      const ok = user && typeof body.password === 'string' && (await passwordMatches(body.password, passwords.get(user.id)));
      if (!ok) return authError(res, 400, 'invalid_credentials', 'Invalid login credentials');
      return answer(res, 200, openAuthSession(user, tokenTtlSeconds));
    }
    if (req.method === 'POST' && route === '/token' && grant === 'refresh_token') {
      const sessionId = refreshTokens.get(body.refresh_token);
      const session = sessionId && authSessions.get(sessionId);
      const user = session && !session.revoked && state.users.find((u) => u.id === session.userId);
      if (!user) {
        return authError(res, 400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found');
      }
      return answer(res, 200, sessionAnswer(user, sessionId));
    }
    if (req.method === 'GET' && route === '/user') {
      const auth = authenticate(bearerToken(req));
      if (!auth) return authError(res, 403, 'bad_jwt', 'invalid JWT: unable to parse or verify signature, token is expired or session ended');
      return answer(res, 200, publicUser(auth.user));
    }
    if (req.method === 'POST' && route === '/logout') {
      const auth = authenticate(bearerToken(req));
      if (!auth) return authError(res, 403, 'bad_jwt', 'invalid JWT: unable to parse or verify signature, token is expired or session ended');
      const scope = url.searchParams.get('scope') ?? 'global';
      for (const [id, session] of authSessions) {
        if (session.userId !== auth.user.id) continue;
        if (scope === 'global' || (scope === 'local' && id === auth.sessionId) || (scope === 'others' && id !== auth.sessionId)) {
          session.revoked = true;
        }
      }
      return answer(res, 204, null);
    }
    return authError(res, 404, 'not_found', 'Not found');
  }

  async function handleApi(req, res, url, body) {
    const path = url.pathname;
    const user = requireUser(req, res);
    if (!user) return;
    if (path === '/api/profile/resume' && req.method === 'GET') return answer(res, 200, { resume_text: user.resume_text });
    if (path === '/api/profile/resume' && req.method === 'PUT') {
      if (body === undefined || typeof body !== 'object' || !('resume_text' in body) || (body.resume_text !== null && typeof body.resume_text !== 'string')) {
        return answer(res, 422, { detail: 'resume_text must be a string or null' });
      }
      user.resume_text = body.resume_text;
      return answer(res, 200, { resume_text: user.resume_text });
    }
    if (path === '/api/profile/insights' && req.method === 'GET') return answer(res, 200, structuredClone(CANNED.insights));
    if (path === '/api/sessions' && req.method === 'GET') {
      const mine = state.sessions.filter((s) => s.user_id === user.id).reverse().map(sessionListItem);
      const limit = url.searchParams.has('limit') ? Number(url.searchParams.get('limit')) : Infinity;
      return answer(res, 200, Number.isInteger(limit) && limit >= 0 ? mine.slice(0, limit) : mine);
    }
    if (path.startsWith('/api/sessions/') && req.method === 'GET') {
      let id = path.slice('/api/sessions/'.length);
      try {
        id = decodeURIComponent(id);
      } catch {
        // an undecodable id names no session
      }
      const record = state.sessions.find((s) => s.id === id && s.user_id === user.id);
      return record ? answer(res, 200, record) : answer(res, 404, { detail: 'Session not found' });
    }
    return answer(res, 404, { detail: 'Not Found' });
  }

  async function onRequest(req, res) {
    const url = new URL(req.url, 'http://service');
    const origin = req.headers.origin;
    const entry = { method: req.method, path: url.pathname, origin: origin ?? null, status: null, at: now() };
    state.requests.push(entry);
    res.on('finish', () => {
      entry.status = res.statusCode;
      log?.(`${req.method} ${url.pathname} ${res.statusCode}`);
    });
    if (allowedOrigin(origin, allowedOrigins)) {
      res.setHeader('Access-Control-Allow-Origin', origin);
      res.setHeader('Access-Control-Expose-Headers', 'content-length, content-type, x-supabase-api-version');
    }
    res.setHeader('Vary', 'Origin');
    if (req.method === 'OPTIONS') {
      if (allowedOrigin(origin, allowedOrigins)) {
        res.setHeader('Access-Control-Allow-Methods', 'GET, POST, PUT, PATCH, DELETE, OPTIONS');
        res.setHeader('Access-Control-Allow-Headers', CORS_ALLOW_HEADERS);
        res.setHeader('Access-Control-Max-Age', '600');
      }
      return answer(res, 204, null);
    }
    try {
      if (url.pathname === '/api/sessions/upload') {
        if (req.method !== 'POST') return answer(res, 405, { detail: 'Method Not Allowed' });
        return await handleUpload(req, res, url);
      }
      const body = req.method === 'GET' || req.method === 'HEAD' ? Buffer.alloc(0) : await readBody(req, res, MAX_JSON_BODY);
      if (await scripted(`${req.method} ${url.pathname}`, res)) return;
      if (url.pathname === '/health' && req.method === 'GET') return answer(res, 200, { status: 'ok', version });
      const json = parseJsonBody(body);
      if (url.pathname.startsWith('/auth/v1/')) {
        if (json === undefined || json === null || typeof json !== 'object') {
          return authError(res, 400, 'bad_json', 'Could not parse request body as JSON');
        }
        return await handleAuth(req, res, url, json);
      }
      if (url.pathname.startsWith('/api/')) return await handleApi(req, res, url, json);
      return answer(res, 404, { detail: 'Not Found' });
    } catch (error) {
      if (error.status === 413) return answerUnread(req, res, 413, { detail: error.message });
      answer(res, error.status ?? 500, { detail: error.status ? error.message : 'Internal error' });
    }
  }

  // ------------------------------------------------------------ lifecycle

  const handle = (req, res) => {
    onRequest(req, res).catch(() => answer(res, 500, { detail: 'Internal error' }));
  };
  const server = http.createServer(handle);
  // Requests that wait for "100 Continue" are handled like any other; the
  // go-ahead is sent only when their body is about to be read.
  server.on('checkContinue', handle);
  const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false });
  server.on('upgrade', onUpgrade);
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve();
    });
  });
  const boundPort = server.address().port;
  const hostPart = host === '::1' ? '[::1]' : host;
  const baseUrl = `http://${hostPart}:${boundPort}`;

  function waitFor(predicate, { timeoutMs = 5000, intervalMs = 10, what = 'condition' } = {}) {
    return new Promise((resolve, reject) => {
      const deadline = Date.now() + timeoutMs;
      const poll = () => {
        let value;
        try {
          value = predicate(state);
        } catch (error) {
          return reject(error);
        }
        if (value) return resolve(value);
        if (Date.now() >= deadline) return reject(new Error(`timed out after ${timeoutMs} ms waiting for ${what}`));
        setTimeout(poll, intervalMs);
      };
      poll();
    });
  }

  let closing = null;
  function close() {
    closing ??= new Promise((resolve) => {
      for (const timer of timers) stopTimer(timer);
      for (const resolvePending of pendingAnswers) resolvePending();
      pendingAnswers.clear();
      for (const ws of sockets.values()) ws.terminate();
      wss.close();
      server.close(() => resolve());
      server.closeAllConnections();
    });
    return closing;
  }

  return {
    port: boundPort,
    baseUrl,
    wsUrl: `ws://${hostPart}:${boundPort}/ws`,
    anonKey,
    state,
    setScenario,
    setHttpScenario,
    issueToken,
    addUser,
    addSession,
    send: sendTo,
    disconnect,
    waitFor,
    close,
  };
}
