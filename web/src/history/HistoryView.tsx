export interface HistoryViewProps {
  /** A session to open at once; given again each time the tab is opened. */
  initialSessionId?: string | null;
}

export function HistoryView(_props: HistoryViewProps) {
  return <div className="empty-state">History</div>;
}
