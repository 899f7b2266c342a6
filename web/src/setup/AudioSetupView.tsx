import { useCallback, useEffect, useRef, useState } from 'react';
import type { CoachConfig } from '../coachConfig';
import { errorText, levelPercent } from '../format';
import { invoke, listen, type AudioDevice, type UnlistenFn } from '../native';
import { AutoSetupDialog } from './AutoSetupDialog';
import { defaultDeviceId, deviceLabel, microphonesOf, systemSourcesOf } from './devices';
import { AUTO_LANGUAGE, LANGUAGES } from './languages';
import { LevelMeter } from './LevelMeter';

export interface AudioSetupViewProps {
  config: CoachConfig;
  /** Hands the choice to the coaching view (the shell stores it). */
  onReady(config: CoachConfig): void;
}

type TestKind = 'mic' | 'speaker';

interface Level {
  rms: number;
  peak: number;
}

const SILENT: Level = { rms: 0, peak: 0 };

function stopCommandOf(kind: TestKind | null) {
  return kind === 'speaker' ? ('stop_device_scan' as const) : ('stop_capture' as const);
}

export function AudioSetupView({ config, onReady }: AudioSetupViewProps) {
  const [devices, setDevices] = useState<AudioDevice[]>([]);
  const [mic, setMic] = useState(config.micDevice);
  const [speaker, setSpeaker] = useState(config.speakerDevice);
  const [language, setLanguage] = useState(config.language || AUTO_LANGUAGE);
  const [test, setTest] = useState<TestKind | null>(null);
  const [level, setLevel] = useState<Level>(SILENT);
  const [error, setError] = useState('');
  const [detecting, setDetecting] = useState(false);

  const mounted = useRef(true);
  const testRef = useRef<TestKind | null>(null);
  const subscription = useRef<UnlistenFn | null>(null);
  const starting = useRef(false);

  const loadDevices = useCallback(async (): Promise<AudioDevice[] | null> => {
    try {
      const list = await invoke('list_audio_devices');
      if (!mounted.current) return null;
      setDevices(list);
      // A choice already made (or stored) stays, even when the list lost it.
      setMic((current) => current || defaultDeviceId(microphonesOf(list)));
      setSpeaker((current) => current || defaultDeviceId(systemSourcesOf(list)));
      return list;
    } catch (reason) {
      if (mounted.current) setError(errorText(reason));
      return null;
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    void loadDevices();
    return () => {
      // No test outlives the view. The stop is sent even when no test runs,
      // which also ends a microphone test whose start is still on its way.
      mounted.current = false;
      invoke(stopCommandOf(testRef.current)).catch(() => {});
      testRef.current = null;
      subscription.current?.();
      subscription.current = null;
    };
  }, [loadDevices]);

  const startTest = async (kind: TestKind) => {
    if (starting.current || testRef.current) return;
    starting.current = true;
    setError('');
    let unlisten: UnlistenFn | null = null;
    try {
      // Subscribe first so that no early level is missed.
      if (kind === 'mic') {
        unlisten = await listen('audio-level', ({ payload }) =>
          setLevel({ rms: payload.rms ?? 0, peak: payload.peak ?? 0 }),
        );
        await invoke('start_capture', { micDevice: mic, speakerDevice: null });
      } else {
        unlisten = await listen('scan-round', ({ payload }) => {
          const first = payload.devices[0];
          // One source is scanned: its level drives both bar and marker.
          if (first) setLevel({ rms: first.rms ?? 0, peak: first.rms ?? 0 });
        });
        await invoke('start_device_scan', { deviceNames: [speaker] });
      }
      if (!mounted.current) {
        invoke(stopCommandOf(kind)).catch(() => {});
        unlisten();
        return;
      }
      subscription.current = unlisten;
      testRef.current = kind;
      setTest(kind);
    } catch (reason) {
      unlisten?.();
      if (mounted.current) setError(errorText(reason));
    } finally {
      starting.current = false;
    }
  };

  const stopTest = () => {
    invoke(stopCommandOf(testRef.current)).catch(() => {});
    subscription.current?.();
    subscription.current = null;
    testRef.current = null;
    setTest(null);
    setLevel(SILENT);
  };

  const openDetection = async () => {
    if (devices.length === 0) await loadDevices();
    if (mounted.current) setDetecting(true);
  };

  const microphones = microphonesOf(devices);
  const sources = systemSourcesOf(devices);
  const testing = test !== null;

  const testRow = (kind: TestKind, chosen: string) => {
    const running = test === kind;
    return (
      <div className="test-row">
        {running ? (
          <button type="button" className="btn-stop btn-sm" onClick={stopTest}>
            Stop
          </button>
        ) : (
          <button
            type="button"
            className="btn-test btn-sm"
            disabled={!chosen || testing}
            onClick={() => void startTest(kind)}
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
      {detecting && (
        <AutoSetupDialog
          devices={devices}
          onApply={(micId, speakerId) => {
            if (micId) setMic(micId);
            if (speakerId) setSpeaker(speakerId);
            setDetecting(false);
          }}
          onClose={() => setDetecting(false)}
        />
      )}
      <div className="settings-layout">
        <div className="settings-main">
          <div className="audio-setup-group">
            <div className="audio-setup-header">
              <label>Audio Setup</label>
              <button type="button" className="btn-auto-setup" disabled={testing} onClick={() => void openDetection()}>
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
                onChange={setMic}
              />
              {testRow('mic', mic)}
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
                onChange={setSpeaker}
              />
              {testRow('speaker', speaker)}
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
              onChange={(event) => setLanguage(event.target.value)}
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
              disabled={!mic || testing}
              onClick={() =>
                onReady({ micDevice: mic, speakerDevice: speaker, serverUrl: config.serverUrl, language })
              }
            >
              Start Coaching →
            </button>
            <button
              type="button"
              className="btn-settings"
              onClick={() => {
                invoke('open_log_dir').catch(() => {});
              }}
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
