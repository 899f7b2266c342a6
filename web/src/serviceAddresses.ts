// The coaching service's addresses as a build resolves them from its VITE_*
// settings. Shared by the page (config.ts) and the build itself, which hands
// the addresses the page talks to on to the native side (vite.config.ts): the
// page's content security policy allows exactly these.

/** The VITE_* settings that name a service address. */
export interface ServiceSettings {
  VITE_API_BASE_URL?: string;
  VITE_COACH_WS_URL?: string;
  VITE_AUTH_PROJECT_URL?: string;
  VITE_SITE_URL?: string;
}

export interface ServiceAddresses {
  apiBaseUrl: string;
  coachWsUrl: string;
  authProjectUrl: string;
  siteUrl: string;
}

/** Drops trailing slashes: callers append paths such as "/health". */
function withoutTrailingSlash(url: string): string {
  return url.replace(/\/+$/, '');
}

function setting(value: string | undefined, fallback: string): string {
  const trimmed = value?.trim();
  return trimmed ? trimmed : fallback;
}

// The reference coaching service on loopback, so that a local build runs out
// of the box against it.
const LOCAL_SERVICE = 'http://127.0.0.1:8787';

export function serviceAddresses(env: ServiceSettings): ServiceAddresses {
  return {
    apiBaseUrl: withoutTrailingSlash(setting(env.VITE_API_BASE_URL, LOCAL_SERVICE)),
    coachWsUrl: setting(env.VITE_COACH_WS_URL, 'ws://127.0.0.1:8787/ws'),
    authProjectUrl: withoutTrailingSlash(setting(env.VITE_AUTH_PROJECT_URL, LOCAL_SERVICE)),
    siteUrl: withoutTrailingSlash(setting(env.VITE_SITE_URL, LOCAL_SERVICE)),
  };
}

/**
 * The addresses the interface connects to: the REST base, the coaching
 * WebSocket and the authentication project. The site is only opened in the
 * user's browser.
 */
export function connectAddresses(addresses: ServiceAddresses): string[] {
  return [addresses.apiBaseUrl, addresses.coachWsUrl, addresses.authProjectUrl];
}
