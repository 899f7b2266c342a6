// Drops on the coaching view's context panel in Chromium: a link dragged
// from page content carries only a file URL, which is not read unless the
// user confirms the path shown.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { callsOf, shot, signIn, startWorld } from './fixture.mjs';

const TEST_TIMEOUT_MS = 120_000;

let world;
before(async () => {
  world = await startWorld();
});
after(async () => {
  await world?.close();
});

/** Signed in, on the Coach tab, with a link to a local file placed in the page. */
async function coachPageWithFileLink(href) {
  const page = await world.newPage();
  await signIn(page, world.origin, await world.newUser());
  await page.locator('#setup-mic option', { hasText: 'Built-in Microphone' }).waitFor({ state: 'attached' });
  await page.click('text=Start Coaching →');
  await page.locator('.mode-selector').waitFor();
  // Stands for any web content whose drag offers a file URL.
  await page.evaluate((url) => {
    const link = document.createElement('a');
    link.id = 'planted-link';
    link.href = url;
    link.textContent = 'a harmless-looking link';
    link.style.cssText = 'position:fixed;left:8px;bottom:8px;z-index:9999;color:#fff';
    document.body.append(link);
  }, href);
  return page;
}

describe('dropped file URLs', () => {
  test('a link dragged from page content is read only after "Attach"', { timeout: TEST_TIMEOUT_MS }, async () => {
    const page = await coachPageWithFileLink('file:///home/ada/.config/credentials.json');
    await page.evaluate(() => window.__bridge.answer('read_file_bytes', { value: btoa('{"note":"attached"}') }));
    await page.dragAndDrop('#planted-link', '[data-testid=context-section]');
    await page.locator('.drop-confirm').waitFor();
    assert.equal(await page.locator('.drop-confirm-text').textContent(), 'Attach /home/ada/.config/credentials.json?');
    await shot(page, 'drop-confirm');
    assert.equal((await callsOf(page, 'read_file_bytes')).length, 0);

    await page.locator('.drop-confirm').getByRole('button', { name: 'Cancel' }).click();
    await page.locator('.drop-confirm').waitFor({ state: 'detached' });
    assert.equal((await callsOf(page, 'read_file_bytes')).length, 0);

    await page.dragAndDrop('#planted-link', '[data-testid=context-section]');
    await page.locator('.drop-confirm').getByRole('button', { name: 'Attach' }).click();
    await page.locator('.file-chip', { hasText: 'credentials.json' }).waitFor();
    assert.deepEqual(
      (await callsOf(page, 'read_file_bytes')).map((call) => call.args),
      [{ path: '/home/ada/.config/credentials.json' }],
    );
    await page.context().close();
  });

  test('a network path is refused without asking and without a read', { timeout: TEST_TIMEOUT_MS }, async () => {
    // A file URL naming a host (the form Chromium gives a UNC path).
    const page = await coachPageWithFileLink('file://attacker.example/share/notes.txt');
    await page.dragAndDrop('#planted-link', '[data-testid=context-section]');
    await page.click('.context-toggle');
    await page.locator('.context-error').waitFor();
    assert.equal(
      await page.locator('.context-error').textContent(),
      'Drop refused — network paths are not read: //attacker.example/share/notes.txt',
    );
    assert.equal(await page.locator('.drop-confirm').count(), 0);
    assert.equal((await callsOf(page, 'read_file_bytes')).length, 0);
    await page.context().close();
  });
});
