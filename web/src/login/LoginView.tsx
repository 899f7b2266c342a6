import { useState, type FormEvent } from 'react';
import logoUrl from '../assets/logo.png';
import { authClient } from '../auth';
import { SITE_URL } from '../config';
import { errorText } from '../format';
import { useWindowDrag } from '../shell/window';
import { WindowControls } from '../shell/WindowControls';

export interface LoginViewProps {
  /** Called after a successful sign-in. */
  onLogin(): void;
}

export function LoginView({ onLogin }: LoginViewProps) {
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState('');
  const [signUp, setSignUp] = useState(false);
  const onMouseDown = useWindowDrag();

  // The browser's own validation (required, e-mail form, 6 characters) runs
  // before this; nothing that fails it gets here.
  const submit = async (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    setBusy(true);
    setMessage('');
    try {
      if (signUp) {
        const { error } = await authClient.auth.signUp({
          email,
          password,
          options: { emailRedirectTo: `${SITE_URL}/auth/confirmed` },
        });
        setMessage(error ? error.message : 'Check your email to confirm your account');
        setBusy(false);
        return;
      }
      const { error } = await authClient.auth.signInWithPassword({ email, password });
      if (error) {
        setMessage(error.message);
        setBusy(false);
        return;
      }
      onLogin();
    } catch (reason) {
      // The library answers failures as values; anything thrown still must
      // not leave the form stuck on "...".
      setMessage(errorText(reason));
      setBusy(false);
    }
  };

  return (
    <div className="settings" onMouseDown={onMouseDown}>
      <WindowControls />
      <div className="settings-header with-logo">
        <img className="app-logo" src={logoUrl} alt="Vantorell" draggable={false} />
        <div>
          <h1>Vantorell</h1>
          <p>{signUp ? 'Create account' : 'Sign in'}</p>
        </div>
      </div>
      <form onSubmit={(event) => void submit(event)}>
        <div className="settings-section">
          <label htmlFor="login-email">Email</label>
          <input
            id="login-email"
            className="settings-input"
            type="email"
            required
            placeholder="you@example.com"
            autoComplete="email"
            value={email}
            onChange={(event) => setEmail(event.target.value)}
          />
        </div>
        <div className="settings-section">
          <label htmlFor="login-password">Password</label>
          <input
            id="login-password"
            className="settings-input"
            type="password"
            required
            minLength={6}
            placeholder="••••••••"
            autoComplete={signUp ? 'new-password' : 'current-password'}
            value={password}
            onChange={(event) => setPassword(event.target.value)}
          />
        </div>
        {message && <div className="settings-error">{message}</div>}
        <div className="settings-actions">
          <button type="submit" className="btn-start" disabled={busy}>
            {busy ? '...' : signUp ? 'Sign Up' : 'Sign In'}
          </button>
        </div>
      </form>
      <div className="auth-toggle">
        <button
          type="button"
          className="btn-link"
          onClick={() => {
            setSignUp((current) => !current);
            setMessage('');
          }}
        >
          {signUp ? 'Already have an account? Sign in' : 'No account? Sign up'}
        </button>
      </div>
    </div>
  );
}
