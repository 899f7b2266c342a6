#!/usr/bin/env node
// The service addresses a package is built for. The interface fixes them at
// build time (VITE_* variables, see web/README.md), so a package must be
// given them on purpose: its defaults point at the reference coaching
// service on loopback, over plain HTTP and WebSocket, where any local user
// who binds the port first would receive passwords, tokens and audio.
//
// A package is built either for the local reference service (every address
// on loopback; plain http/ws allowed there, the anonymous key may stay the
// reference service's) or for a hosted service (https/wss only, its own
// anonymous key).
//
//   node packaging/service-settings.mjs    # prints "local" or "hosted", or the
//                                          # problems on standard error (exit 2)
import { pathToFileURL } from 'node:url';

export const ADDRESS_SETTINGS = [
  { name: 'VITE_API_BASE_URL', schemes: ['https:', 'http:'] },
  { name: 'VITE_COACH_WS_URL', schemes: ['wss:', 'ws:'] },
  { name: 'VITE_AUTH_PROJECT_URL', schemes: ['https:', 'http:'] },
  { name: 'VITE_SITE_URL', schemes: ['https:', 'http:'] },
];
export const ANON_KEY_SETTING = 'VITE_AUTH_ANON_KEY';
const PLAIN_SCHEMES = new Set(['http:', 'ws:']);

export function isLoopbackHost(hostname) {
  return hostname === 'localhost' || hostname === '[::1]' || /^127(\.\d{1,3}){3}$/.test(hostname);
}

const given = (env, name) => (env[name] ?? '').trim();

// One address: its URL, or the problem with it.
function checkAddress(env, { name, schemes }) {
  let url;
  try {
    url = new URL(given(env, name));
  } catch {
    return { problem: `${name} is not an address: ${given(env, name)}` };
  }
  if (!schemes.includes(url.protocol)) {
    return { problem: `${name} must be a ${schemes.map((s) => `${s}//`).join(' or ')} address, not ${url.protocol}//` };
  }
  const loopback = isLoopbackHost(url.hostname);
  if (PLAIN_SCHEMES.has(url.protocol) && !loopback) {
    return {
      problem: `${name} uses plain ${url.protocol}// to ${url.hostname}: only a loopback address (a test ` +
        `package for the local reference service) may be reached without TLS; use ${schemes[0]}//`,
    };
  }
  return { loopback };
}

// { kind: 'local' | 'hosted' } or { problems: [...] }.
export function packageServiceSettings(env) {
  const missing = ADDRESS_SETTINGS.map((s) => s.name).filter((name) => given(env, name) === '');
  if (missing.length > 0) {
    return {
      problems: [
        `the service addresses are settings of the package; missing: ${missing.join(', ')} ` +
          '(loopback addresses build a test package for the local reference service; see web/README.md)',
      ],
    };
  }
  const checked = ADDRESS_SETTINGS.map((setting) => ({ name: setting.name, ...checkAddress(env, setting) }));
  const problems = checked.filter((c) => c.problem).map((c) => c.problem);
  if (problems.length > 0) return { problems };
  const onLoopback = checked.filter((c) => c.loopback).map((c) => c.name);
  if (onLoopback.length === checked.length) return { kind: 'local' };
  if (onLoopback.length > 0) {
    return {
      problems: [
        `${onLoopback.join(', ')} on loopback and the others elsewhere: a package is built either for ` +
          'the local reference service (every address on loopback) or for a hosted one (none)',
      ],
    };
  }
  if (given(env, ANON_KEY_SETTING) === '') {
    return { problems: [`missing: ${ANON_KEY_SETTING}, the hosted authentication project's anonymous key`] };
  }
  return { kind: 'hosted' };
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const result = packageServiceSettings(process.env);
  if (result.problems) {
    for (const problem of result.problems) console.error(`package: ${problem}`);
    process.exit(2);
  }
  console.log(result.kind);
}
