import type { SessionRecord } from '../api';

/** The creation time in the page's locale; a text that is not a date is shown as it came. */
export function formatSessionDate(createdAt: string): string {
  const date = new Date(createdAt);
  if (Number.isNaN(date.getTime())) return createdAt;
  return date.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

/** "m:ss"; "—" for a session without a length. */
export function formatDuration(seconds: number | null | undefined): string {
  if (!seconds) return '—';
  const minutes = Math.floor(seconds / 60);
  const rest = Math.floor(seconds % 60);
  return `${minutes}:${rest.toString().padStart(2, '0')}`;
}

export function badgeClass(status: string): string {
  if (status === 'completed') return 'status-badge badge-ok';
  if (status === 'error') return 'status-badge badge-err';
  return 'status-badge badge-pending';
}

export const SCORE_KEYS = ['overall', 'clarity', 'confidence', 'relevance', 'structure'] as const;
export type ScoreKey = (typeof SCORE_KEYS)[number];

export function scoreLevel(score: number): 'high' | 'mid' | 'low' {
  if (score >= 80) return 'high';
  if (score >= 60) return 'mid';
  return 'low';
}

/** The present scores in their fixed order; a 0 counts, a null or missing one does not. */
export function presentScores(scores: SessionRecord['scores']): Array<[ScoreKey, number]> {
  if (!scores) return [];
  const present: Array<[ScoreKey, number]> = [];
  for (const key of SCORE_KEYS) {
    const value = scores[key];
    if (value !== undefined && value !== null) present.push([key, value]);
  }
  return present;
}

export interface TranscriptTurn {
  speaker?: 'You' | 'Them' | 'Interviewer';
  text: string;
}

/** The transcript's lines that show: split at line feeds, the empty ones left out. */
export function transcriptLines(transcript: string): string[] {
  return transcript.split('\n').filter((line) => line !== '');
}

/** A line's speaker label, when it starts with one directly followed by ":". */
export function parseTurn(line: string): TranscriptTurn {
  const match = /^(You|Them|Interviewer):\s*/.exec(line);
  return match ? { speaker: match[1] as TranscriptTurn['speaker'], text: line.slice(match[0].length) } : { text: line };
}

export function transcriptTurns(transcript: string): TranscriptTurn[] {
  return transcriptLines(transcript).map(parseTurn);
}

/** A transcript page holds at most this many lines... */
export const TRANSCRIPT_PAGE_LINES = 500;
/** ...and at most about this many characters as first drawn. */
export const TRANSCRIPT_PAGE_CHARS = 50_000;
/** A longer line shows this much at first, and this much more per "Show more". */
export const TRANSCRIPT_LINE_PIECE_CHARS = 2_000;

/** The transcript's pages: where each starts in the text and at which line. */
export interface TranscriptPages {
  /** Offset in the text of each page's first line. */
  offsets: number[];
  /** Index, among the lines that show, of each page's first line. */
  firstLines: number[];
  /** How many lines show in all. */
  lineCount: number;
}

/**
 * Cuts the transcript into pages without splitting it: a page ends at its
 * line bound or before the line that would take it past its character bound
 * (a long line counting only the piece it first shows); every page holds at
 * least one line. Only the page on screen is ever split into lines.
 */
export function transcriptPages(transcript: string): TranscriptPages {
  const pages: TranscriptPages = { offsets: [], firstLines: [], lineCount: 0 };
  let count = 0;
  let chars = 0;
  for (let pos = 0; pos < transcript.length; ) {
    let end = transcript.indexOf('\n', pos);
    if (end === -1) end = transcript.length;
    if (end > pos) {
      const drawn = Math.min(end - pos, TRANSCRIPT_LINE_PIECE_CHARS);
      if (pages.lineCount === 0 || count === TRANSCRIPT_PAGE_LINES || chars + drawn > TRANSCRIPT_PAGE_CHARS) {
        pages.offsets.push(pos);
        pages.firstLines.push(pages.lineCount);
        count = 0;
        chars = 0;
      }
      count += 1;
      chars += drawn;
      pages.lineCount += 1;
    }
    pos = end + 1;
  }
  return pages;
}

/** The lines of one page. */
export function transcriptPageLines(transcript: string, pages: TranscriptPages, page: number): string[] {
  const end = page + 1 < pages.offsets.length ? pages.offsets[page + 1] : transcript.length;
  return transcriptLines(transcript.slice(pages.offsets[page], end));
}
