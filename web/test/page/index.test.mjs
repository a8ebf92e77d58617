// The built main page in Chromium under the production policy: the pre-paint script runs (admitted
// by its hash) and sets the look before DOMContentLoaded, in preview mode and under the fake shell.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness();

const MAC_UA = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';
const settings = (object) => ({ 't4vlen.settings': JSON.stringify(object) });

async function rootLook(session) {
  return session.page.evaluate(() => {
    const root = document.documentElement;
    return {
      started: root.getAttribute('data-started'),
      background: getComputedStyle(root).backgroundColor,
      accent: getComputedStyle(root).getPropertyValue('--accent').trim(),
    };
  });
}

test('the look before the first paint', { skip }, async (t) => {
  const cases = [
    {
      name: 'dark theme and an accent from the stored settings',
      localStorage: settings({ theme: 'dark', accent: '#d0453a' }),
      want: { 'data-theme': 'dark', style: '--accent: #d0453a;' },
      look: { background: 'rgb(0, 0, 0)', accent: '#d0453a' },
    },
    {
      name: 'the older theme key alone paints dark',
      localStorage: { 't4vlen.theme': 'dark' },
      want: { 'data-theme': 'dark' },
      look: { background: 'rgb(0, 0, 0)' },
    },
    {
      name: 'settings that are not JSON keep the markup and the page loads',
      localStorage: { 't4vlen.settings': '{"theme": "dark"', 't4vlen.theme': 'dark' },
      userAgent: MAC_UA,
      want: { 'data-theme': 'light' },
      look: { background: 'rgb(255, 255, 255)' },
    },
    {
      name: 'a Mac user agent gives the Mac platform and the glass look',
      userAgent: MAC_UA,
      want: { 'data-theme': 'light', 'data-os': 'mac', 'data-mac-style': 'glass' },
    },
    {
      name: 'kraft paints light',
      localStorage: settings({ theme: 'kraft' }),
      colorScheme: 'dark',
      want: { 'data-theme': 'light' },
      look: { background: 'rgb(255, 255, 255)' },
    },
  ];
  for (const mode of ['preview', 'fake shell']) {
    for (const c of cases) {
      await t.test(`${mode}: ${c.name}`, async (t) => {
        const session = await harness.open(t, {
          localStorage: c.localStorage,
          userAgent: c.userAgent,
          colorScheme: c.colorScheme,
          shell: mode === 'fake shell' ? { answers: {} } : undefined,
        });
        // Before the entry module applies the settings model: only what the pre-paint script set.
        const before = await session.rootBeforeEntry();
        assert.deepEqual(before.attrs, { lang: 'en', ...c.want });
        if (c.look?.background) assert.equal(before.background, c.look.background);
        if (c.look?.accent) assert.equal(before.accent, c.look.accent);
        // The entry module (deferred) has run by DOMContentLoaded and marked the page started.
        assert.equal((await session.rootAtDomContentLoaded())['data-started'], 'main');
        const look = await rootLook(session);
        assert.equal(look.started, 'main', 'the entry module ran');
        const bridge = await session.page.evaluate(() => typeof window.__VESSA_INTERNALS__);
        assert.equal(bridge, mode === 'fake shell' ? 'object' : 'undefined');
      });
    }
  }
});

test('the page is served with the production policy and nothing inline runs but the pre-paint script', { skip }, async (t) => {
  const session = await harness.open(t);
  const response = await session.page.request.get(harness.url('/index.html'));
  assert.equal(response.headers()['content-security-policy'], harness.server.policyFor('/index.html'));
  assert.match(response.headers()['content-security-policy'], /script-src 'self' 'wasm-unsafe-eval' 'sha256-[A-Za-z0-9+/]{43}='; /);
  const outcome = await session.page.evaluate(async () => {
    window.__ran = [];
    const script = document.createElement('script');
    script.textContent = 'window.__ran.push("inline script")';
    document.head.append(script);
    const img = document.createElement('div');
    img.innerHTML = '<img src="data:," onload="window.__ran.push(\'handler\')">';
    document.body.append(img);
    // Later, from the page's own task: the test's evaluation itself is exempt from the policy.
    const evaluated = await new Promise((resolve) => setTimeout(() => {
      try {
        resolve(String(eval('"yes"')));
      } catch (e) {
        resolve(e.name);
      }
    }, 0));
    // A style attribute keeps working: style-src admits inline styles.
    img.setAttribute('style', 'color: rgb(1, 2, 3)');
    // The picture has loaded (or failed): its handler attribute had its chance to run.
    const picture = img.querySelector('img');
    if (!picture.complete) {
      await new Promise((resolve) => {
        picture.addEventListener('load', resolve, { once: true });
        picture.addEventListener('error', resolve, { once: true });
      });
    }
    return { ran: window.__ran, evaluated, color: getComputedStyle(img).color };
  });
  assert.deepEqual(outcome, { ran: [], evaluated: 'EvalError', color: 'rgb(1, 2, 3)' });
  const reported = (problems, part) => problems.some((p) => p.startsWith('policy violation') && p.includes(part));
  await session.problemsCame((problems) => ['script-src-elem', 'script-src-attr', 'eval'].every((part) => reported(problems, part)));
  const problems = session.takeProblems().filter((p) => p.startsWith('policy violation'));
  assert.ok(problems.some((p) => p.startsWith('policy violation: script-src-elem blocked inline')), problems.join('\n'));
  assert.ok(problems.some((p) => p.includes('script-src-attr')), problems.join('\n'));
  assert.ok(problems.some((p) => p.includes('eval')), problems.join('\n'));
});

test('the capture and converter pages load their own entries', { skip }, async (t) => {
  for (const [page, started] of [['/capture.html', 'capture'], ['/clip-convert.html', 'clipper']]) {
    const session = await harness.open(t, { path: page, shell: { label: page === '/capture.html' ? 'capture' : 'clipper' } });
    assert.equal(await session.page.evaluate(() => document.documentElement.getAttribute('data-started')), started);
  }
});
