import { useCallback, useEffect, useState } from 'react';
import { checkServerHealth } from '../api';
import { authClient } from '../auth';
import { CoachView } from '../coach/CoachView';
import { loadCoachConfig, storeCoachConfig, type CoachConfig } from '../coachConfig';
import { HistoryView } from '../history/HistoryView';
import { LoginView } from '../login/LoginView';
import { appVersion, BRIDGE_MISSING, nativeBridgeMissing } from '../native';
import { ProfileView } from '../profile/ProfileView';
import { AudioSetupView } from '../setup/AudioSetupView';
import { NavBar, type Tab } from './NavBar';
import { resizeForView, useWindowDrag, type View } from './window';
import { ViewBoundary } from './ViewBoundary';
import { WindowControls } from './WindowControls';

/** How often the service's health is asked again while the page lives. */
export const HEALTH_INTERVAL_MS = 300_000;

export function AppRoot() {
  const [bridgeMissing] = useState(nativeBridgeMissing);
  if (bridgeMissing) return <MissingBridge />;
  return <Shell />;
}

/** The window was opened without the native side: nothing here can work. */
function MissingBridge() {
  return (
    <div className="app-shell">
      <div className="tab-content-wide">
        <div className="settings-error" role="alert">
          Vantorell cannot reach its native side ({BRIDGE_MISSING}). Restart the program.
        </div>
      </div>
    </div>
  );
}

function Shell() {
  const [view, setView] = useState<View>('login');
  const [checkingSession, setCheckingSession] = useState(true);
  const [tab, setTab] = useState<Tab>('settings');
  const [config, setConfig] = useState<CoachConfig>(() => loadCoachConfig());
  const [version, setVersion] = useState('');
  const [serverVersion, setServerVersion] = useState('');
  const [serverDown, setServerDown] = useState(false);
  const [listening, setListening] = useState(false);
  const [historySessionId, setHistorySessionId] = useState<string | null>(null);
  const onMouseDown = useWindowDrag();

  const changeView = useCallback((next: View) => {
    // Not awaited: the view may render before the window has its new size.
    resizeForView(next).catch(() => {});
    setView(next);
  }, []);

  // Version and health, for as long as the shell is mounted.
  useEffect(() => {
    let alive = true;
    appVersion().then(
      (value) => {
        if (alive && typeof value === 'string') setVersion(value);
      },
      () => {},
    );
    const checkHealth = async () => {
      const health = await checkServerHealth();
      if (!alive) return;
      if (health) {
        setServerVersion(typeof health.version === 'string' ? health.version : '');
        setServerDown(false);
      } else {
        setServerDown(true);
      }
    };
    void checkHealth();
    const timer = setInterval(() => void checkHealth(), HEALTH_INTERVAL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);

  // Is somebody signed in already?
  useEffect(() => {
    let alive = true;
    const settle = (signedIn: boolean) => {
      if (!alive) return;
      changeView(signedIn ? 'main' : 'login');
      setTab('settings');
      setCheckingSession(false);
    };
    authClient.auth.getSession().then(
      ({ data }) => settle(Boolean(data.session)),
      // A check that fails outright leaves no usable session: offer sign-in.
      () => settle(false),
    );
    return () => {
      alive = false;
    };
  }, [changeView]);

  const onLogin = useCallback(() => {
    changeView('main');
    setTab('settings');
  }, [changeView]);

  const onLogout = useCallback(async () => {
    try {
      await authClient.auth.signOut();
    } catch {
      // Signed out or not, the sign-in view follows.
    }
    changeView('login');
  }, [changeView]);

  const onReady = useCallback((next: CoachConfig) => {
    setConfig(next);
    storeCoachConfig(next);
    setTab('coach');
  }, []);

  const onCompactChange = useCallback((compact: boolean) => changeView(compact ? 'compact' : 'main'), [changeView]);

  const onViewSession = useCallback((id: string) => {
    setHistorySessionId(id);
    setTab('history');
  }, []);

  if (checkingSession) return null;

  const versionLabel = version ? <div className="version-label global">v{version}</div> : null;

  if (view === 'login') {
    return (
      <div className="app-shell">
        <div className="app-content">
          <ViewBoundary>
            <LoginView onLogin={onLogin} />
          </ViewBoundary>
        </div>
        {versionLabel}
      </div>
    );
  }

  const compact = view === 'compact';
  const main = !compact;
  const showUpdate = main && version !== '' && serverVersion !== '' && version !== serverVersion;
  // The coaching view keeps its place in the tree in both layouts, so a
  // running session survives the change between the main view and the bar.
  const showCoach = compact || tab === 'coach';
  return (
    <div className={compact ? 'app-shell compact-shell' : 'app-shell'} onMouseDown={main ? onMouseDown : undefined}>
      {main && <WindowControls />}
      {showUpdate && (
        <div className="version-banner global">
          Update available: v{serverVersion} (you have v{version})
        </div>
      )}
      {main && serverDown && <div className="version-banner server-down global">Server unreachable</div>}
      {main && <NavBar activeTab={tab} onTabChange={setTab} listening={listening} />}
      <div className={compact ? 'app-content' : 'tab-content'}>
        <div className={compact ? undefined : 'tab-content-wide'}>
          {main && tab === 'settings' && (
            <ViewBoundary>
              <AudioSetupView config={config} onReady={onReady} />
            </ViewBoundary>
          )}
          {showCoach && (
            <ViewBoundary>
              <CoachView
                config={config}
                compact={compact}
                onListeningChange={setListening}
                onCompactChange={onCompactChange}
                onViewSession={onViewSession}
              />
            </ViewBoundary>
          )}
          {main && tab === 'history' && (
            <ViewBoundary>
              <HistoryView initialSessionId={historySessionId} />
            </ViewBoundary>
          )}
          {main && tab === 'profile' && (
            <ViewBoundary>
              <ProfileView onLogout={() => void onLogout()} />
            </ViewBoundary>
          )}
        </div>
      </div>
      {main && versionLabel}
    </div>
  );
}
