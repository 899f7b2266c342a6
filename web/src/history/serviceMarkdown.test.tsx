import { fireEvent, render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { MARKDOWN_MAX_CHARS, MARKDOWN_MAX_DEPTH, MARKDOWN_REST_PIECE_CHARS, markdownRuns, ServiceMarkdown } from './serviceMarkdown';
import { textPieces } from './ExpandableText';

const show = (text: string) => render(<ServiceMarkdown text={text} />).container;

function deepestQuote(root: Element): number {
  let deepest = 0;
  for (const quote of root.querySelectorAll('blockquote')) {
    let depth = 0;
    for (let el: Element | null = quote; el && el !== root; el = el.parentElement) if (el.tagName === 'BLOCKQUOTE') depth += 1;
    deepest = Math.max(deepest, depth);
  }
  return deepest;
}

describe('ServiceMarkdown', () => {
  it.each([
    ['one line of 50,000 quote markers', '>'.repeat(50_000) + ' deep'],
    ['20 KB of quote lines nesting one deeper each line', Array.from({ length: 200 }, (_, i) => '>'.repeat(i) + ' x').join('\n')],
    ['a list nesting one deeper each line', Array.from({ length: 3_000 }, (_, i) => ' '.repeat(i * 2) + '- item').join('\n')],
  ])('shows %s as plain text past the nesting bound', (_case, text) => {
    const full = `# Summary\n\nFine start.\n\n${text}`;
    const root = show(full);
    expect(root.querySelector('h1')?.textContent).toBe('Summary');
    expect(deepestQuote(root)).toBeLessThanOrEqual(MARKDOWN_MAX_DEPTH + 1);
    const { rest } = markdownRuns(full);
    expect(rest.length).toBeGreaterThan(text.length / 2);
    expect(text.endsWith(rest)).toBe(true);
    const firstPiece = root.querySelector('.markdown-rest .text-piece')?.textContent ?? '';
    expect(firstPiece.length).toBeGreaterThan(0);
    expect(rest.startsWith(firstPiece)).toBe(true);
  });

  it('parses ordinary text whole, in runs that lose nothing and keep code fences together', () => {
    const fenced = '```\ncode\n\nmore code\n```';
    const paragraphs = Array.from({ length: 60 }, (_, i) => `Paragraph ${i} with **bold** text in it.`).join('\n\n');
    const text = `${paragraphs}\n\n${fenced}\n\n- a\n- b\n`;
    const { runs, rest } = markdownRuns(text);
    expect(rest).toBe('');
    expect(runs.length).toBeGreaterThan(1);
    expect(runs.join('')).toBe(text);
    expect(runs.filter((run) => run.includes('```'))).toHaveLength(1);
    const root = show(text);
    expect(root.querySelectorAll('strong')).toHaveLength(60);
    expect(root.querySelector('pre code')?.textContent).toBe('code\n\nmore code\n');
    expect(root.querySelector('.markdown-rest')).toBeNull();
  });

  it('shows the part beyond the length bound as plain text from a line start', () => {
    const line = 'Some **plain** words in a line that goes on.\n';
    const text = line.repeat(Math.ceil((MARKDOWN_MAX_CHARS * 2) / line.length));
    const { runs, rest } = markdownRuns(text);
    expect(runs.join('') + rest).toBe(text);
    expect(runs.join('').length).toBeLessThanOrEqual(MARKDOWN_MAX_CHARS);
    expect(rest.startsWith('Some **plain**')).toBe(true);
  });

  it('shows a megabyte past the bounds a piece at a time, each "Show more" adding one', () => {
    const line = 'Plain words past the bounds, line after line.\n';
    const text = line.repeat(Math.ceil((1024 * 1024) / line.length));
    const root = show(text);
    const pieces = () => [...root.querySelectorAll('.markdown-rest .text-piece')].map((el) => el.textContent ?? '');
    const { rest } = markdownRuns(text);
    expect(pieces()).toHaveLength(1);
    expect(pieces()[0].length).toBeLessThanOrEqual(MARKDOWN_REST_PIECE_CHARS);
    // Cut after a line feed, so that a piece ends where a line ends.
    expect(pieces()[0].endsWith('\n')).toBe(true);
    const button = () => root.querySelector<HTMLButtonElement>('.markdown-rest .show-more');
    expect(button()?.textContent).toBe(`Show more (${(rest.length - pieces()[0].length).toLocaleString('en-US')} more characters)`);
    fireEvent.click(button()!);
    fireEvent.click(button()!);
    expect(pieces()).toHaveLength(3);
    expect(rest.startsWith(pieces().join(''))).toBe(true);
  });

  it('shows images as links to their address without loading them', () => {
    const root = show('Look ![tracking pixel](https://tracker.example/p.png?u=1) and ![](/local.png) and [site](https://example.com)');
    expect(root.querySelector('img')).toBeNull();
    expect([...root.querySelectorAll('a')].map((a) => `${a.textContent} ${a.getAttribute('href')}`)).toEqual([
      '[tracking pixel] https://tracker.example/p.png?u=1',
      'site https://example.com',
    ]);
    expect(root.textContent).toContain('[image]');
  });
});

describe('textPieces', () => {
  it.each([
    ['a line feed in the second half', 'abcdefg\nhijklmnop', 10, ['abcdefg\n', 'hijklmnop']],
    ['a line feed too early to cut at', 'ab\ncdefghijklmnop', 10, ['ab\ncdefghi', 'jklmnop']],
    ['a surrogate pair at the cut', 'abcdefghi😀xyz', 10, ['abcdefghi', '😀xyz']],
    ['a text that fits', 'short', 10, ['short']],
    ['an empty text', '', 10, []],
  ])('cuts at %s and loses nothing', (_case, text, size, expected) => {
    const pieces = textPieces(text, size);
    expect(pieces).toEqual(expected);
    expect(pieces.join('')).toBe(text);
  });
});
