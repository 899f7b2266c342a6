import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { parseTip, SuggestionsPanel, TipText } from './tips';

describe('parseTip', () => {
  it.each([
    ['[Scale, Latency, Cache] → Mention the cache layer', { type: 'keywords', keywords: ['Scale', 'Latency', 'Cache'], sentence: 'Mention the cache layer' }],
    ['[Budget, Timeline] ask about both', { type: 'keywords', keywords: ['Budget', 'Timeline'] }],
    ['[ , ,  ] → Still say this', { type: 'keywords', keywords: [], sentence: 'Still say this' }],
    ['[a → b] → c', { type: 'keywords', keywords: ['a → b'] }],
    ['[a, b] →   ', { type: 'keywords', keywords: ['a', 'b'] }],
    ['They asked about scale → Talk about sharding → then caching', { type: 'arrow', before: 'They asked about scale', after: 'Talk about sharding → then caching' }],
    ['[unclosed → say this', { type: 'arrow', before: '[unclosed', after: 'say this' }],
    ['Note [a, b] → later', { type: 'arrow', before: 'Note [a, b]', after: 'later' }],
    ['Keep it short [really]', { type: 'plain', text: 'Keep it short [really]' }],
    ['[no close and no arrow', { type: 'plain', text: '[no close and no arrow' }],
  ])('%s', (text, expected) => {
    expect(parseTip(text)).toEqual(expected);
  });
});

describe('TipText and SuggestionsPanel', () => {
  it('renders each form with its elements', () => {
    const keywords = render(<TipText text="[One, Two, Three] → Say it" />).container;
    expect([...keywords.querySelectorAll('.tip-keywords .keyword')].map((el) => el.textContent)).toEqual(['One', 'Two', 'Three']);
    expect(keywords.querySelector('.say-this')?.textContent).toBe('Say it');

    const arrow = render(<TipText text="Context → Answer" />).container;
    // The sentence stands beside the context, not inside it (its own size).
    expect([...arrow.childNodes].map((node) => (node as Element).className ?? node.textContent)).toEqual(['tip-context', ' ', 'say-this']);
    expect(arrow.querySelector('.tip-context')?.textContent).toBe('Context');
    expect(arrow.querySelector('.say-this')?.textContent).toBe('Answer');

    const plain = render(<TipText text="Just breathe" />).container;
    expect(plain.innerHTML).toBe('Just breathe');
  });

  it('shows the empty text, the waiting line and the streaming tip by their rules', () => {
    const panel = (props: { suggestions?: string[]; streaming?: string; tipThinking?: boolean }) =>
      render(
        <SuggestionsPanel suggestions={props.suggestions ?? []} streaming={props.streaming ?? ''} tipThinking={props.tipThinking ?? false} emptyText="Nothing yet" />,
      ).container.firstElementChild as HTMLElement;

    expect(panel({}).textContent).toBe('Nothing yet');
    const waiting = panel({ suggestions: ['First'], tipThinking: true });
    expect([...waiting.children].map((el) => el.className)).toEqual(['suggestion', 'tip-thinking']);
    expect(waiting.lastElementChild?.textContent).toBe('Analyzing conversation...');
    const streaming = panel({ suggestions: ['First'], streaming: 'Grow', tipThinking: true });
    expect([...streaming.children].map((el) => el.className)).toEqual(['suggestion', 'suggestion streaming']);
    expect(SuggestionsPanel.displayName).toBe('SuggestionsPanel');
  });
});
