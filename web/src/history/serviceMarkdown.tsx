import type { ComponentProps } from 'react';
import Markdown, { type Components } from 'react-markdown';
import { externalWebUrl } from '../shell/links';
import { ExpandableText } from './ExpandableText';

// The Markdown parser slows down with the square of the number of blocks and
// containers it holds at once, costs a lot per line even then, and its
// recursion overflows the stack when blocks nest a few thousand deep. Text
// from the service is therefore parsed in short runs of top-level blocks,
// only so deep and only up to a total; whatever lies beyond those bounds is
// shown as plain text, a piece at a time, so that a megabyte of it costs the
// window no more than the first piece until the reader asks for more.
export const MARKDOWN_MAX_CHARS = 20_000;
export const MARKDOWN_MAX_LINES = 1_000;
export const MARKDOWN_MAX_RUN = 2_000;
export const MARKDOWN_MAX_DEPTH = 8;
/** How much of the plain rest each "Show more" adds. */
export const MARKDOWN_REST_PIECE_CHARS = 4_000;
/** Runs are cut at the first top-level break past this length. */
const MARKDOWN_RUN_TARGET = 1_000;

/**
 * How many block containers a line's prefix opens: each quote marker, each
 * list marker, and each two columns of indentation count as one.
 */
export function lineNesting(line: string): number {
  let depth = 0;
  let columns = 0;
  let i = 0;
  while (i < line.length) {
    const ch = line[i];
    if (ch === ' ' || ch === '\t') {
      columns += ch === '\t' ? 4 : 1;
      i += 1;
    } else if (ch === '>') {
      depth += 1;
      i += 1;
    } else {
      const marker = /^(?:[-*+]|\d{1,9}[.)])(?=[ \t]|$)/.exec(line.slice(i, i + 11));
      if (!marker) break;
      depth += 1;
      i += marker[0].length;
    }
  }
  return depth + Math.floor(columns / 2);
}

const FENCE = /^ {0,3}(`{3,}|~{3,})/;

/**
 * Splits service text into runs that the parser can take one by one (each
 * starts a top-level block: after a blank line, unindented, outside a code
 * fence) and the plain rest past the bounds.
 */
export function markdownRuns(text: string): { runs: string[]; rest: string } {
  const runs: string[] = [];
  let runStart = 0;
  let pos = 0;
  let fence = '';
  let previousBlank = false;
  let lines = 0;
  while (pos < text.length) {
    lines += 1;
    const lineEnd = text.indexOf('\n', pos);
    const next = lineEnd === -1 ? text.length : lineEnd + 1;
    const line = text.slice(pos, lineEnd === -1 ? text.length : lineEnd);
    const blank = line.trim() === '';
    const topLevelStart = previousBlank && !blank && !fence && !/^\s/.test(line);
    if (topLevelStart && pos - runStart >= MARKDOWN_RUN_TARGET) {
      runs.push(text.slice(runStart, pos));
      runStart = pos;
    }
    const beyondBounds = next - runStart > MARKDOWN_MAX_RUN || next > MARKDOWN_MAX_CHARS || lines > MARKDOWN_MAX_LINES;
    if (beyondBounds || lineNesting(line) > MARKDOWN_MAX_DEPTH) {
      if (pos > runStart) runs.push(text.slice(runStart, pos));
      return { runs, rest: text.slice(pos) };
    }
    const marker = FENCE.exec(line)?.[1];
    if (marker && !fence) fence = marker;
    else if (marker && marker[0] === fence[0] && marker.length >= fence.length) fence = '';
    previousBlank = blank;
    pos = next;
  }
  if (runStart < text.length) runs.push(text.slice(runStart));
  return { runs, rest: '' };
}

/**
 * Images in service text are not fetched (a remote image tells its server
 * who read the text, and when): each shows as a link with its description.
 */
function ImageAsLink({ src, alt }: ComponentProps<'img'>) {
  const url = typeof src === 'string' ? externalWebUrl(src) : null;
  const label = alt || 'image';
  return url ? <a href={url}>[{label}]</a> : <span>[{label}]</span>;
}

// Links keep their address: the page's link guard opens them (shell/links).
const SERVICE_COMPONENTS: Components = { img: ImageAsLink };

/** Markdown from the coaching service, within the parser's safe bounds. */
export function ServiceMarkdown({ text }: { text: string }) {
  const { runs, rest } = markdownRuns(text);
  return (
    <>
      {runs.map((run, i) => (
        <Markdown key={i} components={SERVICE_COMPONENTS}>
          {run}
        </Markdown>
      ))}
      {rest && (
        <div className="markdown-rest">
          <ExpandableText text={rest} pieceChars={MARKDOWN_REST_PIECE_CHARS} />
        </div>
      )}
    </>
  );
}
