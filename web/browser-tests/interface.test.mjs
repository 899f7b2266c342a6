// The built interface in Chromium against the reference coaching service,
// with a scripted native bridge. One file on purpose: every test shares the
// service on its fixed port.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { callsOf, emit, PASSWORD, shot, signIn, startWorld } from './fixture.mjs';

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
  test('sign up, then sign in reaches the main view; the panel is styled', async () => {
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

  test('a service reporting another version shows the update banner', async () => {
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

  test('a service that is down shows "Server unreachable"', async () => {
    const page = await signedInPage();
    assert.equal(await page.locator('.version-banner').count(), 0);
    world.service.setHttpScenario('GET /health', 'server-error', { times: 1 });
    await page.reload();
    await page.getByText('Server unreachable').waitFor();
    await shot(page, 'banner-server-down');
    await page.context().close();
  });

  test('device tests follow scripted levels and stop cleanly', async () => {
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

  test('automatic detection picks the loud devices and applies them', async () => {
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

  test('sign out returns to the sign-in view and stays signed out', async () => {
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
