import { useCallback, useEffect, useRef, useState } from 'react';
import { getResume } from '../api';
import type { CoachConfig } from '../coachConfig';
import { isListening } from './sessionMachine';
import { createLevelStore } from './levels';
import { SessionSetup, type SetupChoices } from './SessionSetup';
import { AudioIndicators, Conversation, SessionTimer } from './LiveSession';
import { SavedPrompt, UploadError, UploadProgress } from './SessionNotices';
import { CompactBar } from './CompactBar';
import { SuggestionsPanel } from './tips';
import { useCoachSession } from './useCoachSession';
import { useFileAttach } from './useFileAttach';

export interface CoachViewProps {
  config: CoachConfig;
  /**
   * Told when a native session begins to be held (at the Start) and when it
   * has ended, also after the view has gone.
   */
  onListeningChange(listening: boolean): void;
  /** Asks the shell for the compact bar (true) or the main view (false). */
  onCompactChange(compact: boolean): void;
  /** Asks the shell to open History at this session. */
  onViewSession(sessionId: string): void;
  /** Render the compact bar instead of the full layout. */
  compact?: boolean;
}

/** The context text with a file's text appended under its name. */
export function appendContext(context: string, text: string, fileName: string): string {
  return context === '' ? text : `${context}\n\n--- ${fileName} ---\n${text}`;
}

const initialChoices: SetupChoices = {
  mode: 'coaching',
  interviewType: 'behavioral',
  voice: true,
  context: '',
  attachedNames: [],
  contextOpen: false,
  contextError: '',
  includeResume: true,
};

export function CoachView({
  config,
  onListeningChange,
  onCompactChange,
  onViewSession,
  compact = false,
}: CoachViewProps) {
  const [choices, setChoices] = useState(initialChoices);
  const change = useCallback(
    (update: Partial<SetupChoices> | ((old: SetupChoices) => Partial<SetupChoices>)) =>
      setChoices((old) => ({ ...old, ...(typeof update === 'function' ? update(old) : update) })),
    [],
  );
  const resumeAvailable = useResumeAvailable();
  const suggestionsEndRef = useRef<HTMLDivElement | null>(null);
  const convEndRef = useRef<HTMLDivElement | null>(null);
  const [levels] = useState(createLevelStore);

  const [session, dispatch] = useCoachSession(
    {
      config,
      mode: choices.mode,
      interviewType: choices.interviewType,
      voice: choices.voice,
      context: choices.context,
      includeResume: resumeAvailable && choices.includeResume,
      compact,
    },
    { onListeningChange, onCompactChange },
    { suggestionsEndRef, convEndRef },
    levels,
  );
  const listening = isListening(session.phase);
  const startedAt = listening ? session.startedAt : null;
  const { tipThinking } = session;

  useEffect(() => {
    if (!listening) levels.reset();
  }, [listening, levels]);

  const attach = useFileAttach({
    onText(text, fileName) {
      change((old) => ({
        context: appendContext(old.context, text, fileName),
        attachedNames: [...old.attachedNames, fileName],
        contextOpen: true,
      }));
    },
    onError: (contextError) => change({ contextError }),
  });

  if (compact) {
    return (
      <CompactBar
        suggestions={session.suggestions}
        streaming={session.streaming}
        tipThinking={tipThinking}
        startedAt={startedAt}
        onExpand={() => onCompactChange(false)}
      />
    );
  }

  const practice = choices.mode === 'practice';
  const starting = session.phase.name === 'starting';
  const busyUploading = session.uploadStatus === 'compressing' || session.uploadStatus === 'uploading';
  const tipsPanel = (emptyText: string) => (
    <SuggestionsPanel
      ref={suggestionsEndRef}
      suggestions={session.suggestions}
      firstTip={session.tipsDropped}
      streaming={session.streaming}
      tipThinking={tipThinking}
      emptyText={emptyText}
    />
  );

  return (
    <>
      <div className="overlay-status-bar">
        <div className="header-right">
          <div className="status">
            <span className={listening ? 'status-dot listening' : 'status-dot'} />
            <span>{session.status}</span>
          </div>
          {listening && (
            <button
              type="button"
              className="btn-compact no-drag"
              title="Compact mode"
              onClick={() => onCompactChange(true)}
            >
              □
            </button>
          )}
        </div>
      </div>

      {!listening && (
        <SessionSetup choices={choices} change={change} resumeAvailable={resumeAvailable} attach={attach} />
      )}

      {listening && (
        <>
          <AudioIndicators levels={levels} showSpeaker={!practice} />
          <SessionTimer startedAt={startedAt} />
        </>
      )}

      {practice && listening ? (
        <div className="session-split">
          <div className="session-panel conversation">
            <div className="panel-label">Conversation</div>
            <Conversation entries={session.conversation} isMyTurn={session.isMyTurn} endRef={convEndRef} />
          </div>
          <div className="session-panel tips">
            <div className="panel-label">Coaching Tips</div>
            {tipsPanel('Tips will appear here...')}
          </div>
        </div>
      ) : (
        tipsPanel(
          listening
            ? 'Listening for conversation...'
            : practice
              ? 'Configure your interview and press Start'
              : 'Press Start to begin coaching',
        )
      )}

      {session.uploadError && (
        <UploadError
          error={session.uploadError}
          retryTarget={session.retryTarget}
          onRetry={() => dispatch({ type: 'retryUpload' })}
          onDismiss={() => dispatch({ type: 'dismissUploadError' })}
        />
      )}

      {session.uploadStatus && session.uploadStatus !== 'done' && !session.uploadError && (
        <UploadProgress status={session.uploadStatus} />
      )}

      {session.saved && !listening && (
        <SavedPrompt
          onView={() => {
            dispatch({ type: 'openSaved' });
            onViewSession(session.savedSessionId ?? '');
          }}
        />
      )}

      <div className="controls">
        {!listening && (
          <button
            type="button"
            className="btn-start"
            disabled={starting || busyUploading}
            onClick={() => dispatch({ type: 'start' })}
          >
            {starting ? 'Connecting...' : practice ? 'Start Interview' : 'Start Coaching'}
          </button>
        )}
        {/* The capture runs from the Start on, and the wait for the service can be long: Stop ends it meanwhile too. */}
        {(listening || starting) && (
          <button type="button" className="btn-stop" onClick={() => dispatch({ type: 'stop' })}>
            Stop
          </button>
        )}
      </div>
    </>
  );
}

/** Whether the service holds a non-empty resume to send along; asked once. */
function useResumeAvailable(): boolean {
  const [available, setAvailable] = useState(false);
  useEffect(() => {
    let current = true;
    void getResume().then((text) => {
      if (current && text) setAvailable(true);
    });
    return () => {
      current = false;
    };
  }, []);
  return available;
}
