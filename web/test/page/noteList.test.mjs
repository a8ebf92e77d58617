// The note list in Chromium under the production policy, mounted in a list column as the main
// window's layout mounts it: the preview back end with a few thousand notes, and a scripted shell
// stand-in that counts the pages the page asks for.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { DEFAULT_OUT_DIR } from '../../build.mjs';
import { afterFrames, chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness({ fixtures: { libraryList: 'fixtures/libraryList.js' } });

function appStylesheet() {
  const html = fs.readFileSync(path.join(DEFAULT_OUT_DIR, 'index.html'), 'utf8');
  return /href="(assets\/app-[^"]+\.css)"/.exec(html)[1];
}

async function openList(t, { query = '', localStorage, viewport = { width: 1200, height: 800 } } = {}) {
  const session = await harness.open(t, { path: `/fixtures/libraryList/${query}`, localStorage, viewport });
  await session.page.addStyleTag({ url: harness.url(`/${appStylesheet()}`) });
  await session.page.waitForSelector('#app[data-ready="yes"]');
  return session;
}

const searches = (page) => page.evaluate(() => window.scripted.calls.filter((c) => c.cmd === 'search').map((c) => c.args.offset));

// The list's pass for the new place (in the next frame) has drawn the rows and asked for their pages.
async function scrollToRow(page, row) {
  await page.evaluate((i) => { lib.list.el.scrollTop = lib.list.vlist.offsetOf(i); }, row);
  await afterFrames(page);
}

// Every command asked has its answer and the list has drawn what came.
async function answered(page) {
  await page.waitForFunction(() => window.scripted.pending === 0);
  await afterFrames(page);
}

test('a few thousand preview notes: cards under date headings, the count in the interface locale, few rows in the page', { skip }, async (t) => {
  const { page, screenshot } = await openList(t, { query: '?bulk=3000', localStorage: { 'orvik.lang': 'ru' } });
  await page.evaluate(() => lib.publish('query', ''));
  await page.waitForSelector('.note-card:not(.skeleton)');
  const seen = await page.evaluate(() => ({
    total: lib.list.total,
    count: document.querySelector('.list-count').textContent,
    countTip: document.querySelector('.list-count').title,
    title: document.querySelector('.list-title').textContent,
    rows: document.querySelectorAll('.vrow').length,
    headings: [...document.querySelectorAll('.group-label')].map((el) => el.textContent),
    rowHeight: lib.list.rowHeightAt(1),
    cardFits: [...document.querySelectorAll('.vrow .note-card')].every((card) => card.scrollHeight <= card.clientHeight + 1),
  }));
  assert.ok(seen.total > 3000, String(seen.total));
  assert.equal(seen.count, new Intl.NumberFormat('ru').format(seen.total));
  assert.match(seen.count, /^\d\s\d{3}$/u);
  assert.match(seen.countTip, /^\d\s\d{3} заметок$/u, 'the Russian plural for a count ending in 29');
  assert.ok(seen.rows > 3 && seen.rows < 30, `${seen.rows} rows in the page`);
  assert.ok(seen.headings.length >= 1 && seen.headings.every((h) => /^\p{Lu}/u.test(h)), JSON.stringify(seen.headings));
  assert.ok(seen.rowHeight > 60, 'the row height was measured from a sample card');
  assert.ok(seen.cardFits, 'every card fits its row');
  await screenshot('note-list-preview');

  // Deep down the list the rows near the view exist, and the loaded pages are only those seen.
  await page.evaluate(() => { lib.list.el.scrollTop = lib.list.vlist.offsetOf(2500); });
  await page.waitForFunction(() => lib.list.idAt(2500) && document.querySelector('.vrow[data-index="2500"] .note-card:not(.skeleton)'));
  const deep = await page.evaluate(() => ({
    rows: [...document.querySelectorAll('.vrow')].map((el) => Number(el.dataset.index)),
    loadedAt0: lib.list.hasPage(0),
    loadedAt10: lib.list.hasPage(10),
  }));
  assert.ok(deep.rows.every((i) => i > 2480 && i < 2530), JSON.stringify(deep.rows));
  assert.deepEqual([deep.loadedAt0, deep.loadedAt10], [true, false]);
});

// Each present row: its note's shape (index % 4), its height, and what it holds (the date heading,
// the card, the card's content) in CSS pixels; `bare`: the height it would have without a heading.
const drawnRows = (page) => page.evaluate(() => [...document.querySelectorAll('.vrow[data-note-id]')].map((row) => {
  const card = row.querySelector('.note-card');
  const main = card.querySelector('.note-card-main');
  const wrap = getComputedStyle(row);
  const box = getComputedStyle(card);
  const heading = row.querySelector('.group-label');
  return {
    index: Number(row.dataset.index),
    row: row.getBoundingClientRect().height,
    bare: card.getBoundingClientRect().height + parseFloat(wrap.paddingTop) + parseFloat(wrap.paddingBottom),
    held: card.getBoundingClientRect().height + (heading ? heading.getBoundingClientRect().height : 0)
      + parseFloat(wrap.paddingTop) + parseFloat(wrap.paddingBottom),
    card: card.getBoundingClientRect().height,
    content: main.getBoundingClientRect().height + parseFloat(box.paddingTop) + parseFloat(box.paddingBottom),
  };
}));

// The row at the top edge of the list: its index, and where its top and bottom are relative to
// the list's top.
const topRow = (page) => page.evaluate(() => {
  const list = lib.list.el.getBoundingClientRect();
  const row = [...document.querySelectorAll('.vrow')].find((el) => {
    const box = el.getBoundingClientRect();
    return box.top <= list.top + 0.5 && box.bottom > list.top + 0.5;
  });
  if (!row) return null;
  const box = row.getBoundingClientRect();
  return { index: Number(row.dataset.index), top: Math.round(box.top - list.top), bottom: Math.round(box.bottom - list.top) };
});

// The top row stays the top row; a row of the same height stays where it was. One whose height
// changed (a stand-in that became a card) keeps its top edge while that leaves part of it in the
// view, else its bottom edge, and when even that would show the row above it (a card shorter than
// what the view showed of its stand-in) its top goes to the top of the view.
function assertSteady(now, was, what) {
  assert.equal(now && now.index, was.index, `${what}: the top row ${JSON.stringify(now)} from ${JSON.stringify(was)}`);
  const height = now.bottom - now.top;
  if (height === was.bottom - was.top) {
    assert.deepEqual(now, was, what);
    return;
  }
  let top = was.top;
  if (-was.top >= height) top = height >= was.bottom ? was.bottom - height : 0;
  assert.equal(now.top, top, `${what}: ${JSON.stringify(now)} from ${JSON.stringify(was)}`);
}

test('3,000 cards of mixed shapes: each card as tall as it is drawn, and the top row stays put while the list scrolls', { skip }, async (t) => {
  const { page, screenshot } = await openList(t, { query: '?scripted&n=3000&delay=120&mixed' });
  await page.evaluate(() => lib.publish('query', ''));
  await page.waitForSelector('.note-card:not(.skeleton)');
  await answered(page);

  const rows = await drawnRows(page);
  assert.ok(rows.length > 5, `${rows.length} rows drawn`);
  for (const row of rows) {
    assert.ok(Math.abs(row.row - row.held) <= 1, `row ${row.index}: ${row.row} px for ${row.held} px of heading and card`);
    assert.ok(Math.abs(row.card - row.content) <= 1, `card ${row.index}: ${row.card} px for ${row.content} px of content`);
  }
  const tallest = (shape) => Math.max(...rows.filter((r) => r.index % 4 === shape).map((r) => r.card));
  assert.ok(tallest(0) + 20 < tallest(3), `a card without snippet or tags (${tallest(0)} px) is shorter than a full one (${tallest(3)} px)`);
  assert.ok(tallest(1) < tallest(3) && tallest(2) < tallest(3), JSON.stringify([tallest(1), tallest(2), tallest(3)]));
  await screenshot('note-list-mixed-cards');

  // Down in steps, a short card not drawn yet put at the top with most of its stand-in height
  // above the view, a jump into pages not loaded yet, then up through rows never drawn: the row
  // that the new scroll position puts at the top stays there through the list's pass (which
  // measures the rows it draws) and the pages that come in after it.
  const short = Math.max(...rows.filter((r) => r.index % 4 === 0).map((r) => r.bare));
  const moves = [600, 600, 900, { shortTop: short }, 40000, -700, -700, -1500, -3000];
  for (const by of moves) {
    const expected = await page.evaluate((move) => {
      const { el, vlist } = lib.list;
      if (typeof move === 'number') {
        el.scrollTop += move;
      } else {
        // The first card without snippet, tags or heading below the rows drawn so far: loaded, so
        // it is measured in the pass, and it stands in at a full card's height until then.
        const drawn = Math.max(...[...document.querySelectorAll('.vrow')].map((row) => Number(row.dataset.index)));
        let i = drawn + 1;
        while (i < lib.list.total && (i % 4 !== 0 || lib.list.startsGroup(i) || lib.list.idAt(i) == null)) i++;
        el.scrollTop = vlist.offsetOf(i) + move.shortTop + 4;
      }
      const index = vlist.topIndex();
      return { index, top: vlist.offsetOf(index) - el.scrollTop, bottom: vlist.offsetOf(index + 1) - el.scrollTop };
    }, by);
    const what = typeof by === 'number' ? `a move by ${by}` : 'a short card at the top';
    if (typeof by !== 'number') {
      assert.equal(expected.index % 4, 0, JSON.stringify(expected));
      assert.ok(-expected.top > short && expected.bottom > short, `the stand-in is taller than the card: ${JSON.stringify(expected)}`);
    }
    await afterFrames(page);
    const drawn = await topRow(page);
    assertSteady(drawn, expected, `drawn after ${what}`);
    await answered(page);
    await afterFrames(page, 3);
    assertSteady(await topRow(page), drawn, `once its pages came, after ${what}`);
  }
  const last = await page.evaluate(() => lib.list.vlist.topIndex());
  assert.ok(last > 100, `the list is deep in its rows (${last})`);
});

test('a card that gains a snippet when its note is saved grows to hold it', { skip }, async (t) => {
  const { page } = await openList(t, { query: '?scripted&n=40&delay=5&mixed' });
  await page.evaluate(() => lib.publish('query', ''));
  await page.waitForSelector('.vrow[data-index="0"] .note-card:not(.skeleton)');
  await answered(page);
  const before = (await drawnRows(page)).find((row) => row.index === 0);
  // The note of row 0 has no snippet; it is saved with text.
  await page.evaluate(() => {
    const item = lib.list.itemAt(0);
    const text = 'Written into the note after it was made, long enough to fill the snippet lines of the card under its title.';
    lib.publish('saved', { id: item.id, title: item.title, tags: [], doc: { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text }] }] }, resources: [] });
  });
  await page.waitForFunction(() => document.querySelector('.vrow[data-index="0"] .note-card-snippet')?.textContent);
  await afterFrames(page, 3);
  const after = (await drawnRows(page)).find((row) => row.index === 0);
  assert.ok(after.card > before.card, `the card grew from ${before.card} px (${after.card} px)`);
  assert.ok(Math.abs(after.row - after.held) <= 1, `row 0: ${after.row} px for ${after.held} px of heading and card`);
  assert.ok(Math.abs(after.card - after.content) <= 1, `card 0: ${after.card} px for ${after.content} px of content`);
  const next = await page.evaluate(() => {
    const rows = [0, 1].map((i) => document.querySelector(`.vrow[data-index="${i}"]`).getBoundingClientRect());
    return rows[1].top - rows[0].bottom;
  });
  assert.ok(Math.abs(next) <= 1, `row 1 starts where row 0 ends (${next} px apart)`);
});

test('250 results in pages of 100: page 0 at once, later pages when scrolled to, each once; an older answer never shows', { skip }, async (t) => {
  const { page } = await openList(t, { query: '?scripted&n=250&delay=40' });
  await page.evaluate(() => lib.publish('query', ''));
  await page.waitForSelector('.note-card:not(.skeleton)');
  await answered(page);
  assert.deepEqual(await searches(page), [0]);
  assert.equal(await page.textContent('.list-count'), '250');

  await scrollToRow(page, 120);
  await page.waitForFunction(() => lib.list.hasPage(1));
  assert.deepEqual(await searches(page), [0, 100]);

  // Quickly to the end with answers held back: page 2 asked for once.
  await page.evaluate(() => window.scripted.hold());
  for (const row of [150, 190, 205, 230, 249]) await scrollToRow(page, row);
  await page.evaluate(() => window.scripted.release());
  await page.waitForFunction(() => lib.list.hasPage(2) && !document.querySelector('.note-card.skeleton'));
  assert.deepEqual(await searches(page), [0, 100, 200]);
  assert.equal(await page.textContent('.vrow[data-index="249"] .note-card-title-text'), 'Note 249');

  // A query answered after a newer one was published is dropped.
  await page.evaluate(() => window.scripted.hold());
  await page.evaluate(() => lib.publish('query', 'older'));
  await page.waitForFunction(() => window.scripted.calls.some((c) => c.cmd === 'search' && c.args.query === 'older'));
  await page.evaluate(() => { window.scripted.setTotal(7); lib.publish('query', 'newer'); });
  await page.evaluate(() => window.scripted.release());
  await page.waitForFunction(() => document.querySelector('.list-count').textContent === '7');
  await answered(page);
  assert.equal(await page.evaluate(() => lib.list.total), 7);
  assert.equal(await page.evaluate(() => document.querySelectorAll('.vrow').length), 7);
});

test('holding Arrow Down over five rows opens only the last; Enter opens the current note', { skip }, async (t) => {
  const { page } = await openList(t, { query: '?scripted&n=40&delay=5' });
  await page.evaluate(() => lib.publish('query', 'plan'));
  await page.waitForSelector('.note-card:not(.skeleton)');
  await page.click('.vrow[data-index="0"] .note-card-title');
  assert.deepEqual(await page.evaluate(() => lib.opened), ['n00000']);
  // The page's clock is the test's: five key repeats 40 ms apart, then the opening delay.
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 60000);
  for (let k = 0; k < 5; k++) {
    await page.keyboard.down('ArrowDown');
    await page.clock.runFor(40);
  }
  await page.keyboard.up('ArrowDown');
  assert.deepEqual(await page.evaluate(() => lib.opened), ['n00000']);
  await page.clock.runFor(200);
  assert.deepEqual(await page.evaluate(() => lib.opened), ['n00000', 'n00005']);
  assert.deepEqual(await page.evaluate(() => lib.uiState.jumpOnOpen), { id: 'n00005', terms: { phrase: null, words: ['plan'] } });
  assert.equal(await page.evaluate(() => document.querySelector('.note-card.selected').closest('.vrow').dataset.index), '5');
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => lib.opened.at(-1)), 'n00005');
  assert.equal(await page.evaluate(() => lib.opened.length), 3);
  const pills = await page.evaluate(() => [...document.querySelectorAll('.vrow[data-index="0"] .pill')].map((p) => p.textContent));
  assert.deepEqual(pills, ['alpha', 'beta', 'gamma', 'delta', '+2']);
});

test('three notes moved to Trash: the note after them becomes current and the top note keeps its place', { skip }, async (t) => {
  const { page, screenshot } = await openList(t, { query: '?bulk=20' });
  await page.evaluate(() => lib.publish('query', ''));
  await page.waitForSelector('.note-card:not(.skeleton)');
  const before = await page.evaluate(async () => {
    const list = lib.list;
    list.openNote(list.idAt(11));
    list.el.scrollTop = list.vlist.offsetOf(10) + 9;
    // The list's pass for the new place runs in the next frame.
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const gone = [11, 12, 13].map((i) => list.idAt(i));
    return { top: list.idAt(10), next: list.idAt(14), gone, scrollTop: list.el.scrollTop, into: list.el.scrollTop - list.vlist.offsetOf(10) };
  });
  assert.equal(before.into, 9);
  await page.evaluate(async (gone) => {
    await lib.trash(gone);
    lib.publish('acted', gone);
    lib.publish('refresh');
  }, before.gone);
  // The refresh sets the current note after it put the list back in place; the rows follow in a frame.
  await page.waitForFunction((next) => lib.list.currentId === next, before.next);
  await afterFrames(page);
  const after = await page.evaluate(() => {
    const list = lib.list;
    const top = list.vlist.topIndex();
    return {
      top: list.idAt(top),
      into: list.el.scrollTop - list.vlist.offsetOf(top),
      current: document.querySelector('.note-card.selected')?.closest('.vrow').dataset.noteId,
      count: document.querySelector('.list-count').textContent,
      total: list.total,
    };
  });
  assert.deepEqual({ top: after.top, into: after.into, current: after.current }, { top: before.top, into: 9, current: before.next });
  assert.equal(after.count, String(after.total));
  await screenshot('note-list-after-trash');

  // At the very top a refresh stays at the top.
  await page.evaluate(() => { lib.list.el.scrollTop = 0; });
  await afterFrames(page);
  await page.evaluate(() => lib.list.refresh());
  assert.equal(await page.evaluate(() => lib.list.el.scrollTop), 0);
});
