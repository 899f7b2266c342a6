import { formatMinSec } from '../format';
import { parseTip } from './tips';

/** The running session shrunk to the current tip's keywords and the time. */
export function CompactBar({
  suggestions,
  streaming,
  tipThinking,
  elapsed,
  onExpand,
}: {
  suggestions: string[];
  streaming: string;
  tipThinking: boolean;
  elapsed: number;
  onExpand(): void;
}) {
  const tip = parseTip(streaming || suggestions[suggestions.length - 1] || '');
  const keywords = tip.type === 'keywords' ? tip.keywords : [];
  return (
    <div className="compact-bar">
      <div className="compact-keywords">
        {keywords.length > 0 ? (
          keywords.map((keyword, i) => (
            <span key={i} className="keyword">
              {keyword}
            </span>
          ))
        ) : (
          <span className="compact-status">{tipThinking ? 'Analyzing...' : 'Listening...'}</span>
        )}
      </div>
      <span className="compact-timer">{formatMinSec(elapsed)}</span>
      <button type="button" className="compact-expand no-drag" title="Expand" onClick={onExpand}>
        ⛶
      </button>
    </div>
  );
}
