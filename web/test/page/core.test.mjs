// The shared state layer in Chromium under the production policy: settings turned into the root's
// attributes and variables, shortcuts in preview mode and under the fake shell, the window chrome
// of a Mac inside the shell.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness({ fixtures: { coreProbe: 'fixtures/coreProbe.js' } });

const MAC_UA = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';
const PATH = '/fixtures/coreProbe/';

async function open(t, options = {}) {
  const session = await harness.open(t, { path: PATH, ...options });
  await session.page.waitForSelector('#app[data-ready="yes"]');
  return session;
}

function rootLook(page) {
  return page.evaluate(() => {
    const root = document.documentElement;
    const style = getComputedStyle(root);
    const v = (name) => style.getPropertyValue(name).trim();
    return {
      theme: root.getAttribute('data-theme'),
      palette: root.getAttribute('data-palette'),
      density: root.getAttribute('data-density'),
      override: root.getAttribute('data-note-override'),
      accent: v('--accent'),
      accent2: v('--accent-2'),
      soft: v('--accent-soft'),
      paper: v('--paper-bg'),
      uiSize: v('--font-size-ui'),
      noteSize: v('--font-size-note'),
    };
  });
}

test('stored settings become the root attributes and variables; a patch applies at once and survives a reload', { skip }, async (t) => {
  const stored = { theme: 'dark', density: 'compact', uiSize: 16, editor: { size: 18, overrideNoteFormatting: true } };
  const session = await open(t, { localStorage: { 't4vlen.settings': JSON.stringify(stored) } });
  const { page } = session;
  assert.deepEqual(await rootLook(page), {
    theme: 'dark', palette: '', density: 'compact', override: 'on',
    accent: '#2d6cdf', accent2: '#779fea', soft: '#2d6cdf26', paper: '#000000', uiSize: '16px', noteSize: '18px',
  });

  await page.evaluate(() => window.probe.patch({ theme: 'kraft', uiSize: 13 }));
  const kraft = {
    theme: 'light', palette: 'kraft', density: 'compact', override: 'on',
    accent: '#243a73', accent2: '#1b2c56', soft: '#243a731f', paper: '#f5f0e7', uiSize: '13px', noteSize: '18px',
  };
  assert.deepEqual(await rootLook(page), kraft);
  assert.deepEqual(await page.evaluate(() => window.probe.heard()), ['settings']);

  await page.reload();
  await page.waitForSelector('#app[data-ready="yes"]');
  assert.deepEqual(await rootLook(page), kraft);
  assert.equal((await page.evaluate(() => window.probe.settings())).editor.size, 18);
});

test('in preview mode Ctrl+N publishes newNote and Alt+ArrowDown moves in the list', { skip }, async (t) => {
  const { page } = await open(t);
  await page.click('#list');
  await page.keyboard.press('Control+n');
  assert.deepEqual(await page.evaluate(() => window.probe.lastKey()), { key: 'n', prevented: true });
  await page.keyboard.press('Alt+ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await page.evaluate(() => window.probe.heard()), ['newNote', 'moveInList 1']);
});

test('under the fake shell Ctrl+N is left to the menu; Ctrl+F finds in the note or focuses search', { skip }, async (t) => {
  const { page } = await open(t, { shell: { answers: { glass_active: false } } });
  await page.click('#list');
  await page.keyboard.press('Control+n');
  assert.deepEqual(await page.evaluate(() => window.probe.lastKey()), { key: 'n', prevented: false });
  assert.deepEqual(await page.evaluate(() => window.probe.heard()), []);

  await page.click('#text');
  await page.keyboard.press('Control+f');
  await page.focus('#search');
  await page.keyboard.press('Control+f');
  assert.deepEqual(await page.evaluate(() => window.probe.heard()), ['findInNote', 'focusSearch']);

  // A hidden note pane holds no attention even with the caret in it.
  await page.click('#text');
  await page.evaluate(() => document.querySelector('.note-pane').classList.add('hidden'));
  await page.keyboard.press('Control+f');
  assert.deepEqual(await page.evaluate(() => window.probe.heard()), ['focusSearch']);
});

test('on a Mac inside the shell the header is a drag region except its controls, and glass switches on', { skip }, async (t) => {
  const { page } = await open(t, { userAgent: MAC_UA, shell: { answers: { glass_active: true } } });
  await page.waitForFunction(() => document.documentElement.getAttribute('data-glass') === 'on');
  const marks = await page.evaluate(async () => {
    const header = document.getElementById('header');
    const button = document.createElement('button');
    const span = document.createElement('span');
    header.append(button, span);
    await new Promise((resolve) => setTimeout(resolve, 0));
    const marked = (el) => el.hasAttribute('data-vessa-drag-region');
    return [header, header.querySelector('.title'), document.getElementById('sync'), button, span].map(marked);
  });
  assert.deepEqual(marks, [true, true, false, false, true]);
  const calls = await page.evaluate(() => window.__fakeShell.calls().map((c) => c.cmd));
  assert.ok(calls.includes('glass_active'));
  assert.ok(calls.includes('plugin:window|set_theme'));
});

test('the activity indicator in the header shows the newest label and the others count', { skip }, async (t) => {
  const { page } = await open(t);
  await page.evaluate(() => {
    window.endTasks.push(window.probe.track('Loading', 0), window.probe.track('Saving', 0), window.probe.track('Quick', 300));
    window.endTasks[2]();
  });
  const span = page.locator('#header .activity');
  assert.equal(await span.textContent(), '⟳ Saving (+1)');
  assert.equal(await span.getAttribute('role'), 'status');
  await page.evaluate(() => window.endTasks.slice(0, 2).forEach((end) => end()));
  await page.waitForFunction(() => document.querySelector('#header .activity').hidden);
  assert.equal(await span.textContent(), '');
});
