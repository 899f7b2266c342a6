import { hideWindow } from '../native';

/** The hide button; the tray icon's "Show" brings the window back. */
export function WindowControls() {
  return (
    <div className="window-controls no-drag">
      <button
        type="button"
        className="win-btn win-close"
        title="Hide to tray"
        onClick={() => {
          hideWindow().catch(() => {});
        }}
      >
        ×
      </button>
    </div>
  );
}
