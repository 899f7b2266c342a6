import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { MARKDOWN_MAX_CHARS, MARKDOWN_MAX_DEPTH, markdownRuns, ServiceMarkdown } from './serviceMarkdown';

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
    const root = show(`# Summary\n\nFine start.\n\n${text}`);
    expect(root.querySelector('h1')?.textContent).toBe('Summary');
    expect(deepestQuote(root)).toBeLessThanOrEqual(MARKDOWN_MAX_DEPTH + 1);
    const rest = root.querySelector('.markdown-rest')?.textContent ?? '';
    expect(rest.length).toBeGreaterThan(text.length / 2);
    expect(text.endsWith(rest)).toBe(true);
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
