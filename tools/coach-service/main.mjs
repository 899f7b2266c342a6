#!/usr/bin/env node
// Runs the reference coaching service for local runs:
//   node tools/coach-service/main.mjs [--port 8787] [--scenario NAME] [--verbose]
// The secret, the anonymous key and the upload limit come from
// VANTORELL_SERVICE_SECRET, VANTORELL_AUTH_ANON_KEY and
// VANTORELL_SERVICE_MAX_UPLOAD_BYTES when set (see README.md for the local
// defaults).
import { parseArgs } from 'node:util';
import { startCoachService, WS_SCENARIOS } from './service.mjs';

function usage(message) {
  if (message) console.error(`coach service: ${message}`);
  console.error(`usage: node main.mjs [--port 8787] [--scenario ${WS_SCENARIOS.join('|')}] [--verbose]`);
  process.exit(2);
}

let options;
try {
  options = parseArgs({
    options: {
      port: { type: 'string', default: '8787' },
      scenario: { type: 'string', default: 'normal' },
      verbose: { type: 'boolean', short: 'v', default: false },
      help: { type: 'boolean', short: 'h', default: false },
    },
  }).values;
} catch (error) {
  usage(error.message);
}
if (options.help) usage();
const port = Number(options.port);
if (!Number.isInteger(port) || port < 0 || port > 65535) usage(`bad port: ${options.port}`);
if (!WS_SCENARIOS.includes(options.scenario)) usage(`unknown scenario: ${options.scenario}`);

let service;
try {
  service = await startCoachService({
    port,
    scenario: options.scenario,
    // Request lines carry the method, path and status only: never a query
    // (the WebSocket's holds the token) or a header.
    log: options.verbose ? (line) => console.error(`[coach-service] ${line}`) : null,
  });
} catch (error) {
  console.error(`coach service: cannot listen on port ${port}: ${error.message}`);
  process.exit(1);
}
console.log(`coach service listening on ${service.baseUrl}`);

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => {
    service.close().then(() => process.exit(0));
  });
}
