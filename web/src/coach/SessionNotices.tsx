import type { RetryTarget } from './sessionMachine';

/** What is left of the last session: an upload failure with its retry. */
export function UploadError({
  error,
  retryTarget,
  onRetry,
  onDismiss,
}: {
  error: string;
  retryTarget: RetryTarget | null;
  onRetry(): void;
  onDismiss(): void;
}) {
  return (
    <div className="upload-error">
      <span>{error}</span>
      {retryTarget && (
        <button type="button" className="btn-retry" onClick={onRetry}>
          Retry
        </button>
      )}
      <button type="button" className="btn-dismiss" title="Dismiss" onClick={onDismiss}>
        ✕
      </button>
    </div>
  );
}

export function UploadProgress({ status }: { status: string }) {
  const text =
    status === 'compressing' ? 'Compressing audio...' : status === 'uploading' ? 'Uploading session...' : status;
  return <div className="upload-status">{text}</div>;
}

export function SavedPrompt({ onView }: { onView(): void }) {
  return (
    <div className="session-saved-prompt">
      <span>Session saved</span>
      <button type="button" className="btn-link" onClick={onView}>
        View in History
      </button>
    </div>
  );
}
