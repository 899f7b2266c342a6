// The coaching service's REST calls. Every call but the health check reads
// the access token right before it is made and never keeps it; without a
// signed-in session the call is not made (each function says what it does
// instead).
import { getAccessToken } from './auth';
import { API_BASE_URL } from './config';

/** One past coaching or practice session as the service returns it. */
export interface SessionRecord {
  id: string;
  /** Date-time text. */
  created_at: string;
  duration_seconds?: number | null;
  /** "completed", "error", "transcribing", "uploading", or another value. */
  status: string;
  /** "practice" marks a practice session. */
  session_type?: string | null;
  error_message?: string | null;
  /** Markdown. */
  summary?: string | null;
  /** Markdown. */
  analysis?: string | null;
  scores?: {
    overall?: number | null;
    clarity?: number | null;
    confidence?: number | null;
    relevance?: number | null;
    structure?: number | null;
  } | null;
  /** One turn per line; "You:", "Them:" or "Interviewer:" name the speaker. */
  transcript?: string | null;
}

export interface Insights {
  strengths: string[];
  improvements: string[];
  patterns: string[];
}

const HEALTH_TIMEOUT_MS = 5000;

function authHeaders(token: string): Record<string, string> {
  return { Authorization: `Bearer ${token}` };
}

/**
 * GET /health without credentials, given up after 5 s. The parsed JSON body
 * of a 2xx answer; null for any other status, a failed request, the time-out
 * or a body that is not JSON (JSON null included). Never rejects.
 */
export async function checkServerHealth(): Promise<{ version?: string } | null> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), HEALTH_TIMEOUT_MS);
  try {
    const response = await fetch(`${API_BASE_URL}/health`, {
      credentials: 'omit',
      signal: controller.signal,
    });
    if (!response.ok) return null;
    const body: unknown = await response.json();
    return body === null || body === undefined ? null : (body as { version?: string });
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

/**
 * The stored resume text ("" when the user has none). null when it cannot be
 * had: nobody signed in, a non-2xx answer, or a failure (not shown).
 */
export async function getResume(): Promise<string | null> {
  const token = await getAccessToken();
  if (!token) return null;
  try {
    const response = await fetch(`${API_BASE_URL}/api/profile/resume`, { headers: authHeaders(token) });
    if (!response.ok) return null;
    const body = (await response.json()) as { resume_text?: unknown } | null;
    const text = body?.resume_text;
    return typeof text === 'string' ? text : '';
  } catch {
    return null;
  }
}

/**
 * Saves the resume; an empty text is sent as null (white space is sent as it
 * is). The answer's status is not read. Skipped when nobody is signed in.
 * Rejects when the service cannot be reached.
 */
export async function putResume(text: string): Promise<void> {
  const token = await getAccessToken();
  if (!token) return;
  await fetch(`${API_BASE_URL}/api/profile/resume`, {
    method: 'PUT',
    headers: { ...authHeaders(token), 'Content-Type': 'application/json' },
    body: JSON.stringify({ resume_text: text === '' ? null : text }),
  });
}

function stringList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : [];
}

/**
 * The profile insights. Rejects with Error("Not authenticated") when nobody
 * is signed in, Error("Failed to load (N)") on a non-2xx answer, and with the
 * failure itself when the service cannot be reached or the body is not JSON.
 * A missing list reads as empty.
 */
export async function getInsights(): Promise<Insights> {
  const token = await getAccessToken();
  if (!token) throw new Error('Not authenticated');
  const response = await fetch(`${API_BASE_URL}/api/profile/insights`, { headers: authHeaders(token) });
  if (!response.ok) throw new Error(`Failed to load (${response.status})`);
  const body = (await response.json()) as Partial<Record<keyof Insights, unknown>> | null;
  return {
    strengths: stringList(body?.strengths),
    improvements: stringList(body?.improvements),
    patterns: stringList(body?.patterns),
  };
}

/**
 * The user's sessions, newest first as the service orders them. undefined
 * means "leave the list as it was": nobody signed in, or a non-2xx answer.
 * Rejects when the service cannot be reached or the body is not a JSON list.
 */
export async function listSessions(): Promise<SessionRecord[] | undefined> {
  const token = await getAccessToken();
  if (!token) return undefined;
  const response = await fetch(`${API_BASE_URL}/api/sessions`, { headers: authHeaders(token) });
  if (!response.ok) return undefined;
  const body: unknown = await response.json();
  if (!Array.isArray(body)) throw new TypeError('The session list is not a list');
  return body as SessionRecord[];
}

/**
 * The newest session, or null while there is none yet (also on a non-2xx
 * answer, a failure or an unreadable body). Rejects with
 * Error("Not authenticated") when nobody is signed in, so that a poll ends.
 */
export async function latestSession(): Promise<SessionRecord | null> {
  const token = await getAccessToken();
  if (!token) throw new Error('Not authenticated');
  try {
    const response = await fetch(`${API_BASE_URL}/api/sessions?limit=1`, { headers: authHeaders(token) });
    if (!response.ok) return null;
    const body: unknown = await response.json();
    if (!Array.isArray(body) || body.length === 0) return null;
    const first = body[0] as SessionRecord | null;
    return first && typeof first === 'object' ? first : null;
  } catch {
    return null;
  }
}

/** How much of a body is decoded before the window gets its turn. */
const DECODE_SLICE_BYTES = 1024 * 1024;

const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/**
 * The body as text, decoded a slice at a time: decoding a record of many
 * megabytes (an hours-long transcript) in one go holds the window for the
 * whole of it, so a large body is decoded with a pause for the window after
 * each slice. A small one is decoded at once.
 */
async function textInSlices(response: Response): Promise<string> {
  const bytes = new Uint8Array(await response.arrayBuffer());
  const decoder = new TextDecoder();
  if (bytes.length <= DECODE_SLICE_BYTES) return decoder.decode(bytes);
  const parts: string[] = [];
  for (let at = 0; at < bytes.length; at += DECODE_SLICE_BYTES) {
    parts.push(decoder.decode(bytes.subarray(at, at + DECODE_SLICE_BYTES), { stream: true }));
    await nextTask();
  }
  parts.push(decoder.decode());
  return parts.join('');
}

/**
 * One session with all its fields; the id is appended as it is. null when
 * nobody is signed in, on a non-2xx answer or on a failure (not shown).
 */
export async function getSession(id: string): Promise<SessionRecord | null> {
  const token = await getAccessToken();
  if (!token) return null;
  try {
    const response = await fetch(`${API_BASE_URL}/api/sessions/${id}`, { headers: authHeaders(token) });
    if (!response.ok) return null;
    const body: unknown = JSON.parse(await textInSlices(response));
    return body && typeof body === 'object' ? (body as SessionRecord) : null;
  } catch {
    return null;
  }
}
