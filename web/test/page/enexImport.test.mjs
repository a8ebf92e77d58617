// The ENEX import in Chromium under the production policy, with the fake shell: its file dialog
// answers .enex paths, its ENEX reader is a small script (fixtures/enexImport.js), and notebooks,
// tags, search and the written notes live in the preview's in-memory vault. The native menu's
// "menu-import-enex" starts each import, as in the program.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { startRequestLog } from '../support/requestLog.mjs';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness({ fixtures: { enexImport: 'fixtures/enexImport.js' } });

const MB = 1048576;
const PNG_MD5 = '0cc175b9c0f1b6a831c399e269772661';
const PDF_MD5 = '92eb5ffee6ae2fec3ad71c777531578f';
const LOST_MD5 = '4a8a08f09d37b73795649038408b5f33';
const day = (n) => Date.UTC(2024, 0, 1) + n * 86400000;

const RICH_ENML = `<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE en-note SYSTEM "http://xml.evernote.com/pub/enml2.dtd">
<en-note><h1>Reading list</h1>
<div><b>Bold</b> <span style="--en-highlight:green">marked</span> <span style="color:rgb(200, 0, 0)">red</span> <font face="Georgia">serif</font></div>
<ul><li>first</li><li>second</li></ul>
<div><en-todo checked="true"/>done</div><div><en-todo/>open</div>
<table><tr><th>Key</th><th>Value</th></tr><tr><td>a</td><td>1</td></tr></table>
<div style="--en-codeblock:true"><div>let x = 1;</div></div>
<div>Picture: <en-media hash="${PNG_MD5}" type="image/png"/></div>
<div>Secret: <en-crypt hint="the usual">U2FsdGVk</en-crypt> and <en-media hash="${LOST_MD5}" type="audio/mpeg"/></div>
<div><a href="https://example.org/source">source</a></div></en-note>`;

function richNote() {
  return {
    title: 'Rich note',
    enml: RICH_ENML,
    created: day(0),
    updated: day(3),
    tags: ['  CRYPTO ', 'Imported stuff'],
    attrs: { 'source-url': 'https://example.org/page', 'source-application': 'web.clip7', 'content-class': 'evernote.clip', 'subject-date': '20231231T235959Z' },
    resources: [
      { sha256: 'a'.repeat(64), md5: PNG_MD5, mime: 'image/png', name: 'pic.png', size: 120, width: 8, height: 8, missing: false, ocr: null, sourceUrl: 'https://example.org/pic.png' },
      { sha256: 'b'.repeat(64), md5: PDF_MD5, mime: 'application/pdf', name: 'paper.pdf', size: 4096, width: null, height: null, missing: false, ocr: null, sourceUrl: null },
    ],
    warnings: ['attachment 3 has no <data>'],
  };
}

// 30 notes: the rich one, 28 plain ones with dates, and one without dates.
function readingList() {
  const notes = [richNote()];
  for (let i = 1; i <= 28; i++) {
    notes.push({ title: `Book ${i}`, enml: `<en-note><div>Book number ${i}</div></en-note>`, created: day(i), updated: day(i), tags: [], attrs: {}, resources: [], warnings: [] });
  }
  notes.push({ title: '', enml: '<en-note></en-note>', created: null, updated: null, tags: ['imported STUFF'], attrs: {}, resources: [], warnings: [] });
  return { total: 3 * MB, notes };
}

async function openImportPage(t) {
  const session = await harness.open(t, { path: '/fixtures/enexImport/', shell: { answers: {} } });
  await session.page.evaluate(() => window.enexPage.ready);
  return session;
}

async function setFiles(session, files) {
  await session.page.evaluate((entries) => {
    for (const [path, file] of entries) window.enexFiles.set(path, file);
  }, Object.entries(files));
}

// Fires the menu item with the dialog's answer queued; answers once the import is over. The import
// marks the page busy from its start to its end (even when no file is chosen); the marks are counted
// as they come, so an import that starts and ends between two looks is seen all the same.
// `whileRunning` (optional) runs once the import has started.
async function importFromMenu(session, answer, whileRunning) {
  const { page } = session;
  const before = await page.evaluate(() => {
    if (!window.importMarks) {
      window.importMarks = { started: 0, ended: 0 };
      new MutationObserver((records) => {
        // Only the import marks this page busy: a mark set starts one, a mark taken away ends it.
        for (const record of records) {
          if (record.oldValue === 'import') window.importMarks.ended += 1;
          else window.importMarks.started += 1;
        }
      }).observe(document.body, { attributes: true, attributeFilter: ['data-busy'], attributeOldValue: true });
    }
    return { ...window.importMarks };
  });
  await session.shell.queueDialog(answer);
  await session.shell.emit('menu-import-enex', null);
  await page.waitForFunction((n) => window.importMarks.started > n, before.started);
  if (whileRunning) await whileRunning();
  await page.waitForFunction((n) => window.importMarks.ended > n, before.ended);
}

const toastText = (session) => session.page.evaluate(() => {
  const el = document.querySelector('.toast.show');
  return el ? { text: el.textContent, err: el.classList.contains('err') } : null;
});

// The calls of the import (the metadata reload after it left out).
const IMPORT_CALLS = /^(plugin:dialog|enex_|notebooks_list$|tags_list$|notebook_save$|tag_save$|search$)/;
// The note list's own loads of its page (every note, newest change first), not the import's.
const listLoad = (c) => c.cmd === 'search' && c.args.query === '' && c.args.sort === 'updated';
const importCalls = async (session) => (await session.shell.calls()).filter((c) => !listLoad(c));
const callNames = async (session) => (await importCalls(session)).map((c) => c.cmd).filter((c) => IMPORT_CALLS.test(c));

async function notesOf(session, notebookId) {
  return session.page.evaluate(async (id) => {
    const page = await window.enexPage.preview('search', { query: '', sort: 'created', desc: false, offset: 0, limit: 1000 });
    const items = page.items.filter((item) => item.notebook === id);
    return Promise.all(items.map((item) => window.enexPage.preview('note_get', { id: item.id })));
  }, notebookId);
}

test('a whole import: notebook, notes with their formatting, progress, toast and remarks; the same file again skips', { skip }, async (t) => {
  const session = await openImportPage(t);
  // The reader answers the first batch, then waits for the test: the dialog shows the first 25.
  await session.page.evaluate(() => window.enexPage.hold(1));
  await setFiles(session, { '/home/user/Export/Reading list.enex': readingList() });
  await importFromMenu(session, ['/home/user/Export/Reading list.enex'], async () => {
    await session.page.waitForFunction(() => /25 notes/.test(document.querySelector('.progress-text')?.textContent || ''));
    assert.equal(await session.page.locator('.modal-title').textContent(), 'Importing from Evernote');
    await session.screenshot('enex-import-progress');
    await session.page.evaluate(() => window.enexPage.release());
  });

  const calls = await session.shell.calls();
  const dialog = calls.find((c) => c.cmd === 'plugin:dialog|open');
  assert.deepEqual(dialog.args.options, { multiple: true, title: 'Choose Evernote export files', filters: [{ name: 'Evernote export', extensions: ['enex'] }] });
  const names = await callNames(session);
  assert.deepEqual(names.slice(0, 6), ['plugin:dialog|open', 'notebooks_list', 'tags_list', 'enex_open', 'notebook_save', 'search']);
  assert.deepEqual(names.filter((n) => n === 'enex_next').length, 2, 'batches of 25');
  assert.ok(names.lastIndexOf('enex_close') > names.lastIndexOf('enex_commit'), 'the file is closed at its end');
  assert.deepEqual(calls.filter((c) => c.cmd === 'tag_save').map((c) => c.args.tag.name), ['Imported stuff'], 'crypto matched across case and spaces; the new tag made once');
  assert.deepEqual(calls.find((c) => c.cmd === 'notebook_save').args, { notebook: { id: '', name: 'Reading list', stack: null } });

  assert.deepEqual(await session.page.evaluate(() => window.enexPage.progressSeen), [
    'Reading list: 0 notes, 0.0 of 3.0 MB',
    'Reading list: 25 notes, 2.5 of 3.0 MB',
    'Reading list: 30 notes, 3.0 of 3.0 MB',
  ]);
  assert.equal(await session.page.locator('.progress-track').count(), 0, 'the progress dialog is closed');
  assert.deepEqual(await toastText(session), { text: '✓ 30 notes imported into Reading list', err: false });

  // The remarks dialog lists both remarks of the rich note.
  const rows = await session.page.locator('.modal.enc-modal .import-warning').allTextContents();
  assert.deepEqual(rows, [
    'Reading list / Rich noteattachment 3 has no <data>',
    `Reading list / Rich noteen-media ${LOST_MD5} (audio/mpeg): the ENEX has no attachment with this md5`,
  ]);
  assert.equal(await session.page.locator('.modal.enc-modal .modal-title').textContent(), 'Imported with remarks');
  assert.equal(await session.page.locator('.modal.enc-modal .modal-text').textContent(),
    '1 note came in with something missing. The notes are there; this is what could not be carried over.');
  await session.screenshot('enex-import-remarks');
  await session.page.mouse.down({ button: 'left' });
  await session.page.mouse.click(5, 5);
  assert.equal(await session.page.locator('.modal-overlay').count(), 0, 'a press outside closes the remarks');

  // What was written.
  const notebooks = await session.page.evaluate(() => window.enexPage.preview('notebooks_list', {}));
  const notebook = notebooks.find((nb) => nb.name === 'Reading list');
  const notes = await notesOf(session, notebook.id);
  assert.equal(notes.length, 30);
  const tags = await session.page.evaluate(() => window.enexPage.preview('tags_list', {}));
  const tagName = (id) => tags.find((tag) => tag.id === id).name;
  const rich = notes.find((n) => n.title === 'Rich note');
  assert.deepEqual(rich.tags.map(tagName), ['crypto', 'Imported stuff']);
  assert.equal(rich.created, Date.UTC(2024, 0, 1));
  assert.deepEqual(rich.source, { url: 'https://example.org/page', application: 'web.clip7', kind: 'evernote' });
  assert.deepEqual(rich.evernote.subjectDate, Date.UTC(2023, 11, 31, 23, 59, 59));
  assert.equal(rich.evernote.contentClass, 'evernote.clip');
  assert.deepEqual(rich.resources.map((r) => [r.name, r.md5, r.missing, 'sourceUrl' in r]), [
    ['pic.png', PNG_MD5, false, false], ['paper.pdf', PDF_MD5, false, false], [null, LOST_MD5, true, false],
  ]);
  const types = rich.doc.content.map((n) => n.type);
  assert.deepEqual(types, ['heading', 'paragraph', 'bulletList', 'taskList', 'table', 'codeBlock', 'paragraph', 'paragraph', 'paragraph', 'paragraph']);
  const inline = rich.doc.content[1].content;
  assert.deepEqual(inline.map((n) => [n.text, (n.marks || []).map((m) => m.type + (m.attrs ? `:${m.attrs.color || m.attrs.fontFamily}` : ''))]), [
    ['Bold', ['bold']], [' ', []], ['marked', ['highlight:#b7f7d1']], [' ', []], ['red', ['textStyle:rgb(200, 0, 0)']], [' ', []], ['serif', ['textStyle:Georgia']],
  ]);
  assert.deepEqual(rich.doc.content[3].content.map((item) => item.attrs.checked), [true, false]);
  assert.deepEqual(rich.doc.content[6].content[1], { type: 'image', attrs: { src: null, alt: null, title: null, width: null, height: null, blob: 'a'.repeat(64) } });
  assert.deepEqual(rich.doc.content[7].content.filter((n) => n.type !== 'text'), [
    { type: 'encrypted', attrs: { cipher: 'AES', hint: 'the usual', text: 'U2FsdGVk' } },
    { type: 'attachment', attrs: { blob: `md5:${LOST_MD5}`, name: 'attachment', mime: 'audio/mpeg', size: null } },
  ]);
  // The PDF the body never names comes last, as a card.
  assert.deepEqual(rich.doc.content[9].content, [{ type: 'attachment', attrs: { blob: 'b'.repeat(64), name: 'paper.pdf', mime: 'application/pdf', size: 4096 } }]);
  const undated = notes.find((n) => n.title === 'Untitled');
  assert.deepEqual(undated.tags.map(tagName), ['Imported stuff']);

  // Again: only the note without dates comes in a second time.
  await importFromMenu(session, ['/home/user/Export/Reading list.enex']);
  assert.deepEqual(await toastText(session), {
    text: '✓ 1 note imported into Reading list 29 notes were already in the archive and were skipped',
    err: false,
  });
  assert.equal((await notesOf(session, notebook.id)).length, 31);
  const saves = (await session.shell.calls()).filter((c) => c.cmd === 'notebook_save' || c.cmd === 'tag_save');
  assert.equal(saves.length, 2, 'the second import made no notebook and no tag');
});

test('a notebook in another letter case is reused; several files report their place in the progress', { skip }, async (t) => {
  const session = await openImportPage(t);
  const one = (title) => ({ total: 2 * MB, notes: [{ title, enml: '<en-note><div>x</div></en-note>', created: day(1), updated: day(1), tags: ['TRAVEL-ish'], attrs: {}, resources: [], warnings: [] }] });
  await setFiles(session, { '/tmp/travel.ENEX': one('Lisbon'), '/tmp/.enex': one('Nameless') });
  await importFromMenu(session, ['/tmp/travel.ENEX', '/tmp/.enex']);
  const calls = await importCalls(session);
  assert.deepEqual(calls.filter((c) => c.cmd === 'notebook_save').map((c) => c.args.notebook.name), ['Evernote']);
  assert.deepEqual(calls.filter((c) => c.cmd === 'search').map((c) => c.args), [
    { query: 'notebook:"travel"', sort: 'created', desc: false, offset: 0, limit: 500 },
    { query: 'notebook:"Evernote"', sort: 'created', desc: false, offset: 0, limit: 500 },
  ]);
  assert.deepEqual(calls.filter((c) => c.cmd === 'tag_save').length, 1, 'the new tag is made once for both files');
  const notebooks = await session.page.evaluate(() => window.enexPage.preview('notebooks_list', {}));
  const travel = notebooks.filter((nb) => nb.name.toLowerCase() === 'travel');
  assert.equal(travel.length, 1);
  assert.ok((await notesOf(session, travel[0].id)).some((n) => n.title === 'Lisbon'));
  assert.deepEqual(await toastText(session), { text: '✓ 2 notes imported into travel, Evernote', err: false });
  assert.deepEqual(await session.page.evaluate(() => window.enexPage.progressSeen), [
    'file 1 of 2, travel: 0 notes, 0.0 of 2.0 MB',
    'file 1 of 2, travel: 1 note, 2.0 of 2.0 MB',
    'file 2 of 2, Evernote: 0 notes, 0.0 of 2.0 MB',
    'file 2 of 2, Evernote: 1 note, 2.0 of 2.0 MB',
  ]);
  assert.equal(await session.page.locator('.modal-overlay').count(), 0, 'no remarks, no dialog');
});

test('a batch too deep for the back end goes in note by note; any other failure stops with the file closed', { skip }, async (t) => {
  const session = await openImportPage(t);
  const plain = (title) => ({ title, enml: `<en-note><div>${title}</div></en-note>`, created: day(2), updated: day(2), tags: [], attrs: {}, resources: [], warnings: [] });
  await setFiles(session, { '/tmp/Deep.enex': { total: 1000, notes: [plain('First'), plain('Deep one'), plain('Last')] } });
  await importFromMenu(session, ['/tmp/Deep.enex']);
  const commits = (await session.shell.calls()).filter((c) => c.cmd === 'enex_commit').map((c) => c.args.notes.map((n) => n.title));
  assert.deepEqual(commits, [['First', 'Deep one', 'Last'], ['First'], ['Deep one'], ['Last']]);
  assert.deepEqual(await toastText(session), { text: '✓ 2 notes imported into Deep', err: false });
  assert.deepEqual(await session.page.locator('.import-warning').allTextContents(), ['Deep / Deep oneThe note could not be saved: note too deeply nested: Deep one']);
  await session.page.click('.modal.enc-modal .btn');
  assert.equal(await session.page.locator('.modal-overlay').count(), 0);

  await session.shell.fail('enex_commit', 'writing notes/ab/abc/note.json: No space left on device');
  await setFiles(session, { '/tmp/Full.enex': { total: 1000, notes: [plain('Anything')] } });
  await importFromMenu(session, ['/tmp/Full.enex']);
  assert.deepEqual(await toastText(session), { text: 'writing notes/ab/abc/note.json: No space left on device', err: true });
  assert.equal(await session.page.locator('.modal-overlay').count(), 0, 'no progress dialog left open');
  assert.equal((await callNames(session)).at(-1), 'enex_close');
});

test('a file that cannot be opened leaves no notebook behind', { skip }, async (t) => {
  const session = await openImportPage(t);
  await session.shell.fail('enex_open', 'enex_open: not available yet');
  await importFromMenu(session, ['/tmp/New notebook.enex']);
  assert.deepEqual(await toastText(session), { text: 'enex_open: not available yet', err: true });
  const names = await callNames(session);
  assert.ok(!names.includes('notebook_save'));
  assert.deepEqual(names.slice(-2), ['enex_open', 'enex_close']);
  assert.equal(await session.page.locator('.modal-overlay').count(), 0);
  assert.equal(await session.page.evaluate(() => document.body.dataset.busy ?? null), null);

  // No file chosen: nothing happens at all.
  const before = (await callNames(session)).length;
  await importFromMenu(session, null);
  assert.deepEqual((await callNames(session)).slice(before), ['plugin:dialog|open']);
});

test('an ENML body is parsed inert: no request for its picture, no handler runs, no policy violation', { skip }, async (t) => {
  const { requests, url: address } = await startRequestLog(t);
  const url = address('/pixel.png');
  const session = await openImportPage(t);
  const doc = await session.page.evaluate(async (src) => {
    window.ran = 0;
    const enml = `<en-note><div><img src="${src}" onerror="window.ran++"/><img src="${src}?2" onload="window.ran++"/>`
      + '<svg><script>window.ran++</script></svg><iframe src="/index.html"></iframe></div></en-note>';
    const { html } = window.enexPage.convertEnml(enml, { media: new Map() });
    const parsed = window.enexPage.htmlToJSON(`${html}<img src="${src}?3" onerror="window.ran++">`);
    // A picture of the test's own from the same server, asked for after the parse: the policy
    // refuses it and reports it. Reports come in the order of the refusals, so once this one is in,
    // a picture the parse had asked for would have been reported before it.
    new Image().src = src.replace('/pixel.png', '/control.png');
    // The page's own pictures (the header's logo) are not the body's.
    return { parsed, ran: window.ran, frames: document.querySelectorAll('iframe, img:not(.logo-mascot)').length };
  }, url);
  // The refusal shows in the console first, then as the policy's event.
  await session.problemsCame((problems) => problems.some((p) => p.startsWith('policy violation') && p.includes('/control.png')));
  assert.deepEqual(session.takeProblems().filter((p) => !p.includes('/control.png')), [], 'only the control picture was refused');
  assert.deepEqual(requests, []);
  assert.equal(doc.ran, 0);
  assert.equal(doc.frames, 0, 'nothing of the body reached the page');
  const images = doc.parsed.content.flatMap((block) => block.content || []).filter((n) => n.type === 'image');
  assert.deepEqual(images.map((n) => n.attrs.src), [url, `${url}?2`, `${url}?3`]);
});
