// A small W3C WebDriver client over WebKitWebDriver's HTTP interface: just
// the commands the end-to-end tests use. Every request has a time-out, so a
// driver that stops answering fails the test instead of hanging it.

const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';
const REQUEST_TIMEOUT_MS = 30_000;

export class WebDriverError extends Error {
  constructor(method, path, status, value) {
    super(`${method} ${path}: ${status} ${value?.error ?? ''} ${value?.message ?? ''}`.trim());
    this.status = status;
    this.error = value?.error;
  }
}

async function request(baseUrl, method, path, body, timeoutMs = REQUEST_TIMEOUT_MS) {
  const response = await fetch(`${baseUrl}${path}`, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const text = await response.text();
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new WebDriverError(method, path, response.status, { message: `not JSON: ${text.slice(0, 200)}` });
  }
  if (!response.ok) throw new WebDriverError(method, path, response.status, parsed.value);
  return parsed.value;
}

/**
 * Polls `probe` until it returns a truthy value, which is returned. Errors
 * thrown by the probe count as "not yet" (an element that is re-rendered
 * between two requests goes stale); the last one is reported at the time-out.
 */
export async function waitUntil(probe, { timeoutMs = 10_000, intervalMs = 100, what = 'a condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
      lastError = undefined;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() >= deadline) {
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${lastError ? `: ${lastError.message}` : ''}`);
    }
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

export class Element {
  constructor(session, id) {
    this.session = session;
    this.id = id;
  }

  #path(suffix) {
    return `/element/${this.id}${suffix}`;
  }

  click() {
    return this.session.command('POST', this.#path('/click'), {});
  }

  /** The first element matching `css` inside this one. */
  async find(css) {
    const value = await this.session.command('POST', this.#path('/element'), { using: 'css selector', value: css });
    return new Element(this.session, value[ELEMENT_KEY]);
  }

  /** Types `text` into the element with key events, as a user would. */
  type(text) {
    return this.session.command('POST', this.#path('/value'), { text });
  }

  clear() {
    return this.session.command('POST', this.#path('/clear'), {});
  }

  text() {
    return this.session.command('GET', this.#path('/text'));
  }

  property(name) {
    return this.session.command('GET', this.#path(`/property/${encodeURIComponent(name)}`));
  }

  enabled() {
    return this.session.command('GET', this.#path('/enabled'));
  }
}

export class Session {
  /**
   * Opens a session. `binary` and `args` tell the driver which program to
   * start; WebKitWebDriver starts it with WEBKIT_INSPECTOR_SERVER set.
   */
  static async create(driverUrl, { binary, args = [], timeoutMs = 60_000 }) {
    const value = await request(
      driverUrl,
      'POST',
      '/session',
      { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } } },
      timeoutMs,
    );
    return new Session(driverUrl, value.sessionId, value.capabilities);
  }

  constructor(driverUrl, id, capabilities) {
    this.driverUrl = driverUrl;
    this.id = id;
    this.capabilities = capabilities;
  }

  command(method, path, body, timeoutMs) {
    return request(this.driverUrl, method, `/session/${this.id}${path}`, body, timeoutMs);
  }

  async delete() {
    await request(this.driverUrl, 'DELETE', `/session/${this.id}`, undefined, 15_000);
  }

  url() {
    return this.command('GET', '/url');
  }

  /** Runs `script` (a function body) in the page and returns its result. */
  execute(script, ...args) {
    return this.command('POST', '/execute/sync', { script, args });
  }

  /**
   * Runs `script` (a function body) in the page and returns what it passes
   * to its last argument, the callback.
   */
  executeAsync(script, ...args) {
    return this.command('POST', '/execute/async', { script, args });
  }

  /** Resolves once the page has painted its current state. */
  painted() {
    return this.executeAsync(
      'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 100)));',
    );
  }

  async find(css) {
    const value = await this.command('POST', '/element', { using: 'css selector', value: css });
    return new Element(this, value[ELEMENT_KEY]);
  }

  async findAll(css) {
    const values = await this.command('POST', '/elements', { using: 'css selector', value: css });
    return values.map((value) => new Element(this, value[ELEMENT_KEY]));
  }

  /**
   * The first element matching `css` whose text contains `text`, or null.
   * Text content rather than the rendered text: an element fading in is
   * not "displayed" yet, and its rendered text reads empty.
   */
  async findByText(css, text) {
    const value = await this.execute(
      'return Array.from(document.querySelectorAll(arguments[0])).find((e) => e.textContent.includes(arguments[1])) ?? null;',
      css,
      text,
    );
    return value ? new Element(this, value[ELEMENT_KEY]) : null;
  }

  /** Waits until an element matching `css` (and holding `text`, when given) exists. */
  waitFor(css, { text, timeoutMs = 10_000 } = {}) {
    return waitUntil(() => (text === undefined ? this.find(css) : this.findByText(css, text)), {
      timeoutMs,
      what: text === undefined ? css : `${css} holding "${text}"`,
    });
  }

  /** Clicks the first element matching `css` (and holding `text`), once it exists. */
  async click(css, options) {
    const element = await this.waitFor(css, options);
    await element.click();
    return element;
  }

  /** The text content of every element matching `css`. */
  texts(css) {
    return this.execute('return Array.from(document.querySelectorAll(arguments[0]), (e) => e.textContent);', css);
  }

  /** The driver's PNG screenshot of the page, as a Buffer. */
  async screenshot() {
    return Buffer.from(await this.command('GET', '/screenshot'), 'base64');
  }
}
