import { useEffect, useRef, useState } from 'react';
import { levelPercent } from '../format';
import { invoke, listen, type AudioDevice, type ScanRound } from '../native';
import { microphonesOf, systemSourcesOf } from './devices';

/** A linear RMS level above this counts as signal (about -46 dBFS). */
export const SIGNAL_THRESHOLD = 0.005;

export interface AutoSetupDialogProps {
  /** The Settings tab's device list at the moment of opening. */
  devices: AudioDevice[];
  onApply(micId: string | null, speakerId: string | null): void;
  onClose(): void;
}

type Phase = 'mic' | 'speaker' | 'done';

export interface DetectionRow {
  name: string;
  displayName: string;
  /** The last level measured. */
  rms: number;
  /** The highest level since the step began. */
  peak: number;
}

function rowsOf(devices: AudioDevice[]): DetectionRow[] {
  return devices.map((device) => ({ name: device.name, displayName: device.display_name, rms: 0, peak: 0 }));
}

/** Applies one scan round: rows the round does not mention keep their level. */
export function applyRound(rows: DetectionRow[], round: ScanRound): DetectionRow[] {
  const levels = new Map<string, number>();
  for (const entry of round.devices) levels.set(entry.name, entry.rms ?? 0);
  return rows.map((row) => {
    const value = levels.get(row.name);
    return {
      ...row,
      rms: value ?? row.rms,
      peak: Math.max(row.peak, value ?? 0),
    };
  });
}

function highestPeak(rows: DetectionRow[]): number {
  return rows.reduce((best, row) => Math.max(best, row.peak), 0);
}

/** The loudest row (the first of a tie) when it carried signal; else null. */
export function detectedRow(rows: DetectionRow[]): DetectionRow | null {
  let best: DetectionRow | null = null;
  for (const row of rows) if (!best || row.peak > best.peak) best = row;
  return best && best.peak > SIGNAL_THRESHOLD ? best : null;
}

function stopScan(): Promise<void> {
  return invoke('stop_device_scan').then(
    () => {},
    () => {},
  );
}

async function restartScan(names: string[]): Promise<void> {
  await stopScan();
  // A scan that cannot start simply shows no levels.
  await invoke('start_device_scan', { deviceNames: names }).catch(() => {});
}

export function AutoSetupDialog({ devices, onApply, onClose }: AutoSetupDialogProps) {
  const [microphones] = useState(() => microphonesOf(devices));
  const [sources] = useState(() => systemSourcesOf(devices));
  const [phase, setPhaseState] = useState<Phase>('mic');
  const [micRows, setMicRows] = useState(() => rowsOf(microphones));
  const [sourceRows, setSourceRows] = useState(() => rowsOf(sources));
  const [detectedMic, setDetectedMic] = useState<DetectionRow | null>(null);
  const [detectedSource, setDetectedSource] = useState<DetectionRow | null>(null);

  // The event handler reads these, not the rendered state, so a round is
  // always applied to the step that is current when it arrives.
  const phaseRef = useRef<Phase>('mic');
  const micRowsRef = useRef(micRows);
  const sourceRowsRef = useRef(sourceRows);
  const busy = useRef(false);
  const closeRequested = useRef(false);

  const setPhase = (next: Phase) => {
    phaseRef.current = next;
    setPhaseState(next);
  };
  const updateMicRows = (rows: DetectionRow[]) => {
    micRowsRef.current = rows;
    setMicRows(rows);
  };
  const updateSourceRows = (rows: DetectionRow[]) => {
    sourceRowsRef.current = rows;
    setSourceRows(rows);
  };

  useEffect(() => {
    let alive = true;
    let unlisten: (() => void) | null = null;
    listen('scan-round', ({ payload }) => {
      if (!alive) return;
      if (phaseRef.current === 'mic') updateMicRows(applyRound(micRowsRef.current, payload));
      else if (phaseRef.current === 'speaker') updateSourceRows(applyRound(sourceRowsRef.current, payload));
    }).then(
      (stop) => {
        if (!alive) {
          stop();
          return;
        }
        unlisten = stop;
        void restartScan(microphones.map((device) => device.name));
      },
      () => {},
    );
    return () => {
      alive = false;
      invoke('stop_device_scan').catch(() => {});
      unlisten?.();
    };
    // Once per dialog: its device lists are fixed for its life.
  }, []);

  // Each action waits for the running scan to stop; a second click meanwhile
  // is ignored, except a request to close, which runs once the wait ends.
  const guarded = (action: () => Promise<void>) => async () => {
    if (busy.current) return;
    busy.current = true;
    try {
      await action();
    } finally {
      busy.current = false;
      if (closeRequested.current) {
        closeRequested.current = false;
        void close();
      }
    }
  };

  const advance = guarded(async () => {
    await stopScan();
    if (phaseRef.current === 'mic') {
      setDetectedMic(detectedRow(micRowsRef.current));
      setPhase('speaker');
      await restartScan(sources.map((device) => device.name));
    } else if (phaseRef.current === 'speaker') {
      setDetectedSource(detectedRow(sourceRowsRef.current));
      setPhase('done');
    }
  });

  const retry = guarded(async () => {
    await stopScan();
    updateMicRows(rowsOf(microphones));
    updateSourceRows(rowsOf(sources));
    setDetectedMic(null);
    setDetectedSource(null);
    setPhase('mic');
    await restartScan(microphones.map((device) => device.name));
  });

  const apply = guarded(async () => {
    await stopScan();
    onApply(detectedMic?.name ?? null, detectedSource?.name ?? null);
  });

  const close = guarded(async () => {
    await stopScan();
    onClose();
    closeRequested.current = false;
  });
  const requestClose = () => {
    if (busy.current) closeRequested.current = true;
    else void close();
  };

  const stepRows = phase === 'mic' ? micRows : sourceRows;
  const micSummary = (
    <div className="auto-phase-summary">
      🎤 {detectedMic ? `Mic: ${detectedMic.displayName}` : 'No mic detected'}
    </div>
  );

  return (
    // The backdrop is no handle for moving the window: a press on it closes the dialog.
    <div className="auto-modal-overlay no-drag" onClick={requestClose}>
      <div className="auto-modal" onClick={(event) => event.stopPropagation()}>
        <div className="auto-modal-header">
          <h2>Auto Setup</h2>
          <button type="button" className="auto-modal-close" onClick={requestClose}>
            ✕
          </button>
        </div>
        {phase !== 'done' && (
          <StepPanel phase={phase} rows={stepRows} onNext={() => void advance()} onCancel={requestClose} />
        )}
        {phase === 'speaker' && micSummary}
        {phase === 'done' && (
          <>
            {micSummary}
            <div className="auto-phase-summary">
              🔊 {detectedSource ? `Speaker: ${detectedSource.displayName}` : 'No speaker detected'}
            </div>
            <div className={`auto-result ${detectedMic || detectedSource ? 'success' : 'warn'}`}>
              {resultText(detectedMic !== null, detectedSource !== null)}
            </div>
            <div className="auto-modal-actions">
              <button type="button" className="btn-auto-retry" onClick={() => void retry()}>
                Retry
              </button>
              <button
                type="button"
                className="btn-auto-apply"
                disabled={!detectedMic && !detectedSource}
                onClick={() => void apply()}
              >
                Apply
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}

function resultText(mic: boolean, speaker: boolean): string {
  if (mic && speaker) return 'Both devices detected';
  if (mic) return 'Mic found, but no speaker signal detected';
  if (speaker) return 'Speaker found, but no mic signal detected';
  return 'No signal detected — check your audio and try again';
}

interface StepPanelProps {
  phase: 'mic' | 'speaker';
  rows: DetectionRow[];
  onNext(): void;
  onCancel(): void;
}

function StepPanel({ phase, rows, onNext, onCancel }: StepPanelProps) {
  const first = phase === 'mic';
  const top = highestPeak(rows);
  const signal = top > SIGNAL_THRESHOLD;
  const next = signal ? (first ? 'Next →' : 'Confirm') : first ? 'Skip →' : 'Skip';
  return (
    <div className="auto-phase active">
      <div className="auto-phase-header">
        <span className="auto-phase-icon">{first ? '🎤' : '🔊'}</span>
        <div>
          <div className="auto-phase-title">{first ? 'Step 1 — Microphone' : 'Step 2 — System Audio'}</div>
          <div className="auto-phase-hint">
            {first ? 'Speak or make some noise...' : 'Play some audio (YouTube, music, anything)...'}
          </div>
        </div>
      </div>
      <div className="auto-device-list">
        {rows.map((row, index) => {
          const best = signal && row.peak === top;
          return (
            <div key={`${index}:${row.name}`} className={best ? 'auto-device-row best' : 'auto-device-row'}>
              <div className="auto-device-top">
                <span className="auto-device-status">
                  {best ? <span className="auto-check">✓</span> : <span className="auto-dot" />}
                </span>
                <span className="auto-device-name">{row.displayName}</span>
              </div>
              <div className="auto-device-bar">
                <div className="auto-device-bar-peak" style={{ width: `${levelPercent(row.peak)}%` }} />
                <div
                  className={best ? 'auto-device-bar-fill best' : 'auto-device-bar-fill'}
                  style={{ width: `${levelPercent(row.rms)}%` }}
                />
              </div>
            </div>
          );
        })}
      </div>
      <div className="auto-phase-actions">
        <span className="auto-phase-status">{signal ? 'Signal detected — confirm when ready' : 'Listening...'}</span>
        <div className="auto-phase-buttons">
          <button type="button" className="btn-auto-cancel" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="btn-auto-next" onClick={onNext}>
            {next}
          </button>
        </div>
      </div>
    </div>
  );
}
