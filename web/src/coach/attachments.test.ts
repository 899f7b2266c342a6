import { beforeAll, describe, expect, it } from 'vitest';
import type { MockNative } from '../native-mock';
import { fileOf, makeDocx, makePdf, makeWorkbook } from './testFiles';
import {
  ACCEPT,
  extractFileText,
  fileFromDrop,
  isNetworkPath,
  NETWORK_PATH_REFUSED,
  readDroppedPath,
  validateAttachment,
  type DropData,
} from './attachments';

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
  it('takes the first dropped file as it is, without the native side', () => {
    const first = fileOf('a', 'a.txt');
    expect(fileFromDrop(drop({ 'text/uri-list': 'file:///x.txt' }, [first, fileOf('b', 'b.txt')]))).toEqual({ file: first });
    expect(mock().callsOf('read_file_bytes')).toEqual([]);
  });

  it('gives a drive path from a uri-list, decoding escaped blanks, and reads nothing', () => {
    expect(fileFromDrop(drop({ 'text/uri-list': 'file:///C:/My%20Docs/cv.txt\r\nfile:///C:/other.txt' }))).toEqual({
      path: 'C:/My Docs/cv.txt',
      name: 'cv.txt',
    });
    expect(mock().callsOf('read_file_bytes')).toEqual([]);
  });

  it('finds the file URL in dropped HTML, by href first and else as bare text', () => {
    const paths = [
      '<a href="http://x">x</a><a href="file:///D:/Work%20Files/a.md">a</a>',
      '<p>file:///home/ada/My%20CV.pdf </p>',
      '<p>file:///tmp/</p>',
    ].map((html) => fileFromDrop(drop({ 'text/html': html })));
    expect(paths).toEqual([
      { path: 'D:/Work Files/a.md', name: 'a.md' },
      { path: '/home/ada/My CV.pdf', name: 'My CV.pdf' },
      { path: '/tmp/', name: 'file' },
    ]);
  });

  it('gives nothing for a drop of plain text or a web address', () => {
    expect(fileFromDrop(drop({ 'text/plain': 'hello' }))).toBeNull();
    expect(fileFromDrop(drop({ 'text/uri-list': 'https://example.com/cv.pdf' }))).toBeNull();
  });

  it.each([
    ['file:////host/share/cv.txt', '//host/share/cv.txt'],
    ['file://host/share/cv.txt', '//host/share/cv.txt'],
    ['file:///%5C%5Chost%5Cshare%5Ccv.txt', '\\\\host\\share\\cv.txt'],
    ['file:///%5C%5C%3F%5CUNC%5Chost%5Cshare%5Ccv.txt', '\\\\?\\UNC\\host\\share\\cv.txt'],
    ['file:///%2F%2Fhost/share/cv.txt', '//host/share/cv.txt'],
  ])('refuses the network path of %s', (url, shown) => {
    expect(() => fileFromDrop(drop({ 'text/uri-list': url }))).toThrow(`${NETWORK_PATH_REFUSED}${shown}`);
    expect(mock().callsOf('read_file_bytes')).toEqual([]);
  });

  it('keeps local paths that only look unusual', () => {
    expect(isNetworkPath('/home/ada/cv.txt')).toBe(false);
    expect(isNetworkPath('C:/Users/ada/cv.txt')).toBe(false);
    expect(fileFromDrop(drop({ 'text/uri-list': 'file://localhost/home/ada/cv.txt' }))).toEqual({
      path: '/home/ada/cv.txt',
      name: 'cv.txt',
    });
  });
});

describe('readDroppedPath', () => {
  it('reads the confirmed path through the native side into a file of that name', async () => {
    mock().handle('read_file_bytes', () => btoa('hello'));
    const file = await readDroppedPath({ path: 'C:/My Docs/cv.txt', name: 'cv.txt' });
    expect(mock().callsOf('read_file_bytes').map((call) => call.args)).toEqual([{ path: 'C:/My Docs/cv.txt' }]);
    expect([file.name, file.type, await file.text()]).toEqual(['cv.txt', '', 'hello']);
  });

  it('fails with the native error text when the file cannot be read', async () => {
    await expect(readDroppedPath({ path: 'C:/gone.txt', name: 'gone.txt' })).rejects.toBe(
      'read C:/gone.txt: No such file or directory',
    );
  });
});
