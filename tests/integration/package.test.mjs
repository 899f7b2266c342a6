// The Debian package on this machine: it installs, its files are where the
// desktop looks for them, the program starts from its desktop entry's command
// line under a virtual X server and runs its page, and a purge takes away
// everything the package brought while the user's own data stays.
//
// It changes the system (installs and purges the package "vantorell"), so it
// runs only when asked:
//
//   VITE_API_BASE_URL=http://127.0.0.1:8787 VITE_COACH_WS_URL=ws://127.0.0.1:8787/ws \
//   VITE_AUTH_PROJECT_URL=http://127.0.0.1:8787 VITE_SITE_URL=http://127.0.0.1:8787 scripts/package &&
//   VANTORELL_PACKAGE_TEST=1 node --test tests/integration/package.test.mjs
//
// That is the test package for the local reference service, as scripts/test
// builds it; VANTORELL_DEB_VERSION names the Debian version of another
// (default: <version>~localtest).
// VANTORELL_DEB names the package file (default: build/packages/vantorell_<Debian version>_<arch>.deb);
// the screenshot goes to VANTORELL_ARTIFACTS_DIR (default: build/test-artifacts)/package/.
import { after, before, describe, it, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const PACKAGE = 'vantorell';
const VERSION = '1.2.0';
const LOCAL_DEB_VERSION = `${VERSION}~localtest`;
const DEB_VERSION = process.env.VANTORELL_DEB_VERSION ?? LOCAL_DEB_VERSION;
const APP_ID = 'com.keltra.vantorell';
const ROOT = fileURLToPath(new URL('../../', import.meta.url));
const ARTIFACTS = path.join(
  process.env.VANTORELL_ARTIFACTS_DIR ?? path.join(ROOT, 'build', 'test-artifacts'), 'package');
// Only the system's own folders: the command must resolve to the packaged
// program, not to a build or a copy under /usr/local.
const SYSTEM_PATH = '/usr/sbin:/usr/bin:/sbin:/bin';
const APT_TIMEOUT_MS = 600_000;
const PAGE_TIMEOUT_MS = 30_000;
const EXIT_TIMEOUT_MS = 10_000;

const DESKTOP_ENTRY = `/usr/share/applications/${APP_ID}.desktop`;
const METAINFO = `/usr/share/metainfo/${APP_ID}.metainfo.xml`;
const ICONS = [16, 32, 128, 256].map((size) => ({
  size,
  file: `/usr/share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png`,
}));
const EXPECTED_FILES = [
  '/usr/bin/vantorell',
  DESKTOP_ENTRY,
  METAINFO,
  ...ICONS.map((icon) => icon.file),
  '/usr/share/doc/vantorell/copyright',
  '/usr/share/doc/vantorell/changelog.gz',
  '/usr/share/man/man1/vantorell.1.gz',
];

function run(command, args, options = {}) {
  return spawnSync(command, args, { encoding: 'utf8', timeout: 60_000, ...options });
}

function installed(command) {
  return run('sh', ['-c', `command -v ${command}`]).status === 0;
}

function debianArchitecture() {
  const result = run('dpkg', ['--print-architecture']);
  return result.status === 0 ? result.stdout.trim() : 'amd64';
}

const DEB = process.env.VANTORELL_DEB ??
  path.join(ROOT, 'build', 'packages', `${PACKAGE}_${DEB_VERSION}_${debianArchitecture()}.deb`);

// Installing needs root: as root the commands run as they are, otherwise
// through sudo when it asks for no password.
function privilegePrefix() {
  if (process.getuid?.() === 0) return [];
  if (installed('sudo') && run('sudo', ['-n', 'true']).status === 0) return ['sudo', '-n'];
  return null;
}

function asRoot(prefix, args, options = {}) {
  const command = [...prefix, 'env', 'DEBIAN_FRONTEND=noninteractive', ...args];
  return run(command[0], command.slice(1), { timeout: APT_TIMEOUT_MS, ...options });
}

function apt(prefix, ...args) {
  // Another package manager run holds the lock for a while: wait for it.
  return asRoot(prefix, ['apt-get', '-o', 'DPkg::Lock::Timeout=300', '-y', '-q', ...args]);
}

// "installed", "config-files", ... or "" when dpkg has no record of it.
function packageState() {
  const result = run('dpkg-query', ['-W', '-f=${db:Status-Status}', PACKAGE]);
  return result.status === 0 ? result.stdout.trim() : '';
}

function packageField(field) {
  return run('dpkg-query', ['-W', `-f=\${${field}}`, PACKAGE]).stdout;
}

function packageFiles() {
  const result = run('dpkg', ['-L', PACKAGE]);
  assert.equal(result.status, 0, result.stderr);
  return result.stdout.split('\n').filter(Boolean);
}

function pngSize(file) {
  const bytes = fs.readFileSync(file);
  assert.equal(bytes.subarray(1, 4).toString('latin1'), 'PNG', `${file} is not a PNG image`);
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

// The Exec key of the desktop entry as the command line a launcher runs:
// field codes (%f, %U, ...) stand for files and URLs the launcher would add;
// it passes none here.
function desktopCommand(entryText) {
  const line = entryText.split('\n').find((text) => text.startsWith('Exec='));
  assert.ok(line, 'the desktop entry has no Exec line');
  return line
    .slice('Exec='.length)
    .trim()
    .split(/\s+/)
    .filter((word) => !/^%[fFuUick]$/.test(word));
}

function resolveCommand(name, env) {
  if (name.includes('/')) return name;
  const result = run('sh', ['-c', 'command -v "$0"', name], { env });
  assert.equal(result.status, 0, `${name} is not on the search path ${env.PATH}`);
  return result.stdout.trim();
}

// Starts `argv` under xvfb-run. A small shell wrapper reports the display,
// its authority file and the program's pid (the wrapper execs the program, so
// the pid stays the same).
function startUnderXvfb(argv, env) {
  const wrapper = 'echo "package-env display=$DISPLAY xauth=$XAUTHORITY pid=$$" >&2; exec "$@"';
  const child = spawn('xvfb-run', ['-a', '-s', '-screen 0 1280x800x24', 'sh', '-c', wrapper, 'sh', ...argv], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const program = { child, stderr: '', exited: null, waiters: [] };
  const notify = () => {
    for (const waiter of program.waiters.splice(0)) waiter();
  };
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => {
    program.stderr += text;
    notify();
  });
  child.stdout.resume();
  child.on('exit', (code, signal) => {
    program.exited = { code, signal };
    notify();
  });
  return program;
}

function waitFor(program, done, describeWait, timeoutMs) {
  return new Promise((resolve, reject) => {
    const deadline = setTimeout(() => {
      reject(new Error(`timed out waiting for ${describeWait}; stderr so far:\n${program.stderr}`));
    }, timeoutMs);
    const check = () => {
      const value = done();
      if (value) {
        clearTimeout(deadline);
        resolve(value);
      } else {
        program.waiters.push(check);
      }
    };
    check();
  });
}

function waitForOutput(program, pattern, timeoutMs = PAGE_TIMEOUT_MS) {
  return waitFor(program, () => {
    const match = program.stderr.match(pattern);
    if (!match && program.exited) {
      throw new Error(`the program ended (${JSON.stringify(program.exited)}) before ${pattern}:\n${program.stderr}`);
    }
    return match;
  }, pattern, timeoutMs);
}

function waitForExit(program, timeoutMs = EXIT_TIMEOUT_MS) {
  return waitFor(program, () => program.exited, 'the program to end', timeoutMs);
}

// Every path below `dir`, relative to it, at most `depth` levels down.
function listTree(dir, depth) {
  const found = [];
  const walk = (sub, level) => {
    for (const entry of fs.readdirSync(path.join(dir, sub), { withFileTypes: true })) {
      const rel = path.join(sub, entry.name);
      found.push(rel);
      if (entry.isDirectory() && level < depth) walk(rel, level + 1);
    }
  };
  walk('', 1);
  return found.sort();
}

function skipReason() {
  if (process.env.VANTORELL_PACKAGE_TEST !== '1') {
    return 'set VANTORELL_PACKAGE_TEST=1 to install, start and purge the package on this machine (scripts/test does)';
  }
  if (privilegePrefix() === null) {
    return 'installing the package needs root or passwordless sudo; run as root or configure sudo';
  }
  if (!installed('xvfb-run')) return 'xvfb-run is not installed (apt-get install xvfb xauth)';
  const state = packageState();
  if (state !== '' && state !== 'not-installed') {
    return `the package ${PACKAGE} is already on this machine (${state}); the test would remove it: purge it first`;
  }
  return null;
}

const reason = skipReason();
if (reason !== null) {
  test('the Debian package', (t) => t.skip(reason));
} else {
  describe('the Debian package', { timeout: 2 * APT_TIMEOUT_MS }, () => {
    const prefix = privilegePrefix();
    let home;
    let runtimeDir;
    let program;
    let files = [];

    before(() => {
      assert.ok(fs.existsSync(DEB), `no package at ${DEB}: run scripts/package or set VANTORELL_DEB`);
      const result = apt(prefix, 'install', path.resolve(DEB));
      assert.equal(result.status, 0, `apt-get install failed:\n${result.stdout}\n${result.stderr}`);
      assert.equal(packageState(), 'installed');
      files = packageFiles();
      home = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorell-package-home-'));
      runtimeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorell-package-run-'));
    });

    after(async () => {
      if (program && !program.exited) {
        program.child.kill('SIGKILL');
        await waitForExit(program).catch(() => {});
      }
      // A failed step must not leave the package on the machine.
      if (packageState() !== '' && packageState() !== 'not-installed') apt(prefix, 'purge', PACKAGE);
      for (const dir of [home, runtimeDir]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
    });

    it('installs the program, desktop entry, metadata, icons and documents where the desktop looks', () => {
      for (const file of EXPECTED_FILES) {
        assert.ok(files.includes(file), `the package does not list ${file}`);
        assert.ok(fs.statSync(file).isFile(), `${file} is not installed`);
      }
      assert.ok(fs.statSync('/usr/bin/vantorell').mode & 0o111, 'the program is not executable');
      for (const { size, file } of ICONS) {
        assert.deepEqual(pngSize(file), { width: size, height: size }, file);
      }
      const entry = fs.readFileSync(DESKTOP_ENTRY, 'utf8');
      assert.match(entry, new RegExp(`^Icon=${APP_ID.replaceAll('.', '\\.')}$`, 'm'));
      assert.match(fs.readFileSync(METAINFO, 'utf8'), new RegExp(`<release version="${VERSION}"`));
      // A test package for the local reference service says so where the
      // package manager shows it; the program's own version stays.
      assert.equal(packageField('Version'), DEB_VERSION);
      const forLocalService = /test build for the local reference coaching service/.test(packageField('Description'));
      assert.equal(forLocalService, DEB_VERSION === LOCAL_DEB_VERSION, packageField('Description'));
      const depends = packageField('Depends').split(/,\s*/).map((dep) => dep.split(' ')[0]);
      for (const dependency of ['ffmpeg', 'libpulse0', 'libwebkit2gtk-4.1-0', 'libgtk-3-0']) {
        assert.ok(depends.includes(dependency), `Depends lacks ${dependency}: ${depends.join(', ')}`);
      }
    });

    it("starts from the desktop entry's command, runs its page and shows a window", async () => {
      fs.mkdirSync(ARTIFACTS, { recursive: true });
      fs.chmodSync(runtimeDir, 0o700);
      const env = {
        ...process.env,
        PATH: SYSTEM_PATH,
        HOME: home,
        XDG_DATA_HOME: path.join(home, '.local', 'share'),
        XDG_CACHE_HOME: path.join(home, '.cache'),
        XDG_CONFIG_HOME: path.join(home, '.config'),
        XDG_RUNTIME_DIR: runtimeDir,
        VANTORELL_TRACE_IPC: '1',
      };
      const argv = desktopCommand(fs.readFileSync(DESKTOP_ENTRY, 'utf8'));
      const resolved = resolveCommand(argv[0], env);
      assert.ok(files.includes(resolved), `the entry's command runs ${resolved}, which the package did not install`);

      program = startUnderXvfb([resolved, ...argv.slice(1)], env);
      const [, display, xauth, pid] = await waitForOutput(
        program, /package-env display=(\S*) xauth=(\S*) pid=(\d+)/);
      await waitForOutput(program, /^\[ipc\] page-script-started \+\d+ms$/m);
      await waitForOutput(program, /^\[ipc\] plugin:app\|version ok$/m);
      // Give the interface a moment to paint before the screenshot.
      await new Promise((resolve) => setTimeout(resolve, 2000));
      assert.equal(program.exited, null, `the program ended early:\n${program.stderr}`);

      const shot = path.join(ARTIFACTS, 'installed-window.png');
      const grab = run('import', ['-window', 'root', shot], {
        env: { ...process.env, DISPLAY: display, XAUTHORITY: xauth },
        timeout: 20_000,
      });
      assert.equal(grab.status, 0, `import failed: ${grab.stderr}`);
      // A blank screen has one colour; the window's interface has many.
      const colours = Number(run('identify', ['-format', '%k', shot]).stdout);
      assert.ok(colours > 16, `the screenshot ${shot} shows ${colours} colours: no window painted`);

      process.kill(Number(pid), 'SIGTERM');
      assert.deepEqual(await waitForExit(program), { code: 0, signal: null }, program.stderr);
    });

    it("purges everything it installed and leaves only the user's own data folder", () => {
      const result = apt(prefix, 'purge', PACKAGE);
      assert.equal(result.status, 0, `apt-get purge failed:\n${result.stdout}\n${result.stderr}`);
      assert.ok(['', 'not-installed'].includes(packageState()), `dpkg still knows ${PACKAGE}: ${packageState()}`);
      // Shared folders (/usr/bin, the icon theme's) stay; the package's own
      // files and folders go.
      const left = files.filter((file) => fs.existsSync(file) &&
        (!fs.statSync(file).isDirectory() || /vantorell/.test(file)));
      assert.deepEqual(left, [], 'left behind by the purge');

      // The program's files in the user's home: its data folder, which is
      // the user's and outlives the package, and caches; nothing elsewhere.
      const data = path.join(home, '.local', 'share');
      assert.ok(fs.statSync(path.join(data, APP_ID)).isDirectory(), 'the user data folder is gone');
      assert.deepEqual(listTree(data, 1), [APP_ID]);
      const outsideXdg = listTree(home, 2).filter((rel) => !/^\.(local|local\/share|cache|config)(\/|$)/.test(rel));
      assert.deepEqual(outsideXdg, [], 'the program wrote into the home folder outside its own folders');
    });
  });
}
