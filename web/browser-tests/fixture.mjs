// Shared pieces of the browser tests: the built page served on loopback, the
// reference coaching service on the port the built page talks to, Chromium
// driven by playwright-core, and a scripted stand-in for the native bridge.
// Nothing here builds: the page comes from the tree's dist/ (scripts/build).
import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync, rmSync, existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startCoachService, DEFAULT_ANON_KEY } from '../../tools/coach-service/service.mjs';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const DIST = join(ROOT, 'dist');
export const ARTIFACTS = join(ROOT, process.env.BUILD_DIR ?? 'build', 'test-artifacts', 'browser');
// The built page's default addresses point here.
const SERVICE_PORT = 8787;
const SERVICE_URL = `http://127.0.0.1:${SERVICE_PORT}`;
const CHROMIUM = process.env.VANTORELL_CHROMIUM ?? '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
export const PASSWORD = 'correct-horse-7';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.mjs': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
  '.wasm': 'application/wasm',
  '.woff2': 'font/woff2',
};

function serveDist(pageHeaders) {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = normalize(join(DIST, path === '/' ? 'index.html' : path));
    if (!file.startsWith(DIST + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { ...pageHeaders, 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => ok(server));
  });
}

// The built page talks to the fixed port. When something else holds it (a
// local run of the service, say), the tests take a free port and the page's
// requests for the fixed one are carried there, unless VANTORELL_STRICT_PORT
// asks for a plain failure instead.
async function startService() {
  try {
    return { service: await startCoachService({ port: SERVICE_PORT, log: null }), redirect: null };
  } catch (error) {
    if (error?.code !== 'EADDRINUSE') throw error;
    if (process.env.VANTORELL_STRICT_PORT) {
      throw new Error(`port ${SERVICE_PORT} is taken: the built page talks to the reference service there; stop whatever listens on it`);
    }
    const service = await startCoachService({ port: 0, log: null });
    return { service, redirect: `http://127.0.0.1:${service.port}` };
  }
}

/**
 * Everything one test file needs; `close` ends it all. `pageHeaders` are sent
 * with every file of the page (a content security policy, say).
 */
export async function startWorld({ pageHeaders = {} } = {}) {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error('dist/index.html is missing: run scripts/build first');
  mkdirSync(ARTIFACTS, { recursive: true });
  const { service, redirect } = await startService();
  const web = await serveDist(pageHeaders);
  const profileDir = mkdtempSync(join(tmpdir(), 'vantorell-chromium-'));
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, headless: true });
  const origin = `http://127.0.0.1:${web.address().port}`;
  let users = 0;
  return {
    service,
    browser,
    origin,
    /** Where this process reaches the service. */
    serviceUrl: redirect ?? SERVICE_URL,
    /** A fresh page (own storage) with the scripted bridge installed. */
    async newPage() {
      const context = await browser.newContext({ viewport: { width: 900, height: 700 } });
      const page = await context.newPage();
      // Generous: a loaded machine is slow to start a page, not wrong.
      page.setDefaultTimeout(20_000);
      page.setDefaultNavigationTimeout(30_000);
      await page.addInitScript(installScriptedBridge);
      if (redirect) {
        await context.route(`${SERVICE_URL}/**`, async (route) => {
          const url = redirect + route.request().url().slice(SERVICE_URL.length);
          await route.fulfill({ response: await route.fetch({ url }) });
        });
      }
      return page;
    },
    /** Registers a new user with the service's auth endpoint; answers the e-mail. */
    async newUser() {
      users += 1;
      const email = `user${users}-${Date.now()}@example.com`;
      const res = await fetch(`${redirect ?? SERVICE_URL}/auth/v1/signup`, {
        method: 'POST',
        headers: { apikey: DEFAULT_ANON_KEY, 'content-type': 'application/json' },
        body: JSON.stringify({ email, password: PASSWORD }),
      });
      if (!res.ok) throw new Error(`sign-up failed: ${res.status} ${await res.text()}`);
      return email;
    },
    async close() {
      await browser.close().catch(() => {});
      await new Promise((ok) => web.close(ok));
      await service.close();
      rmSync(profileDir, { recursive: true, force: true });
    },
  };
}

/**
 * Runs in the page before its own scripts: the bridge object the program
 * injects, answering from a table the test can change (`__bridge.answer`)
 * and delivering events the test pushes (`__bridge.emit`).
 */
export function installScriptedBridge() {
  const devices = [
    { name: 'mic.builtin', display_name: 'Built-in Microphone', is_input: true, is_default: true, is_monitor: false },
    { name: 'mic.usb', display_name: 'USB Headset', is_input: true, is_default: false, is_monitor: false },
    { name: 'out.monitor', display_name: 'Speakers (Loopback)', is_input: true, is_default: true, is_monitor: true },
  ];
  const calls = [];
  const listeners = new Map();
  let nextId = 1;
  // Each entry: a function of the arguments, or a queue of one-shot answers
  // ({ value } or { error }) tried before it.
  const queued = new Map();
  const table = {
    'plugin:app|version': () => '1.2.0',
    'plugin:event|listen': (args) => {
      const id = nextId++;
      listeners.set(id, args.event);
      return id;
    },
    'plugin:event|unlisten': (args) => {
      listeners.delete(args.eventId);
      return null;
    },
    list_audio_devices: () => devices,
    scan_audio_devices: (args) => args.deviceNames.map((name) => ({ name, rms: 0 })),
    start_capture: () => null,
    stop_capture: () => null,
    start_device_scan: () => null,
    stop_device_scan: () => null,
    open_log_dir: () => null,
    start_coaching: () => null,
    stop_coaching: () => '/tmp/session.wav',
    // Sends a small body to the service's real upload endpoint the way the
    // program does, so failures and the stored session are the service's own.
    upload_session: async (args) => {
      const query = new URLSearchParams({ duration: String(args.duration) });
      if (args.trackingId) query.set('tracking_id', args.trackingId);
      const res = await fetch(`${args.apiUrl}/api/sessions/upload?${query}`, {
        method: 'POST',
        headers: { authorization: `Bearer ${args.token}`, 'content-type': 'audio/ogg' },
        body: new Uint8Array(64),
      });
      const text = await res.text();
      if (!res.ok) throw `upload failed ${res.status}: ${text}`;
      return JSON.parse(text).id;
    },
    read_file_bytes: (args) => {
      throw `read ${args.path}: No such file or directory`;
    },
  };
  for (const cmd of ['hide', 'show', 'minimize', 'set_focus', 'set_size', 'start_dragging']) {
    table[`plugin:window|${cmd}`] = () => null;
  }
  table['plugin:opener|open_url'] = () => null;

  const bridge = {
    onEvent: null,
    async invoke(cmd, args) {
      calls.push({ cmd, args: args ?? {} });
      const queue = queued.get(cmd);
      if (queue && queue.length > 0) {
        const next = queue.shift();
        if ('error' in next) throw next.error;
        return next.value;
      }
      const handler = table[cmd];
      if (!handler) throw `Command ${cmd} not found`;
      try {
        return await handler(args ?? {});
      } catch (reason) {
        throw typeof reason === 'string' ? reason : String(reason?.message ?? reason);
      }
    },
    deliver(event, payload) {
      bridge.onEvent?.(event, payload);
    },
  };
  window.__VANTORELL_IPC__ = bridge;
  window.__bridge = {
    calls,
    callsOf: (cmd) => calls.filter((call) => call.cmd === cmd),
    /** Queues one-shot answers for `cmd`: `{ value }` or `{ error }`. */
    answer(cmd, ...answers) {
      queued.set(cmd, [...(queued.get(cmd) ?? []), ...answers]);
    },
    listening: (event) => [...listeners.values()].includes(event),
    /** Delivers an event the way the program does: only when the page listens. */
    emit(event, payload) {
      if (!window.__bridge.listening(event)) return false;
      bridge.deliver(event, payload);
      return true;
    },
  };
}

/** Emits an event once the page listens to it (subscriptions settle asynchronously). */
export async function emit(page, event, payload) {
  await page.waitForFunction((name) => window.__bridge.listening(name), event);
  await page.evaluate(([name, value]) => window.__bridge.emit(name, value), [event, payload]);
}

export function callsOf(page, cmd) {
  return page.evaluate((name) => window.__bridge.callsOf(name), cmd);
}

export async function shot(page, name) {
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
}

/** Signs in through the form and waits for the main view. */
export async function signIn(page, origin, email) {
  await page.goto(origin);
  await page.fill('#login-email', email);
  await page.fill('#login-password', PASSWORD);
  await page.click('button[type=submit]');
  await page.locator('.nav-bar').waitFor();
}

export { SERVICE_URL, DIST };
