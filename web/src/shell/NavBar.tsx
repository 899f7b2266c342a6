import logoUrl from '../assets/logo.png';

export type Tab = 'settings' | 'coach' | 'history' | 'profile';

const TABS: { id: Tab; label: string; icon: string }[] = [
  { id: 'settings', label: 'Settings', icon: '⚙' },
  { id: 'coach', label: 'Coach', icon: '▶' },
  { id: 'history', label: 'History', icon: '📋' },
  { id: 'profile', label: 'Profile', icon: '👤' },
];

export interface NavBarProps {
  activeTab: Tab;
  onTabChange(tab: Tab): void;
  /**
   * A coaching session is held, from its Start until it has ended: only the
   * Coach tab and the active tab stay usable.
   */
  listening: boolean;
}

export function NavBar({ activeTab, onTabChange, listening }: NavBarProps) {
  return (
    <div className="nav-bar">
      <div className="nav-brand">
        <img className="nav-logo" src={logoUrl} alt="Vantorell" draggable={false} />
        <span className="nav-title">Vantorell</span>
      </div>
      {TABS.map((tab) => {
        const isCoach = tab.id === 'coach';
        const stop = isCoach && listening;
        const classes = ['nav-tab'];
        if (tab.id === activeTab) classes.push('active');
        if (stop) classes.push('stop');
        return (
          <button
            key={tab.id}
            type="button"
            className={classes.join(' ')}
            disabled={listening && !isCoach && tab.id !== activeTab}
            onClick={() => onTabChange(tab.id)}
          >
            <span className="nav-icon">{stop ? '■' : tab.icon}</span>
            <span className="nav-label">{stop ? 'Stop' : tab.label}</span>
          </button>
        );
      })}
    </div>
  );
}
