// The session upload through the command harness against a small HTTP
// server on loopback: compression with the real ffmpeg, the WAV sent when
// ffmpeg is absent or fails, the size threshold, the service's failure
// answers, the "upload-status" events and which files are left behind.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import {
  chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync,
} from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { HARNESS_PATH, Harness, withHarness } from './harness.mjs';
import { assertNoSecrets } from './token-scan.mjs';
import { makeWav } from './wav.mjs';

const TOKEN = 'tok-3f9a-never-logged';

/** The upload endpoint of the coaching service, answering as told. */
async function startService() {
  const service = {
    requests: [],
    reply: { status: 200, type: 'application/json', body: '{"id":"s-1"}' },
  };
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      service.requests.push({ method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks) });
      res.writeHead(service.reply.status, { 'content-type': service.reply.type });
      res.end(service.reply.body);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  service.url = `http://127.0.0.1:${server.address().port}`;
  service.close = () => new Promise((resolve) => server.close(resolve));
  return service;
}

function ffmpegInstalled() {
  return spawnSync('ffmpeg', ['-hide_banner', '-version'], { stdio: 'ignore' }).status === 0;
}

let service;
let root;

before(async () => {
  service = await startService();
  root = mkdtempSync(join(tmpdir(), 'vantorell-upload-'));
});

after(async () => {
  await service?.close();
  if (root) rmSync(root, { recursive: true, force: true });
});

/** A harness environment from scratch: no proxy settings, logs kept in the test's folder. */
function harnessEnv(path) {
  return { PATH: path, HOME: root, XDG_DATA_HOME: join(root, 'data'), LANG: 'C.UTF-8' };
}

let fileCount = 0;
function recording(bytes) {
  fileCount += 1;
  const dir = join(root, `session-${fileCount}`);
  mkdirSync(dir);
  const wav = join(dir, 'session.wav');
  writeFileSync(wav, bytes);
  return { wav, ogg: join(dir, 'session.ogg') };
}

// Every harness that ran an upload, for the closing scan of its stderr.
const harnessesUsed = new Set();

/** Runs one upload; gives its answer, its events and its log lines. */
async function upload(harness, args) {
  harnessesUsed.add(harness);
  const since = harness.events.length;
  const answer = await harness.send('upload_session', { apiUrl: service.url, token: TOKEN, duration: 2, ...args }, {
    timeoutMs: 20_000,
  });
  const events = harness.events.slice(since, answer.eventsBefore);
  return {
    answer,
    statuses: events.filter((e) => e.event === 'upload-status').map((e) => e.payload),
    logs: events.filter((e) => e.event === 'debug-log').map((e) => e.payload.replace(/^\[[0-9:.]+\] /, '')),
  };
}

function assertTokenNeverShown(harness) {
  assert.ok(!harness.stderr.includes(TOKEN), 'the token reached the standard error stream');
  for (const e of harness.events) assert.ok(!JSON.stringify(e.payload).includes(TOKEN), 'the token reached an event');
}

describe('with ffmpeg on the search path', { skip: !ffmpegInstalled() && 'ffmpeg is not installed' }, () => {
  test('a session is compressed to Ogg/Opus, uploaded and its files deleted', async () => {
    await withHarness(harnessEnv('/usr/local/bin:/usr/bin:/bin'), async (harness) => {
      const files = recording(makeWav(3));
      service.requests.length = 0;
      service.reply = { status: 200, type: 'application/json', body: '{"id":"s-77","status":"queued"}' };
      const { answer, statuses, logs } = await upload(harness, {
        wavPath: files.wav, duration: 3, trackingId: 'trk-9', context: 'Job interview / C++',
      });

      assert.equal(answer.value, 's-77', answer.error);
      assert.deepEqual(statuses, ['compressing', 'uploading', 'done']);
      assert.equal(service.requests.length, 1);
      const request = service.requests[0];
      assert.equal(request.method, 'POST');
      assert.equal(request.url, '/api/sessions/upload?duration=3&tracking_id=trk-9&context=Job%20interview%20%2F%20C%2B%2B');
      assert.equal(request.headers['content-type'], 'audio/ogg');
      assert.equal(request.headers.authorization, `Bearer ${TOKEN}`);
      assert.equal(request.body.subarray(0, 4).toString('latin1'), 'OggS');
      assert.ok(request.body.includes('OpusHead'), 'the Ogg stream carries Opus');
      // 32 kbit/s for 3 s: about 12 kB, far below the 192 kB WAV.
      assert.ok(request.body.length > 4096 && request.body.length < 40_000, `${request.body.length} bytes`);
      assert.equal(Number(request.headers['content-length']), request.body.length);

      assert.ok(logs.includes('[ffmpeg] bundled not found, falling back to PATH'), logs.join('\n'));
      assert.ok(logs.some((l) => /^\[upload\] compressed to \d+\.\d KB$/.test(l)), logs.join('\n'));
      assert.ok(logs.some((l) => /^\[upload\] done \(\d+\.\d KB, session s-77\)$/.test(l)), logs.join('\n'));
      assert.ok(!existsSync(files.wav) && !existsSync(files.ogg), 'both files are deleted');
      assertTokenNeverShown(harness);
    });
  });

  test('a recording whose compressed copy is under 4,096 bytes is not sent', async () => {
    await withHarness(harnessEnv('/usr/local/bin:/usr/bin:/bin'), async (harness) => {
      // 0.3 s: the WAV has 19 kB, its Opus copy well under 4,096 bytes.
      const files = recording(makeWav(0.3));
      service.requests.length = 0;
      const { answer, statuses, logs } = await upload(harness, { wavPath: files.wav });

      assert.equal(answer.ok, true);
      assert.equal(answer.value, '');
      assert.deepEqual(statuses, ['compressing', 'done']);
      assert.equal(service.requests.length, 0);
      assert.ok(logs.some((l) => /^\[upload\] skipping upload \u2014 audio too small \(\d+ bytes\)$/.test(l)), logs.join('\n'));
      assert.ok(!existsSync(files.wav) && !existsSync(files.ogg), 'both files are deleted');
    });
  });
});

describe('without ffmpeg', () => {
  let emptyPath;
  before(() => {
    emptyPath = join(root, 'no-programs');
    mkdirSync(emptyPath, { recursive: true });
  });

  test('the WAV itself is sent as audio/wav', async () => {
    await withHarness(harnessEnv(emptyPath), async (harness) => {
      const wavBytes = makeWav(0.5);
      const files = recording(wavBytes);
      service.requests.length = 0;
      service.reply = { status: 201, type: 'application/json', body: '{"id":"s-2"}' };
      const { answer, statuses, logs } = await upload(harness, { wavPath: files.wav, trackingId: '', context: '' });

      assert.equal(answer.value, 's-2');
      assert.deepEqual(statuses, ['compressing', 'uploading', 'done']);
      assert.equal(service.requests.length, 1);
      assert.equal(service.requests[0].url, '/api/sessions/upload?duration=2&tracking_id=');
      assert.equal(service.requests[0].headers['content-type'], 'audio/wav');
      assert.ok(service.requests[0].body.equals(wavBytes), 'the body is the recording byte for byte');
      assert.ok(logs.includes('[upload] ffmpeg not found (No such file or directory), uploading raw WAV'), logs.join('\n'));
      assert.ok(!existsSync(files.wav));
    });
  });

  test('files under 4,096 bytes are deleted without a request; 4,096 bytes are sent', async () => {
    await withHarness(harnessEnv(emptyPath), async (harness) => {
      service.reply = { status: 200, type: 'application/json', body: '{"id":"s-3"}' };
      for (const [size, expected, requests] of [[0, '', 0], [4095, '', 0], [4096, 's-3', 1]]) {
        const files = recording(Buffer.alloc(size, 7));
        writeFileSync(files.ogg, 'an old copy');
        service.requests.length = 0;
        const { answer, statuses, logs } = await upload(harness, { wavPath: files.wav });
        assert.equal(answer.value, expected, `${size} bytes`);
        assert.equal(service.requests.length, requests, `${size} bytes`);
        assert.deepEqual(statuses, requests ? ['compressing', 'uploading', 'done'] : ['compressing', 'done']);
        if (!requests) assert.ok(logs.includes(`[upload] skipping upload \u2014 audio too small (${size} bytes)`));
        assert.ok(!existsSync(files.wav) && !existsSync(files.ogg), `${size} bytes: both files are deleted`);
      }
    });
  });

  test('a missing recording fails before anything else', async () => {
    await withHarness(harnessEnv(emptyPath), async (harness) => {
      service.requests.length = 0;
      const { answer, statuses, logs } = await upload(harness, { wavPath: join(root, 'nowhere', 'session.wav') });
      assert.equal(answer.error, 'Recording file not found');
      assert.deepEqual(statuses, []);
      assert.deepEqual(logs, []);
      assert.equal(service.requests.length, 0);
    });
  });

  test('failure answers of the service keep the files for a retry', async () => {
    await withHarness(harnessEnv(emptyPath), async (harness) => {
      const files = recording(makeWav(0.2));
      const cases = [
        [{ status: 401, type: 'text/plain', body: 'invalid token' }, 'upload failed 401 Unauthorized: invalid token'],
        [{ status: 500, type: 'text/plain; charset=iso-8859-1', body: Buffer.from('caf\xe9 down', 'latin1') },
          'upload failed 500 Internal Server Error: caf\u00e9 down'],
        [{ status: 200, type: 'text/html', body: '<html>proxy login</html>' },
          'upload parse: error decoding response body'],
      ];
      for (const [reply, error] of cases) {
        service.reply = reply;
        const { answer, statuses } = await upload(harness, { wavPath: files.wav });
        assert.equal(answer.error, error);
        assert.deepEqual(statuses, ['compressing', 'uploading']);
        assert.ok(existsSync(files.wav), `${error}: the recording stays`);
      }

      // The same call again, now answered with JSON that names no text id.
      service.reply = { status: 200, type: 'application/json', body: '{"id": 42}' };
      const retry = await upload(harness, { wavPath: files.wav });
      assert.equal(retry.answer.value, '');
      assert.deepEqual(retry.statuses, ['compressing', 'uploading', 'done']);
      assert.ok(!existsSync(files.wav));
      assertTokenNeverShown(harness);
    });
  });

  test('an unreachable service fails with the client error and keeps the file', async () => {
    await withHarness(harnessEnv(emptyPath), async (harness) => {
      const files = recording(makeWav(0.2));
      const closed = await startService();
      await closed.close();
      const { answer, statuses } = await upload(harness, { wavPath: files.wav, apiUrl: closed.url });
      assert.match(answer.error, /^upload request: error sending request: /);
      assert.deepEqual(statuses, ['compressing', 'uploading']);
      assert.ok(existsSync(files.wav));
    });
  });

  test('Quit while the service never answers ends the process at once', async () => {
    const held = [];
    const silent = createNetServer((socket) => held.push(socket));
    await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
    try {
      const harness = Harness.start({ env: harnessEnv(emptyPath) });
      const files = recording(makeWav(0.5));
      // Never answered: the harness's end fails it.
      const pending = harness.send('upload_session', {
        wavPath: files.wav, apiUrl: `http://127.0.0.1:${silent.address().port}`, token: TOKEN, duration: 1,
      }, { timeoutMs: 20_000 }).then(() => 'answered', (error) => error.message);
      await harness.waitForEvents('upload-status', { count: 2, timeoutMs: 10_000 });
      const quitAt = Date.now();
      harness.child.stdin.write(`${JSON.stringify({ id: 0, cmd: 'debug_quit', args: {} })}\n`);
      const ended = await Promise.race([harness.exited, new Promise((resolve) => setTimeout(resolve, 10_000))]);
      assert.ok(ended, 'the process ended');
      assert.equal(ended.code, 0);
      assert.ok(Date.now() - quitAt < 2_000, `the process ended ${Date.now() - quitAt} ms after Quit`);
      assert.match(await pending, /^harness exited/);
    } finally {
      for (const socket of held) socket.destroy();
      silent.close();
    }
  });
});

test('ffmpeg beside the program is preferred; its failure sends the WAV', async () => {
  // A copy of the harness in a folder of its own, with a stand-in ffmpeg
  // that records its arguments and fails.
  const programDir = join(root, 'program');
  mkdirSync(programDir);
  const harnessCopy = join(programDir, 'vantorell-harness');
  copyFileSync(HARNESS_PATH, harnessCopy);
  chmodSync(harnessCopy, 0o755);
  const argsFile = join(root, 'ffmpeg-args.txt');
  // It fails as ffmpeg does: a banner and progress first, the reason last.
  writeFileSync(join(programDir, 'ffmpeg'), `#!/bin/sh\nprintf '%s\\n' "$@" > '${argsFile}'\n`
    + `i=0; while [ $i -lt 3000 ]; do echo "ffmpeg version n, configuration and noise line $i" >&2; i=$((i+1)); done\n`
    + `printf '%s: Invalid data found when processing input\\r\\n' "$3" >&2\nexit 3\n`);
  chmodSync(join(programDir, 'ffmpeg'), 0o755);

  const harness = Harness.start({ env: harnessEnv('/usr/local/bin:/usr/bin:/bin'), path: harnessCopy });
  try {
    const wavBytes = makeWav(0.5);
    const files = recording(wavBytes);
    service.requests.length = 0;
    service.reply = { status: 200, type: 'application/json', body: '{"id":"s-4"}' };
    const { answer, logs } = await upload(harness, { wavPath: files.wav });

    assert.equal(answer.value, 's-4');
    assert.deepEqual(readFileSync(argsFile, 'utf8').split('\n').slice(0, -1), [
      '-y', '-i', files.wav, '-c:a', 'libopus', '-b:a', '32k', '-ar', '48000', '-ac', '2', files.ogg,
    ]);
    assert.ok(logs.includes(`[ffmpeg] checking bundled path: ${join(programDir, 'ffmpeg')}`), logs.join('\n'));
    assert.ok(logs.includes('[ffmpeg] found bundled ffmpeg'), logs.join('\n'));
    assert.ok(logs.includes(`[upload] ffmpeg failed (exit 3): ${files.wav}: Invalid data found when processing input`),
      logs.join('\n'));
    assert.equal(service.requests[0].headers['content-type'], 'audio/wav');
    assert.ok(service.requests[0].body.equals(wavBytes));
  } finally {
    await harness.close();
  }
});

test('the token is in no file the uploads left and in no standard error stream', () => {
  assert.ok(harnessesUsed.size > 0, 'no upload ran');
  const texts = Object.fromEntries([...harnessesUsed].map((h, i) => [`harness #${i + 1} stderr`, h.stderr]));
  // The harnesses' HOME and XDG_DATA_HOME are both inside root: the log files among them.
  const scanned = assertNoSecrets({ secrets: [TOKEN], dirs: [root], texts });
  assert.ok(scanned.some((file) => file.endsWith('.log')), `no log file among ${scanned.join(', ')}`);
});
