// The page's one authentication client. Made once, with the library's own
// defaults: the session lives in local storage under the library's key and
// the library refreshes it before it runs out.
import { createClient } from '@supabase/supabase-js';
import { AUTH_ANON_KEY, AUTH_PROJECT_URL } from './config';

export const authClient = createClient(AUTH_PROJECT_URL, AUTH_ANON_KEY);

/**
 * The access token of the current session, or null when nobody is signed in
 * (or the session cannot be read or refreshed). Read it right before each
 * call and never keep it: the client replaces it when it refreshes.
 */
export async function getAccessToken(): Promise<string | null> {
  try {
    const { data } = await authClient.auth.getSession();
    return data.session?.access_token ?? null;
  } catch {
    return null;
  }
}
