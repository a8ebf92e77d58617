// The note pane in Chromium under the production policy: in preview mode (the preview back end
// answers and forgets edits on reload) and with the fake shell where a failure or a locked note is
// needed. A row of buttons stands in for the note list (fixtures/notePane.js).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness({ fixtures: { notePane: 'fixtures/notePane.js' } });

const para = (text) => ({ type: 'paragraph', content: [{ type: 'text', text }] });
const docOf = (...texts) => ({ type: 'doc', content: texts.map(para) });

async function openPane(t, options = {}) {
  const session = await harness.open(t, { path: '/fixtures/notePane/', ...options });
  const { page } = session;
  await page.evaluate(() => window.notePage.ready);
  const notebooks = await page.evaluate(() => window.notePage.previewInvoke('notebooks_list', {}));
  const tags = await page.evaluate(() => window.notePage.previewInvoke('tags_list', {}));
  return { session, page, notebooks, tags };
}

const seed = (page, notes) => page.evaluate((list) => window.notePage.seed(list), notes);
const clickNote = (page, id) => page.click(`nav button[data-id="${id}"]`);
const paneTitle = (page) => page.inputValue('.np-title');
const editorText = (page) => page.textContent('.note-content');
const status = (page) => page.textContent('.np-status');

test('preview: open, type, autosave, open another note and back', { skip }, async (t) => {
  const { page, session, notebooks, tags } = await openPane(t);
  const nb = notebooks[0];
  await seed(page, [
    { id: 'note-a', title: 'Alpha plans', notebook: nb.id, tags: [tags[0].id], doc: docOf('First line'), updated: Date.UTC(2026, 0, 3) },
    { id: 'note-b', title: 'Beta', notebook: nb.id, doc: docOf('Other note') },
  ]);
  await clickNote(page, 'note-a');
  await page.waitForSelector('.note-content');
  assert.equal(await paneTitle(page), 'Alpha plans');
  assert.equal(await page.$eval('.np-notebook', (s) => s.selectedOptions[0].textContent), nb.name);
  assert.match(await page.textContent('.np-tags'), new RegExp(tags[0].name));
  assert.match(await page.textContent('.np-dates'), /Updated/);
  await page.waitForFunction(() => document.querySelector('.np-status').textContent === 'All changes saved');

  await page.click('.note-content');
  await page.keyboard.press('End');
  await page.keyboard.type(' and more');
  // The statuses are recorded as the pane shows them: a slow test may look only after the save.
  await page.waitForFunction(() => document.querySelector('.np-status').textContent === 'All changes saved');
  const seen = await page.evaluate(() => window.notePage.statuses.slice(-3));
  assert.deepEqual(seen, ['Unsaved changes', 'Saving…', 'All changes saved']);
  await session.screenshot('note-pane-preview');

  await clickNote(page, 'note-b');
  await page.waitForFunction(() => document.querySelector('.np-title').value === 'Beta');
  await clickNote(page, 'note-a');
  await page.waitForFunction(() => document.querySelector('.np-title').value === 'Alpha plans');
  assert.match(await editorText(page), /First line and more/);
});

test('preview: a change taken back saves nothing; three quick opens show the third', { skip }, async (t) => {
  const { page } = await openPane(t);
  await seed(page, [1, 2, 3, 4].map((n) => ({ id: `q${n}`, title: `Quick ${n}`, notebook: null, doc: docOf(`Body ${n}`) })));
  await clickNote(page, 'q1');
  await page.waitForFunction(() => document.querySelector('.np-status').textContent === 'All changes saved');
  const savesBefore = await page.evaluate(() => window.notePage.statuses.filter((s) => s === 'Saving…').length);
  await page.click('.note-content');
  await page.keyboard.type('x');
  await page.keyboard.press('Backspace');
  // The quiet time after the last change is over and the pane has decided (no timer, nothing dirty).
  await page.waitForFunction(() => {
    const { timer, dirty, saving } = window.notePage.pane.state;
    return timer === null && !dirty && !saving;
  });
  assert.equal(await page.evaluate(() => window.notePage.statuses.filter((s) => s === 'Saving…').length), savesBefore);
  assert.equal(await status(page), 'All changes saved');

  await page.evaluate(() => {
    for (const id of ['q2', 'q3', 'q4']) window.notePage.publish('open', id);
  });
  // The opens are answered in the order asked: once the third shows and has settled, the answers
  // to the first two have come and gone.
  await page.waitForFunction(() => document.querySelector('.np-title').value === 'Quick 4'
    && window.notePage.pane.state.settled && window.notePage.pane.state.note.id === 'q4');
  assert.equal(await paneTitle(page), 'Quick 4');
  assert.match(await editorText(page), /Body 4/);
  assert.equal(await page.evaluate(() => window.notePage.uiState.openNoteId), 'q4');
});

test('preview: a trashed note opens read-only with Restore; an internal link opens its note', { skip }, async (t) => {
  const { page } = await openPane(t);
  await seed(page, [
    { id: 'trashed', title: 'Old', notebook: null, doc: docOf('In the bin'), deletedAt: Date.UTC(2026, 0, 4) },
    { id: 'linker', title: 'Linker', notebook: null, doc: { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'go there', marks: [{ type: 'link', attrs: { href: 't4vlen://note/TRASHED' } }] }] }] } },
  ]);
  await clickNote(page, 'trashed');
  await page.waitForSelector('.np-banner:not([hidden])');
  assert.match(await page.textContent('.np-banner'), /This note is in Trash/);
  assert.equal(await page.getAttribute('.note-content', 'contenteditable'), 'false');
  await page.click('.np-banner button');
  await page.waitForFunction(() => document.querySelector('.note-content')?.getAttribute('contenteditable') === 'true');
  assert.equal(await page.isHidden('.np-banner'), true);
  await page.click('.np-trash');
  await page.waitForFunction(() => document.querySelector('.toast.show')?.textContent === '✓ Moved to Trash');
  await page.waitForSelector('.np-empty:not([hidden])');
  assert.equal(await page.evaluate(() => window.notePage.uiState.openNoteId), null);

  await clickNote(page, 'linker');
  await page.waitForFunction(() => document.querySelector('.np-title').value === 'Linker');
  await page.evaluate(() => {
    window.notePage.previewInvoke('note_save', { note: { id: 'TRASHED', format: 't4vlen-note', v: 1, title: 'Upper', doc: { type: 'doc', content: [{ type: 'paragraph' }] }, tags: [], notebook: null } });
  });
  await page.click('.note-content a');
  await page.waitForFunction(() => document.querySelector('.np-title').value === 'Upper');
});

test('fake shell: a failing save keeps the note open; a conflict copy takes over', { skip }, async (t) => {
  const { page, session } = await openPane(t, { shell: { answers: {} } });
  await seed(page, [
    { id: 'keep', title: 'Keep me', notebook: null, doc: docOf('Stays') },
    { id: 'other', title: 'Other', notebook: null, doc: docOf('Elsewhere') },
  ]);
  await clickNote(page, 'keep');
  await page.waitForFunction(() => document.querySelector('.np-status').textContent === 'All changes saved');
  await page.evaluate(() => window.notePage.override('note_save', () => Promise.reject('disk full')));
  await page.click('.note-content');
  await page.keyboard.type('!');
  await clickNote(page, 'other');
  await page.waitForFunction(() => /The open note was not saved, so it stays open/.test(document.querySelector('.toast')?.textContent || ''));
  assert.equal(await paneTitle(page), 'Keep me');
  assert.match(await status(page), /Not saved/);

  await page.evaluate(() => window.notePage.override('note_save', ({ note }) => ({ ...note, id: 'keep-copy', title: 'Keep me (copy)', conflictCopy: true, conflictOf: 'keep', updated: Date.now() })));
  await page.click('.note-content');
  await page.keyboard.type('?');
  await page.waitForFunction(() => document.querySelector('.np-title').value === 'Keep me (copy)');
  await page.evaluate(() => window.notePage.override('note_save', null));
  const savesSoFar = async () => (await session.shell.calls()).filter((c) => c.cmd === 'note_save');
  const before = (await savesSoFar()).length;
  await page.keyboard.type('#');
  await page.waitForFunction((n) => window.__fakeShell.calls().filter((c) => c.cmd === 'note_save').length > n, before);
  await page.waitForFunction(() => !window.notePage.pane.state.saving);
  const saves = await savesSoFar();
  assert.equal(saves.length, before + 1, JSON.stringify(await page.evaluate(() => [window.notePage.statuses, document.activeElement.className, document.querySelector('.note-content').textContent])));
  assert.equal(saves.at(-1).args.note.id, 'keep-copy');
  session.takeProblems();
});

test('fake shell: an unknown node opens read-only with the schema banner and is never saved; titles-only needs no note_get', { skip }, async (t) => {
  const { page, session } = await openPane(t, { shell: { answers: {} } });
  await seed(page, [{ id: 'odd', title: 'Odd', notebook: null, doc: { type: 'doc', content: [para('Visible'), { type: 'whiteboard', content: [para('hidden')] }] } }]);
  await clickNote(page, 'odd');
  await page.waitForSelector('.np-banner:not([hidden])');
  assert.match(await page.textContent('.np-banner'), /content outside the editor schema/);
  assert.equal(await page.getAttribute('.note-content', 'contenteditable'), 'false');
  assert.equal(await page.isDisabled('.np-title'), true);
  assert.doesNotMatch(await editorText(page), /hidden/);
  await page.evaluate(() => window.notePage.publish('saveNow'));
  // Nothing is waiting to be saved: no quiet-time timer, no save running, nothing dirty.
  await page.waitForFunction(() => {
    const { timer, dirty, saving } = window.notePage.pane.state;
    return timer === null && !dirty && !saving;
  });
  assert.equal((await session.shell.calls()).filter((c) => c.cmd === 'note_save').length, 0);

  await page.evaluate(() => window.notePage.uiState.remote.set('far', { title: 'Far away', notebook: null, summary: 'Only the start' }));
  const before = (await session.shell.calls()).length;
  await page.evaluate(() => window.notePage.publish('open', 'far'));
  await page.waitForSelector('.np-titles-only');
  assert.match(await page.textContent('.np-titles-only'), /Only the title and the summary are on this device/);
  assert.equal((await session.shell.calls()).slice(before).filter((c) => c.cmd === 'note_get').length, 0);
});

test('fake shell: a note locked with its own password', { skip }, async (t) => {
  const { page } = await openPane(t, { shell: { answers: { note_lock_touch: null } } });
  await seed(page, [{ id: 'locked', title: 'Secret plans', notebook: null, doc: docOf('Plain inside') }]);
  await page.evaluate(() => {
    let open = false;
    window.notePage.override('note_get', async ({ id }) => {
      const note = await window.notePage.previewInvoke('note_get', { id });
      if (id !== 'locked') return note;
      return open ? { ...note, lockedView: true, lockKind: 'own' } : { id, title: note.title, locked: true, lockKind: 'own' };
    });
    window.notePage.override('note_unlock', ({ password }) => {
      if (password !== 'right') return Promise.reject('wrong password');
      open = true;
      return null;
    });
  });
  await clickNote(page, 'locked');
  await page.waitForSelector('.np-unlock');
  assert.match(await page.textContent('.np-unlock'), /Encrypted with its own password/);
  await page.fill('.np-unlock-password', 'wrong');
  await page.press('.np-unlock-password', 'Enter');
  await page.waitForFunction(() => document.querySelector('.np-unlock-message').textContent === '⚠ Wrong password');
  await page.fill('.np-unlock-password', 'right');
  await page.press('.np-unlock-password', 'Enter');
  await page.waitForSelector('.np-banner:not([hidden])');
  assert.match(await page.textContent('.np-banner'), /Single notes are no longer encrypted\./);
  const buttons = await page.$$eval('.np-banner button', (list) => list.map((b) => b.textContent));
  assert.deepEqual(buttons, ['Remove encryption', 'Lock now']);
  assert.match(await editorText(page), /Plain inside/);
});

test('preview: Pin, Move to notebook, view only, page background and Copy internal link', { skip }, async (t) => {
  const { page, notebooks } = await openPane(t);
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  const [home, target] = notebooks;
  await seed(page, [{ id: 'acts', title: 'Actions', notebook: home.id, doc: docOf('Act on me') }]);
  await clickNote(page, 'acts');
  await page.waitForFunction(() => document.querySelector('.np-status').textContent === 'All changes saved');
  const menuRow = async (label) => {
    await page.click('.np-more');
    await page.click(`.ctx-menu .ctx-item:has-text("${label}")`);
  };
  const toastText = () => page.waitForFunction(() => document.querySelector('.toast.show')?.textContent).then((h) => h.jsonValue());

  await menuRow('Pin to the top');
  assert.equal(await toastText(), '✓ Pinned to the top');
  assert.equal((await page.evaluate(() => window.notePage.previewInvoke('note_get', { id: 'acts' }))).pinned, true);

  await page.click('.np-more');
  await page.click('.ctx-menu .ctx-item:has-text("Move to notebook")');
  await page.click(`.ctx-menu >> nth=1 >> .ctx-item:has-text("${target.name}")`);
  await page.waitForFunction((name) => document.querySelector('.toast.show')?.textContent === `✓ Moved to ${name}`, target.name);
  await page.waitForFunction(() => document.querySelector('.np-status').textContent === 'All changes saved');
  assert.equal((await page.evaluate(() => window.notePage.previewInvoke('note_get', { id: 'acts' }))).notebook, target.id);
  assert.equal(await page.inputValue('.np-notebook'), target.id);

  await menuRow('Copy internal link');
  await page.waitForFunction(() => document.querySelector('.toast.show')?.textContent === '✓ Link copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 't4vlen://note/acts');

  await page.click('.np-view-only');
  await page.waitForFunction(() => document.querySelector('.toast.show')?.textContent === 'View only: editing is off');
  assert.equal(await page.getAttribute('.note-content', 'contenteditable'), 'false');
  await page.click('.np-more');
  const pinRow = page.locator('.ctx-menu .ctx-item:has-text("Unpin from the top")');
  assert.equal(await pinRow.getAttribute('aria-disabled'), 'true');
  assert.equal(await pinRow.getAttribute('title'), 'This note is read only');
  await page.keyboard.press('Escape');
  await page.click('.np-view-only');
  await page.waitForFunction(() => document.querySelector('.note-content').getAttribute('contenteditable') === 'true');

  assert.equal(await page.textContent('.np-paper'), 'Light page');
  await page.click('.np-paper');
  assert.equal(await page.textContent('.np-paper'), 'Dark page');
  assert.equal(await page.evaluate(() => document.querySelector('.np-scroll').classList.contains('paper-light')), true);
  assert.equal(await page.evaluate(() => localStorage.getItem('t4vlen.paper')), 'light');
});
