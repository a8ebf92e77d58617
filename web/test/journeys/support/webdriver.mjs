// A small WebDriver client over fetch (the W3C protocol as WebKitWebDriver speaks it); no Selenium.
//
//   const driver = new WebDriverClient('http://127.0.0.1:<port>')
//   await driver.waitUntilReady()
//   const session = await driver.newSession(capabilities, { timeoutMs })  -> WebDriverSession
//   session.execute(fn or body, ...args)                        runs a function in the page and
//                                                               answers its (awaited) result
//   session.url() / navigate(url) / refresh() / title()
//   session.windowHandles() / switchToWindow(handle)
//   session.screenshot()                                        -> PNG bytes (Buffer)
//   session.delete()
// Errors carry WebDriver's error code and message.

export class WebDriverError extends Error {
  constructor(code, message) {
    super(`${code}: ${message}`);
    this.code = code;
  }
}

export class WebDriverClient {
  constructor(base) {
    this.base = base.replace(/\/$/, '');
  }

  async request(method, path, body, { timeoutMs } = {}) {
    const response = await fetch(`${this.base}${path}`, {
      method,
      signal: timeoutMs ? AbortSignal.timeout(timeoutMs) : undefined,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      throw new WebDriverError('invalid response', `${response.status} ${text.slice(0, 200)}`);
    }
    const value = json.value;
    if (!response.ok || (value && typeof value === 'object' && 'error' in value && value.error)) {
      throw new WebDriverError(value?.error || String(response.status), value?.message || text.slice(0, 200));
    }
    return value;
  }

  // Polls the status until the server listens; the bound is generous for a loaded machine.
  async waitUntilReady(timeoutMs = 120000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      try {
        const status = await this.request('GET', '/status');
        if (status && status.ready !== false) return;
      } catch (error) {
        if (Date.now() > deadline) throw error;
      }
      if (Date.now() > deadline) throw new Error('the WebDriver server did not get ready');
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  // Rejects when the browser gives no session within `timeoutMs`.
  async newSession(alwaysMatch, { timeoutMs = 120000 } = {}) {
    const value = await this.request('POST', '/session', { capabilities: { alwaysMatch } }, { timeoutMs });
    return new WebDriverSession(this, value.sessionId, value.capabilities);
  }
}

export class WebDriverSession {
  constructor(client, id, capabilities) {
    this.client = client;
    this.id = id;
    this.capabilities = capabilities;
  }

  cmd(method, path, body) {
    return this.client.request(method, `/session/${this.id}${path}`, body);
  }

  // `fn` may be async; its result must be JSON. Runs as the body of a function in the page.
  execute(fn, ...args) {
    const body = typeof fn === 'function' ? `return (${fn}).apply(null, arguments);` : fn;
    return this.cmd('POST', '/execute/sync', { script: body, args });
  }

  url() { return this.cmd('GET', '/url'); }
  navigate(url) { return this.cmd('POST', '/url', { url }); }
  refresh() { return this.cmd('POST', '/refresh', {}); }
  title() { return this.cmd('GET', '/title'); }
  windowHandles() { return this.cmd('GET', '/window/handles'); }
  switchToWindow(handle) { return this.cmd('POST', '/window', { handle }); }

  async screenshot() {
    return Buffer.from(await this.cmd('GET', '/screenshot'), 'base64');
  }

  async delete() {
    await this.client.request('DELETE', `/session/${this.id}`);
  }
}
