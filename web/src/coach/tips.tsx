import { memo, useEffect, useRef, type Ref, type SyntheticEvent } from 'react';

export type ParsedTip =
  | { type: 'keywords'; keywords: string[]; sentence?: string }
  | { type: 'arrow'; before: string; after: string }
  | { type: 'plain'; text: string };

const ARROW = '→';

/**
 * Tells the service's three tip forms apart: "[a, b] → say this", "context →
 * say this", and plain text. Only the first "]" and the first arrow count.
 */
export function parseTip(text: string): ParsedTip {
  const close = text.indexOf(']');
  const arrow = text.indexOf(ARROW);
  if (text.startsWith('[') && close !== -1) {
    const keywords = text
      .slice(1, close)
      .split(',')
      .map((piece) => piece.trim())
      .filter((piece) => piece !== '');
    const sentence = arrow > close ? text.slice(arrow + ARROW.length).trim() : '';
    return sentence ? { type: 'keywords', keywords, sentence } : { type: 'keywords', keywords };
  }
  if (arrow !== -1) {
    return { type: 'arrow', before: text.slice(0, arrow).trim(), after: text.slice(arrow + ARROW.length).trim() };
  }
  return { type: 'plain', text };
}

/** The keywords of a tip of the keywords form; none for the other forms. */
export function tipKeywords(text: string): string[] {
  const tip = parseTip(text);
  return tip.type === 'keywords' ? tip.keywords : [];
}

export function TipText({ text }: { text: string }) {
  const tip = parseTip(text);
  if (tip.type === 'keywords') {
    return (
      <>
        <span className="tip-keywords">
          {tip.keywords.map((keyword, i) => (
            <span key={i} className="keyword">
              {keyword}
            </span>
          ))}
        </span>
        {tip.sentence !== undefined && (
          <>
            {' '}
            <span className="say-this">{tip.sentence}</span>
          </>
        )}
      </>
    );
  }
  if (tip.type === 'arrow') {
    return (
      <>
        <span className="tip-context">{tip.before}</span> <span className="say-this">{tip.after}</span>
      </>
    );
  }
  return <>{tip.text}</>;
}

export interface SuggestionsPanelProps {
  suggestions: string[];
  streaming: string;
  tipThinking: boolean;
  emptyText: string;
  /**
   * The number of the first tip shown, its key: a tip keeps its element when
   * older ones fall off the front, so only a new tip slides in.
   */
  firstTip?: number;
  /** The scroll box: the coaching events scroll it to the newest tip. */
  ref?: Ref<HTMLDivElement>;
}

export function SuggestionsPanel({
  suggestions,
  streaming,
  tipThinking,
  emptyText,
  firstTip = 0,
  ref,
}: SuggestionsPanelProps) {
  const showScrollbar = useScrollbarWhileUserScrolls();
  return (
    <div
      className="suggestions"
      ref={ref}
      onWheel={showScrollbar}
      onTouchMove={showScrollbar}
      onKeyDown={showScrollbar}
    >
      {suggestions.length === 0 && !streaming && !tipThinking && <div className="empty-state">{emptyText}</div>}
      {suggestions.map((tip, i) => (
        <FinishedTip key={firstTip + i} text={tip} />
      ))}
      {streaming && (
        <div className="suggestion streaming">
          <TipText text={streaming} />
        </div>
      )}
      {tipThinking && !streaming && <div className="tip-thinking">Analyzing conversation...</div>}
    </div>
  );
}
SuggestionsPanel.displayName = 'SuggestionsPanel';

/** How long the scrollbar stays after the user's last scrolling move. */
export const SCROLLBAR_SHOWN_MS = 1200;

/**
 * The list's scrollbar shows only while the user scrolls it: a scrollbar
 * that stays drawn is repainted with every new tip, and the panel's own
 * scrolling to the newest tip needs none. Toggled on the element itself,
 * without rendering the list again.
 */
function useScrollbarWhileUserScrolls(): (event: SyntheticEvent<HTMLElement>) => void {
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  return (event) => {
    const box = event.currentTarget;
    box.classList.add('user-scrolling');
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      box.classList.remove('user-scrolling');
    }, SCROLLBAR_SHOWN_MS);
  };
}

/** A finished tip never changes: a streaming tip's pieces redraw only itself. */
const FinishedTip = memo(function FinishedTip({ text }: { text: string }) {
  return (
    <div className="suggestion">
      <TipText text={text} />
    </div>
  );
});
