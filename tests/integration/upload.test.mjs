// The session upload through the command harness against a small HTTP
// server on loopback: compression with the real ffmpeg, the WAV sent when
// ffmpeg is absent or fails, the size threshold, the service's failure
// answers, the "upload-status" events and which files are left behind.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import {
  chmodSync, copyFileSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync,
  writeFileSync,
} from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { tmpdir } from 'node:os';
import { basename, dirname, join, relative } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startCoachService } from '../../tools/coach-service/service.mjs';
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

/**
 * A harness environment from scratch: no proxy settings, logs and
 * recordings kept in the test's folder, the test's service trusted.
 */
function harnessEnv(path, serviceUrls = service.url) {
  const run = join(root, 'run');
  mkdirSync(run, { recursive: true, mode: 0o700 });
  return {
    PATH: path, HOME: root, XDG_DATA_HOME: join(root, 'data'), XDG_RUNTIME_DIR: run, LANG: 'C.UTF-8',
    VANTORELL_HARNESS_SERVICE_URLS: serviceUrls,
  };
}

let fileCount = 0;
/** A file of the test's own, outside the recordings folder. */
function testFile(bytes, name = 'session.wav') {
  fileCount += 1;
  const dir = join(root, `files-${fileCount}`);
  mkdirSync(dir);
  const path = join(dir, name);
  writeFileSync(path, bytes);
  return path;
}

/** A recording of the harness's own (as if it had recorded `bytes`), and its compressed copy's name. */
async function recording(harness, bytes) {
  const wav = await harness.call('debug_adopt_recording', { from: testFile(bytes) });
  return { wav, ogg: wav.replace(/\.wav$/, '.ogg') };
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
      const files = await recording(harness, makeWav(3));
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
      const files = await recording(harness, makeWav(0.3));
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
      const files = await recording(harness, wavBytes);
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
        const files = await recording(harness, Buffer.alloc(size, 7));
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
      const files = await recording(harness, makeWav(0.2));
      rmSync(files.wav);
      service.requests.length = 0;
      const { answer, statuses, logs } = await upload(harness, { wavPath: files.wav });
      assert.equal(answer.error, 'Recording file not found');
      assert.deepEqual(statuses, []);
      assert.deepEqual(logs, []);
      assert.equal(service.requests.length, 0);
    });
  });

  test('failure answers of the service keep the files for a retry', async () => {
    await withHarness(harnessEnv(emptyPath), async (harness) => {
      const files = await recording(harness, makeWav(0.2));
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
    const closed = await startService();
    await closed.close();
    await withHarness(harnessEnv(emptyPath, closed.url), async (harness) => {
      const files = await recording(harness, makeWav(0.2));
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
      const silentUrl = `http://127.0.0.1:${silent.address().port}`;
      const harness = Harness.start({ env: harnessEnv(emptyPath, silentUrl) });
      const files = await recording(harness, makeWav(0.5));
      // Never answered: the harness's end fails it.
      const pending = harness.send('upload_session', {
        wavPath: files.wav, apiUrl: silentUrl, token: TOKEN, duration: 1,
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

test('only a recording of the program\'s own goes out, and only to the service', async () => {
  const foreign = await startService();
  try {
    await withHarness(harnessEnv('/nonexistent'), async (harness) => {
      const secret = Buffer.from('-----BEGIN PRIVATE KEY-----\nnot for the network\n'.repeat(200));
      const outside = testFile(secret, 'id_key.wav');
      const made = await recording(harness, makeWav(0.5));
      const folder = dirname(made.wav);
      const linkOut = join(folder, `planted-${process.pid}.wav`);
      symlinkSync(outside, linkOut);
      // A recording the program made, then swapped for a link to the key.
      const swapped = await recording(harness, makeWav(0.5));
      rmSync(swapped.wav);
      symlinkSync(outside, swapped.wav);
      const cases = [
        ['a file outside the folder', { wavPath: outside }, /^upload refused: .* is not a recording made by this program$/],
        ['a link inside the folder pointing out', { wavPath: linkOut }, /is not a recording made by this program$/],
        ['a recording replaced by a link', { wavPath: swapped.wav }, /is not a recording made by this program$/],
        ['a path that climbs out with ..', { wavPath: `${folder}/../${relative(dirname(folder), outside)}` },
          /is not a recording made by this program$/],
        ['a made recording named through ..', { wavPath: `${folder}/x/../${basename(made.wav)}` },
          /is not a recording made by this program$/],
        ['a foreign origin', { wavPath: made.wav, apiUrl: foreign.url }, /^upload refused: .* is not the coaching service's address$/],
        ['the service with user information', { wavPath: made.wav, apiUrl: service.url.replace('//', '//me@') },
          /is not the coaching service's address$/],
        ['another scheme', { wavPath: made.wav, apiUrl: service.url.replace('http:', 'ftp:') },
          /is not the coaching service's address$/],
      ];
      const madeBytes = readFileSync(made.wav);
      service.requests.length = 0;
      for (const [what, args, error] of cases) {
        const { answer, statuses, logs } = await upload(harness, args);
        assert.equal(answer.ok, false, what);
        assert.match(answer.error, error, what);
        assert.deepEqual(statuses, [], `${what}: no upload began`);
        assert.deepEqual(logs, [], `${what}: nothing was logged`);
      }
      assert.equal(service.requests.length + foreign.requests.length, 0, 'nothing reached a peer');
      assert.ok(readFileSync(outside).equals(secret), 'the outside file is untouched');
      assert.ok(readFileSync(made.wav).equals(madeBytes), 'the recording is untouched');
      for (const path of [outside, made.wav, swapped.wav]) {
        assert.ok(!existsSync(path.replace(/\.wav$/, '.ogg')), `no compressed copy beside ${path}`);
      }
      assert.ok(lstatSync(linkOut).isSymbolicLink() && lstatSync(swapped.wav).isSymbolicLink(), 'the links stay');
      rmSync(linkOut);
      rmSync(swapped.wav);

      // The same recording to the service itself goes out.
      service.reply = { status: 200, type: 'application/json', body: '{"id":"s-ok"}' };
      const { answer } = await upload(harness, { wavPath: made.wav });
      assert.equal(answer.value, 's-ok', answer.error);
    });
  } finally {
    await foreign.close();
  }
});

describe('against the reference service', () => {
  let coach;
  let token;
  before(async () => {
    coach = await startCoachService({ port: 0, log: null });
    token = coach.issueToken('upload@example.com');
  });
  after(async () => coach?.close());

  test('long contexts and tracking ids of any characters arrive as they were', async () => {
    const noPrograms = join(root, 'no-programs-ref');
    mkdirSync(noPrograms, { recursive: true });
    await withHarness(harnessEnv(noPrograms, coach.baseUrl), async (harness) => {
      const words = 'Interview prep: C++ & Rust, Zoë\'s notes — 日本 / 100% ';
      const context = (chars) => [...words.repeat(Math.ceil(chars / [...words].length))].slice(0, chars).join('');
      const cases = [
        [context(2_000), 'plain-id_1.2~'],
        [context(6_000), 'trk 42'],
        [context(12_000), 'a&duration=9&context=x'],
        ['short', 'Zoë-ñ-日本'],
      ];
      for (const [text, trackingId] of cases) {
        const files = await recording(harness, makeWav(0.2));
        const uploads = coach.state.uploads.length;
        const { answer, logs } = await upload(harness, {
          wavPath: files.wav, apiUrl: coach.baseUrl, token, context: text, trackingId,
        });
        const what = `${[...text].length} characters, id ${trackingId}`;
        assert.equal(answer.ok, true, `${what}: ${answer.error}`);
        const stored = coach.state.uploads[uploads];
        assert.equal(stored.status, 200, what);
        assert.deepEqual(stored.queryKeys, ['duration', 'tracking_id', 'context'], what);
        assert.equal(stored.query.tracking_id, trackingId, what);
        assert.ok(text.startsWith(stored.query.context), `${what}: the context is a prefix`);
        assert.ok(!stored.query.context.includes('\ufffd'), `${what}: cut between characters`);
        const cut = logs.find((l) => l.startsWith('[upload] context cut to '));
        if (stored.query.context === text) {
          assert.equal(cut, undefined, what);
        } else {
          assert.equal(cut, `[upload] context cut to ${[...stored.query.context].length} of ${[...text].length} `
            + 'characters to fit the request line', what);
        }
      }
      assert.equal(coach.state.uploads.at(-4).query.context.length, 2_000, 'a context of 2,000 characters is whole');
    });
  });
});

test('an endless answer ends the upload with its error, memory bounded, the recording kept', async (t) => {
  let sent = 0;
  const endless = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': String(2 ** 30) });
      const block = Buffer.alloc(1 << 16, 0x20);
      const pump = () => {
        while (sent < 2 ** 30 && !res.destroyed) {
          sent += block.length;
          if (!res.write(block)) return res.once('drain', pump);
        }
        res.end();
      };
      pump();
    });
  });
  await new Promise((resolve) => endless.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${endless.address().port}`;
  try {
    await withHarness(harnessEnv('/nonexistent', url), async (harness) => {
      const files = await recording(harness, makeWav(0.5));
      const { answer, statuses } = await upload(harness, { wavPath: files.wav, apiUrl: url });
      assert.equal(answer.error, 'upload parse: error reading response body: the answer is longer than 1048576 bytes');
      assert.deepEqual(statuses, ['compressing', 'uploading']);
      assert.ok(existsSync(files.wav), 'the recording stays for a retry');
      const peak = Number(/VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${harness.child.pid}/status`, 'utf8'))[1]);
      t.diagnostic(`the harness peaked at ${peak} kB; the peer sent ${sent} bytes`);
      assert.ok(peak < 200 * 1024, `the harness peaked at ${peak} kB`);
      assert.ok(sent < 2 ** 30, 'the answer was not read to its end');
    });
  } finally {
    endless.closeAllConnections();
    await new Promise((resolve) => endless.close(resolve));
  }
});

test('a recording in a folder held in memory moves to the disk when its upload fails', { skip: !existsSync('/dev/shm') }, async () => {
  const shm = mkdtempSync('/dev/shm/vantorell-upload-');
  try {
    const env = { ...harnessEnv('/nonexistent'), XDG_RUNTIME_DIR: shm, XDG_CACHE_HOME: join(root, 'cache') };
    await withHarness(env, async (harness) => {
      const files = await recording(harness, makeWav(0.5));
      assert.ok(files.wav.startsWith(shm), files.wav);
      const bytes = readFileSync(files.wav);
      service.reply = { status: 503, type: 'text/plain', body: 'try later' };
      const failed = await upload(harness, { wavPath: files.wav });
      assert.equal(failed.answer.error, 'upload failed 503 Service Unavailable: try later');
      const keptDir = join(root, 'cache', 'vantorell', 'recordings');
      const kept = join(keptDir, basename(files.wav));
      assert.ok(!existsSync(files.wav) && existsSync(kept), 'the recording moved to the cache folder');
      assert.ok(readFileSync(kept).equals(bytes), 'whole');
      assert.equal(lstatSync(keptDir).mode & 0o777, 0o700);
      assert.ok(failed.logs.includes(`[upload] recording kept for a retry in ${keptDir}`), failed.logs.join('\n'));

      // The retry names the recording as the page knows it.
      service.reply = { status: 200, type: 'application/json', body: '{"id":"s-kept"}' };
      service.requests.length = 0;
      const retried = await upload(harness, { wavPath: files.wav });
      assert.equal(retried.answer.value, 's-kept', retried.answer.error);
      assert.ok(service.requests[0].body.equals(bytes));
      assert.ok(!existsSync(kept), 'sent, then deleted');
    });
  } finally {
    rmSync(shm, { recursive: true, force: true });
  }
});

/**
 * A service that takes each upload's body whole and then answers at 200 B/s:
 * fast enough for the stall rule, slow enough to last for minutes.
 */
async function startTricklingService() {
  const peer = { bodies: 0, sockets: new Set() };
  const server = createNetServer((socket) => {
    peer.sockets.add(socket);
    socket.on('error', () => {});
    let received = Buffer.alloc(0);
    let timer;
    socket.on('close', () => {
      clearInterval(timer);
      peer.sockets.delete(socket);
    });
    const onData = (chunk) => {
      received = Buffer.concat([received, chunk]);
      const end = received.indexOf('\r\n\r\n');
      if (end < 0) return;
      const length = Number(/content-length: *(\d+)/i.exec(received.subarray(0, end).toString('latin1'))?.[1] ?? 0);
      if (received.length < end + 4 + length) return;
      socket.off('data', onData);
      peer.bodies += 1;
      let answer = Buffer.from(`HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n${' '.repeat(100_000)}`);
      timer = setInterval(() => {
        if (answer.length === 0) return clearInterval(timer);
        socket.write(answer.subarray(0, 10));
        answer = answer.subarray(10);
      }, 50);
    };
    socket.on('data', onData);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  peer.url = `http://127.0.0.1:${server.address().port}`;
  peer.close = async () => {
    for (const socket of peer.sockets) socket.destroy();
    await new Promise((resolve) => server.close(resolve));
  };
  return peer;
}

/** A loopback address where nothing listens. */
async function closedPort() {
  const server = createNetServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

/** Waits until `check` holds, looking every 50 ms for up to `timeoutMs`. */
async function waitUntil(check, what, timeoutMs = 20_000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`expected ${what} within ${timeoutMs} ms`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

describe('uploads held by a slow service', () => {
  let trickling;
  before(async () => {
    trickling = await startTricklingService();
  });
  after(async () => trickling?.close());

  test('four of them leave a start, a stop and a read answering; a second upload of one is refused', async () => {
    const coachingUrl = `ws://127.0.0.1:${await closedPort()}/ws`;
    const env = harnessEnv('/nonexistent', `${trickling.url} ${coachingUrl}`);
    const harness = Harness.start({ env });
    harnessesUsed.add(harness);
    try {
      const files = [];
      for (let i = 0; i < 4; i++) files.push(await recording(harness, makeWav(0.5)));
      const uploads = files.map((f) => harness.send('upload_session', {
        wavPath: f.wav, apiUrl: trickling.url, token: TOKEN, duration: 1,
      }, { timeoutMs: 600_000 }).then((answer) => ({ answer })));
      await waitUntil(() => trickling.bodies === 4, 'four upload bodies at the service');
      const uploadsEnded = Promise.race(uploads.map((u) => u.then(() => 'an upload ended')));

      // The old pool of four threads, all held by these uploads, answered
      // none of these for minutes; each has ten seconds here.
      const readable = testFile(Buffer.from('notes'), 'notes.txt');
      const calls = [
        harness.send('start_coaching', { serverUrl: coachingUrl, mode: 'coaching' }, { timeoutMs: 10_000 }),
        harness.send('stop_coaching', {}, { timeoutMs: 10_000 }),
        harness.send('read_file_bytes', { path: readable }, { timeoutMs: 10_000 }),
      ];
      const answered = Promise.all(calls).then(() => 'all answered');
      assert.equal(await Promise.race([answered, uploadsEnded]), 'all answered');
      // The start either fails to connect or is overtaken by the stop.
      const [, stopped] = await Promise.all(calls);
      assert.equal(stopped.ok, true, stopped.error);

      const again = await harness.send('upload_session', {
        wavPath: files[0].wav, apiUrl: trickling.url, token: TOKEN, duration: 1,
      });
      assert.equal(again.error, `upload refused: ${files[0].wav} is being uploaded already`);
      assert.equal(trickling.bodies, 4, 'the refused upload sent nothing');
      assert.equal(await Promise.race([uploadsEnded, 'still under way']), 'still under way');

      // The service goes away: every upload ends with its error, the recordings kept.
      for (const socket of trickling.sockets) socket.destroy();
      for (const { answer } of await Promise.all(uploads)) assert.equal(answer.ok, false);
      for (const f of files) assert.ok(existsSync(f.wav), 'the recording stays for a retry');
    } finally {
      // Whatever failed, the uploads end, so the harness can.
      for (const socket of trickling.sockets) socket.destroy();
      await harness.close({ timeoutMs: 20_000 });
    }
  });

  test('an answer trickled past the upload\'s time limit ends it with an error naming the limit', async () => {
    const env = { ...harnessEnv('/nonexistent', trickling.url), VANTORELL_HARNESS_UPLOAD_TIME_BASE: '1' };
    await withHarness(env, async (harness) => {
      const files = await recording(harness, makeWav(0.5));
      // 1 s, and the recording's bytes at 16 KiB/s.
      const limit = 1 + Math.ceil(readFileSync(files.wav).length / 16_384);
      const began = Date.now();
      const { answer, statuses } = await upload(harness, { wavPath: files.wav, apiUrl: trickling.url });
      assert.equal(answer.error, 'upload parse: error reading response body: '
        + `the request did not finish within its time limit of ${limit} s`);
      assert.ok(Date.now() - began >= limit * 1000 - 100, `ended after ${Date.now() - began} ms`);
      assert.deepEqual(statuses, ['compressing', 'uploading']);
      assert.ok(existsSync(files.wav), 'the recording stays for a retry');
    }, { closeTimeoutMs: 20_000 });
  });
});

test('Quit during a slow ffmpeg ends it and its copy; after a restart the recording is sent', async () => {
  const bin = join(root, 'slow-ffmpeg');
  mkdirSync(bin);
  const pidFile = join(bin, 'ffmpeg.pid');
  // Writes a first piece of its output, then waits as a long compression
  // would; exec keeps its process the one the program started.
  writeFileSync(join(bin, 'ffmpeg'), `#!/bin/sh\nfor a; do out=$a; done\nprintf 'OggS partial' > "$out"\n`
    + `echo $$ > '${pidFile}'\nexec sleep 600\n`);
  chmodSync(join(bin, 'ffmpeg'), 0o755);
  const alive = (pid) => {
    try {
      return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
    } catch {
      return false;
    }
  };

  const first = Harness.start({ env: harnessEnv(`${bin}:/usr/bin:/bin`) });
  const wavBytes = makeWav(0.5);
  let pid;
  let files;
  try {
    files = await recording(first, wavBytes);
    const pending = first.send('upload_session', { wavPath: files.wav, apiUrl: service.url, token: TOKEN, duration: 1 },
      { timeoutMs: 60_000 }).catch(() => 'no answer');
    await waitUntil(() => existsSync(pidFile) && readFileSync(pidFile, 'utf8').endsWith('\n'), 'ffmpeg to start');
    pid = Number(readFileSync(pidFile, 'utf8'));
    assert.ok(alive(pid) && existsSync(files.ogg), 'ffmpeg runs and writes its copy');
    first.child.stdin.write(`${JSON.stringify({ id: 0, cmd: 'debug_quit', args: {} })}\n`);
    assert.equal((await first.exited).code, 0);
    assert.equal(await pending, 'no answer');
  } finally {
    if (first.child.exitCode === null) first.child.kill('SIGKILL');
  }
  try {
    await waitUntil(() => !alive(pid), `ffmpeg (${pid}) to end with the program`, 10_000);
  } finally {
    if (alive(pid)) process.kill(pid, 'SIGKILL');
  }
  assert.ok(!existsSync(files.ogg), 'the cut-off copy is gone');
  assert.ok(readFileSync(files.wav).equals(wavBytes), 'the recording stays whole');

  // A copy left behind (a quit the program could not see) goes at the next start.
  writeFileSync(files.ogg, 'OggS partial');
  await withHarness(harnessEnv(join(root, 'no-programs-restart')), async (second) => {
    harnessesUsed.add(second);
    service.requests.length = 0;
    service.reply = { status: 200, type: 'application/json', body: '{"id":"s-after-restart"}' };
    // Any answer comes after the start's clean-up.
    await second.call('debug_end_capture');
    assert.ok(!existsSync(files.ogg), 'the copy left behind is removed at start');
    const { answer, statuses } = await upload(second, { wavPath: files.wav });
    assert.equal(answer.value, 's-after-restart', answer.error);
    assert.deepEqual(statuses, ['compressing', 'uploading', 'done']);
    assert.ok(service.requests[0].body.equals(wavBytes), 'the recording made before the restart was sent');
    assert.ok(!existsSync(files.wav), 'sent, then deleted');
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
    const files = await recording(harness, wavBytes);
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
