import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { authClient } from '../auth';
import { SITE_URL } from '../config';
import { LoginView } from './LoginView';

function fill(email: string, password: string) {
  fireEvent.change(screen.getByLabelText('Email'), { target: { value: email } });
  fireEvent.change(screen.getByLabelText('Password'), { target: { value: password } });
}

const submitButton = () => screen.getByRole('button', { name: /^(Sign In|Sign Up|\.\.\.)$/ }) as HTMLButtonElement;
const messageBox = () => document.querySelector('.settings-error');

function pending<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe('LoginView', () => {
  // The web view's own validation guards the form; jsdom enforces "required"
  // and the e-mail form but never the length rule, so that one is checked as
  // the attribute the web view enforces.
  it.each(['sign-in', 'sign-up'])('leaves the checks to the browser in %s mode', async (mode) => {
    const signIn = vi.spyOn(authClient.auth, 'signInWithPassword');
    const signUp = vi.spyOn(authClient.auth, 'signUp');
    render(<LoginView onLogin={vi.fn()} />);
    if (mode === 'sign-up') fireEvent.click(screen.getByRole('button', { name: 'No account? Sign up' }));
    const email = screen.getByLabelText('Email') as HTMLInputElement;
    const password = screen.getByLabelText('Password') as HTMLInputElement;
    expect([email.type, email.required, password.type, password.required, password.minLength]).toEqual([
      'email',
      true,
      'password',
      true,
      6,
    ]);
    fill('', 'secret1');
    fireEvent.click(submitButton());
    fill('not-an-address', 'secret1');
    fireEvent.click(submitButton());
    await act(async () => {});
    expect(signIn).not.toHaveBeenCalled();
    expect(signUp).not.toHaveBeenCalled();
  });

  it('signs in, shows "..." while busy, and tells the shell', async () => {
    const answer = pending<unknown>();
    const signIn = vi.spyOn(authClient.auth, 'signInWithPassword').mockReturnValue(answer.promise as never);
    const onLogin = vi.fn();
    render(<LoginView onLogin={onLogin} />);
    fill('ada@example.com', 'secret1');
    fireEvent.click(submitButton());
    expect(submitButton().textContent).toBe('...');
    expect(submitButton().disabled).toBe(true);
    fireEvent.click(submitButton());
    expect(signIn).toHaveBeenCalledTimes(1);
    expect(signIn).toHaveBeenCalledWith({ email: 'ada@example.com', password: 'secret1' });
    await act(async () => answer.resolve({ data: {}, error: null }));
    expect(onLogin).toHaveBeenCalledTimes(1);
  });

  it('shows the service text for a wrong password, stays usable, and clears the text on the next attempt', async () => {
    const second = pending<unknown>();
    vi.spyOn(authClient.auth, 'signInWithPassword')
      .mockResolvedValueOnce({ data: {}, error: { message: 'Invalid login credentials' } } as never)
      .mockReturnValueOnce(second.promise as never);
    const onLogin = vi.fn();
    render(<LoginView onLogin={onLogin} />);
    fill('ada@example.com', 'wrong-pass');
    fireEvent.click(submitButton());
    expect((await screen.findByText('Invalid login credentials')).className).toBe('settings-error');
    expect(submitButton().disabled).toBe(false);
    expect(submitButton().textContent).toBe('Sign In');
    fireEvent.click(submitButton());
    expect(messageBox()).toBeNull();
    await act(async () => second.resolve({ data: {}, error: null }));
    expect(onLogin).toHaveBeenCalledTimes(1);
  });

  it('after a sign-up asks to confirm the e-mail and stays, even when a session came back', async () => {
    const signUp = vi.spyOn(authClient.auth, 'signUp').mockResolvedValue({
      data: { session: { access_token: 't' }, user: {} },
      error: null,
    } as never);
    const onLogin = vi.fn();
    render(<LoginView onLogin={onLogin} />);
    fireEvent.click(screen.getByRole('button', { name: 'No account? Sign up' }));
    expect(screen.getByText('Create account')).toBeTruthy();
    fill('new@example.com', 'secret1');
    fireEvent.click(screen.getByRole('button', { name: 'Sign Up' }));
    expect(await screen.findByText('Check your email to confirm your account')).toBeTruthy();
    expect(signUp).toHaveBeenCalledWith({
      email: 'new@example.com',
      password: 'secret1',
      options: { emailRedirectTo: `${SITE_URL}/auth/confirmed` },
    });
    expect(onLogin).not.toHaveBeenCalled();

    fireEvent.click(screen.getByRole('button', { name: 'Already have an account? Sign in' }));
    expect(messageBox()).toBeNull();
    expect(screen.getByText('Sign in')).toBeTruthy();
    expect((screen.getByLabelText('Email') as HTMLInputElement).value).toBe('new@example.com');
    expect((screen.getByLabelText('Password') as HTMLInputElement).value).toBe('secret1');
  });

  it('does not stay busy when the call throws instead of answering', async () => {
    vi.spyOn(authClient.auth, 'signInWithPassword').mockRejectedValue(new TypeError('Failed to fetch'));
    render(<LoginView onLogin={vi.fn()} />);
    fill('ada@example.com', 'secret1');
    fireEvent.click(submitButton());
    expect(await screen.findByText('TypeError: Failed to fetch')).toBeTruthy();
    expect(submitButton().textContent).toBe('Sign In');
  });
});
