// What's new: the version order, when the window is due, its retries while the page is busy, and
// the window in the interface language.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow, useFakeTimers } from './support/dom.mjs';

async function load(t, { storage = {}, lang } = {}) {
  const localStorage = { ...storage };
  if (lang) localStorage['orvik.lang'] = lang;
  const env = await openWindow(t, { localStorage });
  const timers = useFakeTimers(t);
  const whatsNew = await env.importModule('settings/whatsNew.js');
  const { uiState } = await env.importModule('core/appContext.js');
  const title = () => env.document.querySelector('.whats-new .modal-title')?.textContent ?? null;
  const items = () => [...env.document.querySelectorAll('.whats-new li')].map((li) => li.textContent);
  const stored = (key) => env.window.localStorage.getItem(`t4vlen.${key}`);
  return { env, timers, ...whatsNew, uiState, title, items, stored };
}

test('compareVersions', async (t) => {
  const { compareVersions } = await load(t);
  const cases = [
    ['3.1.19', '3.1.19-beta2', 1],
    ['3.1.19-beta2', '3.1.19', -1],
    ['3.1', '3.1.0', 0],
    ['3.0.7', '3.1.19', -1],
    ['3.10', '3.9.9', 1],
    ['3.1.19-beta2', '3.1.19-beta10', -1],
    ['3.1.19-rc', '3.1.19-beta0', 0],
    ['x.2', '0.2', 0],
  ];
  for (const [a, b, want] of cases) assert.equal(compareVersions(a, b), want, `${a} vs ${b}`);
});

test('after 3.0.7 the window lists six items once; the next start shows nothing', async (t) => {
  const storage = { 't4vlen.orvik.whatsNewSeen': '3.0.7' };
  const s = await load(t, { storage });
  s.uiState.metaLoaded = true;
  s.uiState.notebooks = [{ id: 'a', count: 4 }];
  s.showWhatsNewIfDue(0);
  assert.equal(s.title(), 'What’s new since 3.0.7');
  assert.equal(s.items().length, 6);
  assert.equal(s.items()[0], 'Undo and redo actions on notes; helpful tips for buttons.');
  assert.deepEqual([s.stored('orvik.whatsNewSeen'), s.stored('orvik.whatsNewSummary307')], ['3.1.19', '1']);
  s.env.document.querySelector('.whats-new .modal-actions button').click();
  assert.equal(s.title(), null);
  s.showWhatsNewIfDue(0);
  assert.equal(s.title(), null, 'handled once');
});

test('a first start with an empty vault stores the version and stays closed', async (t) => {
  const s = await load(t);
  s.uiState.metaLoaded = true;
  s.uiState.notebooks = [{ id: 'a', count: 0 }];
  s.showWhatsNewIfDue(0);
  assert.equal(s.title(), null);
  assert.equal(s.stored('orvik.whatsNewSeen'), '3.1.19');
});

test('with a dialog open it tries again every 1500 ms, at most 20 times, then shows', async (t) => {
  const s = await load(t, { storage: { 't4vlen.orvik.whatsNewSeen': '3.0.7' }, lang: 'ro' });
  s.uiState.metaLoaded = true;
  s.uiState.notebooks = [{ id: 'a', count: 1 }];
  const other = s.env.document.createElement('div');
  other.className = 'modal-overlay';
  s.env.document.body.append(other);
  s.showWhatsNewIfDue(0);
  let tries = 0;
  while (s.stored('orvik.whatsNewSummary307') !== '1' && tries < 40) {
    s.timers.tick(1499);
    assert.equal(s.stored('orvik.whatsNewSummary307'), null);
    s.timers.tick(1);
    tries += 1;
  }
  assert.equal(tries, 20);
  assert.equal(s.title(), 'Ce e nou după 3.0.7');
  assert.equal(s.env.document.querySelector('.whats-new .modal-actions button').textContent, 'Am înțeles');
});
