// The built page under the rules the program serves it with: its content
// security policy, links that never take the window away, every character
// drawn with the fonts the package depends on, and the stylesheet's edge
// cases as computed by the browser.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { callsOf, emit, SERVICE_URL, signIn, startWorld } from './fixture.mjs';

const TEST_TIMEOUT_MS = 120_000;
const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

/** The policy the program sends with the page, as the native build composes it. */
function pagePolicy() {
  const tool = join(ROOT, process.env.BUILD_DIR ?? 'build', 'vantorell-page-policy');
  return execFileSync(tool, { encoding: 'utf8' }).trim();
}

let world;
before(async () => {
  world = await startWorld({ pageHeaders: { 'content-security-policy': pagePolicy() } });
});
after(async () => {
  await world?.close();
});

/** A page that records every policy violation in `window.__violations`. */
async function watchedPage() {
  const page = await world.newPage();
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  return page;
}

const violations = (page) => page.evaluate(() => window.__violations);

/** A one-page PDF whose text is `line`. */
function pdfOf(line) {
  const stream = `BT /F1 12 Tf 72 720 Td (${line}) Tj ET`;
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [4 0 R] /Count 1 >>',
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R >>',
    `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`,
  ];
  let out = '%PDF-1.4\n';
  const offsets = objects.map((body, i) => {
    const offset = out.length;
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return offset;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  out += offsets.map((offset) => `${String(offset).padStart(10, '0')} 00000 n \n`).join('');
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

describe('the page under its content security policy', () => {
  test('works with nothing blocked: levels, a PDF attachment, and a summary with links and an image', { timeout: TEST_TIMEOUT_MS }, async () => {
    const page = await watchedPage();
    const email = await world.newUser();
    await signIn(page, world.origin, email);
    const requests = [];
    page.on('request', (request) => requests.push(request.url()));

    // Level widths are the page's own inline values.
    await page.locator('#setup-mic option', { hasText: 'Built-in Microphone' }).waitFor({ state: 'attached' });
    await page.locator('.audio-device').nth(0).getByRole('button', { name: 'Test' }).click();
    await emit(page, 'audio-level', { rms: 0.1, peak: 0.3 });
    await page.waitForFunction(() => document.querySelector('.audio-device .level-bar')?.getBoundingClientRect().width > 0);
    await page.locator('.audio-device').nth(0).getByRole('button', { name: 'Stop' }).click();

    // pdf.js reads the attachment in its worker, one of the page's own files.
    await page.click('text=Start Coaching →');
    await page.locator('.context-toggle').click();
    await page.setInputFiles('[data-testid=context-file]', { name: 'agenda.pdf', mimeType: 'application/pdf', buffer: pdfOf('Quarterly budget review') });
    await page.waitForFunction(() => document.querySelector('.context-input')?.value.includes('Quarterly budget review'));

    const summary = [
      '# Summary',
      'Read [the guide](https://example.com/guide) or [the API](/api/sessions) or [home](./index.html).',
      `![tracking pixel](${SERVICE_URL}/track.png?who=me)`,
    ].join('\n\n');
    world.service.addSession({ summary, status: 'completed', duration_seconds: 30 }, { email });
    await page.click('.nav-tab:has-text("History")');
    await page.locator('.session-row').first().click();
    await page.locator('.analysis-text h1', { hasText: 'Summary' }).waitFor();
    const address = page.url();
    for (const name of ['the guide', 'the API', 'home', 'tracking pixel']) {
      await page.locator('.analysis-text a', { hasText: name }).click();
      await page.waitForTimeout(200);
      assert.equal(page.url(), address, `"${name}" navigated the window`);
    }
    await page.locator('.analysis-text a', { hasText: 'the guide' }).click({ button: 'middle' });
    assert.equal(page.url(), address);
    assert.equal(page.context().pages().length, 1);
    const opened = (await callsOf(page, 'plugin:opener|open_url')).map((call) => call.args.url);
    assert.deepEqual(opened, ['https://example.com/guide', `${SERVICE_URL}/track.png?who=me`]);
    assert.equal(await page.locator('.analysis-text img').count(), 0);
    assert.deepEqual(requests.filter((url) => url.includes('track.png')), []);
    assert.deepEqual(await violations(page), []);
    await page.context().close();
  });
});

// ---- characters and fonts ---------------------------------------------------

/** Every character beyond ASCII that the interface's sources can show. */
function interfaceCharacters() {
  const chars = new Set();
  const visit = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) visit(path);
      else if (/\.tsx?$/.test(entry.name) && !/\.test\.|native-mock|testFiles/.test(entry.name)) {
        for (const ch of readFileSync(path, 'utf8')) if (ch.codePointAt(0) > 0x7f && !/\s/u.test(ch)) chars.add(ch);
      }
    }
  };
  visit(join(ROOT, 'web', 'src'));
  return [...chars];
}

/** The font packages the Debian package depends on, as its build names them. */
function dependedFontPackages() {
  const install = readFileSync(join(ROOT, 'cmake', 'Install.cmake'), 'utf8');
  const depends = /set\(CPACK_DEBIAN_PACKAGE_DEPENDS "([^"]*)"\)/.exec(install)?.[1] ?? '';
  return depends
    .split(',')
    .map((item) => item.trim().split(/\s/)[0])
    .filter((name) => name.startsWith('fonts-'));
}

/** A fontconfig setup that sees only the fonts of `packages`. */
function fontconfigWith(packages) {
  const dir = mkdtempSync(join(tmpdir(), 'vantorell-fonts-'));
  const fonts = join(dir, 'fonts');
  execFileSync('mkdir', ['-p', fonts]);
  for (const pkg of packages) {
    const files = execFileSync('dpkg-query', ['-L', pkg], { encoding: 'utf8' }).split('\n');
    for (const file of files.filter((path) => /\.(ttf|otf|ttc)$/i.test(path))) {
      symlinkSync(file, join(fonts, `${pkg}-${basename(file)}`));
    }
  }
  writeFileSync(
    join(dir, 'fonts.conf'),
    `<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <dir>${fonts}</dir>
  <cachedir>${join(dir, 'cache')}</cachedir>
  <include ignore_missing="yes">/etc/fonts/conf.d</include>
</fontconfig>
`,
  );
  return { file: join(dir, 'fonts.conf'), remove: () => rmSync(dir, { recursive: true, force: true }) };
}

describe('characters', () => {
  test('every character the interface shows renders with the fonts the package depends on', { timeout: TEST_TIMEOUT_MS }, async () => {
    const packages = dependedFontPackages();
    assert.ok(packages.length > 0, 'the package depends on no fonts');
    const fonts = fontconfigWith(packages);
    const browser = await chromium.launch({
      executablePath: process.env.VANTORELL_CHROMIUM ?? '/usr/bin/chromium',
      args: ['--headless', '--no-sandbox', '--disable-gpu'],
      env: { ...process.env, FONTCONFIG_FILE: fonts.file },
    });
    try {
      // Without the bridge the page shows only its error panel; its fonts are what counts here.
      const page = await browser.newPage();
      await page.goto(world.origin);
      await page.locator('.app-shell').waitFor();
      const chars = interfaceCharacters();
      // Drawn in the page's own font list; a character no font holds comes
      // out as the same missing-glyph box as an unassigned code point.
      const missing = await page.evaluate((list) => {
        const family = getComputedStyle(document.body).fontFamily;
        const canvas = document.createElement('canvas');
        canvas.width = 48;
        canvas.height = 48;
        const context = canvas.getContext('2d', { willReadFrequently: true });
        const draw = (ch) => {
          context.clearRect(0, 0, 48, 48);
          context.font = `32px ${family}`;
          context.textBaseline = 'middle';
          context.fillStyle = '#000';
          context.fillText(ch, 4, 24);
          return context.getImageData(0, 0, 48, 48).data.join(',');
        };
        const box = draw('\u0378');
        const blank = draw(' ');
        return list.filter((ch) => {
          const drawn = draw(ch);
          return drawn === box || drawn === blank;
        });
      }, chars);
      assert.deepEqual(
        missing.map((ch) => `${ch} U+${ch.codePointAt(0).toString(16).toUpperCase()}`),
        [],
        `drawn as the missing-glyph box with ${packages.join(', ')}`,
      );
      assert.ok(chars.includes('⛶'));
    } finally {
      await browser.close();
      fonts.remove();
    }
  });
});

// ---- the stylesheet's edge cases --------------------------------------------

const GREEN = 'rgb(74, 222, 128)';
const RED = 'rgb(248, 113, 113)';
const AMBER = 'rgb(251, 191, 36)';

/**
 * Each case: markup, inline values the page itself would set (through the
 * style object, as the views do), and what the browser must compute.
 * `style` checks compare computed properties; `check` runs in the page.
 */
const STYLE_CASES = [
  {
    name: 'the Coach tab while a session runs is red even when active',
    html: '<nav class="nav-bar"><button class="nav-tab active stop" id="t">Coach</button><button class="nav-tab active" id="a">History</button></nav>',
    style: [
      ['#t', 'color', RED],
      ['#t', 'border-bottom-color', 'rgb(239, 68, 68)'],
      ['#a', 'color', 'rgb(232, 232, 232)'],
      ['#a', 'border-bottom-color', 'rgb(34, 197, 94)'],
    ],
  },
  {
    name: 'the peak marker at 98 % stays inside its track; a full bar reaches its end',
    html: '<div class="test-row" id="row"><div class="level-meter"><div class="level-bar"></div><div class="level-peak"></div></div></div>',
    inline: [
      ['#row', 'width', '300px'],
      ['.level-bar', 'width', '100%'],
      ['.level-peak', 'left', '98%'],
    ],
    check: () => {
      const track = document.querySelector('.level-meter').getBoundingClientRect();
      const peak = document.querySelector('.level-peak').getBoundingClientRect();
      const bar = document.querySelector('.level-bar').getBoundingClientRect();
      return {
        peakInside: peak.left >= track.left && peak.right <= track.right && peak.top >= track.top && peak.bottom <= track.bottom,
        peakVisible: peak.width >= 2 && peak.height > 0,
        barReachesEnd: Math.abs(bar.right - track.right) < 0.5,
      };
    },
    expect: { peakInside: true, peakVisible: true, barReachesEnd: true },
  },
  {
    name: 'badge colours by status',
    html: ['ok', 'err', 'pending', 'practice'].map((kind) => `<span class="status-badge badge-${kind}" id="${kind}">x</span>`).join(''),
    style: [
      ['#ok', 'color', GREEN],
      ['#ok', 'background-color', 'rgba(74, 222, 128, 0.12)'],
      ['#err', 'color', RED],
      ['#pending', 'color', AMBER],
      ['#pending', 'background-color', 'rgba(251, 191, 36, 0.12)'],
      ['#practice', 'color', 'rgb(167, 139, 250)'],
      ['#ok', 'text-transform', 'uppercase'],
    ],
  },
  {
    name: 'the status dot is grey and still, green and pulsing every 2 s while listening',
    html: '<div class="status"><span class="status-dot" id="idle"></span><span class="status-dot listening" id="on"></span></div>',
    style: [
      ['#idle', 'background-color', 'rgb(102, 102, 102)'],
      ['#idle', 'animation-name', 'none'],
      ['#on', 'background-color', GREEN],
      ['#on', 'animation-name', 'pulse'],
      ['#on', 'animation-duration', '2s'],
      ['#on', 'animation-iteration-count', 'infinite'],
      ['#on', 'width', '6px'],
      ['#on', 'border-radius', '50%'],
    ],
  },
  {
    name: 'keyword chips of a tip start .08 s apart',
    html:
      '<div class="suggestion"><span class="tip-keywords">' +
      [1, 2, 3, 4, 5].map((n) => `<span class="keyword" id="k${n}">w${n}</span>`).join('') +
      '</span></div>',
    style: [
      ['#k1', 'animation-name', 'keywordPop'],
      ['#k1', 'animation-delay', '0s'],
      ['#k2', 'animation-delay', '0.08s'],
      ['#k3', 'animation-delay', '0.16s'],
      ['#k4', 'animation-delay', '0.24s'],
      ['#k1', 'color', 'rgb(96, 165, 250)'],
    ],
  },
  {
    name: 'a tip in arrow form: the context at 12 px beside the sentence at 13 px',
    html: '<div class="suggestion"><span class="tip-context">They asked</span> <span class="say-this">Say this</span></div>',
    style: [
      ['.tip-context', 'font-size', '12px'],
      ['.say-this', 'font-size', '13px'],
      ['.say-this', 'color', GREEN],
    ],
  },
  {
    name: 'plain buttons share their row; small, attach and settings buttons do not stretch',
    html:
      '<div class="controls" id="plain"><button class="btn-start">Start</button><button class="btn-stop">Stop</button></div>' +
      '<div class="context-actions" id="small"><button class="btn-attach">+ Attach file</button><button class="btn-attach btn-clear">Clear</button>' +
      '<button class="btn-test btn-sm">Test</button><button class="btn-settings">Settings</button></div>',
    inline: [
      ['#plain', 'width', '400px'],
      ['#small', 'width', '400px'],
    ],
    check: () => {
      const widths = (selector) => [...document.querySelectorAll(`${selector} button`)].map((el) => el.getBoundingClientRect().width);
      const row = (selector) => document.querySelector(selector).getBoundingClientRect().width;
      const [start, stop] = widths('#plain');
      const gap = parseFloat(getComputedStyle(document.querySelector('#plain')).columnGap) || 0;
      return {
        plainShare: start > row('#plain') / 3 && stop > row('#plain') / 3,
        plainFill: Math.abs(start + stop + gap - row('#plain')) < 1,
        smallNarrow: widths('#small').every((width) => width < row('#small') / 4),
      };
    },
    expect: { plainShare: true, plainFill: true, smallNarrow: true },
  },
];

describe('the stylesheet', () => {
  test('computes the visual edge cases', { timeout: TEST_TIMEOUT_MS }, async () => {
    const page = await watchedPage();
    await page.goto(world.origin);
    await page.locator('#login-email').waitFor();
    for (const styleCase of STYLE_CASES) {
      // The case's markup replaces the page; the stylesheet stays.
      await page.evaluate(
        ([html, inline]) => {
          document.body.innerHTML = `<div id="case">${html}</div>`;
          for (const [selector, property, value] of inline) document.querySelector(selector).style.setProperty(property, value);
        },
        [styleCase.html, styleCase.inline ?? []],
      );
      for (const [selector, property, expected] of styleCase.style ?? []) {
        const actual = await page.evaluate(([sel, prop]) => getComputedStyle(document.querySelector(sel)).getPropertyValue(prop), [selector, property]);
        assert.equal(actual, expected, `${styleCase.name}: ${selector} ${property}`);
      }
      if (styleCase.check) assert.deepEqual(await page.evaluate(styleCase.check), styleCase.expect, styleCase.name);
    }
    assert.deepEqual(await violations(page), []);
    await page.context().close();
  });
});
