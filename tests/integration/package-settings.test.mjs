// The service addresses a package is built for: scripts/package refuses,
// before it builds anything, a package without them or one that would reach
// a host other than loopback over plain HTTP or WebSocket; it takes https/wss
// for a hosted service and loopback addresses for a test package of the local
// reference service. (What the built test package is called and how it
// describes itself is checked on the package itself, in package.test.mjs.)
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = fileURLToPath(new URL('../../', import.meta.url));
const ADDRESSES = ['VITE_API_BASE_URL', 'VITE_COACH_WS_URL', 'VITE_AUTH_PROJECT_URL', 'VITE_SITE_URL'];
const LOCAL = {
  VITE_API_BASE_URL: 'http://127.0.0.1:8787',
  VITE_COACH_WS_URL: 'ws://127.0.0.1:8787/ws',
  VITE_AUTH_PROJECT_URL: 'http://127.0.0.1:8787',
  VITE_SITE_URL: 'http://127.0.0.1:8787',
};
const HOSTED = {
  VITE_API_BASE_URL: 'https://api.example.com',
  VITE_COACH_WS_URL: 'wss://api.example.com/ws',
  VITE_AUTH_PROJECT_URL: 'https://auth.example.com',
  VITE_SITE_URL: 'https://www.example.com',
  VITE_AUTH_ANON_KEY: 'hosted-anon-key',
};

// The environment of this process without any VITE_* setting of its own.
function envWith(settings) {
  const env = Object.fromEntries(Object.entries(process.env).filter(([name]) => !name.startsWith('VITE_')));
  return { ...env, ...settings };
}

function run(command, args, settings, extraEnv = {}) {
  return spawnSync(command, args, { cwd: ROOT, encoding: 'utf8', timeout: 30_000, env: { ...envWith(settings), ...extraEnv } });
}

const checkSettings = (settings) => run('node', ['packaging/service-settings.mjs'], settings);

describe('scripts/package and the service addresses', () => {
  it('refuses before building anything: no addresses, plain http/ws to another host, mixed or hosted without a key', () => {
    const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorell-package-settings-'));
    try {
      const cases = [
        ['no addresses at all', {}, ADDRESSES],
        ['two of them missing, one blank', { ...LOCAL, VITE_COACH_WS_URL: undefined, VITE_SITE_URL: ' ' }, ['VITE_COACH_WS_URL', 'VITE_SITE_URL']],
        ['plain http to another host', { ...HOSTED, VITE_API_BASE_URL: 'http://api.example.com' }, ['VITE_API_BASE_URL', 'plain http://', 'https://']],
        ['plain ws to another host', { ...HOSTED, VITE_COACH_WS_URL: 'ws://10.0.0.5:8787/ws' }, ['VITE_COACH_WS_URL', 'plain ws://', 'wss://']],
        ['plain http to a name that only starts like loopback', { ...HOSTED, VITE_SITE_URL: 'http://127.0.0.1.example.com' }, ['VITE_SITE_URL', 'plain http://']],
        ['a WebSocket address for the REST base', { ...HOSTED, VITE_API_BASE_URL: 'wss://api.example.com' }, ['VITE_API_BASE_URL', 'wss:']],
        ['not an address', { ...HOSTED, VITE_AUTH_PROJECT_URL: 'auth.example.com' }, ['VITE_AUTH_PROJECT_URL', 'not an address']],
        ['loopback and hosted mixed', { ...HOSTED, VITE_COACH_WS_URL: 'ws://127.0.0.1:8787/ws' }, ['VITE_COACH_WS_URL', 'loopback']],
        ['hosted without its anonymous key', { ...HOSTED, VITE_AUTH_ANON_KEY: undefined }, ['VITE_AUTH_ANON_KEY']],
      ];
      for (const [name, settings, named] of cases) {
        const defined = Object.fromEntries(Object.entries(settings).filter(([, value]) => value !== undefined));
        const buildDir = path.join(scratch, 'build');
        const result = run('scripts/package', [], defined, { BUILD_DIR: buildDir });
        assert.equal(result.status, 2, `${name}: ${result.stderr}`);
        assert.equal(result.stdout, '', `${name}: no package path`);
        for (const text of named) assert.ok(result.stderr.includes(text), `${name}: the error names ${text}:\n${result.stderr}`);
        assert.match(result.stderr, /^package: /m, name);
        assert.ok(!fs.existsSync(buildDir), `${name}: nothing was built`);
      }
    } finally {
      fs.rmSync(scratch, { recursive: true, force: true });
    }
  });

  it('takes https/wss for a hosted service and loopback addresses for a test package of the local one', () => {
    const cases = [
      ['hosted', HOSTED, 'hosted'],
      ['hosted on other ports and paths', { ...HOSTED, VITE_API_BASE_URL: 'https://api.example.com:8443/v2/', VITE_COACH_WS_URL: 'wss://rt.example.com:443/ws' }, 'hosted'],
      ['local reference service', LOCAL, 'local'],
      ['local under other loopback names', { VITE_API_BASE_URL: 'http://localhost:9000', VITE_COACH_WS_URL: 'ws://[::1]:9000/ws', VITE_AUTH_PROJECT_URL: 'http://127.0.0.2:9000', VITE_SITE_URL: 'https://localhost' }, 'local'],
    ];
    for (const [name, settings, kind] of cases) {
      const result = checkSettings(settings);
      assert.equal(result.status, 0, `${name}: ${result.stderr}`);
      assert.equal(result.stdout.trim(), kind, name);
    }
  });
});
