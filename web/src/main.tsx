import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { AppRoot } from './shell/AppRoot';
import { installAnimationPacer } from './shell/animationPacer';
import { installLinkGuard } from './shell/links';
import './styles.css';

async function start(): Promise<void> {
  // Outside the program (the Vite dev server in a plain browser) a stand-in
  // bridge answers the native commands. The condition is false in a
  // production build, so the stand-in never reaches the shipped page.
  if (import.meta.env.DEV && !window.__VANTORELL_IPC__) {
    const { installMockNative } = await import('./native-mock');
    installMockNative({ simulate: true });
  }
  installLinkGuard();
  installAnimationPacer();
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
  );
}

void start();
