import type { RefObject } from 'react';
import { formatMinSec } from '../format';
import { useElapsedSeconds } from './elapsed';
import { useLevel, type LevelSource, type LevelStore } from './levels';
import type { ConversationEntry } from './sessionEnd';

/** The levels of the running session; the system audio only when coaching. */
export function AudioIndicators({ levels, showSpeaker }: { levels: LevelStore; showSpeaker: boolean }) {
  return (
    <div className="audio-indicators">
      <Meter label="MIC" fillClass="audio-ind-fill" levels={levels} source="mic" />
      {showSpeaker && <Meter label="SPK" fillClass="audio-ind-fill spk" levels={levels} source="spk" />}
    </div>
  );
}

function Meter({
  label,
  fillClass,
  levels,
  source,
}: {
  label: string;
  fillClass: string;
  levels: LevelStore;
  source: LevelSource;
}) {
  const level = useLevel(levels, source);
  return (
    <div className="audio-ind">
      <span className="audio-ind-label">{label}</span>
      <div className="audio-ind-bar">
        <div className={fillClass} style={{ width: `${level}%` }} />
      </div>
    </div>
  );
}

export function SessionTimer({ startedAt }: { startedAt: number | null }) {
  const elapsed = useElapsedSeconds(startedAt);
  return (
    <div className="session-timer">
      <span className="timer-elapsed">{formatMinSec(elapsed)}</span>
    </div>
  );
}

/** A practice interview's exchange, ending in the marker the view scrolls to. */
export function Conversation({
  entries,
  isMyTurn,
  endRef,
}: {
  entries: ConversationEntry[];
  isMyTurn: boolean;
  endRef: RefObject<HTMLDivElement | null>;
}) {
  return (
    <div className="conversation-view">
      {entries.length === 0 && <div className="empty-state">Starting interview...</div>}
      {entries.map((entry, i) => {
        const interviewer = entry.speaker === 'Interviewer';
        return (
          <div key={i} className={interviewer ? 'conv-msg interviewer' : 'conv-msg user'}>
            <span className={interviewer ? 'conv-label them' : 'conv-label you'}>{entry.speaker}</span>
            <span className="conv-text">{entry.text}</span>
          </div>
        );
      })}
      {isMyTurn && <div className="turn-indicator">Your turn to respond...</div>}
      <div ref={endRef} />
    </div>
  );
}
