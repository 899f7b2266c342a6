#!/usr/bin/env node
// Writes the page's side of the page-native contract, src/contract.gen.ts,
// from the one schema both sides follow (src/core/ipc/contract.json at the
// top of the tree). The web build runs it before tsc, so a command or an
// event that changes on the native side fails the page's type check
// wherever the page has not followed. With --check it writes nothing and
// fails when the committed file is not what the schema gives.
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const SCHEMA_PATH = resolve(here, '../../src/core/ipc/contract.json');
export const OUTPUT_PATH = resolve(here, '../src/contract.gen.ts');

/** How the page writes an argument of each kind the native readers know. */
const ARG_FORMS = {
  'required-text': (key) => `${key}: string`,
  'optional-text': (key) => `${key}?: string | null`,
  'optional-bool': (key) => `${key}?: boolean | null`,
  'text-list': (key) => `${key}: string[]`,
  integer: (key) => `${key}: number`,
  number: (key) => `${key}: number`,
};

function fail(message) {
  throw new Error(`contract schema: ${message}`);
}

function quoted(name) {
  return /^[A-Za-z_$][A-Za-z0-9_$]*$/.test(name) ? name : `'${name}'`;
}

function doc(text, indent) {
  return text ? `${indent}/** ${text} */\n` : '';
}

function uniqueNames(list, what, nameOf) {
  const seen = new Set();
  for (const item of list) {
    const name = nameOf(item);
    if (typeof name !== 'string' || name === '') fail(`a ${what} without a name`);
    if (seen.has(name)) fail(`${what} ${name} appears twice`);
    seen.add(name);
  }
}

function commandLines(command) {
  uniqueNames(command.args, `argument of ${command.name}`, (arg) => arg.key);
  const args = command.args.map((arg) => {
    const form = ARG_FORMS[arg.kind];
    if (!form) fail(`argument ${arg.key} of ${command.name} has the unknown kind ${arg.kind}`);
    return { text: form(arg.key), doc: arg.doc };
  });
  if (typeof command.result !== 'string') fail(`command ${command.name} has no result type`);
  const head = doc(command.doc, '  ');
  if (args.length === 0) return `${head}  ${quoted(command.name)}: { args: NoArgs; result: ${command.result} };\n`;
  if (args.every((arg) => !arg.doc) && args.length <= 2) {
    const inline = args.map((arg) => arg.text).join('; ');
    return `${head}  ${quoted(command.name)}: { args: { ${inline} }; result: ${command.result} };\n`;
  }
  const body = args.map((arg) => `${doc(arg.doc, '      ')}      ${arg.text};\n`).join('');
  return `${head}  ${quoted(command.name)}: {\n    args: {\n${body}    };\n    result: ${command.result};\n  };\n`;
}

/** The TypeScript text for a schema (the parsed JSON of contract.json). */
export function generateContract(schema) {
  const { types = [], commands = [], frameworkCommands = [], events = [] } = schema;
  uniqueNames(types, 'type', (type) => type.name);
  uniqueNames([...commands, ...frameworkCommands], 'command', (command) => command.name);
  uniqueNames(events, 'event', (event) => event.name);

  let out = '';
  out += '// Generated from src/core/ipc/contract.json by web/scripts/generate-contract.mjs;\n';
  out += '// do not edit. Change the schema, and the web build writes this file again.\n\n';
  out += '// ---------------------------------------------------------------------------\n';
  out += '// Shapes that cross the bridge\n\n';
  for (const type of types) {
    uniqueNames(type.fields, `field of ${type.name}`, (field) => field.name);
    out += doc(type.doc, '');
    out += `export interface ${type.name} {\n`;
    for (const field of type.fields) out += `${doc(field.doc, '  ')}  ${quoted(field.name)}: ${field.type};\n`;
    out += '}\n\n';
  }
  out += 'export type NoArgs = Record<string, never>;\n\n';
  out += '/** Every command the page may invoke: its argument object and its answer. */\n';
  out += 'export interface Commands {\n';
  for (const command of commands) out += commandLines(command);
  out += "  // The framework's own commands.\n";
  for (const command of frameworkCommands) out += commandLines(command);
  out += '}\n\n';
  out += '/** Every event the native side emits, with its payload. */\n';
  out += 'export interface Events {\n';
  for (const event of events) {
    if (typeof event.payload !== 'string') fail(`event ${event.name} has no payload type`);
    out += `${doc(event.doc, '  ')}  ${quoted(event.name)}: ${event.payload};\n`;
  }
  out += '}\n';
  return out;
}

export function readSchema(path = SCHEMA_PATH) {
  return JSON.parse(readFileSync(path, 'utf8'));
}

function main(argv) {
  const text = generateContract(readSchema());
  if (argv.includes('--check')) {
    let current = '';
    try {
      current = readFileSync(OUTPUT_PATH, 'utf8');
    } catch {
      // a missing file is as stale as a different one
    }
    if (current !== text) {
      console.error(`${OUTPUT_PATH} is not what ${SCHEMA_PATH} gives; run: node scripts/generate-contract.mjs`);
      return 1;
    }
    return 0;
  }
  let current = null;
  try {
    current = readFileSync(OUTPUT_PATH, 'utf8');
  } catch {
    // written below
  }
  // Unchanged text is not written again, so the file keeps its time stamp.
  if (current !== text) writeFileSync(OUTPUT_PATH, text);
  return 0;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = main(process.argv.slice(2));
}
