// The private PulseAudio server of the integration tests (scripts/pulse-test-server),
// test tones made with sox and played with paplay, and the measures the tests
// compare levels with.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const SERVER_SCRIPT = fileURLToPath(new URL('../../scripts/pulse-test-server', import.meta.url));

/** A server of its own for one test file; `env` points clients at it. */
export class PulsePeer {
  static start(name) {
    const dir = `/tmp/vantorell-pulse-${name}-${process.pid}`;
    const exports = execFileSync(SERVER_SCRIPT, ['start', dir], { encoding: 'utf8', timeout: 30_000 });
    const env = { ...process.env };
    for (const line of exports.split('\n')) {
      const match = /^export (\w+)=(.*?);?$/.exec(line.trim());
      if (match) env[match[1]] = match[2].replace(/^'(.*)'$/, '$1');
    }
    if (!env.PULSE_SERVER?.startsWith('unix:')) {
      throw new Error(`pulse-test-server printed no PULSE_SERVER:\n${exports}`);
    }
    return new PulsePeer(dir, env);
  }

  constructor(dir, env) {
    this.dir = dir;
    this.env = env;
    this.toneDir = mkdtempSync(join(tmpdir(), 'vantorell-tones-'));
    this.players = new Set();
  }

  stop() {
    for (const player of this.players) player.stop();
    execFileSync(SERVER_SCRIPT, ['stop', this.dir], { encoding: 'utf8', timeout: 30_000 });
    rmSync(this.toneDir, { recursive: true, force: true });
  }

  /** A 48 kHz stereo 16-bit WAV file holding a sine of `amplitude` (full scale 1). */
  tone({ frequency, seconds, amplitude }) {
    const path = join(this.toneDir, `tone-${frequency}-${seconds}-${amplitude}.wav`);
    execFileSync('sox', ['-D', '-n', '-r', '48000', '-c', '2', '-b', '16', path,
      'synth', String(seconds), 'sine', String(frequency), 'vol', String(amplitude)]);
    return path;
  }

  /** Plays `file` on `sink`; `done` resolves when paplay has played it all. */
  play(file, sink) {
    const child = spawn('paplay', ['-d', sink, file], { env: this.env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (text) => { stderr += text; });
    const player = {
      done: new Promise((resolve, reject) => {
        child.on('exit', (code, signal) => {
          this.players.delete(player);
          if (code === 0 || signal === 'SIGTERM') resolve();
          else reject(new Error(`paplay -d ${sink} failed (${code ?? signal}): ${stderr}`));
        });
      }),
      stop: () => {
        if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
        return player.done;
      },
    };
    this.players.add(player);
    return player;
  }

  pactl(...args) {
    return execFileSync('pactl', args, { env: this.env, encoding: 'utf8', timeout: 10_000 }).trim();
  }

  /**
   * Keeps a low-latency reader on `sink`'s monitor, as the server script does
   * for its own sinks, so that an idle null sink delivers at once. Returns a
   * function that stops it.
   */
  pace(sink) {
    const child = spawn('parec', ['--raw', '--latency-msec=10', '-d', `${sink}.monitor`],
      { env: this.env, stdio: ['ignore', 'ignore', 'ignore'] });
    return () => { if (child.exitCode === null) child.kill('SIGTERM'); };
  }
}

/** The RMS of a sine of amplitude `amplitude`. */
export const sineRms = (amplitude) => amplitude / Math.SQRT2;

export const decibels = (ratio) => 20 * Math.log10(ratio);

export function median(values) {
  if (values.length === 0) return Number.NaN;
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 === 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

/** Whether `actual` is within `toleranceDb` of `expected`. */
export function withinDb(actual, expected, toleranceDb) {
  return actual > 0 && Math.abs(decibels(actual / expected)) <= toleranceDb;
}
