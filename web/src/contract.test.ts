// The page follows the native side through one schema: the committed
// contract must be what the schema gives, and a schema change that the page
// does not follow must fail the page's type check (which the web build runs).
import ts from 'typescript';
import { describe, expect, it } from 'vitest';
import { OUTPUT_PATH, generateContract, readSchema } from '../scripts/generate-contract.mjs';

interface Schema {
  commands: { name: string; args: { key: string; kind: string }[] }[];
  events: { name: string; payload: string }[];
  types: { name: string; fields: { name: string; type: string }[] }[];
}

// The page's files, found from the generated contract's place (src/ in the web root).
const webRoot = OUTPUT_PATH.replace(/[\\/]src[\\/]contract\.gen\.ts$/, '');
const inWeb = (path: string) => `${webRoot}/${path}`;
const isContract = (file: string) => ts.sys.resolvePath(file) === ts.sys.resolvePath(OUTPUT_PATH);

function schema(): Schema {
  return readSchema() as Schema;
}

let previous: ts.Program | undefined;

/** The type errors of `roots` (page files) when the contract is generated from `changed`. */
function typeErrorsWith(changed: Schema, roots: string[]): string[] {
  const config = ts.getParsedCommandLineOfConfigFile(inWeb('tsconfig.json'), {}, {
    ...ts.sys,
    onUnRecoverableConfigFileDiagnostic: () => {},
  });
  if (!config) throw new Error('no tsconfig');
  const host = ts.createCompilerHost(config.options);
  const contractText = generateContract(changed);
  const readFile = host.readFile.bind(host);
  host.readFile = (file) => (isContract(file) ? contractText : readFile(file));
  const getSourceFile = host.getSourceFile.bind(host);
  host.getSourceFile = (file, language, onError) =>
    isContract(file)
      ? ts.createSourceFile(file, contractText, language)
      : getSourceFile(file, language, onError);
  // The page's declarations (the build's environment) and the pages named.
  const declarations = config.fileNames.filter((file) => file.endsWith('.d.ts'));
  const program = ts.createProgram(
    [...declarations, ...roots.map((root) => inWeb(`src/${root}`))],
    config.options,
    host,
    previous, // reuses the parsed libraries of the last check
  );
  previous = program;
  return ts
    .getPreEmitDiagnostics(program)
    .map((d) => `${d.file ? d.file.fileName.slice(webRoot.length + 1) : ''}: ${ts.flattenDiagnosticMessageText(d.messageText, '\n')}`);
}

const SETUP_PAGES = ['setup/AudioSetupView.tsx', 'setup/AutoSetupDialog.tsx'];

describe('the page-native contract', () => {
  it('is committed as the schema gives it', () => {
    expect(ts.sys.readFile(OUTPUT_PATH)).toBe(generateContract(readSchema()));
  });

  it(
    'fails the page type check when a command or an event changes and the page does not follow',
    () => {
      expect(typeErrorsWith(schema(), SETUP_PAGES)).toEqual([]);

      const renamedKey = schema();
      const startCapture = renamedKey.commands.find((c) => c.name === 'start_capture')!;
      startCapture.args[0].key = 'microphone';
      expect(typeErrorsWith(renamedKey, SETUP_PAGES).join('\n')).toMatch(/setup\/\S+\.tsx?: .*micDevice/);

      const renamedCommand = schema();
      renamedCommand.commands.find((c) => c.name === 'stop_device_scan')!.name = 'end_device_scan';
      expect(typeErrorsWith(renamedCommand, SETUP_PAGES).join('\n')).toMatch(/setup\/\S+\.tsx?: .*stop_device_scan/);

      const reshapedPayload = schema();
      reshapedPayload.types.find((t) => t.name === 'ScanRound')!.fields[0].name = 'levels';
      expect(typeErrorsWith(reshapedPayload, SETUP_PAGES).join('\n')).toMatch(/setup\/\S+\.tsx?: .*devices/);
    },
    120_000,
  );

  it('refuses a schema it cannot state for the page', () => {
    const unknownKind = schema();
    unknownKind.commands[1].args[0].kind = 'list-of-numbers';
    expect(() => generateContract(unknownKind)).toThrow(/unknown kind list-of-numbers/);
    const twice = schema();
    twice.events.push({ ...twice.events[0] });
    expect(() => generateContract(twice)).toThrow(/appears twice/);
  });
});
