// The whole program driven as a user would, through WebDriver, on a virtual
// screen with a compositor, a private PulseAudio server and the reference
// coaching service: sign-up and sign-in, device setup with its tests and the
// automatic detection, a coaching session with tips, the compact bar, the
// upload and History, a practice interview with speech, a dropped
// connection that is reopened, and a Stop while the service has not yet
// answered. The steps build on each other, like a user's
// afternoon; a failed step skips the rest. A screenshot of every step is kept
// under build/test-artifacts/e2e/.
//
//   node --test tests/e2e/        (VANTORELL_BIN, BUILD_DIR as for the integration tests)
import { after, before, describe, it, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { assertNoSecrets } from '../integration/token-scan.mjs';
import { ARTIFACT_DIR, missingPrerequisite, SERVICE_PORT, World } from './fixture.mjs';
import { waitUntil } from './webdriver.mjs';

const EMAIL = 'e2e-user@example.com';
const PASSWORD = 'correct horse battery';
// The reference service's first coaching tip, in the keywords form.
const FIRST_TIP_KEYWORDS = ['scope', 'risk', 'outcome'];
const RELAY_MISSING = 'not available in this build';
// What changes by itself while a session runs: left out of the comparison
// of the screen with the page's own rendering.
const LIVE = ['.status-dot', '.audio-ind-bar', '.timer-elapsed', '.compact-timer', '.tip-thinking', '.suggestion.streaming'];
// Text edges may round differently between the two pictures; a ghost of a
// label or a line of text covers far more.
const STALE_PIXELS = 40;
const SERVICE_ORIGIN = `http://127.0.0.1:${SERVICE_PORT}`;

const missing = missingPrerequisite();
if (missing) {
  test('the program end to end', (t) => t.skip(missing));
} else {
  describe('the program end to end', { timeout: 360_000 }, () => {
    let world;
    let page;
    let service;
    let blocked = null; // why the remaining steps cannot run
    const tones = [];

    // Runs a step unless an earlier one left nothing to build on.
    const step = (name, body, options = {}) =>
      it(name, { timeout: 60_000, ...options }, async (t) => {
        if (blocked) {
          t.skip(blocked);
          return;
        }
        try {
          await body(t);
        } catch (error) {
          blocked ??= `an earlier step failed: ${name}`;
          await world.screenshot('failed').catch(() => {});
          throw error;
        } finally {
          await Promise.all(tones.splice(0).map((tone) => tone.stop()));
        }
      });

    const play = (sink, options) => {
      const tone = world.playTone(sink, options);
      tones.push(tone);
      return tone;
    };

    const textOf = async (css) => (await page.texts(css))[0]?.trim() ?? null;
    const statusText = () => textOf('.overlay-status-bar .status');
    const waitForStatus = (text, timeoutMs = 15_000) =>
      waitUntil(async () => (await statusText()) === text, { timeoutMs, what: `the status "${text}"` });
    const styleWidth = (css) =>
      page.execute('const e = document.querySelector(arguments[0]); return e ? parseFloat(e.style.width) : null;', css);
    const currentConnection = () => service.state.connections.at(-1);
    const openTab = (label) => page.click('.nav-tab', { text: label });

    // A failed start shows its error as the one tip.
    const failureTips = () =>
      waitUntil(async () => {
        const tips = await page.texts('.suggestion');
        return tips.length > 0 && tips;
      }, { timeoutMs: 3000, what: 'the error of the failed start' });

    // A program built without the coaching relay cannot run a session: the
    // rest is skipped, saying so. Any other failure to start fails the step.
    function skipWithoutRelay(t, tips) {
      if (!tips.some((tip) => tip.includes(RELAY_MISSING))) assert.fail(`the session did not start: ${tips.join(' ')}`);
      blocked = `this build's program has no coaching relay (start_coaching: ${tips.join(' ')})`;
      t.skip(blocked);
    }

    // Starts a coaching-mode session from the Coach tab; false when this
    // build's program has no coaching relay.
    async function startCoaching(t) {
      const before = service.state.connections.length;
      await page.click('.controls .btn-start', { text: 'Start Coaching' });
      const status = await waitUntil(
        async () => (await statusText()).match(/^(Listening|Error)$/)?.[1],
        { timeoutMs: 15_000, what: 'the session to start' },
      );
      if (status === 'Error') {
        skipWithoutRelay(t, await failureTips());
        return false;
      }
      await service.waitFor((state) => state.connections.length > before && state.connections.at(-1).readyAt !== null, {
        timeoutMs: 5000,
        what: 'the coaching connection',
      });
      return true;
    }

    before(async () => {
      // Only this run's screens: a shorter run must not leave older ones beside them.
      fs.rmSync(ARTIFACT_DIR, { recursive: true, force: true });
      world = await World.start();
      page = world.session;
      service = world.service;
    });

    after(async () => {
      await world?.stop();
    });

    it('is the program the driver started', () => {
      assert.equal(page.capabilities.browserName, 'Vantorell');
      assert.ok(world.programPid > 0);
    });

    step('a reload while the page waits for events leaves a page that gets them', async () => {
      // The relay of every document keeps one events message pending from
      // its start; the one of the document reloaded here is lost with it.
      // Every later step needs events in the new document.
      await page.waitFor('#login-email', { timeoutMs: 30_000 });
      await page.execute('window.__beforeReload = true; setTimeout(() => location.reload(), 0);');
      await waitUntil(async () => (await page.execute('return window.__beforeReload === undefined;').catch(() => false)),
        { what: 'the reloaded document' });
    });

    step('signs up, then signs in', async () => {
      await page.waitFor('#login-email', { timeoutMs: 30_000 });
      await world.screenshot('sign-in');
      await page.click('.auth-toggle .btn-link', { text: 'No account? Sign up' });
      await (await page.find('#login-email')).type(EMAIL);
      await (await page.find('#login-password')).type(PASSWORD);
      await page.click('button[type="submit"]', { text: 'Sign Up' });
      await page.waitFor('.settings-error', { text: 'Check your email to confirm your account' });
      assert.ok(service.state.users.some((user) => user.email === EMAIL), 'the service has the new user');
      await world.screenshot('signed-up');

      await page.click('.auth-toggle .btn-link', { text: 'Already have an account? Sign in' });
      await page.click('button[type="submit"]', { text: 'Sign In' });
      await page.waitFor('.nav-bar', { timeoutMs: 15_000 });
      await world.screenshot('main-view');
    });

    step('keeps the sign-in data private: its folders 0700, its files 0600', async () => {
      // The session's tokens are in the web view's storage by now; WebKit
      // writes it from its own processes, some lines after the sign-in.
      const roots = ['data', 'cache'].map((part) => path.join(world.home, part, 'com.keltra.vantorell'));
      const seen = [];
      const walk = (dir) => {
        for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
          const full = path.join(dir, entry.name);
          const stat = fs.lstatSync(full);
          if (entry.isDirectory()) {
            seen.push([full, stat.mode & 0o777, 0o700]);
            walk(full);
          } else if (entry.isFile()) {
            seen.push([full, stat.mode & 0o777, 0o600]);
          }
        }
      };
      for (const root of roots) {
        seen.push([root, fs.statSync(root).mode & 0o777, 0o700]);
        walk(root);
      }
      assert.ok(seen.some(([, , want]) => want === 0o600), `no files under ${roots.join(', ')}`);
      const open = seen.filter(([, mode]) => (mode & 0o077) !== 0).map(([p, mode]) => `${p} ${mode.toString(8)}`);
      assert.deepEqual(open, [], 'nothing readable by others');
    });

    step('the page runs under its content security policy: its own style applies, a remote image is refused', async () => {
      // The shell's inline style is the only rule for the root element.
      assert.equal(await page.execute('return getComputedStyle(document.documentElement).overflow;'), 'hidden');
      const image = await page.executeAsync(
        `const [url, done] = arguments;
         let violation = null;
         document.addEventListener('securitypolicyviolation', (event) => {
           violation = event.effectiveDirective + ' ' + event.blockedURI;
         });
         const img = new Image();
         img.onload = () => done({ loaded: true, violation });
         img.onerror = () => setTimeout(() => done({ loaded: false, violation }), 100);
         img.src = url;`,
        `${SERVICE_ORIGIN}/track.png?who=e2e`,
      );
      assert.equal(image.loaded, false);
      assert.match(image.violation ?? '', new RegExp(`^img-src ${SERVICE_ORIGIN.replaceAll('.', '\\.')}`));
    });

    step("Settings lists the virtual microphone and the speakers' loopback", async () => {
      const microphones = await waitUntil(async () => {
        const texts = await page.texts('#setup-mic option');
        return texts.includes('VirtualMic (default)') && texts;
      }, { what: 'the microphone list' });
      assert.deepEqual(microphones, ['VirtualMic (default)']);
      const sources = await page.texts('#setup-speaker option');
      assert.ok(sources.includes('Speaker (Loopback) (default)'), sources.join(', '));
      assert.ok(sources.includes('MicFeed (Loopback)'), sources.join(', '));
      await world.screenshot('settings');
    });

    step('the microphone test shows a moving meter while a tone plays', async () => {
      const micRow = (await page.findAll('.audio-device'))[0];
      await (await micRow.find('.btn-test')).click();
      await page.waitFor('.btn-stop.btn-sm', { text: 'Stop' });
      // Silence first: the meter rests at zero.
      await new Promise((resolve) => setTimeout(resolve, 500));
      assert.equal(await styleWidth('.level-meter .level-bar'), 0);

      const tone = play('micsink', { amplitude: 0.5 });
      const loud = await waitUntil(async () => {
        const width = await styleWidth('.level-meter .level-bar');
        return width > 50 && width;
      }, { what: 'the meter to rise with the tone' });
      await world.screenshot('microphone-test');
      await tone.stop();
      await waitUntil(async () => (await styleWidth('.level-meter .level-bar')) < loud - 30, {
        what: 'the meter to fall when the tone ends',
      });
      await page.click('.btn-stop.btn-sm');
      await page.waitFor('.btn-test');
    });

    step('automatic detection finds the microphone and the system audio', async () => {
      // Choose a silent source by hand first, so that applying the detection
      // visibly changes the choice.
      await page.click('#setup-speaker option[value="quiet"]');
      assert.equal(await (await page.find('#setup-speaker')).property('value'), 'quiet');

      await page.click('.btn-auto-setup', { text: 'Auto detect' });
      await page.waitFor('.auto-phase-title', { text: 'Step 1 — Microphone' });
      const mic = play('micsink', { amplitude: 0.5 });
      await page.waitFor('.auto-phase-status', { text: 'Signal detected — confirm when ready', timeoutMs: 15_000 });
      await page.waitFor('.auto-device-row.best .auto-device-name', { text: 'VirtualMic' });
      await world.screenshot('detection-microphone');
      await mic.stop();
      await page.click('.btn-auto-next', { text: 'Next →' });

      await page.waitFor('.auto-phase-title', { text: 'Step 2 — System Audio' });
      const speakers = play('spk', { amplitude: 0.5, frequency: 1000 });
      await page.waitFor('.auto-device-row.best .auto-device-name', { text: 'Speaker (Loopback)', timeoutMs: 15_000 });
      await world.screenshot('detection-system-audio');
      await speakers.stop();
      await page.click('.btn-auto-next', { text: 'Confirm' });

      await page.waitFor('.auto-result.success', { text: 'Both devices detected' });
      await world.screenshot('detection-done');
      await page.click('.btn-auto-apply');
      await waitUntil(async () => (await page.findAll('.auto-modal')).length === 0, { what: 'the dialog to close' });
      assert.equal(await (await page.find('#setup-mic')).property('value'), 'mic');
      assert.equal(await (await page.find('#setup-speaker')).property('value'), 'spk');
    });

    step('a coaching session streams both sources, shows growing tips and the compact bar, and is uploaded', async (t) => {
      await page.click('.settings-actions .btn-start', { text: 'Start Coaching →' });
      await page.waitFor('.controls .btn-start', { text: 'Start Coaching' });
      play('micsink', { amplitude: 0.4 });
      play('spk', { amplitude: 0.4, frequency: 1000 });
      // Every text the streamed tip shows, in order, and every batch of
      // events the page was handed.
      await page.execute(`
        window.__batches = [];
        document.addEventListener('vantorell:events', (event) => window.__batches.push(event.detail));
        window.__streamed = [];
        new MutationObserver(() => {
          const tip = document.querySelector('.suggestion.streaming');
          const text = tip ? tip.textContent : null;
          if (text && window.__streamed.at(-1) !== text) window.__streamed.push(text);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });`);

      if (!(await startCoaching(t))) return;
      const connection = currentConnection();
      assert.equal(connection.query.mode, 'coaching');
      assert.ok(connection.query.token, 'the URL carries the access token');
      await service.waitFor(
        () => connection.frames.filter((f) => f.tag === 0).length >= 10 && connection.frames.filter((f) => f.tag === 1).length >= 10,
        { timeoutMs: 10_000, what: 'microphone and system-audio frames' },
      );
      assert.ok(connection.frames.every((frame) => frame.length === 3201), 'tag byte plus 100 ms of 16 kHz audio');
      assert.ok((await styleWidth('.audio-ind-fill:not(.spk)')) > 0, 'the MIC meter moves');
      assert.ok((await styleWidth('.audio-ind-fill.spk')) > 0, 'the SPK meter moves');
      // Both sources' levels come together, at most one per batch (a newer
      // one waiting replaces the older), over the one channel.
      const batches = (await page.execute('return window.__batches;')).map((text) => JSON.parse(text));
      const levels = batches.map((batch) => batch.filter(([name]) => name === 'audio-levels'));
      assert.ok(levels.flat().length > 0, `levels arrived: ${JSON.stringify(batches).slice(0, 300)}`);
      assert.ok(levels.every((found) => found.length <= 1), 'one levels event per batch at most');
      assert.ok(levels.flat().some(([, value]) => 'mic' in value && 'spk' in value), 'both sources in one event');
      await world.screenshot('coaching');
      // The other tabs turned disabled as the session started: no ghost of
      // their old labels, nor of the view before, stays on the screen.
      assert.ok((await world.staleWindowPixels('coaching', { live: LIVE })) <= STALE_PIXELS, 'the screen shows the page as it renders');

      await page.waitFor('.suggestion:not(.streaming)', { timeoutMs: 15_000 });
      const streamed = await page.execute('return window.__streamed;');
      assert.ok(streamed.length >= 2, `the tip grew in steps: ${JSON.stringify(streamed)}`);
      for (let i = 1; i < streamed.length; i += 1) {
        assert.ok(streamed[i].length > streamed[i - 1].length, `each step is longer: ${JSON.stringify(streamed)}`);
      }
      await world.screenshot('tips');

      await page.click('.btn-compact');
      const keywords = await waitUntil(async () => {
        const texts = await page.texts('.compact-bar .keyword');
        return texts.length > 0 && texts;
      }, { what: 'keywords in the compact bar' });
      assert.deepEqual(keywords, FIRST_TIP_KEYWORDS);
      const timer = await textOf('.compact-timer');
      assert.match(timer, /^\d+:\d\d$/);
      await waitUntil(async () => (await textOf('.compact-timer')) !== timer, {
        what: 'the elapsed time to advance',
      });
      await world.screenshot('compact-bar');
      await page.click('.compact-expand');
      // The full view slides back in: a click while its Stop button still
      // moves lands beside it, as a user's would.
      const stopRect = () => page.execute(
        'const r = document.querySelector(".controls .btn-stop")?.getBoundingClientRect(); return r ? [r.x, r.y, r.width, r.height].join() : null;');
      await waitUntil(async () => {
        const before = await stopRect();
        await page.painted();
        return before !== null && before === (await stopRect());
      }, { what: 'the Stop button to come to rest' });
      assert.ok((await world.staleWindowPixels('expanded', { live: LIVE })) <= STALE_PIXELS, 'no ghost of the compact bar');

      const uploads = service.state.uploads.length;
      await page.click('.controls .btn-stop', { text: 'Stop' });
      const upload = await service.waitFor((state) => state.uploads.length > uploads && state.uploads.at(-1).status !== null && state.uploads.at(-1), {
        timeoutMs: 30_000,
        what: 'the upload',
      });
      assert.equal(upload.container, 'ogg', 'the recording arrives compressed');
      assert.equal(upload.status, 200);
      assert.equal(upload.query.tracking_id, connection.trackingId);
      await page.waitFor('.session-saved-prompt', { text: 'Session saved', timeoutMs: 15_000 });
      await world.screenshot('session-saved');

      await page.click('.session-saved-prompt .btn-link', { text: 'View in History' });
      await page.waitFor('.scores-grid', { timeoutMs: 15_000 });
      await page.waitFor('.transcript-box');
      await world.screenshot('history-detail');
      await page.click('.view-header .btn-link');
      const rows = await waitUntil(async () => {
        const found = await page.findAll('.session-row');
        return found.length > 0 && found;
      }, { what: 'the session list' });
      assert.equal(rows.length, 1);
      await world.screenshot('history');
    }, { timeout: 120_000 });

    step("a practice interview shows the interviewer's lines and the turn, speaks, and is saved", async (t) => {
      await openTab('Coach');
      await page.click('.mode-card', { text: 'Practice Interview' });
      const before = service.state.connections.length;
      await page.click('.controls .btn-start', { text: 'Start Interview' });
      // The interviewer's voice is played on the speakers: listen on their monitor.
      const heard = world.loudestRms('spk.monitor', 5);
      const status = await waitUntil(async () => (await statusText()).match(/^(Interview started|Error)$/)?.[1], {
        timeoutMs: 15_000,
        what: 'the interview to start',
      });
      if (status === 'Error') {
        await heard;
        skipWithoutRelay(t, await failureTips());
        return;
      }
      await page.waitFor('.conv-msg.interviewer .conv-text', { timeoutMs: 10_000 });
      await page.waitFor('.turn-indicator', { text: 'Your turn to respond...', timeoutMs: 10_000 });
      await world.screenshot('practice');
      const loudest = await heard;
      assert.ok(loudest > 0.1, `the interviewer's speech reached the speakers (loudest RMS ${loudest.toFixed(3)})`);

      const connection = service.state.connections[before];
      assert.equal(connection.query.mode, 'practice');
      assert.equal(connection.query.voice, 'true');
      assert.ok(connection.frames.length > 0 && connection.frames.every((frame) => frame.tag === 0), 'the microphone only');

      await page.click('.controls .btn-stop', { text: 'Stop' });
      await page.waitFor('.session-saved-prompt', { text: 'Session saved', timeoutMs: 35_000 });
      assert.ok(service.state.sessions.some((session) => session.session_type === 'practice'));
      await world.screenshot('practice-saved');
    });

    step('a dropped connection is reopened with the tracking id', async (t) => {
      await page.click('.mode-card', { text: 'Live Coaching' });
      play('micsink', { amplitude: 0.4 });
      if (!(await startCoaching(t))) return;
      const dropped = currentConnection();
      assert.ok(dropped.trackingId, 'the service gave a tracking id');
      service.disconnect(dropped.id, { terminate: true });

      const reopened = await service.waitFor(
        (state) => state.connections.find((c) => c !== dropped && c.openedAt > dropped.openedAt && c.readyAt !== null),
        { timeoutMs: 20_000, what: 'a new connection' },
      );
      assert.equal(reopened.query.reconnect_id, dropped.trackingId);
      assert.equal(reopened.query.mode, 'coaching');
      assert.equal(reopened.query.voice, undefined);
      await waitForStatus('Reconnected');
      await world.screenshot('reconnected');

      // A recording that compresses below 4,096 bytes is rightly not
      // uploaded: let the new recording run for a few seconds first.
      await service.waitFor(() => reopened.frames.length >= 100, {
        timeoutMs: 30_000,
        what: 'five seconds of audio on the new connection',
      });
      const uploads = service.state.uploads.length;
      await page.click('.controls .btn-stop', { text: 'Stop' });
      await service.waitFor((state) => state.uploads.length > uploads && state.uploads.at(-1).status === 200, {
        timeoutMs: 30_000,
        what: 'the upload after the reconnection',
      });
      await page.waitFor('.session-saved-prompt', { text: 'Session saved', timeoutMs: 15_000 });
      await world.screenshot('reconnected-saved');
    });

    step('Stop while the service has not said "ready" ends the capture and sends its recording; the tabs stay locked till then', async () => {
      const lockedTabs = () =>
        page.execute('return [...document.querySelectorAll(".nav-tab")].filter((b) => b.disabled).map((b) => b.querySelector(".nav-label").textContent);');
      service.setScenario('no-ready', { times: 1 });
      play('micsink', { amplitude: 0.4 });
      const before = service.state.connections.length;
      await page.click('.controls .btn-start', { text: 'Start Coaching' });
      const waiting = await service.waitFor((state) => state.connections.length > before && state.connections.at(-1), {
        timeoutMs: 10_000,
        what: 'the connection that waits for "ready"',
      });
      assert.equal(await statusText(), 'Connecting...');
      assert.deepEqual(await lockedTabs(), ['Settings', 'History', 'Profile']);
      // A few seconds of recording, so that it is large enough to be
      // uploaded; well inside the set-up's 15 s limit.
      await new Promise((resolve) => setTimeout(resolve, 5000));
      assert.equal(waiting.readyAt, null);
      const uploads = service.state.uploads.length;
      await page.click('.controls .btn-stop', { text: 'Stop' });
      // A start that failed on its own would have deleted its recording:
      // this one was ended by the stop, which took the recording.
      await service.waitFor((state) => state.uploads.length > uploads && state.uploads.at(-1).status === 200, {
        timeoutMs: 30_000,
        what: 'the upload of the recording made while connecting',
      });
      await page.waitFor('.session-saved-prompt', { text: 'Session saved', timeoutMs: 15_000 });
      assert.deepEqual(await lockedTabs(), []);
      await world.screenshot('stopped-while-connecting');
    });

    step('writes no access token to its logs or its console', async () => {
      const tokens = new Set(service.state.connections.map((c) => c.query.token).filter(Boolean));
      for (const upload of service.state.uploads) {
        const bearer = /^Bearer (\S+)$/.exec(upload.headers.authorization ?? '');
        if (bearer) tokens.add(bearer[1]);
      }
      assert.ok(tokens.size > 0, 'the sessions carried access tokens');
      const scanned = assertNoSecrets({
        secrets: [...tokens], dirs: [world.home], texts: { 'the console of the program and its driver': world.driverLog },
      });
      assert.ok(scanned.some((file) => file.endsWith('.log')), `no log file among ${scanned.join(', ')}`);
    });

    after(() => {
      // Where to look at the screens of this run.
      if (world?.shot) console.log(`e2e screenshots: ${ARTIFACT_DIR}`);
    });
  });
}
