// Page tests: Debian's Chromium (through playwright-core, never a downloaded browser) against the
// built pages in web/dist, served by web/serve.mjs with the production policy.
//
//   const harness = await startPageHarness({ fixtures, browserArgs })   once per test file; closed
//     after it. browserArgs: more Chromium switches (a fake camera, for example).
//     fixtures: {name: entry}: fixture pages, each a module under test (a path relative to
//     web/src, or to web/test/page/fixtures when it starts with "fixtures/") on an empty page, built
//     into build/web-fixtures/<process id>/<name>/ (never into web/dist) and served at /fixtures/<name>/ under the
//     same policy.
//   const session = await harness.open(t, options)        a new browser context and page for test t.
//     options: path ("/index.html"), localStorage ({key: value}, set before the first load, over
//              the what's-new keys of this version that every page starts with (WHATS_NEW_SEEN);
//              a null value leaves its key unset),
//              userAgent, colorScheme ("light" | "dark"), viewport ({width, height}),
//              shell: undefined for preview mode (no bridge), or {label, answers, errors, dialogs}
//              for the fake shell (fakeShell.mjs); clock: true installs Playwright's fake clock
//              before the page loads and pauses it once the page has loaded (timers then move
//              only with session.page.clock.runFor(ms)); clock: 'still' pauses it before the
//              page's first script, so a timer the page sets while loading counts from the
//              moment the test starts moving time (however long the load took).
//   session.page                       the Playwright page (already loaded); every wait and action
//                                      on it is bounded by WAIT_LIMIT unless the test says otherwise
//   session.rootAtDomContentLoaded()   the root element's attributes and inline style as they were
//                                      at DOMContentLoaded (the entry module has run by then)
//   session.rootBeforeEntry()          {attrs, background, accent} of the root once the document was
//                                      parsed, before the entry module ran: the pre-paint script's look
//   session.shell.calls() / emit(event, payload) / answer(name, value) / fail(name, text) /
//     queueDialog(answer)              the fake shell
//   session.holdClock()                installs Playwright's fake clock in a page already loaded and
//                                      pauses it: timers and frames set from then on move only with
//                                      page.clock.runFor(ms) (page.clock.resume() lets time flow again)
//   session.screenshot(name)           the page as <build dir>/test-artifacts/<name>.png (kept as a
//                                      test artefact); answers the file's path
//   session.takeProblems()             policy violations, page errors and console errors so far,
//                                      cleared. Any problem left at the end fails the test.
//   session.problemsCame(check)        resolves once check(problems so far) holds (a page reports
//                                      its problems to the test a moment after they happen)
//
//   afterFrames(page, n = 2)           resolves once the page has drawn n more frames: the work the
//                                      page does in its animation frames (a virtual list's pass, a
//                                      toolbar's refresh) is done by then
//
// Without Chromium the tests are skipped with a message, except under CI=true where that fails.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after } from 'node:test';
import * as esbuild from 'esbuild';
import { chromium } from 'playwright-core';
import { DEFAULT_OUT_DIR, REPO_ROOT, SRC_DIR, esbuildScriptOptions } from '../../../build.mjs';
import { startPageServer } from '../../../serve.mjs';
import { fakeShellInit } from './fakeShell.mjs';
import { WHATS_NEW_SEEN } from '../../support/whatsNewSeen.mjs';

export const CHROMIUM = process.env.ORVIK_CHROMIUM || '/usr/bin/chromium';
const FIXTURE_SOURCES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'fixtures');
const BUILD_DIR = path.resolve(REPO_ROOT, process.env.ORVIK_BUILD_DIR || 'build');
// Each test file (a process of its own) builds its fixtures into a folder of its own: test files
// running side by side may build the same fixture, and one's fresh build must not delete the files
// another's page is loading.
const FIXTURE_OUT = path.join(BUILD_DIR, 'web-fixtures', String(process.pid));
process.on('exit', () => fs.rmSync(FIXTURE_OUT, { recursive: true, force: true }));
export const ARTIFACTS = path.join(BUILD_DIR, 'test-artifacts');
// The bound of every wait in a page test: generous for a machine of 2 cores under full load (a page
// test waits for a condition, never for a time; this only ends a wait whose condition never comes).
export const WAIT_LIMIT = 120000;

export function afterFrames(page, n = 2) {
  return page.evaluate((count) => new Promise((resolve) => {
    const step = (left) => (left ? requestAnimationFrame(() => step(left - 1)) : resolve());
    step(count);
  }), n);
}

export function chromiumMissing() {
  if (fs.existsSync(CHROMIUM)) return null;
  const why = `${CHROMIUM} is not installed (scripts/install-deps adds chromium)`;
  if (process.env.CI === 'true') throw new Error(why);
  return why;
}

async function buildFixture(name, entry) {
  const file = entry.startsWith('fixtures/') ? path.join(FIXTURE_SOURCES, entry.slice('fixtures/'.length)) : path.join(SRC_DIR, entry);
  const out = path.join(FIXTURE_OUT, name);
  fs.rmSync(out, { recursive: true, force: true });
  await esbuild.build({ ...esbuildScriptOptions(), minify: false, entryPoints: { fixture: file }, outdir: out });
  fs.writeFileSync(
    path.join(out, 'index.html'),
    '<!doctype html>\n<html lang="en"><head><meta charset="utf-8"><title>fixture</title>\n' +
      '<script type="module" src="fixture.js"></script></head><body><div id="app"></div></body></html>\n',
  );
}

// Runs in the page before any of its scripts.
function observePage({ storage }) {
  if (storage && !sessionStorage.getItem('__seeded')) {
    for (const [key, value] of Object.entries(storage)) {
      if (value === null) localStorage.removeItem(key);
      else localStorage.setItem(key, value);
    }
    sessionStorage.setItem('__seeded', '1');
  }
  document.addEventListener(
    'securitypolicyviolation',
    (e) => window.__reportViolation(`${e.effectiveDirective} blocked ${e.blockedURI || 'inline'} ${e.sample || ''}`.trim()),
    true,
  );
  // The document is parsed and the entry module has not run yet: what the pre-paint script made.
  document.addEventListener('readystatechange', () => {
    if (document.readyState !== 'interactive') return;
    const root = document.documentElement;
    const attrs = {};
    for (const a of Array.from(root.attributes)) attrs[a.name] = a.value;
    const style = getComputedStyle(root);
    window.__rootBeforeEntry = { attrs, background: style.backgroundColor, accent: style.getPropertyValue('--accent').trim() };
  });
  document.addEventListener('DOMContentLoaded', () => {
    const root = document.documentElement;
    const attrs = {};
    for (const a of Array.from(root.attributes)) attrs[a.name] = a.value;
    window.__rootAtDomContentLoaded = attrs;
  });
}

// Pauses the page's clock a moment ahead of its time (the page's time runs on meanwhile, so a
// moment that has passed is tried again, further ahead: a loaded machine can be slow to answer).
async function pauseClock(page) {
  for (let ahead = 50; ; ahead *= 2) {
    try {
      await page.clock.pauseAt(await page.evaluate((ms) => Date.now() + ms, ahead));
      return;
    } catch (error) {
      if (ahead > WAIT_LIMIT || !/to the past/.test(String(error))) throw error;
    }
  }
}

export async function startPageHarness({ fixtures = {}, browserArgs = [] } = {}) {
  if (!fs.existsSync(path.join(DEFAULT_OUT_DIR, 'index.html'))) {
    throw new Error('web/dist is not built: run `node web/build.mjs` (npm test does)');
  }
  for (const [name, entry] of Object.entries(fixtures)) await buildFixture(name, entry);
  const server = await startPageServer({ root: DEFAULT_OUT_DIR, mounts: { '/fixtures/': FIXTURE_OUT } });
  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  // Headless Chromium draws its own address-bar popup as a web page in a renderer of its own for
  // every new window: a third of the processor time of opening a page here, for a popup no test
  // shows. On two busy cores that was minutes of a run.
  args.push('--disable-features=WebUIOmniboxPopup,WebUIOmniboxFullPopup,WebUIOmniboxAimPopup');
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...args, '--disable-gpu', ...browserArgs] });
  after(async () => {
    await browser.close();
    await server.close();
  });

  return {
    server,
    url: (p) => new URL(p.replace(/^\//, ''), server.url).href,
    async open(t, { path: pagePath = '/index.html', localStorage, userAgent, colorScheme = 'light', viewport, shell, clock, hasTouch = false } = {}) {
      const context = await browser.newContext({ userAgent, colorScheme, hasTouch, viewport: viewport || { width: 1200, height: 800 } });
      context.setDefaultTimeout(WAIT_LIMIT);
      const problems = [];
      const problemWatchers = new Set();
      const problem = (text) => {
        problems.push(text);
        for (const watcher of [...problemWatchers]) watcher();
      };
      await context.exposeFunction('__reportViolation', (text) => problem(`policy violation: ${text}`));
      await context.addInitScript(observePage, { storage: { ...WHATS_NEW_SEEN, ...localStorage } });
      if (shell) await context.addInitScript(fakeShellInit, shell);
      const page = await context.newPage();
      if (clock === 'still') {
        const now = Date.now();
        await page.clock.install({ time: now });
        await page.clock.pauseAt(now);
      } else if (clock) await page.clock.install();
      page.on('pageerror', (error) => problem(`page error: ${error.message}`));
      page.on('console', (message) => {
        // Chromium asks for a favicon the pages do not have; the program's web view does not.
        if (message.type() !== 'error' || message.location().url.endsWith('/favicon.ico')) return;
        problem(`console error: ${message.text()}`);
      });
      t.after(async () => {
        await context.close();
        if (problems.length) throw new Error(`problems in the page:\n  ${problems.join('\n  ')}`);
      });
      await page.goto(new URL(pagePath.replace(/^\//, ''), server.url).href, { waitUntil: 'load' });
      // From here on the page's time moves only when the test says.
      if (clock && clock !== 'still') await pauseClock(page);
      return {
        page,
        context,
        rootAtDomContentLoaded: () => page.evaluate(() => window.__rootAtDomContentLoaded),
        rootBeforeEntry: () => page.evaluate(() => window.__rootBeforeEntry),
        takeProblems: () => problems.splice(0, problems.length),
        problemsCame: (check) => new Promise((resolve, reject) => {
          const watcher = () => {
            if (!check(problems)) return;
            problemWatchers.delete(watcher);
            clearTimeout(limit);
            resolve();
          };
          const limit = setTimeout(() => {
            problemWatchers.delete(watcher);
            reject(new Error(`the problems awaited did not come; so far:\n  ${problems.join('\n  ')}`));
          }, WAIT_LIMIT);
          problemWatchers.add(watcher);
          watcher();
        }),
        async holdClock() {
          await page.clock.install();
          await pauseClock(page);
        },
        async screenshot(name) {
          fs.mkdirSync(ARTIFACTS, { recursive: true });
          const file = path.join(ARTIFACTS, `${name}.png`);
          await page.screenshot({ path: file });
          return file;
        },
        shell: {
          calls: () => page.evaluate(() => window.__fakeShell.calls()),
          emit: (event, payload) => page.evaluate(([e, p]) => window.__fakeShell.emit(e, p), [event, payload]),
          answer: (name, value) => page.evaluate(([n, v]) => window.__fakeShell.answer(n, v), [name, value]),
          fail: (name, text) => page.evaluate(([n, v]) => window.__fakeShell.fail(n, v), [name, text]),
          queueDialog: (answer) => page.evaluate((a) => window.__fakeShell.queueDialog(a), answer),
          waiting: (name) => page.evaluate((n) => window.__fakeShell.waiting(n), name),
          release: (name) => page.evaluate((n) => window.__fakeShell.release(n), name),
        },
      };
    },
  };
}
