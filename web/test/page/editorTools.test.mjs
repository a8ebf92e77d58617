// The editor's toolbar and extensions in Chromium under the production policy, on the note pane
// fixture: in preview mode (the preview back end answers) and with the fake shell where the link
// commands must answer.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness({ fixtures: { notePane: 'fixtures/notePane.js' } });

const text = (value, marks) => (marks ? { type: 'text', text: value, marks } : { type: 'text', text: value });
const para = (...content) => ({ type: 'paragraph', content: content.map((c) => (typeof c === 'string' ? text(c) : c)) });
const docOf = (...blocks) => ({ type: 'doc', content: blocks.map((b) => (b === '' ? { type: 'paragraph' } : typeof b === 'string' ? para(b) : b)) });

async function openPane(t, options = {}) {
  const session = await harness.open(t, { path: '/fixtures/notePane/', viewport: { width: 1200, height: 800 }, ...options });
  await session.page.evaluate(() => window.notePage.ready);
  return session;
}

const seed = (page, notes) => page.evaluate((list) => window.notePage.seed(list), notes);

async function openNote(page, id) {
  await page.click(`nav button[data-id="${id}"]`);
  await page.waitForFunction((want) => window.notePage.uiState.openNoteId === want && document.querySelector('.np-status').textContent === 'All changes saved', id);
}

const docJSON = (page) => page.evaluate(() => window.notePage.pane.editor().getJSON());

// Position of the n-th occurrence of a word in the document (the start of its first letter).
const positionOf = (page, word, nth = 0) => page.evaluate(([w, n]) => {
  const found = [];
  window.notePage.pane.editor().state.doc.descendants((node, pos) => {
    if (!node.isText) return;
    let at = node.text.indexOf(w);
    while (at >= 0) {
      found.push(pos + at);
      at = node.text.indexOf(w, at + 1);
    }
  });
  return found[n];
}, [word, nth]);

// Drags the mouse over [from, to) of the document, as a user selects text.
async function dragSelect(page, from, to) {
  const [a, b] = await page.evaluate(([f, e]) => {
    const view = window.notePage.pane.editor().view;
    const start = view.coordsAtPos(f);
    const end = view.coordsAtPos(e);
    return [{ x: start.left + 1, y: (start.top + start.bottom) / 2 }, { x: end.left - 1, y: (end.top + end.bottom) / 2 }];
  }, [from, to]);
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  await page.mouse.move((a.x + b.x) / 2, b.y, { steps: 3 });
  await page.mouse.move(b.x, b.y, { steps: 3 });
  await page.mouse.up();
}

// The toolbar acts on a selection once it has settled (a short quiet time after the button's
// release): its settle timer has run.
const toolbarSettled = (page) => page.waitForFunction(() => window.notePage.pane.tools.toolbar.state.settleTimer == null);

async function selectWord(page, word, nth = 0) {
  const from = await positionOf(page, word, nth);
  await dragSelect(page, from, from + word.length);
  return from;
}

const marksOf = (json, word) => {
  const found = [];
  const walk = (node) => {
    if (node.type === 'text' && node.text.includes(word)) found.push(node.marks || []);
    (node.content || []).forEach(walk);
  };
  walk(json);
  return found;
};

test('preview: the bar formats the selection and shows the state at the caret', { skip }, async (t) => {
  const session = await openPane(t);
  const { page } = session;
  await seed(page, [{ id: 'fmt', title: 'Formatting', notebook: null, doc: docOf('alpha beta gamma delta', 'second line here') }]);
  await openNote(page, 'fmt');
  assert.equal(await page.$eval('.editor-toolbar', (el) => el.classList.contains('disabled')), false);
  const titles = await page.$$eval('.editor-toolbar > button, .editor-toolbar > select', (els) => els.map((el) => el.title));
  assert.equal(titles[0], 'Insert');
  assert.ok(titles.includes('Format Painter: copies the formatting of the text at the cursor; select text to apply it. Double-click to keep it on, Esc to stop'));

  await selectWord(page, 'beta');
  await page.click('.tb-bold');
  await page.click('.tb-italic');
  await page.selectOption('.tb-size', '24px');
  await page.selectOption('.tb-family', 'Georgia, serif');
  await page.click('.tb-color');
  await page.click('.tb-pop .tb-swatch[data-value="#c5221f"]');
  let marks = marksOf(await docJSON(page), 'beta')[0];
  assert.deepEqual(marks.map((m) => m.type).sort(), ['bold', 'italic', 'textStyle']);
  const style = marks.find((m) => m.type === 'textStyle').attrs;
  assert.equal(style.fontSize, '24px');
  assert.equal(style.fontFamily, 'Georgia, serif');
  assert.equal(style.color, '#c5221f');
  await page.waitForFunction(() => document.querySelector('.tb-bold').classList.contains('active'));
  assert.equal(await page.inputValue('.tb-size'), '24px');

  // A value the lists do not hold is shown as an extra option.
  await page.evaluate(() => window.notePage.pane.editor().chain().setFontSize('13px').setFontFamily('"Fira Sans", sans-serif').run());
  await page.waitForFunction(() => document.querySelector('.tb-size').value === '13px');
  assert.equal(await page.$eval('.tb-size', (s) => s.selectedOptions[0].textContent), '13');
  assert.equal(await page.$eval('.tb-family', (s) => s.selectedOptions[0].textContent), 'Fira Sans');

  // The caret in plain text: nothing active.
  await page.click('.note-content p:nth-child(2)');
  await page.waitForFunction(() => !document.querySelector('.tb-bold').classList.contains('active'));

  await page.selectOption('.tb-paragraph', '2');
  await page.click('.tb-more');
  await page.click('.tb-pop .tb-menu-item:text("Align center")');
  let json = await docJSON(page);
  assert.deepEqual([json.content[1].type, json.content[1].attrs.level, json.content[1].attrs.textAlign], ['heading', 2, 'center']);
  await page.waitForFunction(() => document.querySelector('.tb-paragraph').value === '2');
  await page.click('.note-content p');
  await page.click('.tb-bullets');
  json = await docJSON(page);
  assert.equal(json.content[0].type, 'bulletList');
  await page.waitForFunction(() => document.querySelector('.tb-bullets').classList.contains('active') && document.querySelector('.tb-paragraph').value === '0');

  await page.click('.tb-insert');
  await page.click('.tb-pop .tb-menu-item:text("Table 3 × 3")');
  json = await docJSON(page);
  const table = JSON.stringify(json).match(/"type":"tableRow"/g) || [];
  assert.equal(table.length, 3);
  assert.match(JSON.stringify(json), /"tableHeader"/);
  await page.click('.tb-more');
  await page.click('.tb-pop .tb-menu-item:text("Add row below")');
  assert.equal((JSON.stringify(await docJSON(page)).match(/"type":"tableRow"/g) || []).length, 4);
  await page.click('.tb-more');
  assert.equal(await page.$eval('.tb-pop .tb-menu-item:text("Paste Style")', (b) => b.disabled), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.$('.tb-pop'), null, 'Escape closes the open pop-up');
  await session.screenshot('editor-toolbar');
});

test('preview: sticky yellow paints three separate selections; Escape ends it; slot 2 purple outlives a reload', { skip }, async (t) => {
  const session = await openPane(t);
  const { page } = session;
  await seed(page, [{ id: 'hl', title: 'Highlights', notebook: null, doc: docOf('one two three four five six') }]);
  await openNote(page, 'hl');
  const slotNames = await page.$$eval('.tb-slot', (els) => els.map((el) => el.dataset.name));
  assert.deepEqual(slotNames, ['yellow', 'green', 'red']);
  assert.equal(await page.$eval('.tb-slot', (el) => el.getAttribute('aria-label')), 'Highlight yellow');

  await page.click('.note-content');
  await page.evaluate(() => window.notePage.pane.editor().commands.setTextSelection(1));
  await page.click('.tb-slot[data-slot="1"]');
  assert.equal(await page.$eval('.tb-slot[data-slot="1"]', (el) => el.classList.contains('sticky')), true);
  for (const word of ['two', 'four', 'six']) {
    await selectWord(page, word);
    await toolbarSettled(page);
  }
  const json = await docJSON(page);
  for (const word of ['two', 'four', 'six']) {
    assert.deepEqual(marksOf(json, word)[0].map((m) => [m.type, m.attrs.color]), [['highlight', '#ffef9e']], word);
  }
  assert.deepEqual(marksOf(json, 'three')[0], []);
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('.tb-slot[data-slot="1"]', (el) => el.classList.contains('sticky')), false);
  await selectWord(page, 'one');
  await toolbarSettled(page);
  assert.deepEqual(marksOf(await docJSON(page), 'one')[0], [], 'no painting once sticky ended');

  await page.click('.tb-slot[data-slot="2"]', { button: 'right' });
  await page.click('.tb-pop .tb-swatch[data-value="purple"]');
  assert.deepEqual(marksOf(await docJSON(page), 'one')[0].map((m) => m.attrs.color), ['#cbcaff'], 'the new colour paints the selection');
  await page.reload();
  await page.evaluate(() => window.notePage.ready);
  assert.deepEqual(await page.$$eval('.tb-slot', (els) => els.map((el) => el.dataset.name)), ['yellow', 'purple', 'red']);

  // Holding the mouse button 2 seconds on a slot turns it sticky and paints the selection.
  await seed(page, [{ id: 'hl', title: 'Highlights', notebook: null, doc: docOf('one two three four five six') }]);
  await openNote(page, 'hl');
  await selectWord(page, 'five');
  const slot = await (await page.$('.tb-slot[data-slot="3"]')).boundingBox();
  await page.mouse.move(slot.x + slot.width / 2, slot.y + slot.height / 2);
  await page.mouse.down();
  // Held until the slot turns sticky.
  await page.waitForFunction(() => document.querySelector('.tb-slot[data-slot="3"]').classList.contains('sticky'));
  await page.mouse.up();
  assert.equal(await page.$eval('.tb-slot[data-slot="3"]', (el) => el.classList.contains('sticky')), true);
  assert.deepEqual(marksOf(await docJSON(page), 'five')[0].map((m) => m.attrs.color), ['#ffc9c4']);
});

test('preview: the format painter copies a heading onto part of a paragraph, double click keeps it on', { skip }, async (t) => {
  const session = await openPane(t);
  const { page } = session;
  const heading = { type: 'heading', attrs: { level: 1 }, content: [text('Big title')] };
  await seed(page, [{ id: 'paint', title: 'Painter', notebook: null, doc: docOf(heading, 'first plain words', 'other plain words') }]);
  await openNote(page, 'paint');
  await page.evaluate(() => window.notePage.pane.editor().commands.setTextSelection(3));
  await page.click('.tb-painter');
  assert.equal(await page.$eval('.note-content', (el) => el.classList.contains('format-painting')), true);
  await selectWord(page, 'plain');
  await toolbarSettled(page);
  const marks = marksOf(await docJSON(page), 'plain')[0];
  assert.deepEqual(marks.map((m) => m.type).sort(), ['bold', 'textStyle']);
  assert.match(marks.find((m) => m.type === 'textStyle').attrs.fontSize, /^\d+px$/);
  assert.equal((await docJSON(page)).content[1].type, 'paragraph', 'part of a paragraph keeps its block');
  assert.equal(await page.$eval('.tb-painter', (el) => el.classList.contains('on')), false, 'one use turns it off');

  await page.evaluate(() => window.notePage.pane.editor().commands.setTextSelection(3));
  await page.dblclick('.tb-painter');
  assert.equal(await page.$eval('.tb-painter', (el) => el.classList.contains('sticky')), true);
  await selectWord(page, 'other');
  await toolbarSettled(page);
  await selectWord(page, 'words', 1);
  await toolbarSettled(page);
  const after = marksOf(await docJSON(page), 'words');
  assert.equal(after.length, 2);
  assert.ok(after[1].some((m) => m.type === 'bold'), 'sticky painter applies again');
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('.tb-painter', (el) => el.classList.contains('on')), false);
});

test('preview: "Link…" answered "https://" on an empty selection changes nothing; read-only and sealed notes', { skip }, async (t) => {
  const session = await openPane(t);
  const { page } = session;
  await seed(page, [
    { id: 'lnk', title: 'Links', notebook: null, doc: docOf('plain text') },
    { id: 'gone', title: 'Trashed', notebook: null, deletedAt: Date.UTC(2026, 0, 3), doc: docOf('old') },
  ]);
  await openNote(page, 'lnk');
  const before = JSON.stringify(await docJSON(page));
  await page.evaluate(() => window.notePage.pane.editor().commands.setTextSelection(3));
  await page.click('.tb-insert');
  await page.click('.tb-pop .tb-menu-item:text("Link…")');
  await page.waitForSelector('.modal-overlay .field');
  assert.equal(await page.inputValue('.modal-overlay .field'), 'https://');
  await page.click('.modal-overlay button[type="submit"]');
  await page.waitForSelector('.modal-overlay', { state: 'detached' });
  assert.equal(JSON.stringify(await docJSON(page)), before);

  // The preview does not answer the title lookup: the picker shows its error text.
  await page.click('.note-content');
  await page.keyboard.press('End');
  await page.keyboard.type(' [[');
  await page.waitForSelector('.link-picker-empty');
  assert.match(await page.textContent('.link-picker-empty'), /unknown command/);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.link-picker', { state: 'detached' });
  // Escape gives the focus back to the text (in the frame after the picker closes).
  await page.waitForFunction(() => document.activeElement.classList.contains('ProseMirror'));
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Backspace');
  await page.waitForFunction((want) => JSON.stringify(window.notePage.pane.editor().getJSON()) === want, before);
  await page.waitForFunction(() => document.querySelector('.np-status').textContent === 'All changes saved');

  // Sealed: typing changes nothing and no save is scheduled.
  await page.evaluate(() => {
    window.notePage.pane.state.sealed = true;
  });
  await page.click('.note-content');
  await page.keyboard.type('xyz');
  await page.keyboard.press('Enter');
  assert.equal(JSON.stringify(await docJSON(page)), before);
  assert.equal(await page.textContent('.np-status'), 'All changes saved');
  await page.evaluate(() => {
    window.notePage.pane.state.sealed = false;
  });

  await page.evaluate(() => window.notePage.pane.editor().commands.setTextSelection(1));
  await page.click('.tb-slot[data-slot="3"]');
  assert.equal(await page.$eval('.tb-slot[data-slot="3"]', (el) => el.classList.contains('sticky')), true);
  await openNote(page, 'gone');
  assert.equal(await page.$eval('.editor-toolbar', (el) => el.classList.contains('disabled')), true);
  assert.equal(await page.$eval('.tb-bold', (el) => el.disabled), true);
  assert.equal(await page.$eval('.tb-slot[data-slot="3"]', (el) => el.classList.contains('sticky')), false, 'a read-only bar ends the sticky highlight');
});

test('preview: find in note counts folded matches, moves and wraps; a video card becomes a player', { skip }, async (t) => {
  const session = await openPane(t);
  const { page } = session;
  const lines = [];
  for (let i = 0; i < 60; i++) lines.push(`Line ${i}: the Crème and the creme, ÉCLAIR éclair`);
  const video = para('see ', text('this clip', [{ type: 'link', attrs: { href: 'https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=1m5s' } }]));
  await seed(page, [{ id: 'long', title: 'Long', notebook: null, doc: docOf(video, ...lines) }]);
  await openNote(page, 'long');
  await page.click('.note-content');
  await page.click('.np-find');
  await page.waitForSelector('.find-bar:not([hidden])');
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('find-field')), true);
  assert.match(await page.getAttribute('.np-find', 'title'), /^Find in note \(Ctrl\+F\)$/);
  await page.keyboard.type('CREME');
  // The search runs once typing rests; a slow typist sees "CREM" searched first (with as many
  // matches), so the wait is for no search waiting any more.
  await page.waitForFunction(() => !window.notePage.pane.tools.find.state.pending
    && document.querySelector('.find-count').textContent === '1 of 120');
  await page.keyboard.press('Enter');
  assert.equal(await page.textContent('.find-count'), '2 of 120');
  await page.keyboard.press('Shift+Enter');
  await page.keyboard.press('Shift+Enter');
  assert.equal(await page.textContent('.find-count'), '120 of 120');
  const current = await page.$eval('.find-current', (el) => el.textContent);
  assert.equal(current.toLowerCase(), 'creme');
  const box = await page.$eval('.find-current', (el) => el.getBoundingClientRect().top);
  const area = await page.$eval('.np-scroll', (el) => el.getBoundingClientRect());
  assert.ok(box > area.top && box < area.bottom, 'the current match is scrolled into view');
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('.find-bar', (el) => el.hidden), true);
  assert.equal(await page.$$eval('.find-hit', (els) => els.length), 0);

  await page.evaluate(() => {
    document.querySelector('.np-scroll').scrollTop = 0;
  });
  const card = await page.waitForSelector('.yt-card');
  assert.match(await card.textContent(), /▶Play heredQw4w9WgXcQ/);
  // The preview's clipper says its loopback server runs, so its player page takes over the frame.
  const port = (await page.evaluate(() => window.notePage.previewInvoke('clipper_status', {}))).port;
  await page.click('.yt-play');
  await page.waitForFunction((p) => document.querySelector('.yt-card iframe')?.getAttribute('src') === `http://127.0.0.1:${p}/yt?v=dQw4w9WgXcQ&t=65`, port);
  assert.equal(await page.getAttribute('.yt-outside', 'href'), 'https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=65s');
  await session.screenshot('editor-find-and-video');
  session.takeProblems();
});

test('preview: a find bar the search opened closes on the next note opened without the search; one the user opened stays', { skip }, async (t) => {
  const session = await openPane(t);
  const { page } = session;
  await seed(page, [
    { id: 'one', title: 'One', notebook: null, doc: docOf('the harbour crane', 'harbour lights') },
    { id: 'two', title: 'Two', notebook: null, doc: docOf('nothing of the sort') },
    { id: 'three', title: 'Three', notebook: null, doc: docOf('still nothing') },
  ]);
  const barShown = () => page.evaluate(() => !document.querySelector('.find-bar').hidden);
  // Opened from a search for "harbour": the bar shows its matches.
  await page.evaluate(() => { window.notePage.uiState.jumpOnOpen = { id: 'one', terms: { words: ['harbour'] } }; });
  await openNote(page, 'one');
  await page.waitForFunction(() => document.querySelector('.find-count').textContent === '1 of 2');
  // The search was cleared: the next note comes without terms, and without the bar.
  await openNote(page, 'two');
  assert.equal(await barShown(), false);
  // The user's own bar stays open from note to note.
  await page.click('.np-find');
  await page.keyboard.type('nothing');
  await page.waitForFunction(() => document.querySelector('.find-count').textContent === '1 of 1');
  await openNote(page, 'three');
  await page.waitForFunction(() => document.querySelector('.find-count').textContent === '1 of 1');
  assert.equal(await barShown(), true);
  assert.deepEqual(session.takeProblems(), []);
});

test('preview: a picture resized by its corner, one undo restores the size', { skip }, async (t) => {
  const session = await openPane(t);
  const { page } = session;
  // A 40 × 20 PNG drawn by the page itself, so it loads under the policy (data: pictures are allowed).
  const png = await page.evaluate(() => {
    const canvas = document.createElement('canvas');
    canvas.width = 400;
    canvas.height = 200;
    canvas.getContext('2d').fillRect(0, 0, 400, 200);
    return canvas.toDataURL('image/png');
  });
  await seed(page, [{ id: 'pic', title: 'Picture', notebook: null, doc: docOf(para('before ', { type: 'image', attrs: { src: png } }, ' after')) }]);
  await openNote(page, 'pic');
  await page.waitForFunction(() => document.querySelector('.note-content img')?.complete);
  await page.evaluate(() => window.notePage.pane.editor().commands.setNodeSelection(8));
  await page.waitForSelector('.img-resize:not(.img-resize-off)');
  const handle = await page.$('.img-resize-handle.se');
  const hb = await handle.boundingBox();
  const startWidth = await page.$eval('.note-content img', (img) => img.getBoundingClientRect().width);
  await page.mouse.move(hb.x + 5, hb.y + 5);
  await page.mouse.down();
  await page.mouse.move(hb.x + 5 - 150, hb.y + 5, { steps: 5 });
  await page.mouse.up();
  const image = () => page.evaluate(() => window.notePage.pane.editor().state.doc.nodeAt(8).attrs);
  const resized = await image();
  assert.equal(resized.width, Math.round(startWidth - 150));
  assert.equal(resized.height, Math.round(resized.width / 2));
  assert.equal(await page.evaluate(() => window.notePage.pane.editor().state.selection.node?.type.name), 'image');

  await page.mouse.move(hb.x - 150 + 5, hb.y + 5);
  const small = await page.$('.img-resize-handle.se');
  const sb = await small.boundingBox();
  await page.mouse.move(sb.x + 5, sb.y + 5);
  await page.mouse.down();
  await page.mouse.move(sb.x - 900, sb.y + 5, { steps: 5 });
  await page.mouse.up();
  assert.equal((await image()).width, 32, 'never below 32 pixels');
  await page.click('.tb-undo');
  assert.equal((await image()).width, resized.width, 'one undo step per resize');
  await page.click('.tb-undo');
  assert.equal((await image()).width, null);
});

test('fake shell: "[[" and a chosen note leave only the link; pasted link lines; dropped cards; "Linked from"', { skip }, async (t) => {
  const session = await openPane(t, { shell: { answers: {} } });
  const { page } = session;
  await seed(page, [
    { id: 'host0001', title: 'Host', notebook: null, doc: docOf('start', '') },
    { id: 'target01', title: 'Target', notebook: null, doc: docOf('aim') },
    { id: 'second02', title: 'Second', notebook: null, doc: docOf('two') },
  ]);
  const backlinks = Array.from({ length: 45 }, (_, i) => ({ id: `from${String(i).padStart(4, '0')}`, title: `Source ${i}`, updated: 1000 - i }));
  await page.evaluate((list) => {
    window.notePage.override('notes_by_title', ({ q }) => [
      { id: 'host0001', title: 'Host' },
      { id: 'target01', title: 'Target' },
      { id: 'second02', title: 'Second' },
    ].filter((n) => !q || n.title.toLowerCase().startsWith(q.toLowerCase())));
    window.notePage.override('note_backlinks', ({ id }) => (id === 'target01' ? list : []));
  }, backlinks);
  await openNote(page, 'host0001');
  assert.equal(await page.$eval('.linked-from', (el) => el.hidden), true);

  await page.evaluate(() => window.notePage.pane.editor().commands.setTextSelection(8));
  await page.click('.note-content p:nth-child(2)');
  await page.keyboard.type('[[');
  await page.waitForSelector('.link-picker .link-picker-row');
  const rows = await page.$$eval('.link-picker-row', (els) => els.map((el) => el.textContent));
  assert.deepEqual(rows, ['Target', 'Second'], 'the open note is left out');
  await page.keyboard.type('Tar');
  await page.waitForFunction(() => document.querySelectorAll('.link-picker-row').length === 1);
  await page.keyboard.press('Enter');
  await page.waitForSelector('.link-picker', { state: 'detached' });
  let json = await docJSON(page);
  assert.deepEqual(json.content[1].content, [{ type: 'text', text: 'Target', marks: [{ type: 'link', attrs: { href: 't4vlen://note/target01', target: '_blank', rel: 'noopener noreferrer nofollow', class: null, title: null } }] }]);

  // Pasting: two link lines make a list; a link line with text pastes plain text.
  const paste = (value) => page.evaluate((v) => {
    const data = new DataTransfer();
    data.setData('text/plain', v);
    window.notePage.pane.editor().view.dom.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, value);
  await page.evaluate(() => window.notePage.pane.editor().commands.setTextSelection(6));
  await paste('t4vlen://note/target01\nt4vlen://note/second02\n');
  await page.waitForFunction(() => window.notePage.pane.editor().getJSON().content.some((n) => n.type === 'bulletList'));
  json = await docJSON(page);
  const list = json.content.find((n) => n.type === 'bulletList');
  assert.deepEqual(list.content.map((item) => item.content[0].content[0].text), ['Target', 'Second']);
  await page.evaluate(() => window.notePage.pane.editor().commands.setTextSelection(1));
  await paste('t4vlen://note/target01\nand some words');
  await page.waitForFunction(() => window.notePage.pane.editor().getText().includes('and some words'));
  assert.equal((await docJSON(page)).content.filter((n) => n.type === 'bulletList').length, 1);

  // Dropping the open note's own card inserts nothing; another note's card inserts its link.
  const drop = (ids) => page.evaluate((list) => {
    const dom = window.notePage.pane.editor().view.dom;
    const box = dom.querySelector('p').getBoundingClientRect();
    const data = new DataTransfer();
    data.setData('application/x-t4vlen-notes', JSON.stringify(list));
    dom.dispatchEvent(new DragEvent('drop', { dataTransfer: data, clientX: box.left + 2, clientY: box.top + 4, bubbles: true, cancelable: true }));
  }, ids);
  const textBefore = await page.evaluate(() => window.notePage.pane.editor().getText());
  await drop(['host0001']);
  await drop(['second02']);
  await page.waitForFunction(() => window.notePage.pane.editor().getJSON().content[0].content.some((n) => n.text === 'Second'));
  // The drops are handled in their order (a title is looked up before a link goes in): anything the
  // first had inserted would be in by now.
  assert.equal((await page.evaluate(() => window.notePage.pane.editor().getText())).replace('Second', ''), textBefore);
  assert.doesNotMatch(JSON.stringify(await docJSON(page)), /t4vlen:\/\/note\/host0001/);

  await openNote(page, 'target01');
  await page.waitForSelector('.linked-from:not([hidden])');
  assert.equal(await page.textContent('.linked-from-label'), 'Linked from');
  assert.equal(await page.$$eval('.linked-from-note', (els) => els.length), 30);
  assert.equal(await page.textContent('.linked-from-more'), '+15');
  await page.click('.linked-from-note >> nth=0');
  // A click opens the linking note.
  await page.waitForFunction(() => window.__fakeShell.calls().some((c) => c.cmd === 'note_get' && c.args.id === 'from0000'));
  session.takeProblems();
});

test('preview: in a narrow window the Insert menu is a bottom sheet that a late tap on its backdrop closes, an early one not', { skip }, async (t) => {
  const session = await openPane(t, { viewport: { width: 800, height: 700 } });
  const { page } = session;
  await seed(page, [{ id: 'narrow', title: 'Narrow', notebook: null, doc: docOf('text') }]);
  await openNote(page, 'narrow');
  // The page's clock is the test's from before the sheet opens.
  await session.holdClock();
  await page.click('.tb-insert');
  await page.waitForSelector('.tb-pop.tb-sheet');
  const labels = await page.$$eval('.tb-sheet .tb-menu-item', (els) => els.map((el) => el.textContent));
  assert.deepEqual(labels.slice(-4), ['Table 3 × 3', 'Checklist', 'Divider', 'Link…']);
  // A tap on the backdrop right after the opening one (a ghost of it) leaves the sheet open.
  await page.mouse.click(400, 50);
  assert.equal(await page.locator('.tb-sheet').count(), 1);
  await page.clock.runFor(400);
  await page.mouse.click(400, 50);
  await page.waitForSelector('.tb-sheet', { state: 'detached' });
  assert.equal(await page.$('.tb-sheet-backdrop'), null);
});
