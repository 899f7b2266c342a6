import { useRef } from 'react';
import { levelPercent } from '../format';
import { invoke, listen, type AudioDevice } from '../native';
import {
  SIGNAL_THRESHOLD,
  detectionTransition,
  highestPeak,
  initialDetection,
  stepRows,
  type DetectionAction,
  type DetectionEffect,
  type DetectionRow,
} from './detectionMachine';
import { Subscriptions } from './subscriptions';
import { useMachine, type Dispatch } from './useMachine';

export interface AutoSetupDialogProps {
  /** The Settings tab's device list at the moment of opening. */
  devices: AudioDevice[];
  onApply(micId: string | null, speakerId: string | null): void;
  onClose(): void;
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
  // One subscription per opening (two under the development double mount).
  const subscriptions = useRef(new Subscriptions()).current;
  const run = (effect: DetectionEffect, dispatch: Dispatch<DetectionAction>) => {
    switch (effect.kind) {
      case 'subscribe':
        listen('scan-round', ({ payload }) => dispatch({ type: 'round', round: payload })).then(
          (unlisten) => {
            if (subscriptions.add(effect.opening, unlisten)) dispatch({ type: 'subscribed', opening: effect.opening });
          },
          () => {},
        );
        return;
      case 'unsubscribe':
        subscriptions.end(effect.opening);
        return;
      case 'stopScan':
        void stopScan().then(() => dispatch({ type: 'scanStopped' }));
        return;
      case 'dropScan':
        invoke('stop_device_scan').catch(() => {});
        return;
      case 'restartScan':
        void restartScan(effect.names).then(() => dispatch({ type: 'scanRestarted' }));
        return;
      case 'apply':
        onApply(effect.mic, effect.speaker);
        return;
      case 'close':
        onClose();
        return;
    }
  };
  const [state, dispatch] = useMachine(() => initialDetection(devices), detectionTransition, run, {
    mounted: { type: 'opened' },
    unmounted: { type: 'gone' },
  });
  const { phase, detectedMic, detectedSource } = state;
  const close = () => dispatch({ type: 'close' });

  const micSummary = (
    <div className="auto-phase-summary">
      🎤 {detectedMic ? `Mic: ${detectedMic.displayName}` : 'No mic detected'}
    </div>
  );

  return (
    // The backdrop is no handle for moving the window: a press on it closes the dialog.
    <div className="auto-modal-overlay no-drag" onClick={close}>
      <div className="auto-modal" onClick={(event) => event.stopPropagation()}>
        <div className="auto-modal-header">
          <h2>Auto Setup</h2>
          <button type="button" className="auto-modal-close" onClick={close}>
            ✕
          </button>
        </div>
        {phase !== 'done' && (
          <StepPanel
            phase={phase}
            rows={stepRows(state)}
            onNext={() => dispatch({ type: 'advance' })}
            onCancel={close}
          />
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
              <button type="button" className="btn-auto-retry" onClick={() => dispatch({ type: 'retry' })}>
                Retry
              </button>
              <button
                type="button"
                className="btn-auto-apply"
                disabled={!detectedMic && !detectedSource}
                onClick={() => dispatch({ type: 'apply' })}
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
