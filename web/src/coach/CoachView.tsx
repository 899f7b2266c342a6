import type { CoachConfig } from '../coachConfig';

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

export function CoachView({ compact }: CoachViewProps) {
  return compact ? <div className="compact-bar" /> : <div className="empty-state">Coach</div>;
}
