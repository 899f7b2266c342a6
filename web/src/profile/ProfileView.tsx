import { useEffect, useRef, useState, type ChangeEvent } from 'react';
import { getInsights, getResume, putResume, type Insights } from '../api';
import { authClient, getAccessToken } from '../auth';
import { ACCEPT, extractFileText, NO_TEXT_EXTRACTED, validateAttachment } from '../coach/attachments';
import { SITE_URL } from '../config';
import { errorText } from '../format';
import { openUrl } from '../native';

export interface ProfileViewProps {
  /** Signs out and shows the sign-in view. */
  onLogout(): void;
}

type Category = 'strength' | 'improvement' | 'pattern';

const CATEGORIES: Array<{ key: Category; title: string; list: keyof Insights }> = [
  { key: 'strength', title: 'Strengths', list: 'strengths' },
  { key: 'improvement', title: 'Areas to improve', list: 'improvements' },
  { key: 'pattern', title: 'Patterns', list: 'patterns' },
];

/** Opens a page of the product's web site in the system's browser. */
function openExternalUrl(url: string): void {
  openUrl(url).catch(() => {
    // The opener failing leaves the view as it was; there is nothing to retry.
  });
}

export function ProfileView({ onLogout }: ProfileViewProps) {
  const [insights, setInsights] = useState<Insights | null>(null);
  const [insightsLoading, setInsightsLoading] = useState(true);
  const [error, setError] = useState('');
  const [email, setEmail] = useState('');
  const [resume, setResume] = useState('');
  const [resumeLoading, setResumeLoading] = useState(false);
  const [resumeSaving, setResumeSaving] = useState(false);
  const [resumeChanged, setResumeChanged] = useState(false);
  const [resumeOpen, setResumeOpen] = useState(false);
  const [openCategories, setOpenCategories] = useState<Set<Category>>(
    () => new Set<Category>(['strength', 'improvement', 'pattern']),
  );
  const fileInputRef = useRef<HTMLInputElement | null>(null);
  // Set by the user's first edit: a stored resume arriving after it is stale.
  const resumeEditedRef = useRef(false);

  useEffect(() => {
    let live = true;
    setInsightsLoading(true);
    setError('');
    getInsights()
      .then((answer) => live && setInsights(answer))
      .catch((reason: unknown) => live && setError(errorText(reason)))
      .finally(() => live && setInsightsLoading(false));

    authClient.auth
      .getUser()
      .then(({ data }) => {
        if (live && data.user) setEmail(data.user.email ?? '');
      })
      .catch(() => {
        // No account line without a readable user.
      });

    setResumeLoading(true);
    getResume()
      .then((text) => {
        if (live && text !== null && !resumeEditedRef.current) setResume(text);
      })
      .finally(() => live && setResumeLoading(false));

    return () => {
      live = false;
    };
  }, []);

  const editResume = (text: string) => {
    resumeEditedRef.current = true;
    setResume(text);
    setResumeChanged(true);
  };

  const saveResume = async () => {
    setResumeSaving(true);
    try {
      if (!(await getAccessToken())) return;
      await putResume(resume);
      setResumeChanged(false);
    } catch (reason) {
      setError(errorText(reason));
    } finally {
      setResumeSaving(false);
    }
  };

  const uploadResumeFile = async (event: ChangeEvent<HTMLInputElement>) => {
    const input = event.currentTarget;
    const file = input.files?.[0];
    try {
      if (!file) return;
      const invalid = validateAttachment(file);
      if (invalid) {
        setError(invalid);
        return;
      }
      const text = (await extractFileText(file)).trim();
      if (!text) {
        setError(NO_TEXT_EXTRACTED);
        return;
      }
      editResume(text);
      setResumeOpen(true);
    } catch (reason) {
      setError(errorText(reason));
    } finally {
      // Cleared so that choosing the same file again reads it again.
      input.value = '';
    }
  };

  const toggleCategory = (key: Category) =>
    setOpenCategories((open) => {
      const next = new Set(open);
      if (!next.delete(key)) next.add(key);
      return next;
    });

  const anyInsight = insights !== null && CATEGORIES.some(({ list }) => insights[list].length > 0);

  return (
    <div className="profile-scroll no-drag">
      {email && (
        <div className="account-section">
          <label>Signed in as</label>
          <div className="account-email">{email}</div>
        </div>
      )}

      <div className="settings-section resume-section">
        <div className="resume-toggle" role="button" onClick={() => setResumeOpen((open) => !open)}>
          <span>
            Resume / Background
            {resume !== '' && !resumeOpen && <span className="context-dot" />}
          </span>
          <span>{resumeOpen ? '▼' : '▶'}</span>
        </div>
        {resumeOpen && (
          <>
            <div className="resume-hint">
              Upload your resume once — it's automatically used in every session for personalized coaching tips.
            </div>
            <textarea
              className="context-input"
              rows={5}
              placeholder="Paste your resume, background, skills, or upload a file..."
              value={resumeLoading ? 'Loading...' : resume}
              disabled={resumeLoading}
              onChange={(event) => editResume(event.target.value)}
            />
            <div className="resume-actions">
              <button type="button" className="btn-attach" onClick={() => fileInputRef.current?.click()}>
                + Upload file
              </button>
              {resume !== '' && (
                <button type="button" className="btn-attach btn-clear" onClick={() => editResume('')}>
                  Clear
                </button>
              )}
              <button
                type="button"
                className="btn-resume-save"
                disabled={!resumeChanged || resumeSaving}
                onClick={() => void saveResume()}
              >
                {resumeSaving ? 'Saving...' : 'Save'}
              </button>
            </div>
          </>
        )}
        <input
          ref={fileInputRef}
          type="file"
          accept={ACCEPT}
          data-testid="resume-file"
          style={{ display: 'none' }}
          onChange={(event) => void uploadResumeFile(event)}
        />
      </div>

      {insightsLoading && <div className="empty-state">Loading insights...</div>}
      {insights && !anyInsight && !insightsLoading && (
        <div className="empty-state">
          No insights yet. Complete a few coaching sessions and your profile will build up automatically.
        </div>
      )}
      {insights &&
        CATEGORIES.filter(({ list }) => insights[list].length > 0).map(({ key, title, list }) => {
          const open = openCategories.has(key);
          return (
            <div key={key} className={`profile-section ${key}`}>
              <div className="profile-category" role="button" onClick={() => toggleCategory(key)}>
                <span className="cat-dot" />
                <span>{title}</span>
                <span className="cat-count">{insights[list].length}</span>
                <span className={open ? 'cat-chevron open' : 'cat-chevron'}>▼</span>
              </div>
              {open && (
                <div className="profile-insights">
                  {insights[list].map((entry, i) => (
                    <div key={i} className="profile-insight">
                      {entry}
                    </div>
                  ))}
                </div>
              )}
            </div>
          );
        })}
      {anyInsight && <div className="profile-footer">Based on your coaching sessions. Updates after each session.</div>}
      {error && <div className="settings-error">{error}</div>}

      <div className="profile-logout">
        <button type="button" className="btn-settings" onClick={onLogout}>
          Logout
        </button>
        <div className="profile-legal">
          <button type="button" className="btn-link" onClick={() => openExternalUrl(`${SITE_URL}/privacy`)}>
            Privacy
          </button>
          <span className="legal-sep">·</span>
          <button type="button" className="btn-link" onClick={() => openExternalUrl(`${SITE_URL}/terms`)}>
            Terms
          </button>
        </div>
      </div>
    </div>
  );
}
