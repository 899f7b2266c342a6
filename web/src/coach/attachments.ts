// Turning a chosen or dropped file into plain text for a session's context or
// the profile's resume. The Word and spreadsheet readers are loaded on first use.
import { getDocument, GlobalWorkerOptions } from 'pdfjs-dist';
import pdfWorkerUrl from 'pdfjs-dist/build/pdf.worker.min.mjs?url';
import { invoke } from '../native';

// pdf.js parses in a worker; the worker script is one of the page's own
// bundled assets, so nothing is loaded from outside the program.
GlobalWorkerOptions.workerSrc = pdfWorkerUrl;

export const ATTACHMENT_EXTENSIONS = [
  'txt',
  'md',
  'pdf',
  'docx',
  'xlsx',
  'xls',
  'csv',
  'json',
  'xml',
  'html',
  'htm',
  'log',
] as const;

/** The accept list of every file input that takes an attachment. */
export const ACCEPT = ATTACHMENT_EXTENSIONS.map((ext) => `.${ext}`).join(',');

export const MAX_ATTACHMENT_BYTES = 5 * 1024 * 1024;

export const NO_TEXT_EXTRACTED = 'No text extracted from file';
export const UNSUPPORTED_DROP = 'Drop failed — unsupported drop type';

/** The part after the last ".", lower-cased; a name without a dot is its own extension. */
export function fileExtension(name: string): string {
  const dot = name.lastIndexOf('.');
  return (dot === -1 ? name : name.slice(dot + 1)).toLowerCase();
}

/** An error text, or undefined when the file is admitted. The type is checked before the size. */
export function validateAttachment(file: { name: string; size: number }): string | undefined {
  const ext = fileExtension(file.name);
  if (!(ATTACHMENT_EXTENSIONS as readonly string[]).includes(ext)) return `Unsupported file type: .${ext}`;
  if (file.size > MAX_ATTACHMENT_BYTES) {
    return `File too large (${(file.size / (1024 * 1024)).toFixed(1)} MB, max 5 MB)`;
  }
  return undefined;
}

async function pdfText(file: Blob): Promise<string> {
  const data = new Uint8Array(await file.arrayBuffer());
  const doc = await getDocument({ data }).promise;
  try {
    const pages: string[] = [];
    for (let number = 1; number <= doc.numPages; number++) {
      const page = await doc.getPage(number);
      const content = await page.getTextContent();
      pages.push(
        content.items
          .filter((item) => 'str' in item)
          .map((item) => (item as { str: string }).str)
          .join(' '),
      );
    }
    return pages.join('\n\n');
  } finally {
    void doc.destroy();
  }
}

async function docxText(file: Blob): Promise<string> {
  const mammoth = await import('mammoth');
  const arrayBuffer = await file.arrayBuffer();
  // The browser build of mammoth reads `arrayBuffer`, the Node build (tests) `buffer`.
  const input = { arrayBuffer, buffer: arrayBuffer } as unknown as Parameters<typeof mammoth.extractRawText>[0];
  const result = await mammoth.extractRawText(input);
  return result.value;
}

async function spreadsheetText(file: Blob, csv: boolean): Promise<string> {
  const XLSX = await import('xlsx');
  // A CSV file is decoded as UTF-8 first: given its raw bytes, SheetJS reads
  // them as single-byte characters and garbles every accented letter.
  const workbook = csv
    ? XLSX.read(await file.text(), { type: 'string' })
    : XLSX.read(new Uint8Array(await file.arrayBuffer()), { type: 'array' });
  const several = workbook.SheetNames.length > 1;
  const blocks: string[] = [];
  for (const name of workbook.SheetNames) {
    const text = XLSX.utils.sheet_to_csv(workbook.Sheets[name]);
    if (text.trim() === '') continue;
    blocks.push(several ? `[${name}]\n${text}` : text);
  }
  return blocks.join('\n\n');
}

/** The file's text by its extension; rejects with the reader's failure. */
export async function extractFileText(file: File): Promise<string> {
  switch (fileExtension(file.name)) {
    case 'pdf':
      return pdfText(file);
    case 'docx':
      return docxText(file);
    case 'xlsx':
    case 'xls':
      return spreadsheetText(file, false);
    case 'csv':
      return spreadsheetText(file, true);
    default:
      return file.text();
  }
}

/** The data of a drop, as far as `fileFromDrop` reads it. */
export interface DropData {
  files?: ArrayLike<File> | null;
  getData(format: string): string;
}

function fileUrlOfDrop(data: DropData): string | undefined {
  const uriList = (data.getData('text/uri-list') ?? '').trim();
  const firstUri = uriList.split('\n', 1)[0];
  if (firstUri.startsWith('file://')) return firstUri;
  const html = data.getData('text/html') ?? '';
  const href = /href="(file:\/\/[^"]*)"/.exec(html);
  if (href) return href[1];
  const bare = /file:\/\/\/[^<"]*/.exec(html);
  if (bare) {
    const url = bare[0].trim();
    if (url.startsWith('file://')) return url;
  }
  return undefined;
}

export const NETWORK_PATH_REFUSED = 'Drop refused — network paths are not read: ';

/** A drop refused on purpose; its message is shown as it stands. */
export class DropRefused extends Error {}

/**
 * Whether a path names a file on another host: a UNC path (\\host\share,
 * //host/share) or a device path (\\?\UNC\..., \\.\...), also behind
 * the "/" a file URL puts in front. Opening one makes the system contact that
 * host, and on Windows sign in to it with the user's credentials.
 */
export function isNetworkPath(path: string): boolean {
  return /^\/?[\\/]{2}/.test(path);
}

/**
 * The local path a file URL names; a drive path loses the "/" before its
 * letter. A URL naming a host, or a path that names one, is refused before
 * anything is read.
 */
export function pathOfFileUrl(url: string): string {
  const parsed = new URL(url);
  const decoded = decodeURIComponent(parsed.pathname);
  if (parsed.host !== '') throw new DropRefused(`${NETWORK_PATH_REFUSED}//${parsed.host}${decoded}`);
  if (isNetworkPath(decoded)) throw new DropRefused(NETWORK_PATH_REFUSED + decoded.replace(/^\/(?=[\\/]{2})/, ''));
  return /^\/[A-Za-z]:/.test(decoded) ? decoded.slice(1) : decoded;
}

function base64ToBytes(base64: string): Uint8Array<ArrayBuffer> {
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/**
 * What a drop carries: a file the user dragged from the desktop (its content
 * came with the drop), or only the path of one (a file URL), which is read
 * only once the user has confirmed it, since any web page can offer a drag
 * that names a local file.
 */
export type DroppedFile = { file: File } | { path: string; name: string };

/**
 * The file or file path a drop carries, or null when it carries neither.
 * Throws for a malformed URL or a network path. The drop's data is read at
 * once: the browser empties it once the drop handler returns.
 */
export function fileFromDrop(data: DropData): DroppedFile | null {
  const first = data.files && data.files.length > 0 ? data.files[0] : undefined;
  if (first) return { file: first };
  const url = fileUrlOfDrop(data);
  if (!url) return null;
  const path = pathOfFileUrl(url);
  return { path, name: path.split('/').pop() || 'file' };
}

/** Reads a dropped path through the native side, once the user has confirmed it. */
export async function readDroppedPath({ path, name }: { path: string; name: string }): Promise<File> {
  const base64 = await invoke('read_file_bytes', { path });
  return new File([base64ToBytes(base64)], name);
}
