// The page-test harness itself: a fixture page under the production policy talks to the fake shell
// as the real bridge answers, and events the test fires reach the page's listeners.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness({ fixtures: { bridgeProbe: 'fixtures/bridgeProbe.js' } });

test('a fixture page and the fake shell', { skip }, async (t) => {
  const session = await harness.open(t, {
    path: '/fixtures/bridgeProbe/',
    shell: { answers: { vault_get: { path: '/v' } }, errors: { vault_open: 'does not exist' }, dialogs: ['/chosen'] },
  });
  const response = await session.page.request.get(harness.url('/fixtures/bridgeProbe/index.html'));
  assert.equal(response.headers()['content-security-policy'], harness.server.policyFor('/index.html').replace(/ 'sha256-[^']+'/, ''));
  assert.equal(await session.page.textContent('#app'), 'ready');
  const result = await session.page.evaluate(() => window.probe());
  assert.deepEqual(result, {
    known: { ok: { path: '/v' } },
    failing: { err: 'does not exist' },
    unknown: { err: 'Command no_such_command not found' },
    chosen: { ok: '/chosen' },
    cancelled: { ok: null },
    seen: [{ event: 'sync-changed', payload: { n: 1 } }],
    label: 'main',
    src: 'asset://localhost/%2Fhome%2Fu%2Fa%20b.png',
    frozen: true,
  });
  const calls = await session.shell.calls();
  assert.deepEqual(calls.map((c) => c.cmd), [
    'vault_get', 'vault_open', 'no_such_command', 'plugin:dialog|open', 'plugin:dialog|open',
    'plugin:event|emit', 'plugin:event|emit',
  ]);
  assert.deepEqual(calls[1].args, { path: '/nowhere' });

  // The test's own events and answers.
  await session.page.evaluate(() => {
    window.heard = [];
    window.__VESSA_INTERNALS__.listen('menu-new-note', (e) => window.heard.push(e));
  });
  await session.shell.emit('menu-new-note', null);
  await session.shell.answer('vault_open', { id: 'x' });
  assert.deepEqual(await session.page.evaluate(() => window.heard), [{ event: 'menu-new-note', payload: null }]);
  assert.deepEqual(await session.page.evaluate(() => window.__VESSA_INTERNALS__.invoke('vault_open')), { id: 'x' });
});

test('a page error or console error is a problem the harness reports', { skip }, async (t) => {
  const session = await harness.open(t, { path: '/fixtures/bridgeProbe/' });
  await session.page.evaluate(() => {
    console.error('something broke');
    setTimeout(() => { throw new Error('thrown later'); }, 0);
  });
  await session.problemsCame((problems) => problems.length === 2);
  assert.deepEqual(session.takeProblems(), ['console error: something broke', 'page error: thrown later']);
});
