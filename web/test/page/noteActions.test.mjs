// Acting on notes in the note list, in Chromium under the production policy: selecting by click,
// range, long press, finger drag and select-all; the bar; the note menu; trash, restore, delete,
// move, tags and merge with their toasts and Undo. The preview back end answers unless a test
// puts the scripted or the fake shell in its place.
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

async function openList(t, { query = '', viewport = { width: 1200, height: 800 }, shell, hasTouch, localStorage } = {}) {
  const session = await harness.open(t, { path: `/fixtures/libraryList/${query}`, viewport, shell, hasTouch, localStorage });
  await session.page.addStyleTag({ url: harness.url(`/${appStylesheet()}`) });
  await session.page.waitForSelector('#app[data-ready="yes"]');
  await session.page.evaluate(() => lib.reloadMeta());
  return session;
}

// The list keeps the last query's rows while the next one loads: wait for this query's answer (the
// count shows "…" from the moment the query is published until the answer arrives).
async function load(page, q = '') {
  await page.evaluate((text) => lib.publish('query', text), q);
  await page.waitForFunction(() => lib.list.loaded && document.querySelector('.list-count').textContent !== '…'
    && document.querySelector('.note-card:not(.skeleton)'));
}

// An action's toast comes as the list starts reloading; a click during the reload can land on a
// row that is drawn again under the pointer, so wait until the reload is done.
const settled = (page) => page.waitForFunction(() => lib.list.engine.freshGen === lib.list.gen);
const toastText = (page) => page.evaluate(() => document.querySelector('#toast.show')?.textContent ?? '');
const waitToast = (page, re) => page.waitForFunction((src) => new RegExp(src).test(document.querySelector('#toast.show')?.textContent ?? ''), re.source);
const chosen = (page) => page.evaluate(() => [...lib.list.engine.sel.ids]);
const card = (i) => `.vrow[data-index="${i}"] .note-card`;


const searches = (page) => page.evaluate(() => window.scripted.calls.filter((c) => c.cmd === 'search').map((c) => c.args.offset));
const barButtons = (page) => page.evaluate(() => [...document.querySelectorAll('.bulk-slot button')].map((b) => b.textContent));

async function scrollToRow(page, row) {
  await page.evaluate((i) => { lib.list.el.scrollTop = lib.list.vlist.offsetOf(i); }, row);
  await page.waitForFunction((i) => document.querySelector(`.vrow[data-index="${i}"] .note-card:not(.skeleton)`), row);
}

test('Ctrl-click while reading a note selects both; a far Shift range loads the pages between, a shorter one from the same anchor shrinks it', { skip }, async (t) => {
  const { page } = await openList(t, { query: '?scripted&n=250&delay=5' });
  await load(page);
  await page.click(card(0));
  assert.deepEqual(await page.evaluate(() => lib.opened), ['n00000']);
  await page.click(card(2), { modifiers: ['Control'] });
  assert.deepEqual(await chosen(page), ['n00000', 'n00002']);
  assert.equal(await page.textContent('.bulk-count'), '2 selected');
  assert.equal(await page.evaluate(() => document.querySelector('.note-list').classList.contains('selecting')), true);

  // A plain click in selection mode toggles; Done leaves.
  await page.click(card(2));
  assert.deepEqual(await chosen(page), ['n00000']);
  await page.click('.bulk-done');
  assert.deepEqual(await chosen(page), []);
  assert.equal(await page.isHidden('.bulk-bar'), true);

  // Anchor at row 1, then a range to row 230 whose page 1 was never seen.
  await page.click(card(1));
  await scrollToRow(page, 230);
  assert.equal(await page.evaluate(() => lib.list.hasPage(1)), false);
  await page.click(card(230), { modifiers: ['Shift'] });
  await page.waitForFunction(() => lib.list.engine.sel.size === 230);
  assert.ok((await searches(page)).includes(100), 'page 1 was read for the range');
  assert.equal(await page.textContent('.bulk-count'), '230 selected');
  await scrollToRow(page, 3);
  await page.click(card(3), { modifiers: ['Shift'] });
  await page.waitForFunction(() => lib.list.engine.sel.size === 3);
  assert.deepEqual(await chosen(page), ['n00001', 'n00002', 'n00003']);
});

test('keys: Space toggles the current note, Shift+Arrow extends the range, Escape leaves, Ctrl+A selects all', { skip }, async (t) => {
  const { page } = await openList(t, { query: '?scripted&n=40&delay=2' });
  await load(page);
  await page.click(card(3));
  await page.keyboard.press('Space');
  assert.deepEqual(await chosen(page), ['n00003']);
  await page.keyboard.press('Shift+ArrowDown');
  await page.keyboard.press('Shift+ArrowDown');
  await page.waitForFunction(() => lib.list.engine.sel.size === 3);
  assert.deepEqual(await chosen(page), ['n00003', 'n00004', 'n00005']);
  assert.equal(await page.evaluate(() => lib.list.currentIndex), 5);
  assert.deepEqual(await page.evaluate(() => lib.opened), ['n00003'], 'extending the range opens nothing');
  await page.keyboard.press('Escape');
  assert.deepEqual(await chosen(page), []);
  assert.equal(await page.isHidden('.bulk-bar'), true);
  await page.keyboard.press('Control+a');
  await page.waitForFunction(() => lib.list.engine.sel.size === 40);
  assert.equal(await page.isVisible('.modal-overlay'), false, 'no question for 40 notes');
  await page.evaluate(() => document.dispatchEvent(new CustomEvent('orvik-clear-selection')));
  assert.deepEqual(await chosen(page), []);
});

test('long press: selects after 700 ms and swallows its click; followed by a scroll it selects nothing; a row redrawn between press and release ignores the click', { skip }, async (t) => {
  const session = await openList(t);
  const { page } = session;
  await load(page);
  const box = await page.locator(card(1)).boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + 20;
  await page.mouse.move(x, y);
  await page.mouse.down();
  // Held until the long press has chosen the note.
  await page.waitForFunction(() => lib.list.engine.sel.size === 1);
  await page.mouse.up();
  assert.equal((await chosen(page)).length, 1);
  assert.deepEqual(await page.evaluate(() => lib.opened), [], 'the click after the long press opened nothing');
  await page.click('.bulk-done');

  // The page's clock is the test's: the whole long-press time passes with the list moved under
  // the pointer.
  await session.holdClock();
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.evaluate(() => { lib.list.el.scrollTop += 5; });
  await page.clock.runFor(800);
  await page.mouse.up();
  assert.deepEqual(await chosen(page), []);
  await page.clock.resume();

  // The press lands on one note; the same row shows another note when the button comes up.
  await page.evaluate(() => { lib.list.el.scrollTop = 0; });
  await afterFrames(page);
  const before = await page.evaluate(() => lib.opened.length);
  const first = await page.getAttribute('.vrow[data-index="0"]', 'data-note-id');
  const top = await page.locator(card(0)).boundingBox();
  await page.mouse.move(top.x + top.width / 2, top.y + 30);
  await page.mouse.down();
  await page.evaluate(() => lib.publish('query', 'bitcoin'));
  await page.waitForFunction((id) => {
    const row = document.querySelector('.vrow[data-index="0"]');
    return row && row.dataset.noteId && row.dataset.noteId !== id;
  }, first);
  // The click comes with the button's release; the long press, if its time passed meanwhile,
  // found the row redrawn.
  await page.mouse.up();
  assert.equal(await page.evaluate(() => lib.opened.length), before);
  assert.deepEqual(await chosen(page), []);
});

test('a card pressed while the rows are redrawn for the same notes keeps its click: a Ctrl-click while another card is chosen, a click after a scroll', { skip }, async (t) => {
  const { page } = await openList(t, { query: '?scripted&n=250&delay=2' });
  await load(page);
  await settled(page);
  // The button goes down on card `i`, the page runs `redraw` (a pass of the list over every row),
  // and the button comes up: the click belongs to the card pressed.
  const pressAcross = async (i, redraw, modifiers = []) => {
    await page.locator(card(i)).scrollIntoViewIfNeeded();
    // The list's own pass after that scroll is over before the button goes down.
    await afterFrames(page);
    const box = await page.locator(card(i)).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    for (const key of modifiers) await page.keyboard.down(key);
    await page.mouse.down();
    await page.evaluate(redraw);
    await page.mouse.up();
    for (const key of modifiers) await page.keyboard.up(key);
  };
  // The bar is up before the presses, so nothing moves under the pointer.
  await page.click(card(5), { modifiers: ['Control'] });
  await pressAcross(1, () => {
    lib.list.gestures.toggle(lib.list.idAt(3), false);
    lib.list.vlist.flush();
  }, ['Control']);
  assert.deepEqual(await chosen(page), ['n00005', 'n00003', 'n00001']);
  // In selection mode a plain click toggles; the rows are drawn again for a scroll of one pixel.
  await pressAcross(2, () => {
    lib.list.el.scrollTop += 1;
    lib.list.vlist.flush();
  });
  assert.deepEqual(await chosen(page), ['n00005', 'n00003', 'n00001', 'n00002']);
  assert.equal(await page.textContent('.bulk-count'), '4 selected');
});

test('dragging: one card carries its id; a chosen card carries the selection and its ticket, and no drag starts while the selection is being checked', { skip }, async (t) => {
  const { page } = await openList(t);
  await load(page);
  const drag = (i) => page.evaluate((index) => {
    const el = document.querySelector(`.vrow[data-index="${index}"] .note-card`);
    const dataTransfer = new DataTransfer();
    const event = new DragEvent('dragstart', { bubbles: true, cancelable: true, dataTransfer });
    el.dispatchEvent(event);
    const payload = lib.dragPayload();
    return {
      refused: event.defaultPrevented,
      data: dataTransfer.getData('application/x-t4vlen-notes'),
      text: dataTransfer.getData('text/plain'),
      effect: dataTransfer.effectAllowed,
      ticket: !!(payload && payload.ticket),
    };
  }, i);
  const one = await drag(0);
  assert.equal(one.refused, false);
  assert.equal(JSON.parse(one.data).length, 1);
  assert.equal(one.text, '1 ORVIK notes');
  assert.equal(one.ticket, false);

  await page.click(card(0), { modifiers: ['Control'] });
  await page.click(card(1), { modifiers: ['Control'] });
  const both = await drag(1);
  assert.deepEqual(JSON.parse(both.data).sort(), (await chosen(page)).sort());
  assert.equal(both.ticket, true);

  await page.evaluate(() => lib.list.engine.invalidate());
  assert.equal(await page.textContent('.bulk-check'), 'Checking selection…');
  assert.equal((await drag(1)).refused, true);
});

test('Select all asks first above 1000 results; the bar shows the check and, when it fails, Retry', { skip }, async (t) => {
  const { page } = await openList(t, { query: '?scripted&n=1000&delay=5' });
  await load(page);
  await page.click(card(0), { modifiers: ['Control'] });
  await page.click('.bulk-all');
  await page.waitForFunction(() => lib.list.engine.sel.size === 1000);
  assert.equal(await page.textContent('.bulk-count'), '1,000 selected');
  assert.equal(await page.isDisabled('.bulk-all'), true);

  await page.evaluate(() => { window.scripted.setTotal(1001); lib.publish('query', 'x'); });
  await page.waitForFunction(() => lib.list.total === 1001 && !lib.list.inSelection());
  await page.keyboard.press('Control+a');
  await page.waitForSelector('.modal-overlay');
  assert.match(await page.textContent('.modal'), /This search holds 1,001 notes\./);
  await page.click('.modal button[type="submit"]');
  await page.waitForFunction(() => lib.list.engine.sel.size === 1001);

  // A refresh re-checks the unloaded selected notes: while the answer waits, then when it fails.
  await page.evaluate(() => {
    window.scripted.answers.search_members = () => { throw 'index is busy'; };
    window.scripted.hold();
    lib.publish('refresh');
  });
  await page.waitForFunction(() => document.querySelector('.bulk-check').textContent === 'Checking selection…');
  assert.equal(await page.isDisabled('.bulk-slot button'), true);
  await page.evaluate(() => window.scripted.release());
  await page.waitForFunction(() => document.querySelector('.bulk-check').textContent === 'Could not check the selection');
  assert.equal(await page.isVisible('.bulk-retry'), true);
  await waitToast(page, /Could not check the selection against the list: index is busy/);
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('Control+Backspace');
  await waitToast(page, /The selection could not be checked against the list\. Press Retry\./);
  await page.evaluate(() => { delete window.scripted.answers.search_members; });
  await page.click('.bulk-retry');
  await page.waitForFunction(() => document.querySelector('.bulk-check').hidden && !document.querySelector('.bulk-slot button').disabled);
});

test('Trash view: the bar offers only Restore and Delete permanently; Ctrl+Backspace deletes after asking there and moves to Trash elsewhere, with Undo, as plain Delete does off a Mac', { skip }, async (t) => {
  const { page, screenshot } = await openList(t);
  await load(page);
  assert.deepEqual(await barButtons(page), []);
  await page.click(card(0));
  await page.click(card(1), { modifiers: ['Control'] });
  assert.deepEqual(await barButtons(page), ['Move to…', 'Add tag…', 'Trash', 'Remove tag…', 'Merge']);
  const ids = await chosen(page);
  await page.keyboard.press('Control+Backspace');
  await waitToast(page, /^2 notes in TrashUndo$/);
  await page.click('.toast-action');
  await waitToast(page, /^✓ 2 notes back from Trash$/);
  // Off a Mac, plain Delete trashes the selection too, with the same Undo.
  await page.click(card(0));
  await page.click(card(1), { modifiers: ['Control'] });
  await page.keyboard.press('Delete');
  await waitToast(page, /^2 notes in TrashUndo$/);
  await page.click('.toast-action');
  await waitToast(page, /^✓ 2 notes back from Trash$/);

  await page.evaluate((list) => lib.trash(list), ids);
  await load(page, 'trash:true');
  const inTrash = await page.evaluate(() => lib.list.total);
  await page.click(card(0));
  await page.click(card(1), { modifiers: ['Control'] });
  assert.deepEqual(await barButtons(page), ['Restore', 'Delete permanently']);
  await screenshot('note-actions-trash-bar');
  await page.keyboard.press('Control+Backspace');
  await page.waitForSelector('.modal-overlay');
  assert.match(await page.textContent('.modal'), /2 notes and every version under history\/ are deleted from the vault folder\./);
  await page.click('.modal button[type="submit"]');
  await waitToast(page, /^✓ 2 notes deleted\.$/);
  await page.waitForFunction((n) => lib.list.total === n - 2, inTrash);
});

test('"Add tag…" on three selected notes puts every chosen tag on all three: two existing, two new, one of each', { skip }, async (t) => {
  const { page, screenshot } = await openList(t);
  await page.evaluate(async () => { await lib.makeTag('harbour'); await lib.reloadMeta(); });
  await load(page);
  // Existing tags that none of the first three notes carries yet.
  const free = await page.evaluate(() => {
    const carried = new Set([0, 1, 2].flatMap((i) => lib.list.itemAt(i).tags));
    return lib.uiState.tags.map((tag) => tag.name).filter((name) => !carried.has(name)).sort();
  });
  assert.ok(free.includes('harbour') && free.length >= 3);
  const cases = [
    { tags: free.filter((name) => name !== 'harbour').slice(0, 2), made: [] },
    { tags: ['quay', 'pier'], made: ['quay', 'pier'] },
    { tags: ['harbour', 'ops'], made: ['ops'] },
  ];
  for (const [n, { tags, made }] of cases.entries()) {
    const countOf = (list, name) => list.find((x) => x.name === name)?.count ?? 0;
    const before = await page.evaluate(() => lib.tagsList());
    assert.deepEqual(made.filter((name) => before.some((x) => x.name === name)), [], 'the new ones do not exist yet');
    await page.click(card(0));
    await page.click(card(1), { modifiers: ['Control'] });
    await page.click(card(2), { modifiers: ['Control'] });
    const ids = await chosen(page);
    assert.equal(ids.length, 3);
    await page.waitForFunction(() => !document.querySelector('.bulk-slot button').disabled);
    await page.click('.bulk-slot button:has-text("Add tag…")');
    await page.waitForSelector('.modal .tf-input');
    for (const name of tags) {
      await page.fill('.modal .tf-input', `${name},`);
      await page.waitForFunction((text) => [...document.querySelectorAll('.modal .chip')].some((c) => c.firstChild.textContent === text), name);
    }
    if (n === cases.length - 1) await screenshot('note-actions-add-two-tags');
    // The last case's toast may still be up.
    await page.evaluate(() => document.querySelector('#toast')?.classList.remove('show'));
    await page.click('.modal button[type="submit"]');
    // Each note counts once over both tags.
    await waitToast(page, /^✓ 3 notes updatedUndo$/);
    await settled(page);
    const after = await page.evaluate(() => lib.tagsList());
    for (const name of tags) assert.equal(countOf(after, name), countOf(before, name) + 3, `${name} went on all three notes (case ${n})`);
    const carried = await page.evaluate((list) => list.map((id) => lib.list.itemAt(lib.list.indexOfId(id))?.tags ?? []), ids);
    for (const noteTags of carried) for (const name of tags) assert.ok(noteTags.includes(name), `${name} in ${noteTags}`);
    await page.click('.bulk-done');
  }
});

test('tagging 700 selected notes: the progress dialog offers Stop, Stop ends after the first batch, and Undo takes back just those notes', { skip }, async (t) => {
  const { page, screenshot } = await openList(t, { query: '?scripted&n=700&delay=5' });
  await page.evaluate(async () => {
    window.scripted.answers.tags_list = () => [{ id: 't-harbour', name: 'harbour', parent: null, synonyms: [], count: 0 }];
    window.scripted.answers.notes_bulk_update = ({ ids }) => ({
      updated: ids.length, unchanged: 0, errors: 0, locked: 0, receipts: ids.map((id) => ({ id, prevNotebook: 'nb1', newUpdated: 2 })),
    });
    await lib.reloadMeta();
  });
  await load(page);
  await page.click(card(0), { modifiers: ['Control'] });
  await page.click('.bulk-all');
  await page.waitForFunction(() => lib.list.engine.sel.size === 700);
  await page.waitForFunction(() => !document.querySelector('.bulk-slot button').disabled);
  const selected = await chosen(page);
  await page.click('.bulk-slot button:has-text("Add tag…")');
  await page.fill('.modal .tf-input', 'harbour,');
  await page.waitForFunction(() => [...document.querySelectorAll('.modal .chip')].some((c) => c.firstChild.textContent === 'harbour'));
  // The first batch waits until the test lets it go.
  await page.evaluate(() => window.scripted.hold());
  await page.click('.modal button[type="submit"]');
  await page.waitForFunction(() => window.scripted.calls.some((c) => c.cmd === 'notes_bulk_update'));
  assert.equal(await page.textContent('.modal .modal-title'), 'Adding "harbour"');
  await page.click('.modal button:has-text("Stop")');
  await page.waitForFunction(() => document.querySelector('.modal .progress-text')?.textContent === '0 / 700   Stopping…');
  assert.equal(await page.isDisabled('.modal button:has-text("Stop")'), true);
  await screenshot('bulk-tag-progress-stopping');
  await page.evaluate(() => window.scripted.release());
  await waitToast(page, /^✓ 250 notes updatedUndo$/);
  const sent = () => page.evaluate(() => window.scripted.calls.filter((c) => c.cmd === 'notes_bulk_update').map((c) => c.args));
  assert.deepEqual(await sent(), [{ ids: selected.slice(0, 250), set: { addTags: ['t-harbour'] } }]);
  assert.equal(await page.isHidden('.modal-overlay'), true);

  await settled(page);
  await page.click('.toast-action');
  await waitToast(page, /^✓ Tag change undone$/);
  assert.deepEqual((await sent())[1], { ids: selected.slice(0, 250), set: { removeTags: ['t-harbour'] } });
  assert.equal((await sent()).length, 2);
});

test('the note menu: move to a notebook and back, add a tag, copy titles; items wait for the check and one-note items refuse several', { skip }, async (t) => {
  const { page } = await openList(t);
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await load(page);
  const labels = () => page.evaluate(() => [...document.querySelector('.ctx-menu').children].map((el) => (el.classList.contains('ctx-sep') ? '—' : el.querySelector('.ctx-label').textContent)));
  await page.click(card(0), { button: 'right' });
  assert.deepEqual(await labels(), [
    'Open', 'Move to Trash', '—', 'Move to notebook', 'Add tag', 'Remove tag', '—', 'Copy internal link',
    'Create table of contents note', 'Merge notes', 'Copy source URL', 'Copy title', '—',
    'Add to Favorites', '—', 'Export note…', '—', 'Undo', 'Redo',
  ]);
  assert.equal(await page.getAttribute('.ctx-item:has-text("Merge notes")', 'title'), 'Select several notes first');
  const from = await page.evaluate(() => lib.list.itemAt(0));
  await page.hover('.ctx-item:has-text("Move to notebook")');
  const target = await page.evaluate((nb) => lib.uiState.notebooks.find((n) => n.id !== nb && !n.stack), from.notebook);
  await page.click(`.ctx-menu >> nth=1 >> .ctx-item:has-text("${target.name}  ")`);
  await waitToast(page, new RegExp(`^1 note moved to "${target.name}"Undo$`));
  await page.click('.toast-action');
  await waitToast(page, /^✓ 1 note moved back$/);
  await settled(page);

  await page.click(card(0), { button: 'right' });
  await page.hover('.ctx-item:has-text("Add tag")');
  const tag = await page.evaluate((tags) => [...lib.uiState.tags].sort((a, b) => b.count - a.count || a.name.localeCompare(b.name)).find((t) => !tags.includes(t.name)), from.tags);
  await page.click(`.ctx-menu >> nth=1 >> .ctx-item:has-text("${tag.name}")`);
  await waitToast(page, /^✓ 1 notes updated/);
  await page.click('.toast-action');
  await waitToast(page, /^✓ Tag change undone$/);
  await settled(page);

  await page.click(card(0));
  await page.click(card(1), { modifiers: ['Control'] });
  await page.click(card(1), { button: 'right' });
  assert.ok((await labels()).includes('Move 2 notes to Trash'));
  await page.click('.ctx-item:has-text("Copy 2 titles")');
  await waitToast(page, /Titles copied/);
  const titles = await page.evaluate(() => navigator.clipboard.readText());
  assert.deepEqual(titles.split('\n'), await page.evaluate(() => [0, 1].map((i) => lib.list.itemAt(i).title)));

  await page.click(card(1), { button: 'right' });
  const chosen = await page.evaluate(() => [0, 1].map((i) => lib.list.itemAt(i).id));
  await page.click('.ctx-item:has-text("Create table of contents note")');
  await waitToast(page, /^✓ Table of contents created$/);
  const contents = await page.evaluate(() => lib.uiState.openNoteId ?? null);
  if (contents) assert.ok(!chosen.includes(contents));

  await page.evaluate(() => lib.list.engine.invalidate());
  await page.click(card(1), { button: 'right' });
  assert.equal(await page.getAttribute('.ctx-item:has-text("Move 2 notes to Trash")', 'title'), 'Checking selection…');
});

test('merge in the preview: disabled for one note; three notes become one with the originals in Trash, and Undo brings them back', { skip }, async (t) => {
  const { page, screenshot } = await openList(t);
  await load(page);
  const total = await page.evaluate(() => lib.list.total);
  await page.click(card(0), { modifiers: ['Control'] });
  assert.equal(await page.isDisabled('.bulk-merge'), true);
  assert.equal(await page.getAttribute('.bulk-merge', 'title'), 'Select several notes first');
  await page.click(card(1), { modifiers: ['Control'] });
  await page.click(card(2), { modifiers: ['Control'] });
  const ids = await chosen(page);
  await page.click('.bulk-merge');
  await page.waitForSelector('.modal-overlay');
  assert.match(await page.textContent('.modal'), /The text of 3 notes is combined into one new note\..*The 3 originals go to Trash\. Undo brings them back\./);
  await page.click('.modal button[type="submit"]');
  await waitToast(page, /^✓ 3 notes merged; the originals are in TrashUndo$/);
  await page.waitForFunction((n) => lib.list.total === n - 2 && !lib.list.inSelection(), total);
  const merged = await page.evaluate(() => lib.opened.at(-1));
  assert.ok(!ids.includes(merged));
  assert.equal(await page.evaluate(() => lib.list.currentId), merged);
  await screenshot('note-actions-merged');
  await page.click('.toast-action');
  await waitToast(page, /^✓ Merge undone: the merged note is in Trash, the originals are back$/);
  await page.waitForFunction((n) => lib.list.total === n, total);
  const back = await page.evaluate((list) => list.map((id) => lib.list.indexOfId(id) >= 0), ids);
  assert.deepEqual(back, [true, true, true]);
});

test('merge with the scripted shell: a locked note, 1001 notes, a list that changes while it is read, refusals, a lost answer and no merge in the back end', { skip }, async (t) => {
  const { page } = await openList(t, { query: '?scripted&n=250&delay=2&locked=1' });
  await load(page);
  await page.click(card(0), { modifiers: ['Control'] });
  await page.click(card(1), { modifiers: ['Control'] });
  assert.equal(await page.isDisabled('.bulk-merge'), true);
  assert.equal(await page.getAttribute('.bulk-merge', 'title'), 'Remove encryption first');
  await page.click('.bulk-done');

  const mergeAll = async () => {
    await page.click('.bulk-all');
    if (await page.evaluate(() => lib.list.total > 1000)) await page.click('.modal button[type="submit"]');
    await page.waitForFunction(() => lib.list.engine.sel.size === lib.list.total && lib.list.engine.ready);
    await page.evaluate(() => lib.view.selection.merge([...lib.list.engine.sel.ids], lib.list.engine.ticket()));
  };
  await page.evaluate(() => { window.scripted.setTotal(1001); lib.publish('query', 'all'); });
  await page.waitForFunction(() => lib.list.total === 1001);
  await page.click(card(0), { modifiers: ['Control'] });
  await mergeAll();
  await waitToast(page, /^Notes not merged: at most 1000 notes can be merged at once$/);
  assert.equal(await page.isVisible('.modal-overlay'), false);

  // 250 notes, only the first page loaded: the pages are read in turn and the total moves.
  await page.evaluate(() => { window.scripted.setTotal(250); lib.publish('query', 'some'); });
  await page.waitForFunction(() => lib.list.total === 250);
  await page.click(card(0), { modifiers: ['Control'] });
  await page.evaluate(() => {
    window.scripted.afterSearch = (args) => { if (args.offset === 100) window.scripted.setTotal(251); };
  });
  const merging = mergeAll();
  await page.waitForSelector('.modal-overlay');
  await page.click('.modal button[type="submit"]');
  await merging;
  await waitToast(page, /^Notes not merged: the list changed while it was read; select the notes again$/);
  assert.equal(await page.evaluate(() => window.scripted.calls.some((c) => c.cmd === 'notes_merge')), false);

  // Three loaded notes from here on.
  const mergeThree = async () => {
    await page.evaluate(() => { window.scripted.afterSearch = null; window.scripted.setTotal(250); lib.publish('query', `q${Math.random()}`); });
    await page.waitForFunction(() => lib.list.loaded && lib.list.total === 250 && lib.list.idAt(4));
    // The rows are redrawn once the new query's page is in: a click before that lands on a row
    // being replaced.
    await settled(page);
    for (const i of [2, 3, 4]) await page.click(card(i), { modifiers: ['Control'] });
    await page.waitForFunction(() => lib.list.engine.sel.size === 3);
    await page.click('.bulk-merge');
    await page.waitForSelector('.modal-overlay');
    await page.click('.modal button[type="submit"]');
  };
  const reasons = [
    ['a selected note is in Trash\nORVIK Sync could not be resumed: timeout', 'Notes not merged: a selected note is in Trash; Could not confirm that ORVIK Sync resumed: timeout'],
    ['a file of a selected note is not on this device: abc', 'Notes not merged: a file of a selected note is not on this device'],
    ['SECURE_LOCKED nb1', 'Notes not merged: The notebook is locked. Open it with its password first.'],
    ['at most 1000 notes can be merged at once', 'Notes not merged: at most 1000 notes can be merged at once'],
  ];
  for (const [refusal, shown] of reasons) {
    await page.evaluate((text) => {
      window.scripted.answers.notes_fingerprints = (args) => Object.fromEntries(args.ids.map((id) => [id, 'f']));
      window.scripted.answers.notes_merge = () => { throw text; };
      window.scripted.answers.notes_merge_outcome = () => ({ state: 'refused', error: text });
    }, refusal);
    await mergeThree();
    await waitToast(page, new RegExp(`^${shown.replace(/[.?*+^$()|[\]\\]/g, '\\$&')}$`));
    await page.click('.bulk-done');
  }

  // The answer is lost, the back end finishes meanwhile: the outcome says done.
  await page.evaluate(() => {
    window.scripted.calls.length = 0;
    let asked = 0;
    window.scripted.answers.notes_merge = () => { throw 'connection lost'; };
    window.scripted.answers.notes_merge_outcome = () => (++asked < 3 ? { state: 'running' }
      : { state: 'done', result: { id: 'merged1', parts: 3, status: 'merged', problem: null, trashed: ['n00002', 'n00003', 'n00004'], trashFailed: [] } });
  });
  await mergeThree();
  await waitToast(page, /^✓ 3 notes merged; the originals are in TrashUndo$/);
  const calls = await page.evaluate(() => window.scripted.calls.filter((c) => c.cmd.startsWith('notes_merge')));
  const ops = new Set(calls.map((c) => c.args.op));
  assert.equal(ops.size, 1, 'one operation id for the call and every outcome question');
  assert.match([...ops][0], /^m[0-9a-z]+-[0-9a-z]+-[0-9a-z]{6}$/);
  assert.deepEqual(calls.filter((c) => c.cmd === 'notes_merge').map((c) => c.args.ids), [['n00002', 'n00003', 'n00004']]);
  assert.equal(await page.evaluate(() => lib.opened.at(-1)), 'merged1');

  // No merge in the back end: the first command is refused and nothing changes.
  await page.evaluate(() => {
    window.scripted.answers.notes_fingerprints = () => { throw 'Command notes_fingerprints not found'; };
  });
  await mergeThree();
  await waitToast(page, /^Notes not merged: Command notes_fingerprints not found$/);
  assert.equal(await page.evaluate(() => window.scripted.calls.filter((c) => c.cmd === 'notes_merge').length), 1);
});

test('merge with the scripted shell in Romanian: the back end\'s read-back problem is shown in the interface language', { skip }, async (t) => {
  const { page } = await openList(t, { query: '?scripted&n=20&delay=2', localStorage: { 'orvik.lang': 'ro' } });
  await load(page);
  await page.evaluate(() => {
    window.scripted.answers.notes_fingerprints = (args) => Object.fromEntries(args.ids.map((id) => [id, 'f']));
    window.scripted.answers.notes_merge = (args) => ({
      id: 'merged1', parts: args.ids.length, status: 'unverified', problem: 'the saved tags differs',
      trashed: [], trashFailed: [], indexError: null, syncResumeError: null,
    });
  });
  for (const i of [0, 1, 2]) await page.click(card(i), { modifiers: ['Control'] });
  await page.waitForFunction(() => lib.list.engine.sel.size === 3);
  await page.click('.bulk-merge');
  await page.waitForSelector('.modal-overlay');
  await page.click('.modal button[type="submit"]');
  await waitToast(page, /^Nota combinată a fost salvată, dar nu corespundea originalelor \(câmpul tags salvat diferă\)/);
});

test('narrow layout: a finger long press then a drag across a page not yet loaded selects the whole span; near the bottom edge the list scrolls by itself', { skip }, async (t) => {
  const { page } = await openList(t, { query: '?scripted&n=250&delay=5', viewport: { width: 700, height: 800 }, hasTouch: true });
  await load(page);
  assert.equal(await page.evaluate(() => document.body.dataset.layout), 'tablet');
  const touch = (type, x, y) => page.evaluate(([kind, px, py]) => {
    const target = document.elementFromPoint(px, py) || document.body;
    const point = new Touch({ identifier: 1, target, clientX: px, clientY: py });
    const touches = kind === 'touchend' ? [] : [point];
    target.dispatchEvent(new TouchEvent(kind, { bubbles: true, cancelable: true, touches, targetTouches: touches, changedTouches: [point] }));
  }, [type, x, y]);
  const first = await page.locator(card(0)).boundingBox();
  const x = first.x + first.width / 2;
  await touch('touchstart', x, first.y + 20);
  await page.waitForFunction(() => lib.list.engine.sel.size === 1);
  assert.deepEqual(await chosen(page), ['n00000']);
  assert.equal(await page.isVisible('.bulk-bar.bulk-touch'), true);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.bulk-slot .bulk-ic')].map((b) => b.getAttribute('aria-label'))),
    ['Move the selected notes to a notebook', 'Add a tag to the selected notes', 'Move the selected notes to Trash', 'More']);

  // The list jumps far down while answers wait: the finger rests on a row of an unloaded page.
  await page.evaluate(() => window.scripted.hold());
  await page.evaluate(() => { lib.list.el.scrollTop = lib.list.vlist.offsetOf(150); });
  await afterFrames(page);
  const rect = await page.evaluate(() => { const r = lib.list.el.getBoundingClientRect(); return { top: r.top, bottom: r.bottom }; });
  const middle = (rect.top + rect.bottom) / 2;
  await touch('touchmove', x, middle);
  const under = await page.evaluate(([px, py]) => Number(document.elementFromPoint(px, py).closest('.vrow').dataset.index), [x, middle]);
  assert.ok(under >= 150 && !await page.evaluate((i) => lib.list.idAt(i), under), 'the row under the finger is not loaded');
  await page.evaluate(() => window.scripted.release());
  await page.waitForFunction((n) => lib.list.engine.sel.size === n + 1, under);
  const ids = await chosen(page);
  assert.deepEqual(ids.sort(), Array.from({ length: under + 1 }, (_, i) => `n${String(i).padStart(5, '0')}`));

  const top = await page.evaluate(() => lib.list.el.scrollTop);
  await touch('touchmove', x, rect.bottom - 8);
  await page.waitForFunction((was) => lib.list.el.scrollTop > was + 200, top);
  await touch('touchend', x, rect.bottom - 8);
  const grown = await page.evaluate(() => lib.list.engine.sel.size);
  assert.ok(grown > under + 1, `${grown} selected after the edge scroll`);
  // The edge scrolling moves the list only while a finger drags.
  assert.equal(await page.evaluate(() => lib.list.gestures.touchDragging), false, 'the gesture is over');
  const still = await page.evaluate(() => lib.list.el.scrollTop);
  await afterFrames(page);
  assert.equal(await page.evaluate(() => lib.list.el.scrollTop), still, 'the scrolling stops with the gesture');
});
