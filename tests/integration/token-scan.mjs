// Looks for access tokens where they must never be: the log files that a
// test run leaves under its HOME and XDG folders, the captured standard
// error of the programs it drove, and any other text a test collected.
// A token is looked for as it stands and in the forms it takes in a URL or
// a JSON string, so that an escaped copy does not slip through.
import assert from 'node:assert/strict';
import { existsSync, lstatSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

// Files larger than this are read only up to it: recordings, not logs.
const MAX_FILE_BYTES = 16 * 1024 * 1024;

/** Every form in which `secret` could appear in a log line. */
export function secretForms(secret) {
  const forms = new Set([secret, encodeURIComponent(secret), JSON.stringify(secret).slice(1, -1)]);
  return [...forms].filter((form) => form.length > 0);
}

/** Every regular file under `dir` (symbolic links are not followed). */
export function filesUnder(dir) {
  if (!existsSync(dir)) return [];
  const out = [];
  const walk = (path) => {
    const stat = lstatSync(path);
    if (stat.isDirectory()) {
      for (const name of readdirSync(path)) walk(join(path, name));
    } else if (stat.isFile()) {
      out.push(path);
    }
  };
  walk(dir);
  return out;
}

function readHead(path) {
  const bytes = readFileSync(path);
  return bytes.subarray(0, MAX_FILE_BYTES).toString('latin1');
}

/**
 * Where any of `secrets` appears: in a file under one of `dirs`, or in one
 * of `texts` ({name: text}, e.g. a program's captured standard error).
 * Gives {hits: [{where, form}], scanned: [file paths]}, the secret itself
 * left out, so a report can be printed without repeating the leak.
 */
export function findSecrets({ secrets, dirs = [], texts = {} }) {
  const forms = secrets.filter(Boolean).flatMap((secret, index) =>
    secretForms(secret).map((form) => ({ form, label: `secret #${index + 1}` })));
  assert.ok(forms.length > 0, 'no secret to look for');
  const hits = [];
  const scan = (where, text) => {
    // Files are read as latin1, so a UTF-8 form is matched byte for byte.
    for (const { form, label } of forms) {
      if (text.includes(form) || text.includes(Buffer.from(form, 'utf8').toString('latin1'))) {
        hits.push({ where, form: label });
      }
    }
  };
  const scanned = [];
  for (const dir of dirs) {
    for (const file of filesUnder(dir)) {
      scanned.push(file);
      scan(file, readHead(file));
    }
  }
  for (const [name, text] of Object.entries(texts)) scan(name, String(text));
  return { hits, scanned };
}

/**
 * Fails with the places (never the secret) when any secret appears; gives
 * the files it read, so that a caller can check that its logs were among
 * them.
 */
export function assertNoSecrets(options) {
  const { hits, scanned } = findSecrets(options);
  assert.deepEqual(hits, [], `a secret appears in:\n${hits.map((h) => `  ${h.where} (${h.form})`).join('\n')}`);
  return scanned;
}
