// Dropped files as the window reads them: only up to the attachment limit,
// judged on the file's size before a byte is read, and off the thread that
// answers the window's other commands.
import assert from 'node:assert/strict';
import { closeSync, mkdtempSync, openSync, rmSync, writeFileSync, ftruncateSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { withHarness } from './harness.mjs';

const LIMIT = 5 * 1024 * 1024;
let root;

before(() => {
  root = mkdtempSync(join(tmpdir(), 'vantorell-read-'));
});
after(() => rmSync(root, { recursive: true, force: true }));

function sparseFile(name, size) {
  const path = join(root, name);
  const fd = openSync(path, 'w');
  ftruncateSync(fd, size);
  closeSync(fd);
  return path;
}

test('files up to the attachment limit are read; larger ones are refused unread', async () => {
  const atLimit = join(root, 'notes.txt');
  const bytes = Buffer.alloc(LIMIT, 'n');
  writeFileSync(atLimit, bytes);
  // 64 GiB that reading would take minutes and all memory for: refused at once.
  const huge = sparseFile('disk.img.txt', 64 * 1024 ** 3);
  const justOver = sparseFile('over.txt', LIMIT + 1);
  await withHarness({ PATH: '/usr/bin:/bin', HOME: root, XDG_DATA_HOME: join(root, 'data') }, async (harness) => {
    const [read, refusedHuge, refusedOver, other] = await Promise.all([
      harness.send('read_file_bytes', { path: atLimit }),
      harness.send('read_file_bytes', { path: huge }),
      harness.send('read_file_bytes', { path: justOver }),
      harness.send('stop_device_scan', {}),
    ]);
    assert.equal(read.ok, true, read.error);
    assert.ok(Buffer.from(read.value, 'base64').equals(bytes));
    assert.equal(refusedHuge.error, `read ${huge}: File too large`);
    assert.equal(refusedOver.error, `read ${justOver}: File too large`);
    assert.equal(other.ok, true, 'other commands are answered beside the reads');
  });
});
