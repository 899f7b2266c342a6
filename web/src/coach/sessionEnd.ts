// Pure pieces of a session's end: what an upload failure reads as, how long
// a session ran, and the context a reconnection hands the service.

export interface ConversationEntry {
  speaker: string;
  text: string;
}

/** Native upload errors are long and technical; the user gets a short line. */
export function uploadErrorText(error: string): string {
  if (error.includes('error sending request')) return 'Upload failed — check your connection';
  if (/^upload failed [45]\d\d(?!\d)/.test(error)) return 'Upload failed — server error';
  if (error.length > 80) return 'Upload failed';
  return error;
}

/** Whole seconds since the start, halves rounded up; 0 without a start. */
export function sessionDuration(startTime: number | null, now: number = Date.now()): number {
  return startTime === null ? 0 : Math.round((now - startTime) / 1000);
}

/** The context text followed by the conversation so far, so the service can pick up where it left off. */
export function reconnectContext(context: string, conversation: ConversationEntry[]): string {
  const lines = conversation.map((entry) => `${entry.speaker}: ${entry.text}`).join('\n');
  return [context.trim(), lines].filter((part) => part !== '').join('\n\n---\nPrevious conversation:\n');
}
