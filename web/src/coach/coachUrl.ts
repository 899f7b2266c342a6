export type CoachMode = 'coaching' | 'practice';

export interface CoachUrlOptions {
  /** The coaching WebSocket address from the device choice. */
  serverUrl: string;
  token: string;
  mode: CoachMode;
  /** Empty means automatic detection. */
  language: string;
  /** Practice starts only. */
  voice?: boolean;
  /** Reconnections only: the tracking id the service gave the dropped session. */
  reconnectId?: string;
}

/**
 * The coaching WebSocket URL with its query keys in the order the service
 * reads them. The token and the tracking id are free text and are encoded as
 * URI components; mode, language and voice are passed as they are.
 */
export function buildCoachUrl({ serverUrl, token, mode, language, voice, reconnectId }: CoachUrlOptions): string {
  const query = [`token=${encodeURIComponent(token)}`, `mode=${mode}`, `language=${language || 'multi'}`];
  if (voice !== undefined) query.push(`voice=${voice ? 'true' : 'false'}`);
  if (reconnectId !== undefined) query.push(`reconnect_id=${encodeURIComponent(reconnectId)}`);
  return `${serverUrl}?${query.join('&')}`;
}
