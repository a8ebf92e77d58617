// The language runtime, the dialogs, the toast line and the context menu in Chromium, on a fixture
// page under the production policy with the application's stylesheet: real keys, real presses,
// real layout. Screenshots of a dialog and of a menu with a flipped submenu go to the artefacts.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { DEFAULT_OUT_DIR } from '../../build.mjs';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness({ fixtures: { uiKit: 'fixtures/uiKit.js' } });

const MAC_UA = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';
const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36';

function appStylesheet() {
  const html = fs.readFileSync(path.join(DEFAULT_OUT_DIR, 'index.html'), 'utf8');
  return /href="(assets\/app-[^"]+\.css)"/.exec(html)[1];
}

async function openKit(t, { lang, tables, userAgent = LINUX_UA, viewport = { width: 1000, height: 700 } } = {}) {
  const session = await harness.open(t, {
    path: '/fixtures/uiKit/',
    userAgent,
    viewport,
    localStorage: lang ? { 'orvik.lang': lang } : undefined,
  });
  await session.page.addStyleTag({ url: harness.url(`/${appStylesheet()}`) });
  if (tables) await session.page.evaluate((tb) => window.useTables(tb), tables);
  return session;
}

test('language: conversions off Apple systems, Russian tables, back-end messages', { skip }, async (t) => {
  await t.test('Linux and Mac user agents', async (t) => {
    const linux = await openKit(t);
    assert.deepEqual(await linux.page.evaluate(() => [kit.tr('Undo ⌘Z'), kit.tr('Press ⌘ to'), kit.keyLabel('⌥⇧⌘F'), document.documentElement.lang]),
      ['Undo Ctrl+Z', 'Press Ctrl to', 'Ctrl+Alt+Shift+F', 'en']);
    const mac = await openKit(t, { userAgent: MAC_UA });
    assert.deepEqual(await mac.page.evaluate(() => [kit.tr('Undo ⌘Z'), kit.isApple]), ['Undo ⌘Z', true]);
  });
  await t.test('Russian with a fixture table', async (t) => {
    const ru = {
      'note|notes': 'заметка|заметки|заметок',
      'no vault is open': 'хранилище не открыто',
      'opening {0}: {1}': 'открытие {0}: {1}',
      'Cancel': 'Отмена',
    };
    const { page } = await openKit(t, { lang: 'ru', tables: { ru } });
    const got = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      plurals: [1, 2, 5, 11, 21, 111].map((n) => kit.plural(n, 'note', 'notes')),
      nested: kit.errText(new Error('opening /v/a (1).json: no vault is open')),
      unknown: kit.trMessage('the disk is full'),
      count: kit.fmtCount(12345),
    }));
    assert.deepEqual(got, {
      lang: 'ru',
      plurals: ['заметка', 'заметки', 'заметок', 'заметок', 'заметка', 'заметок'],
      nested: 'открытие /v/a (1).json: хранилище не открыто',
      unknown: 'the disk is full',
      count: '12\u00a0345',
    });
    await page.evaluate(() => { window.answer = kit.confirmDialog('Удалить?', ['x']); });
    assert.equal(await page.textContent('.modal-actions .btn.secondary'), 'Отмена');
  });
});

// Opens a dialog in the page (kit[name](...args)) and answers what it settled with.
async function openDialog(page, name, args) {
  await page.evaluate(([n, a]) => {
    window.answer = window.kit[n](...a).then((v) => ({ v: v === undefined ? '<undefined>' : v }));
  }, [name, args]);
  await page.waitForSelector('.modal-overlay');
}

const ACTS = {
  ok: (page) => page.click('.modal-actions .btn:not(.secondary):not(:disabled)'),
  cancel: (page) => page.click('.modal-actions .btn.secondary'),
  enter: (page) => page.keyboard.press('Enter'),
  escape: (page) => page.keyboard.press('Escape'),
  overlay: (page) => page.mouse.click(6, 6),
};

test('dialogs answer OK, Cancel, Enter, Escape and an overlay press', { skip }, async (t) => {
  const { page } = await openKit(t);
  const choices = [{ label: 'Disabled', enabled: false }, { label: 'Keep both', enabled: true }, { label: 'Replace', enabled: true }];
  const cases = [
    ['askText', ['Rename notebook', 'Inbox', 'Name'], { ok: 'Inbox', enter: 'Inbox', cancel: null, escape: null, overlay: null }],
    ['confirmDialog', ['Delete the note?', ['It goes to the Trash.'], 'Delete'], { ok: true, enter: true, cancel: false, escape: false, overlay: false }],
    ['confirmDialog', ['Empty the Trash?', ['This cannot be undone.'], 'Empty', 'Keep', true], { ok: true, enter: false, cancel: false, escape: false, overlay: false }],
    ['choiceDialog', ['The file exists', ['a.md'], choices], { ok: 1, enter: 1, cancel: -1, escape: -1, overlay: -1 }],
    ['noticeDialog', ['Imported', ['12 notes'], 'Done'], { ok: '<undefined>', enter: '<undefined>', escape: '<undefined>', overlay: '<undefined>' }],
  ];
  for (const [name, args, answers] of cases) {
    for (const [act, want] of Object.entries(answers)) {
      await openDialog(page, name, args);
      await ACTS[act](page);
      assert.deepEqual(await page.evaluate(() => window.answer), { v: want }, `${name} ${JSON.stringify(args.slice(3))} ${act}`);
      assert.equal(await page.$('.modal-overlay'), null, `${name} ${act}: closed`);
    }
  }

  await t.test('askText: typing replaces the selected value; spaces only answer null', async () => {
    await openDialog(page, 'askText', ['Rename', 'Old name']);
    await page.keyboard.type('  Fresh  ');
    await page.keyboard.press('Enter');
    assert.deepEqual(await page.evaluate(() => window.answer), { v: 'Fresh' });
    await openDialog(page, 'askText', ['Rename', '']);
    await page.keyboard.type('   ');
    await page.keyboard.press('Enter');
    assert.deepEqual(await page.evaluate(() => window.answer), { v: null });
  });

  await t.test('a press inside the dialog keeps it open', async () => {
    await openDialog(page, 'confirmDialog', ['Delete?', ['line']]);
    await page.click('.modal-text');
    assert.notEqual(await page.$('.modal-overlay'), null);
    await page.keyboard.press('Escape');
    assert.deepEqual(await page.evaluate(() => window.answer), { v: false });
  });

  await t.test('progress: no close gesture, Stop once', async (t) => {
    await page.evaluate(() => {
      window.stops = 0;
      window.progress = kit.progressDialog('Importing notes', () => window.stops++);
      window.progress.set(30, 120, 'notes.enex');
    });
    await page.keyboard.press('Escape');
    await page.mouse.click(6, 6);
    assert.equal(await page.textContent('.progress-text'), '30 / 120   notes.enex');
    const fill = await page.$eval('.progress-fill', (el) => el.getBoundingClientRect().width / el.parentElement.getBoundingClientRect().width);
    assert.ok(Math.abs(fill - 0.25) < 0.01, `fill ${fill}`);
    await page.click('.modal-actions .btn.secondary');
    assert.equal(await page.$eval('.modal-actions .btn.secondary', (b) => b.disabled), true);
    assert.equal(await page.evaluate(() => window.stops), 1);
    await page.evaluate(() => window.progress.close());
    assert.equal(await page.$('.modal-overlay'), null);
  });
});

test('a dialog as it looks', { skip }, async (t) => {
  const session = await openKit(t, { viewport: { width: 800, height: 500 } });
  await openDialog(session.page, 'choiceDialog', ['“Report.pdf” already exists', ['A file with this name is in the folder.', 'Keep both files or replace the older one?'],
    [{ label: 'Keep both', enabled: true }, { label: 'Replace', enabled: true }]]);
  const box = await session.page.$eval('.modal', (el) => {
    const r = el.getBoundingClientRect();
    const s = getComputedStyle(el);
    return { centred: Math.abs(r.left + r.width / 2 - innerWidth / 2) < 1, radius: s.borderTopLeftRadius, overlay: getComputedStyle(el.parentElement).position };
  });
  assert.deepEqual(box, { centred: true, radius: '12px', overlay: 'fixed' });
  await session.screenshot('ui-kit-dialog');
  await session.page.keyboard.press('Escape');
  assert.deepEqual(await session.page.evaluate(() => window.answer), { v: -1 });
});

test('the toast line: an error stays 6 s and a newer toast replaces it', { skip }, async (t) => {
  const { page } = await openKit(t);
  // Time stands still between the test's steps and moves only by runFor.
  await page.clock.install({ time: 1_000_000 });
  await page.clock.pauseAt(1_001_000);
  const state = () => page.$eval('#toast', (el) => [el.className, el.textContent]);
  await page.evaluate(() => kit.toast('Could not save the note', 'err'));
  await page.clock.runFor(5999);
  assert.deepEqual(await state(), ['toast show err', 'Could not save the note']);
  await page.evaluate(() => kit.toast('Saved'));
  await page.clock.runFor(2499);
  assert.deepEqual(await state(), ['toast show ok', 'Saved']);
  await page.clock.runFor(1);
  assert.deepEqual(await state(), ['toast ok', 'Saved']);
  await page.evaluate(() => { window.undone = 0; kit.toastAction('Moved 3 notes', 'Undo', () => window.undone++, 15000); });
  await page.click('.toast-action');
  assert.deepEqual([await page.evaluate(() => window.undone), (await state())[0]], [1, 'toast with-action']);
  assert.equal(await page.$$eval('#toast', (list) => list.length), 1);
});

// Items of the menus below: `window.ran` records what ran.
function installMenus(page) {
  return page.evaluate(() => {
    window.ran = [];
    window.decorated = [];
    kit.setMenuDecorator((row, label, parent) => window.decorated.push([label, parent ?? null]));
    const run = (name) => () => window.ran.push(name);
    window.items = (count = 0) => [
      { label: 'Open', run: run('open'), shortcut: '⌘O' },
      { label: 'Move to', submenu: () => [{ label: 'Inbox', run: run('inbox') }, { label: 'Archive of old things', run: run('archive') }] },
      { label: 'Locked', submenu: () => [{ label: 'never' }], disabled: true },
      kit.SEP,
      { label: 'Delete', run: run('delete'), disabled: true, hint: 'Not in the Trash' },
      ...Array.from({ length: count }, (_, i) => ({ label: `Row ${i}`, run: run(`row${i}`) })),
    ];
  });
}

const rectOf = (page, selector, index = 0) => page.$$eval(selector, (list, i) => {
  const r = list[i].getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
}, index);

test('context menu: placement in the visible area', { skip }, async (t) => {
  const { page } = await openKit(t, { viewport: { width: 1000, height: 700 } });
  await installMenus(page);

  await page.evaluate(() => kit.showContextMenu(120.6, 80.4, window.items()));
  const plain = await rectOf(page, '.ctx-menu');
  assert.deepEqual([plain.left, plain.top], [121, 80], 'whole pixels at the point');

  await page.evaluate(() => kit.showContextMenu(990, 100, window.items()));
  assert.equal(await page.$$eval('.ctx-menu', (l) => l.length), 1, 'opening closes the old menu');
  const flipped = await rectOf(page, '.ctx-menu');
  assert.equal(flipped.left, Math.round(1000 - flipped.width - 8), 'near the right edge it moves left');

  // The submenu of a menu at the right edge opens left of its row.
  await page.hover('.ctx-item.has-sub >> nth=0');
  const row = await rectOf(page, '.ctx-item.has-sub');
  const sub = await rectOf(page, '.ctx-menu', 1);
  assert.ok(Math.abs(sub.right - row.left) <= 1, `submenu ${JSON.stringify(sub)} beside row ${JSON.stringify(row)}`);
  assert.equal(sub.top, Math.round(row.top - 4));

  // With room on the right it opens at the row's right edge less 2 px.
  await page.evaluate(() => kit.showContextMenu(100, 100, window.items()));
  await page.hover('.ctx-item.has-sub >> nth=0');
  const row2 = await rectOf(page, '.ctx-item.has-sub');
  const sub2 = await rectOf(page, '.ctx-menu', 1);
  assert.deepEqual([sub2.left, sub2.top], [Math.round(row2.right - 2), Math.round(row2.top - 4)]);
  assert.deepEqual(await page.evaluate(() => window.decorated.slice(-2)), [['Inbox', 'Move to'], ['Archive of old things', 'Move to']]);
  assert.deepEqual(await page.evaluate(() => window.decorated.slice(0, 4)), [['Open', null], ['Move to', null], ['Locked', null], ['Delete', null]]);

  await t.test('a tall menu stays below the top inset and scrolls', async () => {
    await page.setViewportSize({ width: 1000, height: 400 });
    // A resize closes open menus: let it land before the menu under test opens.
    await page.waitForFunction(() => window.innerHeight === 400);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await page.evaluate(() => {
      document.documentElement.style.setProperty('--inset-top', '30px');
      kit.showContextMenu(200, 300, window.items(40));
    });
    const tall = await rectOf(page, '.ctx-menu');
    const maxHeight = await page.$eval('.ctx-menu', (m) => m.style.maxHeight);
    assert.equal(maxHeight, `${400 - 38 - 8}px`);
    assert.equal(tall.top, 38);
    assert.ok(tall.bottom <= 392, `bottom ${tall.bottom}`);
    assert.ok(await page.$eval('.ctx-menu', (m) => m.scrollHeight > m.clientHeight), 'its rows scroll');
  });

  await t.test('a short menu near the bottom moves up', async () => {
    await page.evaluate(() => kit.showContextMenu(200, 390, window.items()));
    const low = await rectOf(page, '.ctx-menu');
    assert.equal(low.top, Math.round(400 - low.height - 8));
  });
});

test('context menu: rows, closing, and Escape before a dialog', { skip }, async (t) => {
  const { page } = await openKit(t, { viewport: { width: 1000, height: 700 } });
  await installMenus(page);
  const open = () => page.evaluate(() => kit.showContextMenu(100, 100, window.items()));
  const menus = () => page.$$eval('.ctx-menu', (l) => l.length);

  await open();
  assert.deepEqual(await page.$$eval('.ctx-menu > *', (rows) => rows.map((r) => [r.className, r.getAttribute('role'), r.title, r.textContent])), [
    ['ctx-item', 'menuitem', '', 'OpenCtrl+O'],
    ['ctx-item has-sub', 'menuitem', '', 'Move to▸'],
    ['ctx-item has-sub disabled', 'menuitem', '', 'Locked▸'],
    ['ctx-sep', null, '', ''],
    ['ctx-item disabled', 'menuitem', 'Not in the Trash', 'Delete'],
  ]);
  assert.equal(await page.$eval('.ctx-menu', (m) => !m.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }))), true,
    "the browser's own menu is suppressed on the menu");

  // A disabled row does nothing; a disabled submenu row opens nothing.
  // (force: Playwright itself refuses to press an aria-disabled element)
  await page.click('.ctx-item.disabled:not(.has-sub)', { force: true });
  await page.hover('.ctx-item.has-sub.disabled', { force: true });
  assert.deepEqual([await menus(), await page.evaluate(() => window.ran)], [1, []]);

  // From a submenu row to a plain row of the same menu: the submenu closes.
  await page.hover('.ctx-item.has-sub:not(.disabled)');
  assert.equal(await menus(), 2);
  await page.hover('.ctx-item >> text=Open');
  assert.equal(await menus(), 1);

  // Choosing a row in a submenu closes everything, then runs it.
  await page.hover('.ctx-item.has-sub:not(.disabled)');
  await page.click('.ctx-menu >> nth=1 >> .ctx-item >> nth=0');
  assert.deepEqual([await menus(), await page.evaluate(() => window.ran)], [0, ['inbox']]);

  // A press outside closes the menu before the pressed element's own handler runs.
  await page.evaluate(() => {
    const b = kit.h('button', { id: 'outside', onmousedown: () => { window.menuAtPress = document.querySelectorAll('.ctx-menu').length; } }, 'Outside');
    document.body.append(b);
  });
  await open();
  await page.click('#outside');
  assert.deepEqual([await menus(), await page.evaluate(() => window.menuAtPress)], [0, 0]);

  // Leaving the window and resizing it close the menu too.
  await open();
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  assert.equal(await menus(), 0);
  await open();
  await page.setViewportSize({ width: 900, height: 700 });
  await page.waitForFunction(() => !document.querySelector('.ctx-menu'));

  // Separators only: nothing opens.
  await page.evaluate(() => kit.showContextMenu(10, 10, [kit.SEP, kit.SEP]));
  assert.equal(await menus(), 0);

  // Escape closes the menu and does not reach the dialog behind it; the next Escape does.
  await page.evaluate(() => { window.answer = kit.confirmDialog('Move the notes?', ['3 notes']).then((v) => ({ v })); });
  await open();
  await page.keyboard.press('Escape');
  assert.deepEqual([await menus(), (await page.$$('.modal-overlay')).length], [0, 1]);
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.evaluate(() => window.answer), { v: false });
});

test('a context menu as it looks', { skip }, async (t) => {
  const session = await openKit(t, { viewport: { width: 640, height: 420 } });
  await installMenus(session.page);
  await session.page.evaluate(() => kit.showContextMenu(600, 60, window.items(3)));
  await session.page.hover('.ctx-item.has-sub >> nth=0');
  await session.page.hover('.ctx-menu >> nth=1 >> .ctx-item >> nth=1');
  await session.screenshot('ui-kit-context-menu');
});
