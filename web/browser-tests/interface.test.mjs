// The built interface in Chromium against the reference coaching service,
// with a scripted native bridge. One file on purpose: every test shares the
// service on its fixed port.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { callsOf, emit, PASSWORD, shot, signIn, startWorld } from './fixture.mjs';

// Every wait below has its own limit; this only keeps a stuck test from holding the run.
const TEST_TIMEOUT_MS = 120_000;

let world;
before(async () => {
  world = await startWorld();
});
after(async () => {
  await world?.close();
});

async function signedInPage() {
  const page = await world.newPage();
  await signIn(page, world.origin, await world.newUser());
  return page;
}

const text = (page, selector) => page.locator(selector).innerText();

describe('signing in and the main view', () => {
  test('sign up, then sign in reaches the main view; the panel is styled', { timeout: TEST_TIMEOUT_MS }, async () => {
    const page = await world.newPage();
    await page.goto(world.origin);
    await page.locator('#login-email').waitFor();
    await shot(page, 'sign-in');
    await page.click('text=No account? Sign up');
    const email = `new-${Date.now()}@example.com`;
    await page.fill('#login-email', email);
    await page.fill('#login-password', PASSWORD);
    await page.click('button[type=submit]');
    await page.getByText('Check your email to confirm your account').waitFor();
    await shot(page, 'sign-up-done');

    await page.click('text=Already have an account? Sign in');
    await page.fill('#login-email', email);
    await page.fill('#login-password', 'wrong-password');
    await page.click('button[type=submit]');
    await page.getByText('Invalid login credentials').waitFor();

    await page.fill('#login-password', PASSWORD);
    await page.click('button[type=submit]');
    await page.locator('.nav-bar').waitFor();
    assert.equal(await text(page, '.nav-tab.active .nav-label'), 'Settings');
    // The stylesheet arrived: the shell is the dark panel, not a white page.
    const background = await page.locator('.app-shell').evaluate((el) => getComputedStyle(el).backgroundColor);
    assert.notEqual(background, 'rgba(0, 0, 0, 0)');
    assert.notEqual(background, 'rgb(255, 255, 255)');
    await page.locator('#setup-mic option', { hasText: 'Built-in Microphone' }).waitFor({ state: 'attached' });
    await shot(page, 'main-settings');
    await page.context().close();
  });

  test('a service reporting another version shows the update banner', { timeout: TEST_TIMEOUT_MS }, async () => {
    world.service.setHttpScenario('GET /health', 'custom', {
      status: 200,
      body: JSON.stringify({ status: 'ok', version: '1.3.0' }),
      contentType: 'application/json',
      times: 1,
    });
    const page = await signedInPage();
    await page.getByText('Update available: v1.3.0 (you have v1.2.0)').waitFor();
    assert.equal(await page.locator('.server-down').count(), 0);
    await shot(page, 'banner-update');
    await page.context().close();
  });

  test('a service that is down shows "Server unreachable"', { timeout: TEST_TIMEOUT_MS }, async () => {
    const page = await signedInPage();
    assert.equal(await page.locator('.version-banner').count(), 0);
    world.service.setHttpScenario('GET /health', 'server-error', { times: 1 });
    await page.reload();
    await page.getByText('Server unreachable').waitFor();
    await shot(page, 'banner-server-down');
    await page.context().close();
  });

  test('device tests follow scripted levels and stop cleanly', { timeout: TEST_TIMEOUT_MS }, async () => {
    const page = await signedInPage();
    await page.locator('#setup-mic option', { hasText: 'USB Headset' }).waitFor({ state: 'attached' });
    await page.selectOption('#setup-mic', 'mic.usb');
    await page.locator('.audio-device').nth(0).getByRole('button', { name: 'Test' }).click();
    await page.locator('.audio-device').nth(0).getByRole('button', { name: 'Stop' }).waitFor();
    const [capture] = await callsOf(page, 'start_capture');
    assert.deepEqual(capture.args, { micDevice: 'mic.usb', speakerDevice: null });
    // While a test runs, the other test and the device choices wait.
    assert.equal(await page.locator('.audio-device').nth(1).getByRole('button', { name: 'Test' }).isDisabled(), true);
    assert.equal(await page.locator('#setup-mic').isDisabled(), true);

    await emit(page, 'audio-level', { rms: 0.1, peak: 0.3 });
    await page.waitForFunction(() => {
      const width = document.querySelector('.audio-device .level-bar')?.style.width;
      return width !== undefined && width !== '0%';
    });
    await shot(page, 'device-test-mic');
    await page.locator('.audio-device').nth(0).getByRole('button', { name: 'Stop' }).click();
    assert.equal((await callsOf(page, 'stop_capture')).length >= 1, true);

    await page.locator('.audio-device').nth(1).getByRole('button', { name: 'Test' }).click();
    await page.locator('.audio-device').nth(1).getByRole('button', { name: 'Stop' }).waitFor();
    const [scan] = await callsOf(page, 'start_device_scan');
    assert.deepEqual(scan.args, { deviceNames: ['out.monitor'] });
    await emit(page, 'scan-round', { devices: [{ name: 'out.monitor', rms: 0.2 }] });
    await shot(page, 'device-test-speaker');
    await page.locator('.audio-device').nth(1).getByRole('button', { name: 'Stop' }).click();
    assert.equal((await callsOf(page, 'stop_device_scan')).length >= 1, true);
    await page.context().close();
  });

  test('automatic detection picks the loud devices and applies them', { timeout: TEST_TIMEOUT_MS }, async () => {
    const page = await signedInPage();
    await page.locator('#setup-mic option', { hasText: 'USB Headset' }).waitFor({ state: 'attached' });
    await page.click('text=Auto detect');
    await page.getByText('Step 1 — Microphone').waitFor();
    await page.waitForFunction(() => window.__bridge.callsOf('start_device_scan').length === 1);
    await emit(page, 'scan-round', {
      devices: [
        { name: 'mic.builtin', rms: 0.001 },
        { name: 'mic.usb', rms: 0.08 },
      ],
    });
    await page.getByText('Signal detected — confirm when ready').waitFor();
    assert.equal(await text(page, '.auto-device-row.best .auto-device-name'), 'USB Headset');
    await shot(page, 'detect-mic');
    await page.getByRole('button', { name: 'Next →', exact: true }).click();

    await page.getByText('Step 2 — System Audio').waitFor();
    await page.waitForFunction(() => window.__bridge.callsOf('start_device_scan').length === 2);
    const scans = await callsOf(page, 'start_device_scan');
    assert.deepEqual(scans[1].args, { deviceNames: ['out.monitor'] });
    await emit(page, 'scan-round', { devices: [{ name: 'out.monitor', rms: 0.05 }] });
    await page.getByRole('button', { name: 'Confirm', exact: true }).click();
    await page.getByText('Both devices detected').waitFor();
    await shot(page, 'detect-done');
    await page.getByRole('button', { name: 'Apply', exact: true }).click();
    await page.locator('.auto-modal').waitFor({ state: 'detached' });
    assert.equal(await page.locator('#setup-mic').inputValue(), 'mic.usb');
    assert.equal(await page.locator('#setup-speaker').inputValue(), 'out.monitor');
    await page.context().close();
  });

  test('sign out returns to the sign-in view and stays signed out', { timeout: TEST_TIMEOUT_MS }, async () => {
    const page = await signedInPage();
    await page.click('.nav-tab:has-text("Profile")');
    await page.locator('.account-email').waitFor();
    await page.click('text=Logout');
    await page.locator('#login-email').waitFor();
    await page.reload();
    await page.locator('#login-email').waitFor();
    assert.equal(await page.locator('.nav-bar').count(), 0);
    await page.context().close();
  });
});

/** Signed in, devices chosen, on the Coach tab. */
async function coachPage() {
  const page = await world.newPage();
  const email = await world.newUser();
  await signIn(page, world.origin, email);
  await page.locator('#setup-mic option', { hasText: 'Built-in Microphone' }).waitFor({ state: 'attached' });
  await page.click('text=Start Coaching →');
  await page.locator('.mode-selector').waitFor();
  return { page, email };
}

const status = (page) => page.locator('.overlay-status-bar .status').innerText();
const startButton = (page) => page.locator('.controls .btn-start');
const stopButton = (page) => page.locator('.controls .btn-stop');
// Stop shows from the Start on; the timer only once the session runs.
const sessionRunning = (page) => page.locator('.session-timer').waitFor();

describe('sessions', () => {
  test('coaching: streamed tips, the compact bar, the upload, and the stored session in History', { timeout: TEST_TIMEOUT_MS }, async () => {
    const { page } = await coachPage();
    await startButton(page).click();
    await sessionRunning(page);
    assert.equal(await status(page), 'Listening');
    const [start] = await callsOf(page, 'start_coaching');
    assert.equal(start.args.mode, 'coaching');
    assert.equal(start.args.micDevice, 'mic.builtin');
    assert.equal(start.args.speakerDevice, 'out.monitor');
    assert.match(start.args.serverUrl, /^ws:\/\/127\.0\.0\.1:8787\/ws\?token=[^&]+&mode=coaching&language=multi$/);

    await emit(page, 'tracking-id', 'trk-coach-1');
    await emit(page, 'audio-levels', { mic: 0.2, spk: 0.1 });
    // One event carries both meters (-14 and -20 dBFS).
    await page.waitForFunction(() =>
      [...document.querySelectorAll('.audio-ind-fill')].map((e) => Math.round(parseFloat(e.style.width))).join() === '77,67');
    await emit(page, 'transcript-final', ['Them', 'What is the budget?']);
    await emit(page, 'suggestion-delta', '[budget, timeline] → Ask');
    await page.locator('.keyword', { hasText: 'timeline' }).waitFor();
    await emit(page, 'suggestion-done', '[budget, timeline] → Ask which quarter the budget covers');
    await page.getByText('Ask which quarter the budget covers').waitFor();
    await shot(page, 'coaching-tips');

    await page.click('.btn-compact');
    await page.locator('.compact-bar').waitFor();
    assert.deepEqual(await page.locator('.compact-bar .keyword').allInnerTexts(), ['budget', 'timeline']);
    // A tip still streaming wins over the last finished one.
    await emit(page, 'suggestion-delta', '[risks] → Name');
    await page.locator('.compact-bar .keyword', { hasText: 'risks' }).waitFor();
    // The program resizes its window on request; the browser's viewport stands in for it.
    const sizes = await callsOf(page, 'plugin:window|set_size');
    const { width, height } = sizes[sizes.length - 1].args;
    assert.ok(height < 200, `compact height ${height}`);
    const full = page.viewportSize();
    await page.setViewportSize({ width, height });
    await shot(page, 'coaching-compact');
    await page.setViewportSize(full);
    await page.click('.compact-expand');
    await stopButton(page).waitFor();

    await stopButton(page).click();
    await page.locator('.session-saved-prompt').waitFor();
    const [upload] = await callsOf(page, 'upload_session');
    assert.equal(upload.args.trackingId, 'trk-coach-1');
    assert.ok(Number.isInteger(upload.args.duration));
    assert.equal(upload.args.wavPath, '/tmp/session.wav');
    await shot(page, 'coaching-saved');

    await page.click('text=View in History');
    await page.getByText('Session Detail').waitFor();
    await page.locator('.score-card').first().waitFor();
    assert.ok((await page.locator('.score-card').count()) >= 4);
    assert.ok((await page.locator('.transcript-turn').count()) >= 1);
    await page.locator('.transcript-header', { hasText: 'Coaching Feedback' }).waitFor();
    await shot(page, 'history-detail');
    await page.click('text=← Back to list');
    await page.locator('.session-row').first().waitFor();
    await shot(page, 'history-list');
    await page.context().close();
  });

  test('a burst of 5,000 tips makes no task over 500 ms and shows the newest 12', { timeout: TEST_TIMEOUT_MS }, async () => {
    const { page } = await coachPage();
    await startButton(page).click();
    await sessionRunning(page);
    await page.waitForFunction(() => window.__bridge.listening('suggestion-done'));
    const longest = await page.evaluate(async () => {
      const tasks = [];
      const observer = new PerformanceObserver((list) => tasks.push(...list.getEntries().map((e) => e.duration)));
      observer.observe({ type: 'longtask' });
      await new Promise((resolve) => setTimeout(resolve, 0));
      for (let i = 1; i <= 5000; i += 1) window.__bridge.emit('suggestion-done', `[burst, ${i}] → Tip number ${i}`);
      await new Promise((resolve) => setTimeout(resolve, 1500));
      observer.disconnect();
      return Math.max(0, ...tasks);
    });
    assert.ok(longest <= 500, `longest task ${longest} ms`);
    const shown = await page.locator('.suggestion').allInnerTexts();
    assert.equal(shown.length, 12);
    assert.match(shown.at(-1), /Tip number 5000/);
  });

  test('an upload the service refuses offers "Retry", which then stores the session', { timeout: TEST_TIMEOUT_MS }, async () => {
    const { page } = await coachPage();
    world.service.setHttpScenario('POST /api/sessions/upload', 'server-error', { times: 1 });
    await startButton(page).click();
    await stopButton(page).click();
    await page.getByText('Upload failed — server error').waitFor();
    assert.equal(await status(page), 'Ready');
    await shot(page, 'upload-failed');
    await page.getByRole('button', { name: 'Retry', exact: true }).click();
    await page.locator('.session-saved-prompt').waitFor();
    assert.equal(await page.locator('.upload-error').count(), 0);
    const uploads = await callsOf(page, 'upload_session');
    assert.equal(uploads.length, 2);
    assert.deepEqual(uploads[1].args, uploads[0].args);
    await page.context().close();
  });

  test('practice: conversation, turn signal, and the save poll finding the stored session', { timeout: TEST_TIMEOUT_MS }, async () => {
    const { page, email } = await coachPage();
    await page.click('text=Practice Interview');
    await page.selectOption('.interview-type-select', 'technical');
    await startButton(page).click();
    await sessionRunning(page);
    assert.equal(await status(page), 'Interview started');
    const [start] = await callsOf(page, 'start_coaching');
    assert.equal(start.args.mode, 'practice');
    assert.equal(start.args.interviewType, 'technical');
    assert.equal(start.args.speakerDevice, null);
    assert.match(start.args.serverUrl, /mode=practice&language=multi&voice=true$/);

    await emit(page, 'interviewer-text', 'Tell me about a hard bug.');
    await emit(page, 'turn-signal', 'You');
    await page.getByText('Your turn to respond...').waitFor();
    await emit(page, 'transcript-final', ['You', 'A race in the audio thread.']);
    await page.locator('.conv-msg.user', { hasText: 'A race in the audio thread.' }).waitFor();
    assert.deepEqual(await page.locator('.conv-label').allTextContents(), ['Interviewer', 'You']);
    await shot(page, 'practice-conversation');

    await stopButton(page).click();
    await page.getByText('Saving session...').waitFor();
    // The service stores a practice session itself when its connection ends.
    const stored = world.service.addSession({ session_type: 'practice', duration_seconds: 42 }, { email });
    await page.locator('.session-saved-prompt').waitFor({ timeout: 15_000 });
    assert.equal(await status(page), 'Session saved');
    assert.equal((await callsOf(page, 'upload_session')).length, 0);
    await page.click('text=View in History');
    await page.getByText('Session Detail').waitFor();
    await shot(page, 'practice-saved-history');
    assert.ok(stored.id);
    await page.context().close();
  });

  test('a dropped connection reconnects with the tracking id; three failures end and upload', { timeout: TEST_TIMEOUT_MS }, async () => {
    const { page } = await coachPage();
    await startButton(page).click();
    await sessionRunning(page);
    await emit(page, 'tracking-id', 'trk-drop');
    await emit(page, 'gemini-status', 'disconnected');
    await page.waitForFunction(() => document.querySelector('.overlay-status-bar .status')?.textContent === 'Reconnected');
    const starts = await callsOf(page, 'start_coaching');
    assert.equal(starts.length, 2);
    assert.match(starts[1].args.serverUrl, /&reconnect_id=trk-drop$/);
    assert.equal(starts[1].args.includeResume, false);
    assert.equal((await callsOf(page, 'stop_coaching')).length, 1);
    // The part recorded before the drop goes out at once, so nothing of it is lost.
    await page.waitForFunction(() => window.__bridge.callsOf('upload_session').length === 1);
    await stopButton(page).waitFor();
    await shot(page, 'reconnected');

    await page.evaluate(() =>
      window.__bridge.answer('start_coaching', { error: 'connect failed' }, { error: 'connect failed' }, { error: 'connect failed' }),
    );
    await emit(page, 'gemini-status', 'disconnected');
    await page.getByText('Reconnecting... (1/3)').waitFor();
    await shot(page, 'reconnecting');
    // After the third failure the session ends and the recording since the
    // reconnection is uploaded too.
    await page.locator('.session-saved-prompt').waitFor({ timeout: 15_000 });
    assert.equal((await callsOf(page, 'start_coaching')).length, 5);
    assert.equal((await callsOf(page, 'upload_session')).length, 2);
    assert.equal(await page.locator('.controls .btn-stop').count(), 0);
    await page.context().close();
  });

  test('profile: the resume is saved to the service, insights open by category', { timeout: TEST_TIMEOUT_MS }, async () => {
    const page = await world.newPage();
    const email = await world.newUser();
    await signIn(page, world.origin, email);
    await page.click('.nav-tab:has-text("Profile")');
    await page.locator('.account-email', { hasText: email }).waitFor();
    await page.click('text=Resume / Background');
    const resume = 'Ten years of C++ and audio.\nLed a team of four.';
    await page.fill('.resume-section textarea', resume);
    await page.click('.btn-resume-save');
    await page.waitForFunction(() => document.querySelector('.btn-resume-save')?.disabled === true);
    const token = world.service.issueToken(email);
    const res = await fetch(`${world.serviceUrl}/api/profile/resume`, { headers: { authorization: `Bearer ${token}` } });
    assert.deepEqual(await res.json(), { resume_text: resume });

    await page.getByText('Clear, structured answers').waitFor();
    assert.equal(await page.locator('.profile-section.strength .cat-count').innerText(), '2');
    await shot(page, 'profile');
    // A category folds away on its header and opens again.
    await page.locator('.profile-category', { hasText: 'Strengths' }).click();
    await page.getByText('Clear, structured answers').waitFor({ state: 'detached' });
    await page.locator('.profile-category', { hasText: 'Strengths' }).click();
    await page.getByText('Clear, structured answers').waitFor();
    await page.context().close();
  });
});
