import { formatMinSec } from '../format';
import { useElapsedSeconds } from './elapsed';
import { parseTip } from './tips';

/** The running session shrunk to the current tip's keywords and the time. */
export function CompactBar({
  suggestions,
  streaming,
  tipThinking,
  startedAt,
  onExpand,
}: {
  suggestions: string[];
  streaming: string;
  tipThinking: boolean;
  startedAt: number | null;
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
      <CompactTimer startedAt={startedAt} />
      <button type="button" className="compact-expand no-drag" title="Expand" onClick={onExpand}>
        ⛶
      </button>
    </div>
  );
}

function CompactTimer({ startedAt }: { startedAt: number | null }) {
  return <span className="compact-timer">{formatMinSec(useElapsedSeconds(startedAt))}</span>;
}
