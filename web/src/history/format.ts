import type { SessionRecord } from '../api';

/** The creation time in the page's locale; a text that is not a date is shown as it came. */
export function formatSessionDate(createdAt: string): string {
  const date = new Date(createdAt);
  if (Number.isNaN(date.getTime())) return createdAt;
  return date.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

/** "m:ss"; "—" for a session without a length. */
export function formatDuration(seconds: number | null | undefined): string {
  if (!seconds) return '—';
  const minutes = Math.floor(seconds / 60);
  const rest = Math.floor(seconds % 60);
  return `${minutes}:${rest.toString().padStart(2, '0')}`;
}

export function badgeClass(status: string): string {
  if (status === 'completed') return 'status-badge badge-ok';
  if (status === 'error') return 'status-badge badge-err';
  return 'status-badge badge-pending';
}

export const SCORE_KEYS = ['overall', 'clarity', 'confidence', 'relevance', 'structure'] as const;
export type ScoreKey = (typeof SCORE_KEYS)[number];

export function scoreLevel(score: number): 'high' | 'mid' | 'low' {
  if (score >= 80) return 'high';
  if (score >= 60) return 'mid';
  return 'low';
}

/** The present scores in their fixed order; a 0 counts, a null or missing one does not. */
export function presentScores(scores: SessionRecord['scores']): Array<[ScoreKey, number]> {
  if (!scores) return [];
  const present: Array<[ScoreKey, number]> = [];
  for (const key of SCORE_KEYS) {
    const value = scores[key];
    if (value !== undefined && value !== null) present.push([key, value]);
  }
  return present;
}

export interface TranscriptTurn {
  speaker?: 'You' | 'Them' | 'Interviewer';
  text: string;
}

export function transcriptTurns(transcript: string): TranscriptTurn[] {
  return transcript
    .split('\n')
    .filter((line) => line !== '')
    .map((line) => {
      const match = /^(You|Them|Interviewer):\s*/.exec(line);
      return match
        ? { speaker: match[1] as TranscriptTurn['speaker'], text: line.slice(match[0].length) }
        : { text: line };
    });
}
