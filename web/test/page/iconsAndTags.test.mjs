// Button icons, symbols, themes, the main window's layout hooks and the tag field in Chromium, on
// a fixture page under the production policy with the application's stylesheet. Screenshots of the
// icon and symbol sheet with an open tag field, light and dark, go to the artefacts.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { DEFAULT_OUT_DIR } from '../../build.mjs';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness({ fixtures: { iconKit: 'fixtures/iconKit.js' } });

const SHEET_CSS = `
  body { margin: 0; padding: 12px; }
  .kit-row { display: flex; flex-wrap: wrap; gap: 6px; margin-bottom: 12px; }
  .kit-cell { display: inline-flex; width: 28px; height: 28px; align-items: center; justify-content: center;
              border: 1px solid var(--border); border-radius: 4px; font-size: 18px; }
  .kit-field { width: 320px; }`;

function appStylesheet() {
  const html = fs.readFileSync(path.join(DEFAULT_OUT_DIR, 'index.html'), 'utf8');
  return /href="(assets\/app-[^"]+\.css)"/.exec(html)[1];
}

async function openKit(t, { viewport = { width: 1000, height: 800 }, colorScheme } = {}) {
  const session = await harness.open(t, { path: '/fixtures/iconKit/', viewport, colorScheme });
  await session.page.addStyleTag({ url: harness.url(`/${appStylesheet()}`) });
  await session.page.waitForFunction(() => document.getElementById('app').textContent === 'ready');
  return session;
}

test('buttons get their icons and follow label changes; themes switch the colours', { skip }, async (t) => {
  const { page } = await openKit(t);
  await page.evaluate(() => {
    document.getElementById('app').append(
      kit.h('button', { id: 'a' }, 'Save'),
      kit.h('button', { id: 'b' }, '⟳ Sync'),
      kit.h('button', { id: 'c', 'data-noicon': true }, 'Cancel'),
    );
  });
  await page.waitForSelector('#a.has-icon svg.btn-icon');
  assert.deepEqual(await page.evaluate(() => [a.dataset.iconFor, b.querySelector('.btn-label').textContent, b.getAttribute('aria-label'), c.innerHTML]),
    ['Save', 'Sync', '⟳ Sync', 'Cancel']);
  const saveIcon = await page.innerHTML('#a svg');
  await page.evaluate(() => { document.getElementById('a').textContent = 'Done'; });
  await page.waitForFunction(() => document.querySelector('#a .btn-label')?.textContent === 'Done');
  assert.notEqual(await page.innerHTML('#a svg'), saveIcon);
  // The icon is drawn with the button's text colour.
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('#a svg')).stroke), 'rgb(0, 0, 0)');

  const colours = () => page.evaluate(() => {
    const root = getComputedStyle(document.documentElement);
    const body = getComputedStyle(document.body);
    return [body.backgroundColor, body.color, root.getPropertyValue('--accent').trim(), root.getPropertyValue('--surface-2').trim(), root.getPropertyValue('--hl-yellow').trim()];
  });
  const setTheme = (theme, palette) => page.evaluate(([th, pa]) => {
    document.documentElement.dataset.theme = th;
    if (pa) document.documentElement.dataset.palette = pa;
    else delete document.documentElement.dataset.palette;
  }, [theme, palette]);
  await setTheme('light');
  assert.deepEqual(await colours(), ['rgb(255, 255, 255)', 'rgb(0, 0, 0)', '#2d6cdf', '#e8eaed', '#ffef9e']);
  await setTheme('dark');
  assert.deepEqual(await colours(), ['rgb(0, 0, 0)', 'rgb(255, 255, 255)', '#4d8dff', '#1c1c1c', '#ffef9e']);
  await setTheme('light', 'kraft');
  assert.deepEqual(await colours(), ['rgb(245, 240, 231)', 'rgb(29, 29, 27)', '#243a73', '#e2d9c8', '#ffef9e']);
});

test('symbols paint through their mask; the sheet in light and dark', { skip }, async (t) => {
  for (const theme of ['light', 'dark']) {
    const session = await openKit(t, { viewport: { width: 1000, height: 560 }, colorScheme: theme });
    const { page } = session;
    await page.addStyleTag({ content: SHEET_CSS });
    await page.evaluate((th) => {
      document.documentElement.dataset.theme = th;
      window.field = kit.sheet();
    }, theme);
    const sf = await page.evaluate(() => {
      const el = document.querySelector('.sf[data-sf="trash"]');
      const style = getComputedStyle(el);
      return { mask: style.maskImage || style.webkitMaskImage, width: el.getBoundingClientRect().width, bg: style.backgroundColor, text: getComputedStyle(document.body).color };
    });
    assert.match(sf.mask, /^url\("data:image\/svg\+xml,/);
    assert.ok(sf.width > 10);
    assert.equal(sf.bg, sf.text);
    assert.equal(await page.locator('button.has-icon').count(), await page.locator('.kit-row:first-child button').count());
    await page.click('.tf-input');
    await page.keyboard.type('ho');
    await page.waitForSelector('.tf-list .tf-row.active');
    await session.screenshot(`icon-sheet-${theme}`);
  }
});

test('tag field over a vault-sized tag list: synonyms, ranks, one chip per name', { skip }, async (t) => {
  const { page } = await openKit(t);
  await page.evaluate(() => {
    const tags = kit.demoTags();
    window.changes = [];
    window.field = kit.createTagField({ source: () => tags, onChange: (chips) => changes.push(chips) });
    document.getElementById('app').replaceChildren(field.el);
    window.tagCount = tags.length;
  });
  assert.ok((await page.evaluate(() => tagCount)) >= 3000);
  const rows = () => page.$$eval('.tf-list .tf-row', (els) => els.map((el) => [el.querySelector('.tf-name').textContent, el.querySelector('.tf-also')?.textContent ?? null]));

  await page.click('.tf-input');
  await page.keyboard.type('btc');
  await page.waitForSelector('.tf-row');
  assert.deepEqual((await rows())[0], ['bitcoin', 'also: btc']);
  await page.fill('.tf-input', '');
  await page.keyboard.type('home');
  await page.waitForFunction(() => document.querySelector('.tf-row .tf-name')?.textContent === 'Home');
  const found = await rows();
  const names = found.map(([name]) => name);
  // The exact match, then prefix matches (by name or synonym), before "My home" with its far
  // higher count.
  assert.equal(names[0], 'Home');
  assert.ok(found.every(([name, also]) => /^home/i.test(name) || /^also: home/.test(also)), names.join(', '));
  assert.ok(names.length <= 10);

  await page.keyboard.press('Enter');
  await page.keyboard.type('home,');
  await page.keyboard.type('HOME');
  assert.equal(await page.textContent('.tf-list .tf-row:first-child .tf-name'), 'home-invoice 3', 'the chip is no suggestion');
  await page.evaluate(() => field.commit());
  assert.deepEqual(await page.evaluate(() => field.items()), [{ id: 2, name: 'Home' }]);
  assert.equal(await page.locator('.chip').count(), 1);
  assert.equal(await page.evaluate(() => changes.length), 1);
  await page.keyboard.press('Escape');
  await page.fill('.tf-input', '');
  await page.keyboard.press('Backspace');
  assert.deepEqual(await page.evaluate(() => field.items()), []);
});

test('tag field list placement: below with room, above near the bottom by its bottom edge, gone with its field', { skip }, async (t) => {
  const { page } = await openKit(t, { viewport: { width: 800, height: 600 } });
  // Not every browser sends a blur to a focused input taken out of the page: stopped here, so only
  // the field's own care can close a list whose field is gone.
  await page.evaluate(() => window.addEventListener('blur', (e) => { if (e.target !== window) e.stopImmediatePropagation(); }, true));
  const place = async (top, text) => {
    await page.evaluate((y) => {
      const tags = kit.demoTags();
      window.field = kit.createTagField({ source: () => tags });
      const box = kit.h('div', { id: 'box' }, field.el);
      box.style.cssText = `position: absolute; left: 760px; top: ${y}px; width: 200px;`;
      document.getElementById('app').replaceChildren(box);
      field.focus();
    }, top);
    await page.keyboard.type(text);
    await page.waitForSelector('.tf-list');
    return page.evaluate(() => {
      const input = document.querySelector('.tf-input').getBoundingClientRect();
      const lists = document.querySelectorAll('.tf-list');
      const list = lists[0].getBoundingClientRect();
      return {
        lists: lists.length,
        rows: lists[0].querySelectorAll('.tf-row').length,
        input,
        list: { top: list.top, bottom: list.bottom, left: list.left, width: list.width, height: list.height },
        maxHeight: parseFloat(lists[0].style.maxHeight),
      };
    });
  };
  // Layout rounds edges to a fraction of a pixel.
  const near = (actual, expected, what) => assert.ok(Math.abs(actual - expected) < 0.5, `${what}: ${actual} is not ${expected}`);

  const below = await place(40, 'o');
  assert.equal(below.lists, 1);
  near(below.list.top, below.input.bottom + 4, 'the list 4 px below the field');
  assert.equal(below.list.width, 300, 'at least 300 px wide');
  assert.equal(below.list.left, 800 - 8 - 300, 'kept 8 px inside the viewport');
  assert.equal(below.maxHeight, 600 - below.input.bottom - 8);

  // Many suggestions and few: the list's bottom stays against the field whatever its height.
  const aboveMany = await place(540, 'o');
  const aboveFew = await place(540, 'bitc');
  assert.deepEqual([aboveMany.lists, aboveFew.lists], [1, 1], 'a replaced field took its list with it');
  assert.ok(aboveFew.rows < aboveMany.rows && aboveFew.list.height < aboveMany.list.height, 'two list heights');
  for (const above of [aboveMany, aboveFew]) {
    near(above.list.bottom, above.input.top - 4, `a list of ${above.rows} rows 4 px above the field`);
    assert.equal(above.maxHeight, above.input.top - 8);
    assert.ok(above.list.top >= 0);
  }

  await page.evaluate(() => document.getElementById('box').remove());
  await page.waitForFunction(() => !document.querySelector('.tf-list'));
});

test('layout hooks: five columns, the drawer, the tablet shape', { skip }, async (t) => {
  const columns = (page) => page.evaluate(() => {
    const shown = (sel) => { const r = document.querySelector(sel).getBoundingClientRect(); return getComputedStyle(document.querySelector(sel)).display !== 'none' && r.width > 0 ? Math.round(r.width) : 0; };
    return {
      grid: getComputedStyle(document.querySelector('.main')).gridTemplateColumns,
      side: shown('.sidebar'), list: shown('.list-col'), note: shown('.note-col'),
      sideLeft: Math.round(document.querySelector('.sidebar').getBoundingClientRect().left),
    };
  });
  await t.test('1000 × 800: five columns, collapsed sidebar gives three', async (t) => {
    const { page } = await openKit(t, { viewport: { width: 1000, height: 800 } });
    await page.evaluate(() => kit.grid());
    const wide = await columns(page);
    assert.equal(wide.grid, '260px 5px 380px 5px 350px');
    assert.deepEqual([wide.side, wide.list, wide.note], [260, 380, 350]);
    await page.evaluate(() => document.querySelector('.main').style.setProperty('--w-side', '200px'));
    assert.equal((await columns(page)).grid, '200px 5px 380px 5px 410px');
    await page.evaluate(() => document.body.classList.add('sidebar-collapsed'));
    const collapsed = await columns(page);
    assert.equal(collapsed.grid, '380px 5px 615px');
    assert.equal(collapsed.side, 0);
  });
  await t.test('500 × 800: one column, the sidebar a drawer with its grip', async (t) => {
    const session = await openKit(t, { viewport: { width: 500, height: 800 } });
    const { page } = session;
    await page.evaluate(() => kit.grid());
    const narrow = await columns(page);
    assert.equal(narrow.grid, '500px');
    assert.deepEqual([narrow.list, narrow.note], [500, 0]);
    await page.evaluate(() => document.body.classList.add('drawer-open'));
    await page.waitForFunction(() => document.querySelector('.sidebar').getBoundingClientRect().left === 0);
    const drawer = await page.evaluate(() => {
      const side = document.querySelector('.sidebar').getBoundingClientRect();
      const grip = document.querySelector('.drawer-grip').getBoundingClientRect();
      return { width: side.width, gripWidth: grip.width, gripCentre: grip.left + grip.width / 2 };
    });
    assert.equal(drawer.width, 340, 'the smaller of 86% and 340 px');
    assert.deepEqual([drawer.gripWidth, drawer.gripCentre], [24, 340]);
    await page.evaluate(() => document.body.style.setProperty('--w-drawer', '490px'));
    await page.waitForFunction(() => document.querySelector('.sidebar').getBoundingClientRect().width === 476);
    await page.evaluate(() => { document.body.dataset.screen = 'note'; document.body.classList.remove('drawer-open'); });
    const note = await columns(page);
    assert.deepEqual([note.list, note.note], [0, 500]);
  });
  await t.test('700 × 600: list and note side by side', async (t) => {
    const { page } = await openKit(t, { viewport: { width: 700, height: 600 } });
    await page.evaluate(() => kit.grid());
    const tablet = await columns(page);
    assert.equal(tablet.list, 280);
    assert.equal(tablet.note, 420);
  });
});
