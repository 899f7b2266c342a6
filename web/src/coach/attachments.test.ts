import { beforeAll, describe, expect, it } from 'vitest';
import type { MockNative } from '../native-mock';
import { fileOf, makeDocx, makePdf, makeWorkbook } from './testFiles';
import { ACCEPT, extractFileText, fileFromDrop, validateAttachment, type DropData } from './attachments';

const mock = () => window.__VANTORELL_IPC__ as MockNative;

beforeAll(async () => {
  // jsdom has no Worker: pdf.js then runs its worker code in the page, found here.
  (globalThis as { pdfjsWorker?: unknown }).pdfjsWorker = await import('pdfjs-dist/build/pdf.worker.mjs');
});

describe('validateAttachment', () => {
  it.each([
    ['notes.txt', 5 * 1024 * 1024, undefined],
    ['notes.txt', 5 * 1024 * 1024 + 1, 'File too large (5.0 MB, max 5 MB)'],
    ['big.pdf', 7.25 * 1024 * 1024, 'File too large (7.3 MB, max 5 MB)'],
    ['movie.mp4', 50 * 1024 * 1024, 'Unsupported file type: .mp4'],
    ['CV.PDF', 10, undefined],
    ['README', 10, 'Unsupported file type: .readme'],
    ['archive.', 10, 'Unsupported file type: .'],
  ])('%s of %d bytes', (name, size, expected) => {
    expect(validateAttachment({ name, size })).toBe(expected);
  });

  it('accepts exactly the admitted extensions', () => {
    expect(ACCEPT).toBe('.txt,.md,.pdf,.docx,.xlsx,.xls,.csv,.json,.xml,.html,.htm,.log');
  });
});

describe('extractFileText', () => {
  it('joins a PDF page’s text items with blanks and its pages with blank lines', async () => {
    const pdf = makePdf([['Hello', 'World'], ['Second page']]);
    expect(await extractFileText(fileOf(pdf, 'CV.PDF'))).toBe('Hello World\n\nSecond page');
  });

  it('gives nothing but white space for a PDF whose pages hold no text', async () => {
    expect((await extractFileText(fileOf(makePdf([[], []]), 'blank.pdf'))).trim()).toBe('');
  });

  it('reads the raw text of a Word document', async () => {
    expect((await extractFileText(fileOf(makeDocx(['First line', 'Second line']), 'cv.docx'))).trim()).toBe(
      'First line\n\nSecond line',
    );
  });

  it('rejects a corrupt Word document', async () => {
    await expect(extractFileText(fileOf('not a zip', 'cv.docx'))).rejects.toBeTruthy();
  });

  it('heads each non-empty sheet of a workbook with several sheets by its name', async () => {
    const book = makeWorkbook({ Skills: [['Skill', 'Years'], ['Go', 3]], Empty: [], Notes: [['ok']] }, 'xlsx');
    expect(await extractFileText(fileOf(book, 'skills.xlsx'))).toBe('[Skills]\nSkill,Years\nGo,3\n\n[Notes]\nok');
  });

  it('gives the CSV alone for a workbook of one sheet, also in the old format', async () => {
    expect(await extractFileText(fileOf(makeWorkbook({ Only: [['a', 'b'], [1, 2]] }, 'xls'), 'old.xls'))).toBe(
      'a,b\n1,2',
    );
  });

  it('reads a CSV file as a one-sheet workbook and other text as UTF-8', async () => {
    expect(await extractFileText(fileOf('name,role\nZoë,Ingénieur\n', 'team.csv'))).toBe('name,role\nZoë,Ingénieur');
    expect(await extractFileText(fileOf('Größe → 5', 'notes.md'))).toBe('Größe → 5');
  });
});

function drop(data: Record<string, string>, files: File[] = []): DropData {
  return { files, getData: (format) => data[format] ?? '' };
}

describe('fileFromDrop', () => {
  it('takes the first dropped file as it is', async () => {
    const first = fileOf('a', 'a.txt');
    expect(await fileFromDrop(drop({ 'text/uri-list': 'file:///x.txt' }, [first, fileOf('b', 'b.txt')]))).toBe(first);
  });

  it('reads a drive path from a uri-list through the native side, decoding escaped blanks', async () => {
    mock().handle('read_file_bytes', () => btoa('hello'));
    const file = await fileFromDrop(drop({ 'text/uri-list': 'file:///C:/My%20Docs/cv.txt\r\nfile:///C:/other.txt' }));
    expect(mock().callsOf('read_file_bytes').map((call) => call.args)).toEqual([{ path: 'C:/My Docs/cv.txt' }]);
    expect(file?.name).toBe('cv.txt');
    expect(file?.type).toBe('');
    expect(await file?.text()).toBe('hello');
  });

  it('finds the file URL in dropped HTML, by href first and else as bare text', async () => {
    mock().handle('read_file_bytes', () => btoa('x'));
    await fileFromDrop(drop({ 'text/html': '<a href="http://x">x</a><a href="file:///D:/Work%20Files/a.md">a</a>' }));
    await fileFromDrop(drop({ 'text/html': '<p>file:///home/ada/My%20CV.pdf </p>' }));
    await fileFromDrop(drop({ 'text/html': '<p>file:///tmp/</p>' })).then((file) => expect(file?.name).toBe('file'));
    expect(mock().callsOf('read_file_bytes').map((call) => call.args.path)).toEqual([
      'D:/Work Files/a.md',
      '/home/ada/My CV.pdf',
      '/tmp/',
    ]);
  });

  it('gives nothing for a drop of plain text or a web address', async () => {
    expect(await fileFromDrop(drop({ 'text/plain': 'hello' }))).toBeNull();
    expect(await fileFromDrop(drop({ 'text/uri-list': 'https://example.com/cv.pdf' }))).toBeNull();
  });

  it('fails with the native error text when the file cannot be read', async () => {
    await expect(fileFromDrop(drop({ 'text/uri-list': 'file:///C:/gone.txt' }))).rejects.toBe(
      'read C:/gone.txt: No such file or directory',
    );
  });
});
