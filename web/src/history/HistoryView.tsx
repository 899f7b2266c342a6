import { startTransition, useEffect, useMemo, useRef, useState } from 'react';
import { getSession, listSessions, type SessionRecord } from '../api';
import { errorText } from '../format';
import { ServiceMarkdown } from './serviceMarkdown';
import { ExpandableText } from './ExpandableText';
import {
  badgeClass,
  formatDuration,
  formatSessionDate,
  parseTurn,
  presentScores,
  scoreLevel,
  TRANSCRIPT_LINE_PIECE_CHARS,
  transcriptPageLines,
  transcriptPages,
} from './format';

export interface HistoryViewProps {
  /** A session to open at once; given again each time the tab is opened. */
  initialSessionId?: string | null;
}

/** A session still being processed is asked for again this often. */
export const DETAIL_REFRESH_MS = 5000;

const isInProgress = (status: string) => status === 'transcribing' || status === 'uploading';

export function HistoryView({ initialSessionId }: HistoryViewProps) {
  const [sessions, setSessions] = useState<SessionRecord[]>([]);
  const [loading, setLoading] = useState(true);
  const [detail, setDetail] = useState<SessionRecord | null>(null);
  const [error, setError] = useState('');
  // Set while a detail is meant to be open, so that an answer arriving after
  // "Back to list" does not open it again.
  const wantedIdRef = useRef<string | null>(null);
  const mountedRef = useRef(true);

  /** Shows the session's detail; false when no record arrived for it. */
  const loadDetail = async (id: string) => {
    wantedIdRef.current = id;
    const record = await getSession(id);
    if (!record || !mountedRef.current || wantedIdRef.current !== id) return false;
    // Drawn as a transition: a record with a lot of text is rendered in
    // slices between which the window keeps answering input.
    startTransition(() => setDetail(record));
    return true;
  };

  useEffect(() => {
    mountedRef.current = true;
    if (initialSessionId) void loadDetail(initialSessionId);
    setLoading(true);
    listSessions()
      .then((list) => {
        if (list && mountedRef.current) setSessions(list);
      })
      .catch((reason: unknown) => {
        if (mountedRef.current) setError(errorText(reason));
      })
      .finally(() => {
        if (mountedRef.current) setLoading(false);
      });
    return () => {
      mountedRef.current = false;
    };
    // Loaded once per opening of the tab: the list has no other refresh.
  }, []);

  // A new record restarts this effect; a refresh that brought none (the
  // service busy or unreachable) is simply tried again after the same pause.
  useEffect(() => {
    if (!detail || !isInProgress(detail.status)) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let closed = false;
    const scheduleRefresh = () => {
      timer = setTimeout(async () => {
        if (!(await loadDetail(detail.id)) && !closed) scheduleRefresh();
      }, DETAIL_REFRESH_MS);
    };
    scheduleRefresh();
    return () => {
      closed = true;
      clearTimeout(timer);
    };
  }, [detail]);

  const closeDetail = () => {
    wantedIdRef.current = null;
    setDetail(null);
  };

  if (detail) return <SessionDetail session={detail} onBack={closeDetail} />;

  return (
    <>
      <div className="view-header">
        <h2>Session History</h2>
      </div>
      {loading && <div className="empty-state">Loading...</div>}
      {error && <div className="settings-error">{error}</div>}
      {!loading && sessions.length === 0 && (
        <div className="empty-state">No sessions yet. Start a coaching session to see history here.</div>
      )}
      <div className="session-list no-drag">
        {sessions.map((session) => (
          <div key={session.id} className="session-row" role="button" onClick={() => void loadDetail(session.id)}>
            <div className="session-row-left">
              <span className="session-date">{formatSessionDate(session.created_at)}</span>
              <span className="session-duration">{formatDuration(session.duration_seconds)}</span>
              {session.session_type === 'practice' && <span className="status-badge badge-practice">Practice</span>}
            </div>
            <span className={badgeClass(session.status)}>{session.status}</span>
          </div>
        ))}
      </div>
    </>
  );
}

function SessionDetail({ session, onBack }: { session: SessionRecord; onBack(): void }) {
  const scores = presentScores(session.scores);
  return (
    <>
      <div className="view-header">
        <h2>Session Detail</h2>
        <button type="button" className="btn-link no-drag" onClick={onBack}>
          ← Back to list
        </button>
      </div>
      <div className="detail-scroll no-drag">
        <div className="session-meta">
          <span>{formatSessionDate(session.created_at)}</span>
          <span>{formatDuration(session.duration_seconds)}</span>
          <span className={badgeClass(session.status)}>{session.status}</span>
        </div>
        {session.status === 'transcribing' && <div className="empty-state">Transcription in progress...</div>}
        {session.error_message && <div className="settings-error">{session.error_message}</div>}
        {session.summary && <MarkdownBox title="Summary" text={session.summary} />}
        {session.scores && (
          <div className="scores-grid">
            {scores.map(([key, value]) => (
              <div key={key} className="score-card">
                <span className="score-value" data-level={scoreLevel(value)}>
                  {value}
                </span>
                <span className="score-label">{key}</span>
              </div>
            ))}
          </div>
        )}
        {session.analysis && <MarkdownBox title="Coaching Feedback" text={session.analysis} />}
        {session.transcript && <Transcript text={session.transcript} />}
      </div>
    </>
  );
}

function MarkdownBox({ title, text }: { title: string; text: string }) {
  return (
    <div className="analysis-box">
      <div className="transcript-header">{title}</div>
      <div className="analysis-text markdown-body">
        <ServiceMarkdown text={text} />
      </div>
    </div>
  );
}

/**
 * The transcript a page at a time: a session of hours holds hundreds of
 * thousands of lines, and drawing them all at once stalls the window for
 * seconds. "Copy" still takes the whole text.
 */
function Transcript({ text }: { text: string }) {
  const pages = useMemo(() => transcriptPages(text), [text]);
  const [page, setPage] = useState(0);
  const linesRef = useRef<HTMLDivElement | null>(null);
  const last = Math.max(pages.offsets.length - 1, 0);
  const current = Math.min(page, last);
  const lines = useMemo(
    () => (pages.offsets.length === 0 ? [] : transcriptPageLines(text, pages, current)),
    [text, pages, current],
  );
  const from = pages.firstLines[current] ?? 0;

  const copy = () => {
    void navigator.clipboard?.writeText(text).catch(() => {
      // The clipboard can refuse (no focus, no permission); there is nothing to undo.
    });
  };
  const turnTo = (next: number) => {
    setPage(next);
    if (linesRef.current) linesRef.current.scrollTop = 0;
  };

  return (
    <div className="transcript-box">
      <div className="transcript-header">
        <span>Transcript</span>
        <button type="button" className="btn-link" onClick={copy}>
          Copy
        </button>
      </div>
      <div className="transcript-text" ref={linesRef}>
        {lines.map((line, i) => (
          <TranscriptLine key={from + i} line={line} />
        ))}
      </div>
      {last > 0 && (
        <div className="transcript-pager">
          <button type="button" className="btn-link" disabled={current === 0} onClick={() => turnTo(0)}>
            « First
          </button>
          <button type="button" className="btn-link" disabled={current === 0} onClick={() => turnTo(current - 1)}>
            ‹ Previous
          </button>
          <span className="transcript-range">
            Lines {(from + 1).toLocaleString('en-US')}–{(from + lines.length).toLocaleString('en-US')} of{' '}
            {pages.lineCount.toLocaleString('en-US')}
          </span>
          <button type="button" className="btn-link" disabled={current === last} onClick={() => turnTo(current + 1)}>
            Next ›
          </button>
          <button type="button" className="btn-link" disabled={current === last} onClick={() => turnTo(last)}>
            Last »
          </button>
        </div>
      )}
    </div>
  );
}

function TranscriptLine({ line }: { line: string }) {
  const turn = parseTurn(line);
  return (
    <div className="transcript-turn">
      {turn.speaker && (
        <span className={turn.speaker === 'You' ? 'transcript-label you' : 'transcript-label them'}>{turn.speaker}</span>
      )}
      {turn.text.length > TRANSCRIPT_LINE_PIECE_CHARS ? (
        <ExpandableText text={turn.text} pieceChars={TRANSCRIPT_LINE_PIECE_CHARS} pieceElement="span" />
      ) : (
        turn.text
      )}
    </div>
  );
}
