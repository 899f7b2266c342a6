import type { EventName, Events } from '../native';
import type { SessionAction } from './sessionMachine';

/** The session events that become actions of the session machine. */
export const SESSION_EVENTS = [
  'suggestion-delta',
  'suggestion-done',
  'gemini-status',
  'upload-status',
  'transcript-final',
  'interviewer-text',
  'turn-signal',
  'tracking-id',
] as const satisfies readonly EventName[];

export type SessionEventName = (typeof SESSION_EVENTS)[number];

/** The action one session event stands for, or null when it asks for none. */
export function sessionEventAction<K extends SessionEventName>(event: K, payload: Events[K]): SessionAction | null {
  switch (event) {
    case 'suggestion-delta':
      return { type: 'tipDelta', text: String(payload ?? '') };
    case 'suggestion-done':
      return { type: 'tipDone', text: String(payload ?? '') };
    case 'gemini-status':
      return { type: 'connection', status: String(payload ?? '') };
    case 'upload-status':
      return { type: 'uploadProgress', status: String(payload ?? '') };
    case 'transcript-final': {
      const [speaker, text] = Array.isArray(payload) ? payload : [];
      if (speaker === 'You') return { type: 'userLine', text: String(text ?? '') };
      if (speaker === 'Them') return { type: 'theirLine' };
      return null;
    }
    case 'interviewer-text':
      return { type: 'interviewerLine', text: String(payload ?? '') };
    case 'turn-signal':
      return { type: 'turn' };
    case 'tracking-id':
      return { type: 'trackingId', id: String(payload ?? '') };
    default:
      return null;
  }
}

/** Tip events come in bursts and only redraw the tips: they wait for the next frame. */
export function isTipAction(action: SessionAction): boolean {
  return action.type === 'tipDelta' || action.type === 'tipDone';
}

/** Whether the conversation has something new at its end after `action`. */
export function extendsConversation(action: SessionAction): boolean {
  return action.type === 'userLine' || action.type === 'interviewerLine' || action.type === 'turn';
}
