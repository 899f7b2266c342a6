// Drives the command harness (tools/harness): one JSON command per line on
// its standard input, one JSON line per answer or emitted event on its
// standard output.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

/** The source tree and its default build folder, found from this file. */
export const SOURCE_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const BUILD_DIR = process.env.BUILD_DIR
  ? resolve(SOURCE_DIR, process.env.BUILD_DIR)
  : join(SOURCE_DIR, 'build');

export const HARNESS_PATH = process.env.VANTORELL_HARNESS ?? join(BUILD_DIR, 'vantorell-harness');

const DEFAULT_TIMEOUT_MS = 10_000;

/** The real program's environment: every folder of its own under `home`, its page calls traced. */
export function programEnv(home) {
  return {
    ...process.env,
    VANTORELL_TRACE_IPC: '1',
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_CONFIG_HOME: join(home, 'config'),
  };
}

export class Harness {
  /** Starts the harness with `env` as its whole environment. */
  static start({ env = process.env, path = HARNESS_PATH } = {}) {
    if (!existsSync(path)) {
      throw new Error(`no command harness at ${path} (build it, or set VANTORELL_HARNESS)`);
    }
    return new Harness(spawn(path, [], { env, stdio: ['pipe', 'pipe', 'pipe'] }));
  }

  constructor(child) {
    this.child = child;
    this.nextId = 1;
    this.pending = new Map();
    /** Every event so far: {event, payload, at} in arrival order. */
    this.events = [];
    this.eventWaiters = new Set();
    this.stderr = '';
    this.stderrWaiters = new Set();
    this.exited = new Promise((resolve) => {
      child.on('exit', (code, signal) => resolve({ code, signal }));
    });
    child.on('error', (error) => this.failAll(error));
    child.stdin.on('error', () => {}); // a closed pipe shows up as the exit
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      this.stderr += text;
      for (const waiter of this.stderrWaiters) waiter();
    });
    createInterface({ input: child.stdout }).on('line', (line) => this.onLine(line));
    this.exited.then(({ code, signal }) =>
      this.failAll(new Error(`harness exited (code ${code}, signal ${signal})\n${this.stderr}`)),
    );
  }

  onLine(line) {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      this.failAll(new Error(`harness printed a line that is not JSON: ${line}`));
      return;
    }
    if ('event' in message) {
      this.events.push({ event: message.event, payload: message.payload, at: performance.now() });
      for (const waiter of this.eventWaiters) waiter();
      return;
    }
    const entry = this.pending.get(message.id);
    if (entry === undefined) return;
    this.pending.delete(message.id);
    clearTimeout(entry.timer);
    // How many events had arrived when the answer did.
    entry.resolve({ ...message, eventsBefore: this.events.length });
  }

  failAll(error) {
    for (const entry of this.pending.values()) {
      clearTimeout(entry.timer);
      entry.reject(error);
    }
    this.pending.clear();
  }

  /** Sends one command; resolves with its answer line {id, ok, value|error, eventsBefore}. */
  send(cmd, args = {}, { timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`no answer to ${cmd} within ${timeoutMs} ms`));
      }, timeoutMs);
      this.pending.set(id, { resolve, reject, timer });
      this.child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });
  }

  /** Sends one command and returns its value; a failed answer throws its text. */
  async call(cmd, args = {}, options = {}) {
    const answer = await this.send(cmd, args, options);
    if (!answer.ok) throw new Error(`${cmd} failed: ${answer.error}`);
    return answer.value;
  }

  /** The events called `name`, from index `since` of the event list on. */
  eventsNamed(name, since = 0) {
    return this.events.slice(since).filter((e) => e.event === name);
  }

  /** Waits until `count` events called `name` have arrived after index `since`. */
  waitForEvents(name, { count = 1, since = 0, timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
    return this.waitFor(
      this.eventWaiters,
      () => this.eventsNamed(name, since).length >= count,
      () => `${count} "${name}" event(s) within ${timeoutMs} ms (got ${this.eventsNamed(name, since).length})`,
      timeoutMs,
    ).then(() => this.eventsNamed(name, since));
  }

  /** Waits until the standard error stream contains `text`. */
  waitForStderr(text, { timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
    return this.waitFor(
      this.stderrWaiters,
      () => this.stderr.includes(text),
      () => `standard error to contain ${JSON.stringify(text)} within ${timeoutMs} ms; it holds:\n${this.stderr}`,
      timeoutMs,
    );
  }

  waitFor(waiters, done, describe, timeoutMs) {
    return new Promise((resolve, reject) => {
      if (done()) return resolve();
      const check = () => {
        if (!done()) return;
        cleanup();
        resolve();
      };
      const timer = setTimeout(() => {
        cleanup();
        reject(new Error(`expected ${describe()}`));
      }, timeoutMs);
      const cleanup = () => {
        clearTimeout(timer);
        waiters.delete(check);
      };
      waiters.add(check);
    });
  }

  /** Closes standard input and waits for the exit; kills the harness if it lingers. */
  async close({ timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return this.exited;
    this.child.stdin.end();
    let timer;
    const lingered = new Promise((resolve) => {
      timer = setTimeout(() => resolve('timeout'), timeoutMs);
    });
    const outcome = await Promise.race([this.exited, lingered]);
    clearTimeout(timer);
    if (outcome === 'timeout') {
      this.child.kill('SIGKILL');
      await this.exited;
      throw new Error(`harness did not exit within ${timeoutMs} ms of its input closing`);
    }
    return outcome;
  }
}

/**
 * Runs `body` with a fresh harness and always closes it afterwards; `path`
 * and `closeTimeoutMs` for a harness that starts and ends more slowly.
 */
export async function withHarness(env, body, { path = HARNESS_PATH, closeTimeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
  const harness = Harness.start({ env, path });
  let failed = false;
  try {
    return await body(harness);
  } catch (error) {
    failed = true;
    throw error;
  } finally {
    // A failure of the body is the one worth reporting.
    await harness.close({ timeoutMs: closeTimeoutMs }).catch((error) => {
      if (!failed) throw error;
    });
  }
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * VANTORELL_HARNESS_SERVICE_URLS for the tests' peers: a reference coaching
 * service gives its REST and its coaching address (baseUrl, wsUrl), a text
 * is an address. The harness uploads to and coaches with these alone,
 * besides the built page's own addresses.
 */
export function serviceUrls(...peers) {
  return peers.flatMap((peer) => (typeof peer === 'string' ? [peer] : [peer.baseUrl, peer.wsUrl]))
    .filter(Boolean).join(' ');
}
