import { useEffect, useState, type MouseEvent } from 'react';
import { getVersion, hideWindow, invoke, startDragging } from './native';

interface AudioDevice {
  name: string;
  display_name: string;
}

type Devices =
  | { state: 'loading' }
  | { state: 'ready'; list: AudioDevice[] }
  | { state: 'failed'; error: string };

function errorText(reason: unknown): string {
  return typeof reason === 'string' ? reason : String(reason);
}

// The window has no frame of its own: a press on the panel moves it, except
// on a control, which must keep its own click.
function dragWindow(event: MouseEvent<HTMLElement>): void {
  if (event.button !== 0) return;
  if ((event.target as Element).closest('button, a, input, select, textarea')) return;
  startDragging().catch(() => {});
}

export default function App() {
  const [version, setVersion] = useState('');
  const [devices, setDevices] = useState<Devices>({ state: 'loading' });

  useEffect(() => {
    let live = true;
    getVersion().then(
      (value) => {
        if (live) setVersion(value);
      },
      () => {},
    );
    invoke<AudioDevice[]>('list_audio_devices').then(
      (list) => {
        if (live) setDevices({ state: 'ready', list });
      },
      (reason: unknown) => {
        if (live) setDevices({ state: 'failed', error: errorText(reason) });
      },
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <main className="panel" onMouseDown={dragWindow}>
      <header className="panel-header">
        <h1 className="panel-title">Vantorell</h1>
        {version && <span className="panel-version">v{version}</span>}
        <button type="button" className="panel-hide" onClick={() => void hideWindow().catch(() => {})}>
          Hide
        </button>
      </header>
      <section className="devices">
        <h2 className="devices-title">Audio devices</h2>
        {devices.state === 'loading' && <p className="devices-note">Loading...</p>}
        {devices.state === 'failed' && (
          <p className="devices-error" role="alert">
            {devices.error}
          </p>
        )}
        {devices.state === 'ready' &&
          (devices.list.length === 0 ? (
            <p className="devices-note">No audio devices</p>
          ) : (
            <ul className="devices-list">
              {devices.list.map((device) => (
                <li key={device.name}>{device.display_name || device.name}</li>
              ))}
            </ul>
          ))}
      </section>
    </main>
  );
}
