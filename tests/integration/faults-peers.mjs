// Misbehaving peers for the fault tests and the back-pressure script: a
// coaching service that answers the handshake and "ready", then stops
// reading; an upload server that drops the connection halfway through the
// body.
import { createHash } from 'node:crypto';
import { createServer } from 'node:net';

const WS_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

/** An unmasked server text frame. */
function textFrame(text) {
  const payload = Buffer.from(text, 'utf8');
  let header;
  if (payload.length < 126) {
    header = Buffer.from([0x81, payload.length]);
  } else if (payload.length < 65536) {
    header = Buffer.alloc(4);
    header[0] = 0x81;
    header[1] = 126;
    header.writeUInt16BE(payload.length, 2);
  } else {
    header = Buffer.alloc(10);
    header[0] = 0x81;
    header[1] = 127;
    header.writeBigUInt64BE(BigInt(payload.length), 2);
  }
  return Buffer.concat([header, payload]);
}

/** Whether `bytes` holds one whole client frame; gives its end offset. */
function frameEnd(bytes) {
  if (bytes.length < 2) return -1;
  let length = bytes[1] & 0x7f;
  let offset = 2;
  if (length === 126) {
    if (bytes.length < 4) return -1;
    length = bytes.readUInt16BE(2);
    offset = 4;
  } else if (length === 127) {
    if (bytes.length < 10) return -1;
    length = Number(bytes.readBigUInt64BE(2));
    offset = 10;
  }
  if (bytes[1] & 0x80) offset += 4;
  return bytes.length >= offset + length ? offset + length : -1;
}

/**
 * A service that completes the upgrade, reads the start message, answers
 * "ready", then never reads again. It keeps writing a transcript line every
 * second so that the client's heartbeat stays satisfied: only its reading
 * stalls. `bytesRead` is what it took from the socket before it stopped.
 */
export async function startSlowReader() {
  const peer = { sockets: new Set(), bytesRead: 0, readyAt: null };
  const server = createServer((socket) => {
    peer.sockets.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => peer.sockets.delete(socket));
    let buffered = Buffer.alloc(0);
    let upgraded = false;
    const onData = (chunk) => {
      peer.bytesRead += chunk.length;
      buffered = Buffer.concat([buffered, chunk]);
      if (!upgraded) {
        const end = buffered.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buffered.subarray(0, end).toString('latin1');
        buffered = buffered.subarray(end + 4);
        const key = /sec-websocket-key:\s*(\S+)/i.exec(head)?.[1] ?? '';
        const accept = createHash('sha1').update(key + WS_GUID).digest('base64');
        socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
          + `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
        upgraded = true;
      }
      if (frameEnd(buffered) < 0) return;
      // The start message is in: answer, then read no more.
      socket.off('data', onData);
      socket.pause();
      socket.write(textFrame(JSON.stringify({ type: 'ready', tracking_id: 'trk-slow' })));
      peer.readyAt = Date.now();
      const timer = setInterval(() => {
        socket.write(textFrame(JSON.stringify({ type: 'transcript', speaker: 'Them', text: '...', final: false })));
      }, 1000);
      socket.on('close', () => clearInterval(timer));
    };
    socket.on('data', onData);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  peer.url = `ws://127.0.0.1:${server.address().port}/ws?token=t`;
  peer.close = () => new Promise((resolve) => {
    for (const socket of peer.sockets) socket.destroy();
    server.close(() => resolve());
  });
  return peer;
}

/**
 * An HTTP server that reads `afterBytes` of a request's body and then
 * resets the connection, never answering.
 */
export async function startDroppingUploadServer({ afterBytes = 8192 } = {}) {
  const peer = { dropped: 0 };
  const server = createServer((socket) => {
    let seen = 0;
    socket.on('error', () => {});
    socket.on('data', (chunk) => {
      seen += chunk.length;
      if (seen >= afterBytes) {
        peer.dropped += 1;
        socket.resetAndDestroy();
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  peer.url = `http://127.0.0.1:${server.address().port}`;
  peer.close = () => new Promise((resolve) => server.close(() => resolve()));
  return peer;
}
