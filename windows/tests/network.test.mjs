// The Windows program's network under Wine as a user's system sets it up:
// a wss:// coaching session judged by the system's own chain engine (a test
// authority in the user's ROOT store; refused from the Disallowed store and
// for a name the certificate does not carry), and the recording's upload
// through the proxy of the user's Internet settings.
//
// Needs WINEPREFIX (a prefix made by wineboot); the harness is
// VANTORELL_WINDOWS_HARNESS, else build/windows/vantorell-harness.exe, with
// cert_store_tool.exe beside it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import tls from 'node:tls';
import { after, before, describe, test } from 'node:test';

import { startCoachService } from '../../tools/coach-service/service.mjs';
import { SOURCE_DIR, serviceUrls, sleep, withHarness } from '../../tests/integration/harness.mjs';
import { PulsePeer } from '../../tests/integration/pulse-peer.mjs';

const HARNESS_EXE = resolve(process.env.VANTORELL_WINDOWS_HARNESS
  ?? join(SOURCE_DIR, 'build', 'windows', 'vantorell-harness.exe'));
const CERT_TOOL = join(dirname(HARNESS_EXE), 'cert_store_tool.exe');
const INTERNET_SETTINGS = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings';

let peer;
let service;
let token;
let workDir;
let wrapper;
let front;
let proxy;
const proxied = [];

const wineEnv = () => ({
  ...peer.env, WINEDEBUG: '-all', WINEDLLOVERRIDES: process.env.WINEDLLOVERRIDES ?? 'mscoree,mshtml=',
  // The TLS front is the service's address for the harness's upload and
  // coaching; by its address as well, so that a certificate for another
  // name meets the TLS check rather than the address check.
  VANTORELL_HARNESS_SERVICE_URLS: front
    ? serviceUrls(...['https://localhost', 'wss://localhost', 'wss://127.0.0.1'].map((a) => `${a}:${front.address().port}`))
    : '',
});
const wine = (...args) => execFileSync('wine', args, { env: wineEnv(), encoding: 'utf8', timeout: 60_000 });
const windowsPath = (path) => `Z:${path.replaceAll('/', '\\')}`;
const unixPath = (path) => wine('winepath', '-u', path).trim();
const certStore = (action, store) => wine(CERT_TOOL, action, store, windowsPath(join(workDir, 'ca.der')));

/**
 * A test authority and a certificate of it for "localhost" only. The
 * authority's key is RSA: Wine's chain engine refuses an ECDSA certificate
 * signature whose r or s is shorter than 32 bytes (about one signature in a
 * hundred), though such a signature is valid and OpenSSL accepts it.
 */
function makeCertificates(dir) {
  const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2',
    '-subj', '/CN=Vantorell Test Authority', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign', '-keyout', 'ca.key', '-out', 'ca.pem');
  openssl('x509', '-in', 'ca.pem', '-outform', 'DER', '-out', 'ca.der');
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=localhost',
    '-keyout', 'server.key', '-out', 'server.csr');
  writeFileSync(join(dir, 'server.ext'),
    'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n');
  openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-days', '2', '-extfile', 'server.ext', '-out', 'server.pem');
}

/** A TLS front for the service: TLS on its own port, the service behind it. */
function startTlsFront(dir, servicePort) {
  const server = tls.createServer({
    key: readFileSync(join(dir, 'server.key')),
    cert: readFileSync(join(dir, 'server.pem')),
  }, (socket) => {
    const upstream = net.connect(servicePort, '127.0.0.1');
    socket.pipe(upstream).pipe(socket);
    const close = () => { socket.destroy(); upstream.destroy(); };
    socket.on('error', close);
    upstream.on('error', close);
  });
  server.on('tlsClientError', () => {});
  return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

/** A forward proxy for plain HTTP that notes every request it carries. */
function startProxy() {
  const server = http.createServer((request, response) => {
    proxied.push({ method: request.method, url: request.url });
    const target = new URL(request.url);
    const upstream = http.request({
      host: target.hostname, port: target.port, path: target.pathname + target.search,
      method: request.method, headers: request.headers,
    }, (answer) => {
      response.writeHead(answer.statusCode, answer.headers);
      answer.pipe(response);
    });
    upstream.on('error', () => response.destroy());
    request.pipe(upstream);
  });
  // HTTPS through the proxy: a tunnel to the named host and port.
  server.on('connect', (request, socket, head) => {
    proxied.push({ method: request.method, url: request.url });
    const [host, port] = request.url.split(':');
    const upstream = net.connect(Number(port), host === 'localhost' ? '127.0.0.1' : host, () => {
      socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      upstream.write(head);
      upstream.pipe(socket).pipe(upstream);
    });
    const close = () => { socket.destroy(); upstream.destroy(); };
    socket.on('error', close);
    upstream.on('error', close);
  });
  return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

function setProxy(address) {
  const add = (name, type, value) => wine('reg', 'add', INTERNET_SETTINGS, '/v', name, '/t', type, '/d', value, '/f');
  if (address) {
    add('ProxyServer', 'REG_SZ', address);
    // Windows leaves the machine's own addresses out of the proxy unless told.
    add('ProxyOverride', 'REG_SZ', '<-loopback>');
    add('ProxyEnable', 'REG_DWORD', '1');
  } else {
    add('ProxyEnable', 'REG_DWORD', '0');
  }
}

before(async () => {
  assert.ok(process.env.WINEPREFIX, 'WINEPREFIX names the Wine prefix to run in');
  assert.ok(existsSync(HARNESS_EXE), `no Windows harness at ${HARNESS_EXE}`);
  assert.ok(existsSync(CERT_TOOL), `no certificate tool at ${CERT_TOOL}`);
  peer = PulsePeer.start('winnetwork');
  service = await startCoachService({ port: 0, messageIntervalMs: 300, log: null });
  token = service.issueToken('windows-network@example.com');
  workDir = mkdtempSync(join(tmpdir(), 'vantorell-winnetwork-'));
  wrapper = join(workDir, 'harness.sh');
  writeFileSync(wrapper, `#!/bin/sh\nexec wine ${JSON.stringify(HARNESS_EXE)}\n`);
  chmodSync(wrapper, 0o755);
  makeCertificates(workDir);
  front = await startTlsFront(workDir, new URL(service.baseUrl).port);
  proxy = await startProxy();
});

after(async () => {
  if (peer) {
    try { setProxy(null); } catch { /* the prefix goes with the run */ }
  }
  front?.close();
  proxy?.close();
  await service?.close();
  peer?.stop();
  if (workDir) rmSync(workDir, { recursive: true, force: true });
});

const withWindowsHarness = (body) => withHarness(wineEnv(), body, { path: wrapper, closeTimeoutMs: 30_000 });

const wssUrl = (host) => `wss://${host}:${front.address().port}/ws?token=${encodeURIComponent(token)}`;

async function startSession(harness, serverUrl) {
  const devices = await harness.call('list_audio_devices', {}, { timeoutMs: 60_000 });
  const mic = devices.find((d) => d.display_name === 'VirtualMic' && !d.is_monitor);
  assert.ok(mic, 'the test server\'s microphone');
  return harness.send('start_coaching', { micDevice: mic.name, serverUrl, mode: 'coaching' }, { timeoutMs: 30_000 });
}

describe('the network as the Windows user set it up, under Wine', () => {
  test('wss:// by the system\'s trust, and the upload through the system\'s proxy', { timeout: 180_000 }, async () => {
    certStore('add', 'Root');
    try {
      await withWindowsHarness(async (harness) => {
        // A name the certificate does not carry.
        const otherName = await startSession(harness, wssUrl('127.0.0.1'));
        assert.equal(otherName.ok, false, 'a certificate for another name is refused');
        assert.match(otherName.error, /TLS error/);

        const index = service.state.connections.length;
        const started = await startSession(harness, wssUrl('localhost'));
        assert.equal(started.ok, true, `the session over wss:// starts: ${started.error}`);
        await service.waitFor((state) => state.connections[index]?.readyAt != null,
          { timeoutMs: 20_000, what: 'a ready connection' });
        const tone = peer.play(peer.tone({ frequency: 440, seconds: 2, amplitude: 0.5 }), 'micsink');
        await tone.done;
        await sleep(300);
        const recording = await harness.call('stop_coaching', {}, { timeoutMs: 30_000 });
        assert.ok(service.state.connections[index].frames.length > 0, 'frames arrived over wss://');

        setProxy(`127.0.0.1:${proxy.address().port}`);
        const uploads = service.state.uploads.length;
        const before = proxied.length;
        // The service's address is the session's: https:// through the TLS front.
        const apiUrl = `https://localhost:${front.address().port}`;
        const id = await harness.call('upload_session', {
          wavPath: recording, apiUrl, token, duration: 2,
        }, { timeoutMs: 60_000 });
        const upload = service.state.uploads[uploads];
        assert.ok(upload, 'the service received the upload');
        assert.equal(id, upload.sessionId);
        const carried = proxied.slice(before);
        assert.equal(carried.length, 1, 'the upload went through the proxy');
        assert.deepEqual(carried[0], { method: 'CONNECT', url: `localhost:${front.address().port}` });
        assert.ok(!existsSync(unixPath(recording)), 'the recording is deleted after the upload');
      });
      // The authority distrusted by the user, in a new process: Wine reads
      // the certificate stores once per process.
      certStore('add', 'Disallowed');
      try {
        await withWindowsHarness(async (harness) => {
          const distrusted = await startSession(harness, wssUrl('localhost'));
          assert.equal(distrusted.ok, false, 'a distrusted authority is refused');
          assert.match(distrusted.error, /TLS error/);
        });
      } finally {
        certStore('remove', 'Disallowed');
      }
    } finally {
      certStore('remove', 'Root');
      setProxy(null);
    }
  });
});
