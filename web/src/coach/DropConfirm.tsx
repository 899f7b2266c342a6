import type { PendingDrop } from './useFileAttach';

/**
 * Asks before a dropped file path is read: the path came from whatever was
 * dragged (a web page can offer one that names any local file), so the user
 * sees which file would be attached and says yes or no.
 */
export function DropConfirm({ drop }: { drop: PendingDrop }) {
  return (
    <div className="drop-confirm" role="alertdialog" aria-label="Attach a dropped file">
      <div className="drop-confirm-text">
        Attach <span className="drop-confirm-path">{drop.path}</span>?
      </div>
      <div className="drop-confirm-actions">
        <button type="button" className="btn-attach" onClick={drop.attach}>
          Attach
        </button>
        <button type="button" className="btn-attach btn-clear" onClick={drop.cancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}
