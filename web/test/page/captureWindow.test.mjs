// The capture window's page in Chromium under the production policy: the preview's demonstration
// capture, and with the fake shell (window "capture") the load order, the notebook selector's late
// list, the image list, an area without its screenshot, a capture whose save failed, Save, Cancel,
// Escape and the permission button.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { afterFrames, chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness();

const TAGS = [{ id: 't1', name: 'Recipes' }, { id: 't2', name: 'Kitchen tools' }];
const NOTEBOOKS = [
  { id: 'nb2', name: 'kitchen' },
  { id: 'nb1', name: 'Archive' },
  { id: 'nb1', name: 'Archive again' },
  { id: '', name: 'Nameless' },
];

function capture(fields = {}) {
  return {
    id: 'c1', kind: 'window', application: 'Firefox', pid: 4242, url: 'https://e.test/soup', filePath: null,
    windowTitle: 'Soup - Firefox', title: 'Soup', notebook: null, tags: [], attach: false, mode: 'full', isPdf: false,
    imagePath: null, html: '<p>Soup</p>', text: 'Soup', preview: 'Soup of the day', words: 3,
    imageUrls: ['https://e.test/img/pot.png'], tableCount: 0, source: 'page', missing: [], warnings: [],
    saveError: null, saveFields: null, ...fields,
  };
}

async function openWindow(t, pending, more = {}) {
  const session = await harness.open(t, {
    path: '/capture.html',
    shell: {
      label: 'capture',
      answers: {
        capture_pending: pending, tags_list: TAGS, notebooks_list: NOTEBOOKS, capture_hide_if_empty: null,
        'plugin:window|set_title': null, ...more.answers,
      },
      errors: more.errors,
      held: more.held,
    },
    localStorage: more.localStorage,
    viewport: { width: 560, height: 600 },
  });
  await session.page.waitForFunction(() => document.documentElement.dataset.started === 'capture');
  return session;
}

// Answers of the named commands wait at a gate each, in call order, until the test opens it.
async function gate(page, names) {
  await page.evaluate((gated) => {
    window.__gates = [];
    window.__fakeShellRoute = (name) => {
      if (!gated.includes(name)) return undefined;
      return new Promise((resolve, reject) => window.__gates.push({ name, resolve, reject }));
    };
  }, names);
}
const gatesReached = (page, n) => page.waitForFunction((count) => window.__gates.length >= count, n);
const openGate = (page, index, value) => page.evaluate(([i, v]) => window.__gates[i].resolve(v), [index, value]);

const callsOf = async (shell, name) => (await shell.calls()).filter((c) => c.cmd === name);
const waitCalls = (page, name, n) => page.waitForFunction(
  ([command, count]) => window.__fakeShell.calls().filter((c) => c.cmd === command).length >= count, [name, n]);
const titleIs = (page, text) => page.waitForFunction((want) => document.querySelector('.cw-title')?.value === want, text);
const statusIs = (page, text) => page.waitForFunction((want) => document.querySelector('.cw-status')?.textContent === want, text);

test('the preview shows the demonstration capture, ready to save', { skip }, async (t) => {
  const session = await harness.open(t, { path: '/capture.html?demo=manual', viewport: { width: 560, height: 600 } });
  const { page } = session;
  await page.waitForSelector('.cw-line');
  assert.equal(await page.textContent('.cw-line'), 'Whole page: 142 words, 1 image. Formatting kept, the image will be downloaded.');
  assert.equal(await page.isEnabled('.cw-save'), true);
  assert.equal(await page.textContent('.cw-app'), 'Safari');
  assert.equal(await page.getAttribute('.cw-source', 'title'), 'https://kitchen.example.org/tidy-kitchen');
  assert.deepEqual(await page.$$eval('.cw-images li', (items) => items.map((i) => i.textContent)), ['▫ kitchen-shelf.jpg']);
  assert.equal(await page.title(), 'Clip to ORVIK Archive');
  await session.screenshot('page-capture-window-preview');
});

test('the window title, the stored theme, and a capture loaded on start and on capture-ready', { skip }, async (t) => {
  const { page, shell } = await openWindow(t, null, { localStorage: { 't4vlen.settings': JSON.stringify({ theme: 'dark' }) } });
  await waitCalls(page, 'capture_hide_if_empty', 1);
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  assert.deepEqual((await callsOf(shell, 'plugin:window|set_title')).map((c) => c.args), [{ value: 'Clip to ORVIK Archive' }]);
  assert.equal(await page.isDisabled('.cw-save'), true);

  await shell.answer('capture_pending', capture({ title: 'Fresh' }));
  await shell.emit('capture-ready', null);
  await titleIs(page, 'Fresh');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'field cw-title');
  assert.equal(await page.isEnabled('.cw-save'), true);
});

test('a load overtaken by a newer capture-ready leaves the newer capture shown', { skip }, async (t) => {
  const { page, shell } = await openWindow(t, null);
  await waitCalls(page, 'capture_hide_if_empty', 1);
  await gate(page, ['capture_pending']);
  await shell.emit('capture-ready', null);
  await gatesReached(page, 1);
  await shell.emit('capture-ready', null);
  await gatesReached(page, 2);
  await openGate(page, 1, capture({ id: 'new', title: 'Newer' }));
  await titleIs(page, 'Newer');
  await openGate(page, 0, capture({ id: 'old', title: 'Older' }));
  await waitCalls(page, 'tags_list', 3);
  await afterFrames(page);
  assert.equal(await page.inputValue('.cw-title'), 'Newer');
});

test('the notebook list: the wanted notebook by name; the user change and a newer capture win over it', { skip }, async (t) => {
  const { page, shell } = await openWindow(t, capture({ notebook: 'KITCHEN' }), { held: ['notebooks_list'] });
  // Untouched: the wanted name selects its notebook; repeated and empty ids are dropped.
  await page.waitForFunction(() => window.__fakeShell.waiting('notebooks_list') === 1);
  await shell.release('notebooks_list');
  await page.waitForFunction(() => document.querySelectorAll('.cw-notebook option').length > 1);
  assert.deepEqual(await page.$$eval('.cw-notebook option', (o) => o.map((x) => [x.value, x.textContent])),
    [['', 'Default clip notebook'], ['nb1', 'Archive'], ['nb2', 'kitchen']]);
  assert.equal(await page.inputValue('.cw-notebook'), 'nb2');

  // Touched before the list came: the user's choice stays.
  await gate(page, ['notebooks_list']);
  await shell.emit('capture-ready', null);
  await gatesReached(page, 1);
  await page.selectOption('.cw-notebook', '');
  await openGate(page, 0, NOTEBOOKS);
  await page.waitForFunction(() => document.querySelectorAll('.cw-notebook option').length > 1);
  assert.equal(await page.inputValue('.cw-notebook'), '');

  // Another capture came before the first one's list: that list is dropped, and the newer
  // capture's choice in progress still stands (Save before its list sends the wanted notebook).
  await shell.answer('capture_pending', capture({ id: 'a', notebook: 'nb1' }));
  await shell.emit('capture-ready', null);
  await gatesReached(page, 2);
  await shell.answer('capture_pending', capture({ id: 'b', notebook: 'nb2', title: 'B' }));
  await shell.emit('capture-ready', null);
  await gatesReached(page, 3);
  await titleIs(page, 'B');
  await openGate(page, 1, NOTEBOOKS);
  await afterFrames(page);
  assert.equal(await page.$$eval('.cw-notebook option', (o) => o.length), 1);
  await page.keyboard.press('Control+Enter');
  await waitCalls(page, 'capture_commit', 1);
  assert.equal((await callsOf(shell, 'capture_commit'))[0].args.notebook, 'nb2');
  await statusIs(page, '⚠ Command capture_commit not found');
  await openGate(page, 2, NOTEBOOKS);
  await page.waitForFunction(() => document.querySelector('.cw-notebook').value === 'nb2');
  assert.equal(await page.inputValue('.cw-title'), 'B');
});

test('ten images list eight names and the rest as a count; text only hides the list', { skip }, async (t) => {
  const urls = Array.from({ length: 10 }, (_, i) => `https://e.test/img/p%20${i}.png?size=${i}#top`);
  urls[9] = 'https://e.test/img/';
  const { page } = await openWindow(t, capture({ imageUrls: urls, tableCount: 2, words: 1200 }));
  await page.waitForSelector('.cw-images');
  const lines = await page.$$eval('.cw-images li', (items) => items.map((i) => [i.textContent, i.title]));
  assert.equal(lines.length, 9);
  assert.deepEqual(lines[0], ['▫ p 0.png', urls[0]]);
  assert.equal(lines[7][0], '▫ p 7.png');
  assert.equal(lines[8][0], '… and 2 more');
  assert.equal(await page.textContent('.cw-line'),
    'Whole page: 1,200 words, 10 images, 2 tables. Formatting kept, the images will be downloaded.');
  await page.click('.cw-mode[data-mode="text"]');
  await page.waitForSelector('.cw-images', { state: 'detached' });
  assert.equal(await page.textContent('.cw-line'), 'Whole page: 1,200 words as plain text, 10 images and 2 tables left out.');
  assert.equal(await page.getAttribute('.cw-mode[data-mode="text"]', 'aria-pressed'), 'true');
});

test('preview lines and boxes by what a capture holds', { skip }, async (t) => {
  const cases = [
    [{ html: null, source: 'selection', text: 'Picked words', preview: 'Picked words', imageUrls: [] }, 'Selection: 3 words as plain text.', 'Picked words'],
    [{ html: null, source: null, text: '', preview: '', imageUrls: [] }, null, 'Only the address and title will be saved.'],
    [{ html: null, url: null, filePath: '/home/u/a.pdf', isPdf: true, source: null, text: '', preview: '', imageUrls: [] }, null, 'The file path will be saved.'],
    [{ html: null, url: null, source: null, text: '', preview: '', imageUrls: [] }, null, 'Nothing to save beyond the title.'],
    [{ source: 'selection', imageUrls: [], words: 1 }, 'Selection: 1 word, 0 images. Formatting kept.', 'Soup of the day'],
  ];
  const { page, shell } = await openWindow(t, null);
  await waitCalls(page, 'capture_hide_if_empty', 1);
  for (const [index, [fields, line, body]] of cases.entries()) {
    const title = `case ${index}`;
    await shell.answer('capture_pending', capture({ title, ...fields }));
    await shell.emit('capture-ready', null);
    await titleIs(page, title);
    assert.equal(await page.$eval('.cw-preview', (el) => el.querySelector('.cw-line')?.textContent ?? null), line, title);
    assert.equal(await page.$eval('.cw-preview', (el) => (el.querySelector('.cw-text, .cw-empty')?.textContent ?? null)), body, title);
  }
  // A PDF shows its check box; a warning shows as a note box, set as text.
  await shell.answer('capture_pending', capture({ isPdf: true, attach: true, warnings: ['<b>Firefox</b>: the window has no tab with a URL'] }));
  await shell.emit('capture-ready', null);
  await page.waitForSelector('.cw-attach');
  assert.equal(await page.isChecked('.cw-attach'), true);
  assert.equal(await page.textContent('.cw-box.note'), '<b>Firefox</b>: the window has no tab with a URL');
  assert.equal(await page.$$eval('.cw-box.note b', (b) => b.length), 0);
});

test('an area capture without its screenshot cannot be saved', { skip }, async (t) => {
  const area = capture({ kind: 'area', imagePath: null, html: null, url: null, windowTitle: null, source: null, text: '', preview: '', imageUrls: [], application: '' });
  const { page, shell } = await openWindow(t, area);
  await page.waitForSelector('.cw-empty');
  assert.equal(await page.textContent('.cw-app'), 'Capture');
  // Nothing names where it came from: the header holds the name alone.
  assert.equal(await page.textContent('.cw-head'), 'Capture');
  assert.equal(await page.isDisabled('.cw-save'), true);
  assert.equal(await page.isEnabled('.cw-cancel'), true);
  await page.focus('.cw-title');
  await page.keyboard.press('Control+Enter');
  await afterFrames(page);
  assert.deepEqual(await callsOf(shell, 'capture_commit'), []);
});

test('a capture whose save failed comes back with the choices and the error', { skip }, async (t) => {
  const failed = capture({
    isPdf: true, saveError: 'vault is locked',
    saveFields: { title: 'Mine', notebook: 'nb1', tags: ['recipes', 'brand new'], attach: true, mode: 'text' },
  });
  const { page } = await openWindow(t, failed);
  await titleIs(page, 'Mine');
  await page.waitForFunction(() => document.querySelector('.cw-notebook').value === 'nb1');
  assert.deepEqual(await page.$$eval('.tf-chips .chip', (chips) => chips.map((c) => [c.firstChild.textContent, c.classList.contains('new')])),
    [['Recipes', false], ['brand new', true]]);
  assert.equal(await page.isChecked('.cw-attach'), true);
  assert.equal(await page.getAttribute('.cw-mode[data-mode="text"]', 'aria-pressed'), 'true');
  assert.equal(await page.textContent('.cw-status'), '⚠ vault is locked');
});

test('Save sends the choices, shows its progress and a failure, then loads the next capture', { skip }, async (t) => {
  const { page, shell } = await openWindow(t, capture({ notebook: 'Kitchen', tags: ['Recipes'] }), { held: ['capture_commit', 'notebooks_list'] });
  await titleIs(page, 'Soup');
  await page.fill('.cw-title', '  Soup for two  ');
  await page.fill('.tf-input', 'kitchen tools');
  // Before the notebook list came, the wanted notebook is what is sent.
  await page.keyboard.press('Control+Enter');
  await statusIs(page, 'Saving, downloading 1 image…');
  assert.equal(await page.isDisabled('.cw-save'), true);
  await shell.fail('capture_commit', 'the clipper queue is full');
  await shell.release('capture_commit');
  await statusIs(page, '⚠ the clipper queue is full');
  const [first] = await callsOf(shell, 'capture_commit');
  assert.deepEqual(first.args, { id: 'c1', title: 'Soup for two', notebook: 'Kitchen', tags: ['Recipes', 'Kitchen tools'], attach: false, mode: 'full' });
  assert.equal(await page.isEnabled('.cw-save'), true);

  // Once the list came the selector says; the content mode is sent as chosen.
  await shell.release('notebooks_list');
  await page.waitForFunction(() => document.querySelector('.cw-notebook').value === 'nb2');
  await page.selectOption('.cw-notebook', 'nb1');
  await page.click('.cw-mode[data-mode="text"]');
  await shell.answer('capture_commit', null);
  await shell.answer('capture_pending', null);
  await page.click('.cw-save');
  await waitCalls(page, 'capture_hide_if_empty', 1);
  const second = (await callsOf(shell, 'capture_commit'))[1];
  assert.equal(second.args.notebook, 'nb1');
  assert.equal(second.args.mode, 'text');
  assert.equal(await page.$('.cw-title'), null);
  assert.equal((await callsOf(shell, 'capture_pending')).length, 2);
});

test('Cancel and Escape drop the capture; the next one loads only when the answer says so', { skip }, async (t) => {
  const { page, shell } = await openWindow(t, capture({ id: 'one' }), { answers: { capture_cancel: { next: true } } });
  await titleIs(page, 'Soup');
  await shell.answer('capture_pending', capture({ id: 'two', title: 'Second' }));
  await page.click('.cw-cancel');
  await titleIs(page, 'Second');
  await shell.answer('capture_cancel', { next: false });
  await page.keyboard.press('Escape');
  await waitCalls(page, 'capture_cancel', 2);
  await afterFrames(page);
  assert.deepEqual((await callsOf(shell, 'capture_cancel')).map((c) => c.args), [{ id: 'one' }, { id: 'two' }]);
  assert.equal(await page.$('.cw-title'), null);
  assert.equal((await callsOf(shell, 'capture_pending')).length, 2);

  // Escape while the tag suggestions are open closes them and keeps the capture.
  await shell.emit('capture-ready', null);
  await titleIs(page, 'Second');
  await page.fill('.tf-input', 'rec');
  await page.waitForSelector('.tf-list');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.tf-list', { state: 'detached' });
  assert.equal((await callsOf(shell, 'capture_cancel')).length, 2);
});

test('a failed load shows its text and Cancel stays usable', { skip }, async (t) => {
  const { page, shell } = await openWindow(t, null, { errors: { capture_pending: 'state is gone' }, answers: { capture_cancel: { next: false } } });
  await page.waitForSelector('.cw-box.warn');
  assert.equal(await page.textContent('.cw-box.warn'), 'state is gone');
  assert.equal(await page.isEnabled('.cw-cancel'), true);
  await page.click('.cw-cancel');
  await waitCalls(page, 'capture_cancel', 1);
  assert.deepEqual((await callsOf(shell, 'capture_cancel'))[0].args, { id: null });
});

test('a missing permission offers its settings; the answer shows in the status line', { skip }, async (t) => {
  const missing = [{ kind: 'accessibility', label: 'Accessibility' }, { kind: 'screenRecording', label: 'Screen Recording' }];
  const { page, shell } = await openWindow(t, capture({ missing }), { errors: { capture_permission_fix: 'no settings program is installed' } });
  await page.waitForSelector('.cw-box.warn');
  assert.deepEqual(await page.$$eval('.cw-box.warn span', (s) => s.map((x) => x.textContent)), ['Accessibility', 'Screen Recording']);
  await page.click('.cw-box.warn:nth-child(2) button');
  await statusIs(page, 'no settings program is installed');
  assert.deepEqual((await callsOf(shell, 'capture_permission_fix')).map((c) => c.args), [{ kind: 'screenRecording' }]);
  await shell.answer('capture_permission_fix', null);
  await page.click('.cw-box.warn:nth-child(1) button');
  await statusIs(page, 'After allowing it, press the shortcut again.');
});
