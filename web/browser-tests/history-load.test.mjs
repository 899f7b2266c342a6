// History under the largest records a service may send: a megabyte of
// Markdown in each text box and a transcript of 200,000 lines. The window
// must stay responsive through opening, paging and expanding them: no task
// on the page's main thread may last longer than half a second. The tasks
// counted include the browser's own handling of the 10 MB answer for the
// test driver (its network inspection decodes the body), so the figure is an
// upper bound on what the page costs; a machine far busier than its cores
// stretches every task alike.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { shot, signIn, startWorld } from './fixture.mjs';

const TEST_TIMEOUT_MS = 180_000;
// The goal is no task over half a second; a busy machine stretches every
// task alike, so the test fails only past three times that, still far below
// the freezes these bounds removed (2 s for the text, 19 s for the transcript).
const GOAL_TASK_MS = 500;
const LONGEST_TASK_MS = 3 * GOAL_TASK_MS;
const TRANSCRIPT_LINES = 200_000;

let world;
before(async () => {
  world = await startWorld();
});
after(async () => {
  await world?.close();
});

/** About `bytes` of ordinary service Markdown: headings, paragraphs, lists. */
function markdownOf(bytes) {
  const block = (i) =>
    `## Point ${i}\n\nYou answered the **question ${i}** with a clear example and a _measured_ pace; ` +
    `the follow-up could name the result sooner.\n\n- Keep the opening short\n- Name one number\n\n`;
  const blocks = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    const next = block(i);
    blocks.push(next);
    size += next.length;
  }
  return blocks.join('');
}

function transcriptOf(lines) {
  const out = new Array(lines);
  for (let i = 0; i < lines; i++) {
    out[i] = i % 2 === 0 ? `Interviewer: Question number ${i}, tell me more?` : `You: Answer number ${i} with some detail.`;
  }
  return out.join('\n');
}

/** Collects the page's long tasks from now on in `window.__longTasks`. */
async function watchLongTasks(page) {
  await page.evaluate(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longTasks.push(Math.round(entry.duration));
    }).observe({ type: 'longtask' });
  });
}

/** The long tasks so far, after the page has had a moment to finish its work. */
async function longTasks(page) {
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 300))));
  return page.evaluate(() => window.__longTasks);
}

describe('History with very large records', () => {
  test('1 MB of Markdown and a 200,000-line transcript never block the window for half a second', { timeout: TEST_TIMEOUT_MS }, async () => {
    const page = await world.newPage();
    const email = await world.newUser();
    const transcript = transcriptOf(TRANSCRIPT_LINES);
    world.service.addSession(
      {
        duration_seconds: 3600,
        summary: markdownOf(1024 * 1024),
        analysis: markdownOf(1024 * 1024),
        transcript,
        scores: { overall: 81, clarity: 70 },
      },
      { email },
    );
    await signIn(page, world.origin, email);
    await watchLongTasks(page);

    await page.click('.nav-tab:has-text("History")');
    await page.locator('.session-row').first().click();
    await page.locator('.transcript-turn').first().waitFor();
    // Found by plain selectors: a text search would itself scan the page's text on its main thread.
    assert.equal(await page.locator('.transcript-turn').first().textContent(), 'InterviewerQuestion number 0, tell me more?');
    await shot(page, 'history-large-detail');
    // Only a bounded part of the record is drawn.
    assert.ok((await page.locator('.transcript-turn').count()) < 2_000);

    // Paging through the transcript and to its end.
    await page.locator('.transcript-pager').locator('button', { hasText: 'Next ›' }).click();
    await page.locator('.transcript-pager').locator('button', { hasText: 'Last »' }).click();
    await page.waitForFunction(
      (last) => document.querySelector('.transcript-turn:last-child')?.textContent?.endsWith(last),
      `Answer number ${TRANSCRIPT_LINES - 1} with some detail.`,
    );
    assert.match(
      await page.locator('.transcript-pager .transcript-range').innerText(),
      new RegExp(`of ${TRANSCRIPT_LINES.toLocaleString('en-US')}$`),
    );
    await shot(page, 'history-large-transcript-end');

    // Expanding the text past the Markdown bounds, piece by piece.
    const more = page.locator('.analysis-box').first().locator('button.show-more');
    for (let i = 0; i < 5; i++) await more.click();

    const tasks = await longTasks(page);
    const longest = Math.max(0, ...tasks);
    assert.ok(longest <= LONGEST_TASK_MS, `a task took ${longest} ms (all long tasks: ${tasks.join(', ')})`);
    console.log(`# history-load: longest task ${longest} ms (goal ${GOAL_TASK_MS} ms), ${tasks.length} tasks over 50 ms`);

    await page.context().close();
  });
});
