// The world the end-to-end tests run the real program in: a virtual X server
// with a compositor (so the window's transparency is real), a private
// PulseAudio server with a virtual microphone and speakers, the reference
// coaching service at the address the web build points at, and
// WebKitWebDriver, which starts the program and drives its window.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { BUILD_DIR, SOURCE_DIR } from '../integration/harness.mjs';
import { PulsePeer } from '../integration/pulse-peer.mjs';
import { DEFAULT_ANON_KEY, startCoachService } from '../../tools/coach-service/service.mjs';
import { Session, waitUntil } from './webdriver.mjs';

export const PROGRAM = process.env.VANTORELL_BIN ?? path.join(BUILD_DIR, 'vantorell');
export const ARTIFACT_DIR = path.join(BUILD_DIR, 'test-artifacts', 'e2e');
const DIST_DIR = process.env.VANTORELL_DIST_DIR ?? path.join(SOURCE_DIR, 'dist');

// The web build's default service address (web/src/config.ts).
export const SERVICE_PORT = 8787;
const SERVICE_ORIGIN = `http://127.0.0.1:${SERVICE_PORT}`;
const LOCAL_ANON_KEYS = [DEFAULT_ANON_KEY, 'vantorell-local-anon-key'];

export function installed(command) {
  return spawnSync('sh', ['-c', 'command -v "$0"', command], { stdio: 'ignore' }).status === 0;
}

/** Why the suite cannot run here, or null. */
export function missingPrerequisite() {
  for (const command of ['Xvfb', 'xcompmgr', 'WebKitWebDriver', 'pulseaudio', 'paplay', 'parec', 'sox', 'import']) {
    if (!installed(command)) return `${command} is not installed (scripts/setup installs it)`;
  }
  if (!fs.existsSync(PROGRAM)) return `no program at ${PROGRAM}: build it or set VANTORELL_BIN`;
  if (builtScripts() === '') return `no web build in ${DIST_DIR}`;
  return null;
}

function builtScripts() {
  const assets = path.join(DIST_DIR, 'assets');
  try {
    return fs
      .readdirSync(assets)
      .filter((name) => name.endsWith('.js'))
      .map((name) => fs.readFileSync(path.join(assets, name), 'utf8'))
      .join('\n');
  } catch {
    return '';
  }
}

/**
 * The anonymous key the page sends with its sign-in calls, so that the
 * service accepts it. The page's settings are fixed when it is built; it
 * carries one of the local development keys unless built for another service.
 */
function builtAnonKey(scripts) {
  return LOCAL_ANON_KEYS.find((key) => scripts.includes(key)) ?? DEFAULT_ANON_KEY;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function startXvfb() {
  const child = spawn(
    'Xvfb',
    ['-displayfd', '3', '-screen', '0', '1280x800x24', '+extension', 'Composite', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] },
  );
  let stderr = '';
  child.stderr.on('data', (text) => { stderr += text; });
  return new Promise((resolve, reject) => {
    let digits = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb gave no display within 10 s: ${stderr}`)), 10_000);
    child.stdio[3].on('data', (data) => {
      digits += data.toString();
      if (digits.includes('\n')) {
        clearTimeout(timer);
        resolve({ child, display: `:${digits.trim()}` });
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb ended (${code}): ${stderr}`));
    });
  });
}

// Everything below the pid, depth first.
function descendants(pid) {
  const found = [];
  let tasks = [];
  try {
    tasks = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return found;
  }
  for (const task of tasks) {
    let children = '';
    try {
      children = fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8');
    } catch {
      continue;
    }
    for (const child of children.split(' ').filter(Boolean).map(Number)) {
      found.push(child, ...descendants(child));
    }
  }
  return found;
}

function exeOf(pid) {
  try {
    return fs.readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return null;
  }
}

function stopChild(child, signal = 'SIGTERM') {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      resolve();
    }, 5000);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill(signal);
  });
}

export class World {
  /** Starts every peer and the program, in the order each needs the last. */
  static async start({ env = {}, service = true } = {}) {
    const world = new World(env);
    world.withService = service;
    try {
      await world.#start();
    } catch (error) {
      await world.stop();
      throw error;
    }
    return world;
  }

  /** `env`: more environment for the program (through the driver). */
  constructor(env = {}) {
    this.extraEnv = env;
    this.withService = true;
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorell-e2e-'));
    this.shot = 0;
    this.driverLog = '';
  }

  async #start() {
    const scripts = builtScripts();
    if (!scripts.includes(SERVICE_ORIGIN)) {
      throw new Error(`the web build in ${DIST_DIR} does not point at ${SERVICE_ORIGIN}; rebuild it with the default service address`);
    }
    try {
      // A test of the window alone needs no service (and leaves its port to the one that does).
      if (this.withService) this.service = await startCoachService({ port: SERVICE_PORT, anonKey: builtAnonKey(scripts) });
    } catch (error) {
      throw new Error(`cannot start the reference coaching service on port ${SERVICE_PORT} (is something else listening there? tests/e2e/run gives the suite a network of its own): ${error.message}`);
    }

    this.pulse = PulsePeer.start('e2e');
    const xvfb = await startXvfb();
    this.xvfb = xvfb.child;
    this.display = xvfb.display;
    this.compositor = spawn('xcompmgr', [], { env: { ...process.env, DISPLAY: this.display }, stdio: 'ignore' });

    const env = {
      ...this.pulse.env,
      DISPLAY: this.display,
      HOME: this.home,
      XDG_DATA_HOME: path.join(this.home, 'data'),
      XDG_CACHE_HOME: path.join(this.home, 'cache'),
      XDG_CONFIG_HOME: path.join(this.home, 'config'),
      ...this.extraEnv,
    };
    delete env.WAYLAND_DISPLAY;
    const port = await freePort();
    this.driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const keep = (text) => { this.driverLog = (this.driverLog + text).slice(-20_000); };
    this.driver.stdout.on('data', keep);
    this.driver.stderr.on('data', keep);
    const driverUrl = `http://127.0.0.1:${port}`;
    await waitUntil(
      () => fetch(`${driverUrl}/status`, { signal: AbortSignal.timeout(1000) }).then((r) => r.ok),
      { timeoutMs: 10_000, what: 'WebKitWebDriver to answer' },
    );

    this.session = await Session.create(driverUrl, { binary: PROGRAM });
    const real = fs.realpathSync(PROGRAM);
    this.programPid = await waitUntil(
      () => descendants(this.driver.pid).find((pid) => exeOf(pid) === real),
      { timeoutMs: 5000, what: 'the program among the driver\'s processes' },
    );
  }

  /** Keeps a screenshot of the whole screen, as the user sees it, under ARTIFACT_DIR. */
  async screenshot(step) {
    // The page's last change must reach the screen first; a page that does
    // not answer still gets its picture taken.
    await this.session.painted().catch(() => {});
    fs.mkdirSync(ARTIFACT_DIR, { recursive: true });
    this.shot += 1;
    const file = path.join(ARTIFACT_DIR, `${String(this.shot).padStart(2, '0')}-${step}.png`);
    execFileSync('import', ['-window', 'root', file], {
      env: { ...process.env, DISPLAY: this.display },
      timeout: 20_000,
    });
    return file;
  }

  /**
   * Compares the window as the screen shows it with the page's own rendering
   * of the same moment (the driver's screenshot), inside the panel's frame:
   * pixels left over from an earlier paint (a ghost of an old label or view)
   * show only on the screen. The elements of `live` (meters, the pulse, the
   * clock) are left out; a page that changed between the two pictures is
   * pictured again. Returns the number of pixels that differ visibly.
   */
  async staleWindowPixels(step, { live = [], inset = 12, tries = 3 } = {}) {
    const dir = path.join(ARTIFACT_DIR, 'stale');
    fs.mkdirSync(dir, { recursive: true });
    const file = (name) => path.join(dir, `${step}-${name}.png`);
    const magick = (command, args) =>
      execFileSync(command, args, { env: { ...process.env, DISPLAY: this.display }, timeout: 20_000, encoding: 'utf8' });
    const differing = (a, b) => {
      try {
        magick('compare', ['-metric', 'AE', '-fuzz', '2%', a, b, 'null:']);
        return 0;
      } catch (error) {
        const count = Number.parseFloat(String(error.stderr ?? ''));
        if (!Number.isFinite(count)) throw error;
        return count;
      }
    };
    for (let attempt = 1; ; attempt += 1) {
      await this.session.painted().catch(() => {});
      const { x, y, width, height } = await this.session.command('GET', '/window/rect');
      const boxes = await this.session.execute(
        `return arguments[0].flatMap((css) => Array.from(document.querySelectorAll(css), (e) => {
           const r = e.getBoundingClientRect();
           return [Math.floor(r.left) - 2, Math.floor(r.top) - 2, Math.ceil(r.right) + 2, Math.ceil(r.bottom) + 2];
         }));`,
        live,
      );
      fs.writeFileSync(file('page'), await this.session.screenshot());
      magick('import', ['-window', 'root', file('root')]);
      fs.writeFileSync(file('page-after'), await this.session.screenshot());
      const prepare = (source, target, crop) =>
        magick('convert', [
          source,
          ...(crop ? ['-crop', `${width}x${height}+${x}+${y}`, '+repage'] : []),
          '-background', 'black', '-flatten', '-alpha', 'off',
          '-fill', 'black', ...boxes.flatMap(([l, t, r, b]) => ['-draw', `rectangle ${l},${t} ${r},${b}`]),
          '-shave', `${inset}x${inset}`,
          target,
        ]);
      prepare(file('page'), file('page-masked'), false);
      prepare(file('page-after'), file('page-after-masked'), false);
      prepare(file('root'), file('screen-masked'), true);
      const changed = differing(file('page-masked'), file('page-after-masked'));
      if (changed > 0 && attempt < tries) continue;
      return differing(file('page-masked'), file('screen-masked'));
    }
  }

  /** Plays a sine on a sink of the audio server until stopped. */
  playTone(sink, { frequency = 440, seconds = 60, amplitude = 0.5 } = {}) {
    return this.pulse.play(this.pulse.tone({ frequency, seconds, amplitude }), sink);
  }

  /**
   * Records `seconds` of a source as 16-bit mono samples at 48 kHz and
   * returns the loudest 100 ms RMS (full scale 1).
   */
  async loudestRms(source, seconds) {
    const child = spawn(
      'parec',
      ['-d', source, '--raw', '--format=s16le', '--rate=48000', '--channels=1', '--latency-msec=20'],
      { env: this.pulse.env, stdio: ['ignore', 'pipe', 'ignore'] },
    );
    const chunks = [];
    child.stdout.on('data', (chunk) => chunks.push(chunk));
    await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
    await stopChild(child);
    const pcm = Buffer.concat(chunks);
    const window = 4800;
    let loudest = 0;
    for (let start = 0; start + window * 2 <= pcm.length; start += window * 2) {
      let sum = 0;
      for (let i = 0; i < window; i += 1) {
        const sample = pcm.readInt16LE(start + i * 2) / 32768;
        sum += sample * sample;
      }
      loudest = Math.max(loudest, Math.sqrt(sum / window));
    }
    return loudest;
  }

  async stop() {
    if (this.session) await this.session.delete().catch(() => {});
    if (this.programPid) {
      try {
        process.kill(this.programPid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    await stopChild(this.driver);
    await stopChild(this.compositor);
    await stopChild(this.xvfb);
    try {
      this.pulse?.stop();
    } catch {
      // the server folder is removed by its next start
    }
    await this.service?.close();
    fs.rmSync(this.home, { recursive: true, force: true });
  }
}
