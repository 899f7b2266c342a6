// The command harness's answer lines: every line is JSON, and each answer
// carries the request's id as it was written.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { test } from 'node:test';

import { HARNESS_PATH } from './harness.mjs';

/** Sends raw request lines, closes the input and returns the output lines. */
function runHarness(lines) {
  return new Promise((resolve, reject) => {
    const child = spawn(HARNESS_PATH, [], { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (text) => {
      out += text;
    });
    const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
    child.on('error', reject);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      if (code !== 0) reject(new Error(`harness exited (code ${code}, signal ${signal})`));
      else resolve(out.split('\n').filter((line) => line !== ''));
    });
    child.stdin.end(lines.map((line) => `${line}\n`).join(''));
  });
}

test('ids are echoed as written, or as null when they cannot be', { timeout: 20_000 }, async () => {
  const cases = [
    ['1e400', '1e400'],
    ['-1E999', '-1E999'],
    ['123456789012345678901234567890', '123456789012345678901234567890'],
    ['1.50', '1.50'],
    ['7', '7'],
    ['"seven"', '"seven"'],
    ['null', 'null'],
    ['[1e400]', 'null'],
  ];
  const lines = await runHarness(cases.map(([id]) => `{"id": ${id}, "cmd": "stop_device_scan"}`));
  assert.equal(lines.length, cases.length);
  lines.forEach((line, i) => {
    const answer = JSON.parse(line); // every line must be JSON
    assert.equal(answer.ok, true, line);
    assert.ok(line.startsWith(`{"id":${cases[i][1]},`), `${line} should echo ${cases[i][1]}`);
  });
});
