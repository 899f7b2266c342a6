import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { MockNative } from '../native-mock';
import { installLinkGuard } from './links';

const mock = () => window.__VANTORELL_IPC__ as MockNative;
const opened = () => mock().callsOf('plugin:opener|open_url').map((call) => call.args.url);

let uninstall: () => void = () => {};
beforeEach(() => {
  uninstall = installLinkGuard();
});
afterEach(() => {
  uninstall();
  document.body.innerHTML = '';
});

/** Clicks a link to `href` (on an element inside it) and tells whether the page would have followed it. */
function click(href: string, init: MouseEventInit = { button: 0 }, type = 'click'): boolean {
  document.body.innerHTML = `<a href="${href}"><strong>go</strong></a>`;
  const event = new MouseEvent(type, { bubbles: true, cancelable: true, ...init });
  document.querySelector('strong')!.dispatchEvent(event);
  return !event.defaultPrevented;
}

describe('links in the window', () => {
  it.each([
    ['https://example.com/page?q=1', 'https://example.com/page?q=1'],
    ['http://example.org/', 'http://example.org/'],
    ['/api/sessions', null],
    ['relative/page', null],
    ['#top', null],
    [`${window.location.origin}/index.html`, null],
    ['file:///etc/passwd', null],
    ['mailto:someone@example.com', null],
    ['javascript:alert(1)', null],
  ])('%s never navigates the window; opens %s outside', (href, expected) => {
    expect(click(href)).toBe(false);
    expect(opened()).toEqual(expected ? [expected] : []);
  });

  it('a middle click opens nothing and navigates nowhere', () => {
    expect(click('https://example.com/', { button: 1 }, 'auxclick')).toBe(false);
    expect(opened()).toEqual([]);
  });
});
