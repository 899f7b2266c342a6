import { useCallback, useEffect, useRef, useState } from 'react';
import { getResume, latestSession } from '../api';
import { getAccessToken } from '../auth';
import type { CoachConfig } from '../coachConfig';
import { API_BASE_URL } from '../config';
import { errorText, formatMinSec } from '../format';
import { invoke } from '../native';
import { buildCoachUrl, type CoachMode } from './coachUrl';
import { reconnectContext, sessionDuration, uploadErrorText, type ConversationEntry } from './sessionEnd';
import { parseTip, SuggestionsPanel } from './tips';
import { SCROLL_DELAY_MS, subscribeAll, useCoachEvents } from './useCoachEvents';
import { useFileAttach } from './useFileAttach';

export interface CoachViewProps {
  config: CoachConfig;
  /** Told every time the view sets its listening flag. */
  onListeningChange(listening: boolean): void;
  /** Asks the shell for the compact bar (true) or the main view (false). */
  onCompactChange(compact: boolean): void;
  /** Asks the shell to open History at this session. */
  onViewSession(sessionId: string): void;
  /** Render the compact bar instead of the full layout. */
  compact?: boolean;
}

type InterviewType = 'behavioral' | 'technical' | 'case';

interface RetryTarget {
  path: string;
  duration: number;
}

/** A practice session is looked for this often, this many times, after its stop. */
export const SAVE_POLL_INTERVAL_MS = 3000;
export const SAVE_POLL_TRIES = 10;
/** A dropped coaching connection is reopened this many times, this far apart. */
export const RECONNECT_ATTEMPTS = 3;
export const RECONNECT_DELAY_MS = 2000;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** The context text with a file's text appended under its name. */
export function appendContext(context: string, text: string, fileName: string): string {
  return context === '' ? text : `${context}\n\n--- ${fileName} ---\n${text}`;
}

export function CoachView({ config, onListeningChange, onCompactChange, onViewSession, compact = false }: CoachViewProps) {
  const [listening, setListening] = useState(false);
  const [status, setStatus] = useState('Ready');
  const [suggestions, setSuggestions] = useState<string[]>([]);
  const [streaming, setStreaming] = useState('');
  const [tipThinking, setTipThinking] = useState(false);
  const [micLevel, setMicLevel] = useState(0);
  const [spkLevel, setSpkLevel] = useState(0);
  const [uploadStatus, setUploadStatus] = useState('');
  const [conversation, setConversation] = useState<ConversationEntry[]>([]);
  const [isMyTurn, setIsMyTurn] = useState(false);
  const [starting, setStarting] = useState(false);
  const [startTime, setStartTime] = useState<number | null>(null);
  const [elapsed, setElapsed] = useState(0);
  const [uploadError, setUploadError] = useState('');
  const [retryTarget, setRetryTarget] = useState<RetryTarget | null>(null);
  const [mode, setMode] = useState<CoachMode>('coaching');
  const [interviewType, setInterviewType] = useState<InterviewType>('behavioral');
  const [voice, setVoice] = useState(true);
  const [context, setContext] = useState('');
  const [attachedNames, setAttachedNames] = useState<string[]>([]);
  const [contextOpen, setContextOpen] = useState(false);
  const [contextError, setContextError] = useState('');
  const [resumeAvailable, setResumeAvailable] = useState(false);
  const [includeResume, setIncludeResume] = useState(true);
  const [saved, setSaved] = useState(false);
  const [savedSessionId, setSavedSessionId] = useState<string | null>(null);

  const suggestionsEndRef = useRef<HTMLDivElement | null>(null);
  const convEndRef = useRef<HTMLDivElement | null>(null);
  // Read by the awaits of a stop, an upload or a reconnection, which must see
  // the view as it is when they resume, not as it was when they began.
  const latest = useRef({ config, compact, mode, context, conversation });
  latest.current = { config, compact, mode, context, conversation };
  const callbacks = useRef({ onListeningChange, onCompactChange, onViewSession });
  callbacks.current = { onListeningChange, onCompactChange, onViewSession };
  const startTimeRef = useRef<number | null>(null);
  const lastTrackingIdRef = useRef<string | null>(null);
  const startCounterRef = useRef(0);
  const mountedRef = useRef(false);
  const stoppingRef = useRef(false);
  const reconnectingRef = useRef(false);
  const stopRequestedRef = useRef(false);
  const disconnectRef = useRef<() => void>(() => {});

  const { listeningRef } = useCoachEvents({
    setTipThinking,
    setStreaming,
    setSuggestions,
    setStatus,
    setMicLevel,
    setSpkLevel,
    setUploadStatus,
    setConversation,
    setIsMyTurn,
    onDisconnect: () => disconnectRef.current(),
    suggestionsEndRef,
    convEndRef,
  });

  useEffect(() => {
    mountedRef.current = true;
    const unsubscribe = subscribeAll([
      [
        'tracking-id',
        ({ payload }: { payload: string }) => {
          lastTrackingIdRef.current = payload;
        },
      ],
    ]);
    return () => {
      mountedRef.current = false;
      // A save poll still waiting gives up: its result would reach no view.
      startCounterRef.current += 1;
      unsubscribe();
    };
  }, []);

  useEffect(() => {
    let current = true;
    void getResume().then((text) => {
      if (current && text) setResumeAvailable(true);
    });
    return () => {
      current = false;
    };
  }, []);

  useEffect(() => {
    setElapsed(0);
    if (!listening || startTime === null) return;
    const timer = setInterval(() => setElapsed(Math.floor((Date.now() - startTime) / 1000)), 1000);
    return () => clearInterval(timer);
  }, [listening, startTime]);

  useEffect(() => {
    if (!tipThinking) return;
    const timer = setTimeout(() => {
      const panel = suggestionsEndRef.current;
      if (panel) panel.scrollTop = panel.scrollHeight;
    }, SCROLL_DELAY_MS);
    return () => clearTimeout(timer);
  }, [tipThinking]);

  const setListeningFlag = useCallback((value: boolean) => {
    setListening(value);
    if (mountedRef.current) callbacks.current.onListeningChange(value);
  }, []);

  const setStart = useCallback((value: number | null) => {
    startTimeRef.current = value;
    setStartTime(value);
  }, []);

  const askForMainView = useCallback(() => {
    if (mountedRef.current && latest.current.compact) callbacks.current.onCompactChange(false);
  }, []);

  /** What every end of a running session clears, whether stopped or lost. */
  const endSessionState = useCallback(() => {
    setListeningFlag(false);
    setMicLevel(0);
    setSpkLevel(0);
    setStart(null);
    setSuggestions([]);
    setStreaming('');
    setTipThinking(false);
    askForMainView();
  }, [askForMainView, setListeningFlag, setStart]);

  const upload = useCallback(async (path: string, duration: number) => {
    setUploadError('');
    setStatus('Processing...');
    const token = await getAccessToken();
    if (!token) {
      setUploadError('Not authenticated — sign in and retry');
      setRetryTarget({ path, duration });
      setStatus('Ready');
      return;
    }
    try {
      const id = await invoke('upload_session', {
        wavPath: path,
        apiUrl: API_BASE_URL,
        token,
        duration,
        context: latest.current.context.trim() || null,
        trackingId: lastTrackingIdRef.current,
      });
      setStatus('Session saved');
      setRetryTarget(null);
      setSaved(true);
      setSavedSessionId(typeof id === 'string' ? id : '');
    } catch (reason) {
      setUploadError(uploadErrorText(errorText(reason)));
      setRetryTarget({ path, duration });
      setUploadStatus('');
      setStatus('Ready');
    }
  }, []);

  /** Waits until the service lists the practice session that began at `startedAt`. */
  const pollForSavedSession = useCallback(async (startedAt: number | null) => {
    startCounterRef.current += 1;
    const mine = startCounterRef.current;
    const stillMine = () => startCounterRef.current === mine;
    const token = await getAccessToken();
    if (!token) {
      if (stillMine()) setStatus('Ready');
      return;
    }
    for (let attempt = 0; attempt < SAVE_POLL_TRIES; attempt++) {
      await sleep(SAVE_POLL_INTERVAL_MS);
      if (!stillMine()) return;
      let newest;
      try {
        newest = await latestSession();
      } catch {
        // Signed out meanwhile: nothing more can be found.
        break;
      }
      if (newest?.id && startedAt !== null && Date.parse(newest.created_at) >= startedAt) {
        if (!stillMine()) return;
        setSavedSessionId(newest.id);
        setSaved(true);
        setStatus('Session saved');
        return;
      }
    }
    if (stillMine()) setStatus('Ready');
  }, []);

  const stop = useCallback(async () => {
    if (reconnectingRef.current) {
      // The reconnection owns the native session right now; it ends the
      // session itself once its current step is done.
      stopRequestedRef.current = true;
      return;
    }
    if (stoppingRef.current) return;
    stoppingRef.current = true;
    try {
      listeningRef.current = false;
      const startedAt = startTimeRef.current;
      const duration = sessionDuration(startedAt);
      const practice = latest.current.mode === 'practice';
      let path: string | null;
      try {
        path = await invoke('stop_coaching');
      } catch (reason) {
        setListeningFlag(false);
        setMicLevel(0);
        setSpkLevel(0);
        setStart(null);
        setUploadError(`Stop failed: ${errorText(reason)}`);
        setStatus('Ready');
        return;
      }
      endSessionState();
      if (practice) {
        setStatus('Saving session...');
        setConversation([]);
        setIsMyTurn(false);
        void pollForSavedSession(startedAt);
      } else if (path) {
        void upload(path, duration);
      } else {
        setUploadError('No recording file — audio capture may have failed');
        setStatus('Ready');
      }
    } finally {
      stoppingRef.current = false;
    }
  }, [endSessionState, listeningRef, pollForSavedSession, setListeningFlag, setStart, upload]);

  const reconnect = useCallback(async () => {
    const { mode: currentMode, context: currentContext, conversation: lines, config: currentConfig } = latest.current;
    const trackingId = lastTrackingIdRef.current;
    if (currentMode === 'practice' || !trackingId) {
      setStatus('Connection lost');
      await stop();
      return;
    }
    const duration = sessionDuration(startTimeRef.current);
    const resumeContext = reconnectContext(currentContext, lines);
    reconnectingRef.current = true;
    stopRequestedRef.current = false;
    setStatus('Reconnecting...');
    listeningRef.current = false;
    let earlierPath: string | null = null;
    try {
      earlierPath = await invoke('stop_coaching');
    } catch {
      // Nothing recorded to keep; the attempts go ahead.
    }
    for (let attempt = 1; attempt <= RECONNECT_ATTEMPTS && !stopRequestedRef.current; attempt++) {
      try {
        const token = await getAccessToken();
        if (!token) throw new Error('Not authenticated');
        const serverUrl = buildCoachUrl({
          serverUrl: currentConfig.serverUrl,
          token,
          mode: 'coaching',
          language: currentConfig.language,
          reconnectId: trackingId,
        });
        await invoke('start_coaching', {
          micDevice: currentConfig.micDevice || null,
          speakerDevice: currentConfig.speakerDevice || null,
          serverUrl,
          context: resumeContext || null,
          mode: 'coaching',
          interviewType: null,
          includeResume: false,
        });
        listeningRef.current = true;
        setStart(Date.now());
        setStatus('Reconnected');
        reconnectingRef.current = false;
        if (stopRequestedRef.current) {
          // Stop was pressed while this attempt ran: end the session it opened.
          stopRequestedRef.current = false;
          await stop();
        }
        return;
      } catch {
        if (attempt < RECONNECT_ATTEMPTS && !stopRequestedRef.current) {
          setStatus(`Reconnecting... (${attempt}/${RECONNECT_ATTEMPTS})`);
          await sleep(RECONNECT_DELAY_MS);
        }
      }
    }
    reconnectingRef.current = false;
    stopRequestedRef.current = false;
    endSessionState();
    if (earlierPath) await upload(earlierPath, duration);
    else setStatus('Connection lost');
  }, [endSessionState, listeningRef, setStart, stop, upload]);
  disconnectRef.current = () => void reconnect();

  const start = async () => {
    setStarting(true);
    setStatus('Connecting...');
    setUploadStatus('');
    setUploadError('');
    setRetryTarget(null);
    setStreaming('');
    setConversation([]);
    setIsMyTurn(false);
    setSaved(false);
    setSavedSessionId(null);
    startCounterRef.current += 1;
    const practice = mode === 'practice';
    try {
      const token = await getAccessToken();
      if (!token) throw new Error('Not authenticated');
      const serverUrl = buildCoachUrl({
        serverUrl: config.serverUrl,
        token,
        mode,
        language: config.language,
        voice: practice ? voice : undefined,
      });
      listeningRef.current = true;
      await invoke('start_coaching', {
        micDevice: config.micDevice || null,
        speakerDevice: practice ? null : config.speakerDevice || null,
        serverUrl,
        context: context.trim() || null,
        mode,
        interviewType: practice ? interviewType : null,
        includeResume: resumeAvailable && includeResume,
      });
      setListeningFlag(true);
      setStart(Date.now());
      setStatus(practice ? 'Interview started' : 'Listening');
      setSuggestions([]);
    } catch (reason) {
      listeningRef.current = false;
      setStatus('Error');
      setSuggestions([errorText(reason)]);
    } finally {
      setStarting(false);
    }
  };

  const attach = useFileAttach({
    onText(text, fileName) {
      setContext((old) => appendContext(old, text, fileName));
      setAttachedNames((names) => [...names, fileName]);
      setContextOpen(true);
    },
    onError: setContextError,
  });

  if (compact) {
    const source = streaming || suggestions[suggestions.length - 1] || '';
    const tip = parseTip(source);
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
        <button type="button" className="compact-expand no-drag" title="Expand" onClick={() => onCompactChange(false)}>
          ⛶
        </button>
      </div>
    );
  }

  const practice = mode === 'practice';
  const busyUploading = uploadStatus === 'compressing' || uploadStatus === 'uploading';
  const tipsPanel = (emptyText: string) => (
    <SuggestionsPanel
      ref={suggestionsEndRef}
      suggestions={suggestions}
      streaming={streaming}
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
            <span>{status}</span>
          </div>
          {listening && (
            <button type="button" className="btn-compact no-drag" title="Compact mode" onClick={() => onCompactChange(true)}>
              □
            </button>
          )}
        </div>
      </div>

      {!listening && (
        <>
          <div className="mode-selector">
            <button
              type="button"
              className={mode === 'coaching' ? 'mode-card active' : 'mode-card'}
              onClick={() => setMode('coaching')}
            >
              <span className="mode-title">Live Coaching</span>
              <span className="mode-desc">Get tips during a real meeting</span>
            </button>
            <button
              type="button"
              className={mode === 'practice' ? 'mode-card active' : 'mode-card'}
              onClick={() => setMode('practice')}
            >
              <span className="mode-title">Practice Interview</span>
              <span className="mode-desc">AI conducts a mock interview</span>
            </button>
          </div>

          {practice && (
            <>
              <div className="interview-type-section">
                <select
                  className="interview-type-select"
                  aria-label="Interview type"
                  value={interviewType}
                  onChange={(event) => setInterviewType(event.target.value as InterviewType)}
                >
                  <option value="behavioral">Behavioral Interview</option>
                  <option value="technical">Technical Interview</option>
                  <option value="case">Case Study Interview</option>
                </select>
              </div>
              <div className="voice-toggle-section no-drag">
                <label className="voice-toggle">
                  <input type="checkbox" checked={voice} onChange={(event) => setVoice(event.target.checked)} />
                  Voice interview
                </label>
              </div>
            </>
          )}

          <div
            className={attach.dragOver ? 'context-section no-drag drag-over' : 'context-section no-drag'}
            data-testid="context-section"
            {...attach.dragHandlers}
          >
            <div className="context-toggle" role="button" onClick={() => setContextOpen((open) => !open)}>
              <span>
                {practice ? 'Preparation Materials' : 'Meeting Context'}
                {context !== '' && <span className="context-dot" />}
              </span>
              <span>{contextOpen ? '▼' : '▶'}</span>
            </div>
            {contextOpen && (
              <>
                <textarea
                  className="context-input"
                  rows={4}
                  value={context}
                  onChange={(event) => setContext(event.target.value)}
                  placeholder={
                    practice
                      ? 'Paste job description, resume, company info, talking points...'
                      : 'Paste job description, meeting agenda, talking points, resume details...'
                  }
                />
                {attachedNames.length > 0 && (
                  <div className="file-chips">
                    {attachedNames.map((name, i) => (
                      <span key={i} className="file-chip">
                        {name}
                      </span>
                    ))}
                  </div>
                )}
                <div className="context-actions">
                  <button type="button" className="btn-attach" onClick={() => attach.fileInputRef.current?.click()}>
                    + Attach file
                  </button>
                  {context !== '' && (
                    <button
                      type="button"
                      className="btn-attach btn-clear"
                      onClick={() => {
                        setContext('');
                        setAttachedNames([]);
                      }}
                    >
                      Clear
                    </button>
                  )}
                </div>
                {contextError && <div className="context-error">{contextError}</div>}
              </>
            )}
            <input
              ref={attach.fileInputRef}
              type="file"
              accept={attach.ACCEPT}
              data-testid="context-file"
              style={{ display: 'none' }}
              onChange={(event) => void attach.handleFileInput(event)}
            />
          </div>

          {resumeAvailable && (
            <label className="resume-check no-drag">
              <input
                type="checkbox"
                checked={includeResume}
                onChange={(event) => setIncludeResume(event.target.checked)}
              />
              Include my resume
            </label>
          )}
        </>
      )}

      {listening && (
        <>
          <div className="audio-indicators">
            <div className="audio-ind">
              <span className="audio-ind-label">MIC</span>
              <div className="audio-ind-bar">
                <div className="audio-ind-fill" style={{ width: `${micLevel}%` }} />
              </div>
            </div>
            {!practice && (
              <div className="audio-ind">
                <span className="audio-ind-label">SPK</span>
                <div className="audio-ind-bar">
                  <div className="audio-ind-fill spk" style={{ width: `${spkLevel}%` }} />
                </div>
              </div>
            )}
          </div>
          <div className="session-timer">
            <span className="timer-elapsed">{formatMinSec(elapsed)}</span>
          </div>
        </>
      )}

      {practice && listening ? (
        <div className="session-split">
          <div className="session-panel conversation">
            <div className="panel-label">Conversation</div>
            <div className="conversation-view">
              {conversation.length === 0 && <div className="empty-state">Starting interview...</div>}
              {conversation.map((entry, i) => {
                const interviewer = entry.speaker === 'Interviewer';
                return (
                  <div key={i} className={interviewer ? 'conv-msg interviewer' : 'conv-msg user'}>
                    <span className={interviewer ? 'conv-label them' : 'conv-label you'}>{entry.speaker}</span>
                    <span className="conv-text">{entry.text}</span>
                  </div>
                );
              })}
              {isMyTurn && <div className="turn-indicator">Your turn to respond...</div>}
              <div ref={convEndRef} />
            </div>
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

      {uploadError && (
        <div className="upload-error">
          <span>{uploadError}</span>
          {retryTarget && (
            <button
              type="button"
              className="btn-retry"
              onClick={() => void upload(retryTarget.path, retryTarget.duration)}
            >
              Retry
            </button>
          )}
          <button
            type="button"
            className="btn-dismiss"
            title="Dismiss"
            onClick={() => {
              setUploadError('');
              setRetryTarget(null);
            }}
          >
            ✕
          </button>
        </div>
      )}

      {uploadStatus && uploadStatus !== 'done' && !uploadError && (
        <div className="upload-status">
          {uploadStatus === 'compressing'
            ? 'Compressing audio...'
            : uploadStatus === 'uploading'
              ? 'Uploading session...'
              : uploadStatus}
        </div>
      )}

      {saved && !listening && (
        <div className="session-saved-prompt">
          <span>Session saved</span>
          <button
            type="button"
            className="btn-link"
            onClick={() => {
              setSaved(false);
              onViewSession(savedSessionId ?? '');
            }}
          >
            View in History
          </button>
        </div>
      )}

      <div className="controls">
        {listening ? (
          <button type="button" className="btn-stop" onClick={() => void stop()}>
            Stop
          </button>
        ) : (
          <button
            type="button"
            className="btn-start"
            disabled={starting || busyUploading}
            onClick={() => void start()}
          >
            {starting ? 'Connecting...' : practice ? 'Start Interview' : 'Start Coaching'}
          </button>
        )}
      </div>
    </>
  );
}
