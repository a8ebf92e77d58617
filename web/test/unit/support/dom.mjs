// Unit tests of page modules in Node, with jsdom.
//
//   const env = await openWindow(t, options)   a fresh jsdom window for the test `t`, installed as
//                                               the globals page modules read (window, document,
//                                               navigator, location, web storage, matchMedia,
//                                               ResizeObserver, visualViewport, requestAnimationFrame,
//                                               element and event classes); closed and the globals
//                                               restored when the test ends.
//     options: url ("http://localhost/index.html"), html (the document), userAgent, maxTouchPoints,
//              localStorage / sessionStorage ({key: value}), colorScheme ("light" | "dark"),
//              width / height (window size, 1200 × 800).
//   env.importModule('core/x.js')              a fresh instance of a module under web/src and of
//                                               every web/src module it imports.
//   env.runScript(text)                        runs a classic script in the window (e.g. the
//                                               pre-paint script).
//   env.media.set(query, matches)              answers matchMedia(query) and tells its listeners;
//                                               env.media.setColorScheme('dark') for the colour
//                                               scheme. Width and height queries follow
//                                               env.resizeWindow(w, h).
//   env.resizeObserved(element, {width, height})  calls the ResizeObserver callbacks watching it.
//   env.setViewport({width, height, offsetTop})   moves the visualViewport stand-in (fires resize).
//   useFakeTimers(t, {now})                    node:test's mock timers for setTimeout, setInterval
//                                               and Date (requestAnimationFrame runs on them too);
//                                               advance with t.mock.timers.tick(ms).
//   const asked = watchRequests(t, env)        every address asked for through fetch or the window's
//                                               XMLHttpRequest from now until the test ends: a
//                                               parser that asks for nothing leaves it empty at once
//   await until(check, what)                   resolves with check()'s first truthy answer, looking
//                                               again after each turn of the event loop; fails
//                                               with `what` after a generous bound (WAIT_LIMIT_MS)
import { register } from 'node:module';
import fs from 'node:fs';
import { JSDOM } from 'jsdom';

register('./fresh-modules-hooks.mjs', import.meta.url);

export const SRC_URL = new URL('../../../src/', import.meta.url);
export const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';
export const MAC_UA = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)';

let generation = 0;

// The text of a file under web/src.
export function sourceText(relative) {
  return fs.readFileSync(new URL(relative, SRC_URL), 'utf8');
}

class MediaQueries {
  constructor(window) {
    this.window = window;
    this.answers = new Map();
    this.lists = new Map();
  }

  matches(query) {
    if (this.answers.has(query)) return this.answers.get(query);
    // Size queries: every "(min|max)-(width|height): Npx" clause joined by "and" must hold.
    const clauses = [...query.matchAll(/\((min|max)-(width|height):\s*(\d+(?:\.\d+)?)px\)/g)];
    if (!clauses.length) return false;
    return clauses.every(([, bound, side, px]) => {
      const size = side === 'width' ? this.window.innerWidth : this.window.innerHeight;
      return bound === 'min' ? size >= Number(px) : size <= Number(px);
    });
  }

  list(query) {
    if (!this.lists.has(query)) {
      const target = new this.window.EventTarget();
      let onchange = null;
      const mql = Object.assign(target, {
        media: query,
        addListener: (fn) => target.addEventListener('change', fn),
        removeListener: (fn) => target.removeEventListener('change', fn),
      });
      Object.defineProperty(mql, 'matches', { get: () => this.matches(query) });
      Object.defineProperty(mql, 'onchange', {
        get: () => onchange,
        set: (fn) => {
          if (onchange) target.removeEventListener('change', onchange);
          onchange = fn;
          if (fn) target.addEventListener('change', fn);
        },
      });
      this.lists.set(query, mql);
    }
    return this.lists.get(query);
  }

  notify() {
    for (const [query, mql] of this.lists) {
      const event = new this.window.Event('change');
      Object.defineProperty(event, 'matches', { value: this.matches(query) });
      Object.defineProperty(event, 'media', { value: query });
      mql.dispatchEvent(event);
    }
  }

  set(query, matches) {
    this.answers.set(query, matches);
    this.notify();
  }

  setColorScheme(scheme) {
    this.answers.set('(prefers-color-scheme: dark)', scheme === 'dark');
    this.answers.set('(prefers-color-scheme: light)', scheme !== 'dark');
    this.notify();
  }
}

function installStandIns(window, env) {
  const observers = new Set();
  class ResizeObserver {
    constructor(callback) {
      this.callback = callback;
      this.targets = new Set();
      observers.add(this);
    }
    observe(element) { this.targets.add(element); }
    unobserve(element) { this.targets.delete(element); }
    disconnect() { this.targets.clear(); observers.delete(this); }
  }
  env.resizeObserved = (element, { width, height }) => {
    for (const observer of [...observers]) {
      if (!observer.targets.has(element)) continue;
      const contentRect = { x: 0, y: 0, top: 0, left: 0, width, height, right: width, bottom: height };
      observer.callback([{ target: element, contentRect, borderBoxSize: [{ inlineSize: width, blockSize: height }] }], observer);
    }
  };

  const viewport = new window.EventTarget();
  Object.assign(viewport, { width: window.innerWidth, height: window.innerHeight, offsetTop: 0, offsetLeft: 0, scale: 1 });
  env.setViewport = (change) => {
    Object.assign(viewport, change);
    viewport.dispatchEvent(new window.Event('resize'));
  };

  const define = (name, value) => Object.defineProperty(window, name, { value, configurable: true, writable: true });
  define('ResizeObserver', ResizeObserver);
  define('visualViewport', viewport);
  define('matchMedia', (query) => env.media.list(String(query)));
  // Timers of the window are Node's, looked up at each call, so node:test's mock timers drive them.
  define('setTimeout', (...args) => globalThis.setTimeout(...args));
  define('clearTimeout', (id) => globalThis.clearTimeout(id));
  define('setInterval', (...args) => globalThis.setInterval(...args));
  define('clearInterval', (id) => globalThis.clearInterval(id));
  define('requestAnimationFrame', (callback) => globalThis.setTimeout(() => callback(Date.now()), 16));
  define('cancelAnimationFrame', (id) => globalThis.clearTimeout(id));
}

const BASE_GLOBALS = [
  'window', 'document', 'navigator', 'location', 'history', 'localStorage', 'sessionStorage', 'matchMedia',
  'getComputedStyle', 'requestAnimationFrame', 'cancelAnimationFrame', 'ResizeObserver', 'MutationObserver',
  'visualViewport', 'innerWidth', 'innerHeight', 'devicePixelRatio', 'Node', 'NodeFilter', 'Element', 'Text',
  'DocumentFragment', 'DOMParser', 'Range', 'Selection', 'getSelection', 'FileReader', 'CSS',
];

function globalNames(window) {
  const names = new Set(BASE_GLOBALS);
  for (const name of Object.getOwnPropertyNames(window)) {
    if (/^(HTML|SVG)\w*Element$/.test(name) || /^\w*Event$/.test(name)) names.add(name);
  }
  return [...names];
}

function installGlobals(window) {
  const saved = [];
  for (const name of globalNames(window)) {
    saved.push([name, Object.getOwnPropertyDescriptor(globalThis, name)]);
    const value = name === 'window' ? window : window[name];
    Object.defineProperty(globalThis, name, { value, configurable: true, writable: true, enumerable: false });
  }
  return () => {
    for (const [name, descriptor] of saved.reverse()) {
      if (descriptor) Object.defineProperty(globalThis, name, descriptor);
      else delete globalThis[name];
    }
  };
}

export async function openWindow(t, options = {}) {
  const {
    url = 'http://localhost/index.html',
    html = '<!doctype html><html lang="en" data-theme="light"><head></head><body><div id="app"></div></body></html>',
    userAgent = LINUX_UA,
    maxTouchPoints = 0,
    localStorage = {},
    sessionStorage = {},
    colorScheme = 'light',
    width = 1200,
    height = 800,
  } = options;
  const dom = new JSDOM(html, { url, runScripts: 'outside-only', pretendToBeVisual: false });
  const { window } = dom;
  Object.defineProperty(window.navigator, 'userAgent', { get: () => userAgent, configurable: true });
  Object.defineProperty(window.navigator, 'maxTouchPoints', { get: () => maxTouchPoints, configurable: true });
  Object.defineProperty(window, 'innerWidth', { value: width, configurable: true, writable: true });
  Object.defineProperty(window, 'innerHeight', { value: height, configurable: true, writable: true });
  for (const [key, value] of Object.entries(localStorage)) window.localStorage.setItem(key, value);
  for (const [key, value] of Object.entries(sessionStorage)) window.sessionStorage.setItem(key, value);

  const env = { dom, window, document: window.document };
  env.media = new MediaQueries(window);
  env.media.setColorScheme(colorScheme);
  installStandIns(window, env);
  env.resizeWindow = (w, h = window.innerHeight) => {
    window.innerWidth = w;
    window.innerHeight = h;
    globalThis.innerWidth = w;
    globalThis.innerHeight = h;
    env.media.notify();
    window.dispatchEvent(new window.Event('resize'));
  };
  env.runScript = (text) => window.eval(text);
  const fresh = ++generation;
  env.importModule = (relative) => import(`${new URL(relative, SRC_URL).href}?fresh=${fresh}`);

  const restore = installGlobals(window);
  env.close = () => {
    restore();
    window.close();
  };
  t.after(env.close);
  return env;
}

export function watchRequests(t, env) {
  const asked = [];
  const fetch = globalThis.fetch;
  globalThis.fetch = (input, ...rest) => {
    asked.push(String(input && input.url ? input.url : input));
    return fetch(input, ...rest);
  };
  const xhr = env.window.XMLHttpRequest.prototype;
  const open = xhr.open;
  xhr.open = function openWatched(method, url, ...rest) {
    asked.push(String(url));
    return open.call(this, method, url, ...rest);
  };
  t.after(() => {
    globalThis.fetch = fetch;
    xhr.open = open;
  });
  return asked;
}

// The bound of a wait in a unit test: generous for a machine of 2 cores under full load. A test
// waits for a condition; this only ends a wait whose condition never comes.
export const WAIT_LIMIT_MS = 60000;

export async function until(check, what = 'the condition') {
  const start = performance.now();
  for (;;) {
    const answer = await check();
    if (answer) return answer;
    if (performance.now() - start > WAIT_LIMIT_MS) throw new Error(`waited in vain for ${what}`);
    await new Promise((resolve) => setImmediate(resolve));
  }
}

export function useFakeTimers(t, { now = 0 } = {}) {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'], now });
  return t.mock.timers;
}
