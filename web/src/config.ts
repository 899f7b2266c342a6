// Built-in settings of the interface. Each is fixed when the page is built:
// set the matching VITE_* variable in the environment of `npm run build` (or
// in web/.env.local) to build for a real service. The defaults point at the
// reference coaching service on loopback so that a local build runs out of
// the box against it.
//
//   VITE_API_BASE_URL      API_BASE_URL      default http://127.0.0.1:8787
//   VITE_COACH_WS_URL      COACH_WS_URL      default ws://127.0.0.1:8787/ws
//   VITE_AUTH_PROJECT_URL  AUTH_PROJECT_URL  default http://127.0.0.1:8787
//   VITE_AUTH_ANON_KEY     AUTH_ANON_KEY     default the reference service's anon key
//   VITE_SITE_URL          SITE_URL          default http://127.0.0.1:8787
//
// APP_VERSION is the version this page was built as (web/package.json); the
// version shown to the user is the native program's own.
import { version } from '../package.json';
import { serviceAddresses } from './serviceAddresses';

const addresses = serviceAddresses(import.meta.env);

/** Base address of the coaching service: REST calls, health check, upload. */
export const API_BASE_URL = addresses.apiBaseUrl;

/** The coaching WebSocket address (path "/ws"); the coaching view adds the query. */
export const COACH_WS_URL = addresses.coachWsUrl;

/** Address of the authentication project; only used to make the auth client. */
export const AUTH_PROJECT_URL = addresses.authProjectUrl;

/**
 * The authentication project's public anonymous key. Public by design (it
 * only identifies the project); the default is the reference service's
 * local development key.
 */
// The reference coaching service's public anonymous key (a token with the
// role "anon"; public by design, it only identifies the project).
const LOCAL_ANON_KEY =
  'eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.' +
  'eyJpc3MiOiJ2YW50b3JlbGwtbG9jYWwiLCJyZWYiOiJsb2NhbGNvYWNoaW5nIiwicm9sZSI6ImFub24iLCJpYXQiOjE3NjcyMjU2MDAsImV4cCI6MjA4Mjc1ODQwMH0.' +
  'kBMmky5dqyLyKTuybEQk3XYdNG8DxqyWOeFzL9W4BfA';
const anonKey = import.meta.env.VITE_AUTH_ANON_KEY?.trim();
export const AUTH_ANON_KEY = anonKey ? anonKey : LOCAL_ANON_KEY;

/** The product's public web site: "/auth/confirmed", "/privacy" and "/terms" live there. */
export const SITE_URL = addresses.siteUrl;

/** The version this page was built as. */
export const APP_VERSION: string = version;
