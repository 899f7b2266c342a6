import type { RefObject } from 'react';
import { formatMinSec } from '../format';
import type { ConversationEntry } from './sessionEnd';

/** The levels of the running session; the system audio only when coaching. */
export function AudioIndicators({
  micLevel,
  spkLevel,
  showSpeaker,
}: {
  micLevel: number;
  spkLevel: number;
  showSpeaker: boolean;
}) {
  return (
    <div className="audio-indicators">
      <Meter label="MIC" fillClass="audio-ind-fill" level={micLevel} />
      {showSpeaker && <Meter label="SPK" fillClass="audio-ind-fill spk" level={spkLevel} />}
    </div>
  );
}

function Meter({ label, fillClass, level }: { label: string; fillClass: string; level: number }) {
  return (
    <div className="audio-ind">
      <span className="audio-ind-label">{label}</span>
      <div className="audio-ind-bar">
        <div className={fillClass} style={{ width: `${level}%` }} />
      </div>
    </div>
  );
}

export function SessionTimer({ elapsed }: { elapsed: number }) {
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
