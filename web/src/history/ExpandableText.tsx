import { useMemo, useState } from 'react';

/**
 * Cuts text into pieces of at most `size` code units: after the last line
 * feed in the piece's second half when there is one, else at the size itself,
 * never between the two halves of a surrogate pair. Joined, the pieces give
 * the text back.
 */
export function textPieces(text: string, size: number): string[] {
  const pieces: string[] = [];
  let start = 0;
  while (start < text.length) {
    let end = Math.min(start + size, text.length);
    if (end < text.length) {
      const lineEnd = text.lastIndexOf('\n', end - 1);
      if (lineEnd >= start + size / 2) end = lineEnd + 1;
      else if (end - 1 > start && isHighSurrogate(text.charCodeAt(end - 1))) end -= 1;
    }
    pieces.push(text.slice(start, end));
    start = end;
  }
  return pieces;
}

const isHighSurrogate = (code: number) => code >= 0xd800 && code <= 0xdbff;

export interface ExpandableTextProps {
  text: string;
  /** How many code units each click of "Show more" adds. */
  pieceChars: number;
  /** Block pieces for text with lines of its own, inline ones for a line. */
  pieceElement?: 'div' | 'span';
}

/**
 * Text drawn a piece at a time: the first piece shows, and each "Show more"
 * adds one more, so that no single click lays out more than a piece's worth,
 * however long the text.
 */
export function ExpandableText({ text, pieceChars, pieceElement = 'div' }: ExpandableTextProps) {
  const pieces = useMemo(() => textPieces(text, pieceChars), [text, pieceChars]);
  const [shown, setShown] = useState(1);
  const Piece = pieceElement;
  const visible = pieces.slice(0, shown);
  const left = text.length - visible.reduce((sum, piece) => sum + piece.length, 0);
  return (
    <>
      {visible.map((piece, i) => (
        <Piece key={i} className="text-piece">
          {piece}
        </Piece>
      ))}
      {left > 0 && (
        <button type="button" className="btn-link show-more" onClick={() => setShown((count) => count + 1)}>
          Show more ({left.toLocaleString('en-US')} more characters)
        </button>
      )}
    </>
  );
}
