import { useRef } from 'react';
import type { CoachConfig } from '../coachConfig';
import { errorText, levelPercent } from '../format';
import { invoke, listen, type AudioDevice } from '../native';
import { AutoSetupDialog } from './AutoSetupDialog';
import { deviceLabel, microphonesOf, systemSourcesOf } from './devices';
import { AUTO_LANGUAGE, LANGUAGES } from './languages';
import { LevelMeter } from './LevelMeter';
import {
  canStartCoaching,
  canStartTest,
  initialSetup,
  setupTransition,
  testing as testRuns,
  type SetupAction,
  type SetupEffect,
  type TestKind,
} from './setupMachine';
import { Subscriptions } from './subscriptions';
import { useMachine, type Dispatch } from './useMachine';

export interface AudioSetupViewProps {
  config: CoachConfig;
  /** Hands the choice to the coaching view (the shell stores it). */
  onReady(config: CoachConfig): void;
}

function stopCommandOf(kind: TestKind) {
  return kind === 'speaker' ? ('stop_device_scan' as const) : ('stop_capture' as const);
}

/** Subscribes first, so that no early level is missed, then starts the test. */
async function startTest(
  effect: Extract<SetupEffect, { kind: 'startTest' }>,
  subscriptions: Subscriptions,
  dispatch: Dispatch<SetupAction>,
): Promise<void> {
  const { subscription } = effect;
  try {
    if (effect.test === 'mic') {
      const unlisten = await listen('audio-level', ({ payload }) =>
        dispatch({ type: 'level', level: { rms: payload.rms ?? 0, peak: payload.peak ?? 0 } }),
      );
      subscriptions.add(subscription, unlisten);
      await invoke('start_capture', { micDevice: effect.device, speakerDevice: null });
    } else {
      const unlisten = await listen('scan-round', ({ payload }) => {
        const first = payload.devices[0];
        // One source is scanned: its level drives both bar and marker.
        if (first) dispatch({ type: 'level', level: { rms: first.rms ?? 0, peak: first.rms ?? 0 } });
      });
      subscriptions.add(subscription, unlisten);
      await invoke('start_device_scan', { deviceNames: [effect.device] });
    }
    dispatch({ type: 'testStarted', subscription });
  } catch (reason) {
    dispatch({ type: 'testFailed', subscription, error: errorText(reason) });
  }
}

export function AudioSetupView({ config, onReady }: AudioSetupViewProps) {
  const subscriptions = useRef(new Subscriptions()).current;
  const run = (effect: SetupEffect, dispatch: Dispatch<SetupAction>) => {
    switch (effect.kind) {
      case 'loadDevices':
        invoke('list_audio_devices').then(
          (devices) => dispatch({ type: 'devicesLoaded', devices }),
          (reason: unknown) => dispatch({ type: 'devicesFailed', error: errorText(reason) }),
        );
        return;
      case 'startTest':
        void startTest(effect, subscriptions, dispatch);
        return;
      case 'stopTest':
        invoke(stopCommandOf(effect.test)).catch(() => {});
        return;
      case 'unsubscribe':
        subscriptions.end(effect.subscription);
        return;
      case 'openLogs':
        invoke('open_log_dir').catch(() => {});
        return;
      case 'handOver':
        onReady(effect.config);
        return;
    }
  };
  const [state, dispatch] = useMachine(() => initialSetup(config), setupTransition, run, {
    mounted: { type: 'shown' },
    unmounted: { type: 'gone' },
  });
  const { devices, mic, speaker, language, test, level, error } = state;

  const microphones = microphonesOf(devices);
  const sources = systemSourcesOf(devices);
  const testing = testRuns(state);

  const testRow = (kind: TestKind) => {
    const running = testing && test?.kind === kind;
    return (
      <div className="test-row">
        {running ? (
          <button type="button" className="btn-stop btn-sm" onClick={() => dispatch({ type: 'stopTest' })}>
            Stop
          </button>
        ) : (
          <button
            type="button"
            className="btn-test btn-sm"
            disabled={!canStartTest(state, kind)}
            onClick={() => dispatch({ type: 'startTest', kind })}
          >
            Test
          </button>
        )}
        {running && <LevelMeter level={levelPercent(level.rms)} peak={levelPercent(level.peak)} />}
      </div>
    );
  };

  return (
    <>
      {state.detecting && (
        <AutoSetupDialog
          devices={devices}
          onApply={(micId, speakerId) => dispatch({ type: 'detectionApplied', mic: micId, speaker: speakerId })}
          onClose={() => dispatch({ type: 'detectionClosed' })}
        />
      )}
      <div className="settings-layout">
        <div className="settings-main">
          <div className="audio-setup-group">
            <div className="audio-setup-header">
              <label>Audio Setup</label>
              <button
                type="button"
                className="btn-auto-setup"
                disabled={testing}
                onClick={() => dispatch({ type: 'autoDetect' })}
              >
                Auto detect
              </button>
            </div>
            <div className="audio-device">
              <label className="audio-device-label" htmlFor="setup-mic">
                Microphone
              </label>
              <DeviceSelect
                id="setup-mic"
                devices={microphones}
                value={mic}
                placeholder="No microphones found"
                disabled={testing}
                onChange={(id) => dispatch({ type: 'chooseMic', id })}
              />
              {testRow('mic')}
            </div>
            <div className="audio-device">
              <label className="audio-device-label" htmlFor="setup-speaker">
                System audio
              </label>
              <DeviceSelect
                id="setup-speaker"
                devices={sources}
                value={speaker}
                placeholder="No monitor sources found"
                disabled={testing}
                onChange={(id) => dispatch({ type: 'chooseSpeaker', id })}
              />
              {testRow('speaker')}
            </div>
          </div>
        </div>
        <div className="settings-side">
          <div className="settings-section">
            <label htmlFor="setup-language">Language</label>
            <select
              id="setup-language"
              value={language}
              disabled={testing}
              onChange={(event) => dispatch({ type: 'chooseLanguage', code: event.target.value })}
            >
              <optgroup label="Auto-detect">
                <option value={AUTO_LANGUAGE}>Auto-detect (10 languages)</option>
              </optgroup>
              <optgroup label="All languages">
                {LANGUAGES.map(([code, name]) => (
                  <option key={code} value={code}>
                    {name}
                  </option>
                ))}
              </optgroup>
            </select>
          </div>
          {error && <div className="settings-error">{error}</div>}
          <div className="settings-actions">
            <button
              type="button"
              className="btn-start"
              disabled={!canStartCoaching(state)}
              onClick={() => dispatch({ type: 'startCoaching' })}
            >
              Start Coaching →
            </button>
            <button
              type="button"
              className="btn-settings"
              onClick={() => dispatch({ type: 'openLogs' })}
            >
              Logs
            </button>
          </div>
        </div>
      </div>
    </>
  );
}

interface DeviceSelectProps {
  id: string;
  devices: AudioDevice[];
  value: string;
  placeholder: string;
  disabled: boolean;
  onChange(id: string): void;
}

function DeviceSelect({ id, devices, value, placeholder, disabled, onChange }: DeviceSelectProps) {
  // A chosen device that the list no longer holds stays the choice; show it
  // for what it is rather than let the select pretend another one is chosen.
  const missing = value !== '' && devices.length > 0 && !devices.some((device) => device.name === value);
  return (
    <select id={id} value={value} disabled={disabled} onChange={(event) => onChange(event.target.value)}>
      {devices.length === 0 && <option value="">{placeholder}</option>}
      {missing && <option value={value}>Unavailable device ({value})</option>}
      {devices.map((device) => (
        <option key={device.name} value={device.name}>
          {deviceLabel(device)}
        </option>
      ))}
    </select>
  );
}
