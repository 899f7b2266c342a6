import type { CoachMode } from './coachUrl';
import type { InterviewType } from './sessionMachine';
import { DropConfirm } from './DropConfirm';
import type { FileAttach } from './useFileAttach';

/** The choices made before a session; they outlive it and the compact bar. */
export interface SetupChoices {
  mode: CoachMode;
  interviewType: InterviewType;
  voice: boolean;
  context: string;
  attachedNames: string[];
  contextOpen: boolean;
  contextError: string;
  includeResume: boolean;
}

export interface SessionSetupProps {
  choices: SetupChoices;
  change(update: Partial<SetupChoices> | ((choices: SetupChoices) => Partial<SetupChoices>)): void;
  resumeAvailable: boolean;
  attach: FileAttach;
}

export function SessionSetup({ choices, change, resumeAvailable, attach }: SessionSetupProps) {
  const practice = choices.mode === 'practice';
  return (
    <>
      <div className="mode-selector">
        <ModeCard
          active={!practice}
          title="Live Coaching"
          desc="Get tips during a real meeting"
          onClick={() => change({ mode: 'coaching' })}
        />
        <ModeCard
          active={practice}
          title="Practice Interview"
          desc="AI conducts a mock interview"
          onClick={() => change({ mode: 'practice' })}
        />
      </div>

      {practice && (
        <>
          <div className="interview-type-section">
            <select
              className="interview-type-select"
              aria-label="Interview type"
              value={choices.interviewType}
              onChange={(event) => change({ interviewType: event.target.value as InterviewType })}
            >
              <option value="behavioral">Behavioral Interview</option>
              <option value="technical">Technical Interview</option>
              <option value="case">Case Study Interview</option>
            </select>
          </div>
          <div className="voice-toggle-section no-drag">
            <label className="voice-toggle">
              <input
                type="checkbox"
                checked={choices.voice}
                onChange={(event) => change({ voice: event.target.checked })}
              />
              Voice interview
            </label>
          </div>
        </>
      )}

      <ContextPanel choices={choices} change={change} attach={attach} />

      {resumeAvailable && (
        <label className="resume-check no-drag">
          <input
            type="checkbox"
            checked={choices.includeResume}
            onChange={(event) => change({ includeResume: event.target.checked })}
          />
          Include my resume
        </label>
      )}
    </>
  );
}

function ModeCard({ active, title, desc, onClick }: { active: boolean; title: string; desc: string; onClick(): void }) {
  return (
    <button type="button" className={active ? 'mode-card active' : 'mode-card'} onClick={onClick}>
      <span className="mode-title">{title}</span>
      <span className="mode-desc">{desc}</span>
    </button>
  );
}

/** The context text, typed or taken from attached and dropped files. */
function ContextPanel({ choices, change, attach }: Omit<SessionSetupProps, 'resumeAvailable'>) {
  const practice = choices.mode === 'practice';
  const { context, contextOpen, attachedNames, contextError } = choices;
  return (
    <div
      className={attach.dragOver ? 'context-section no-drag drag-over' : 'context-section no-drag'}
      data-testid="context-section"
      {...attach.dragHandlers}
    >
      <div
        className="context-toggle"
        role="button"
        onClick={() => change((old) => ({ contextOpen: !old.contextOpen }))}
      >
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
            onChange={(event) => change({ context: event.target.value })}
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
                onClick={() => change({ context: '', attachedNames: [] })}
              >
                Clear
              </button>
            )}
          </div>
          {contextError && <div className="context-error">{contextError}</div>}
        </>
      )}
      {attach.pendingDrop && <DropConfirm drop={attach.pendingDrop} />}
      <input
        ref={attach.fileInputRef}
        type="file"
        accept={attach.ACCEPT}
        data-testid="context-file"
        style={{ display: 'none' }}
        onChange={(event) => void attach.handleFileInput(event)}
      />
    </div>
  );
}
