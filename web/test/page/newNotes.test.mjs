// New notes in Chromium under the production policy, on the search fixture page: the notebook of a
// new note and the tidying away of an untouched one against the preview back end; "My notebook",
// the sweep of empty notes, files turned into notes and the phone's empty vault under the fake shell.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness({ fixtures: { searchProbe: 'fixtures/searchProbe.js' } });

const DEMO_VAULT = { 't4vlen.mock.vault': '/Users/demo/Documents/ORVIK Archive' };

async function open(t, { query = '', shell } = {}) {
  const session = await harness.open(t, { path: `/fixtures/searchProbe/${query}`, viewport: { width: 1280, height: 800 }, localStorage: DEMO_VAULT, shell });
  await session.page.waitForSelector('#app[data-ready="yes"]');
  return session;
}

const opened = (page) => page.evaluate(() => probe.heard('open'));
const calls = async (session, cmd) => (await session.shell.calls()).filter((c) => c.cmd === cmd).map((c) => c.args);

async function newNoteId(page) {
  const before = (await opened(page)).length;
  await page.evaluate(() => probe.publish('newNote'));
  await page.waitForFunction((n) => probe.heard('open').length > n, before);
  return (await opened(page)).at(-1);
}

test('a new note lands in the notebook in view; left untouched it is deleted, typed into and emptied it stays', { skip }, async (t) => {
  const { page } = await open(t);
  await page.waitForSelector('.note-card:not(.skeleton)');
  await page.waitForFunction(() => probe.uiState.metaLoaded);
  const [inView, preferred] = await page.evaluate(() => probe.uiState.notebooks.slice(0, 2).map((nb) => ({ id: nb.id, name: nb.name })));
  await page.evaluate((id) => probe.patch((s) => { s.newNotebook = id; }), preferred.id);
  await page.evaluate((name) => probe.publish('query', `notebook:"${name.replace(/"/g, '""')}"`), inView.name);
  const first = await newNoteId(page);
  assert.equal((await page.evaluate((id) => probe.api.noteGet(id), first)).notebook, inView.id, 'the notebook in view, not the setting');
  await page.waitForFunction((id) => document.querySelector('.vrow[data-index="0"] .note-card')?.dataset.id === id || probe.uiState.openNoteId === id, first);

  // Another note opens: the untouched new note goes to Trash and is deleted for good.
  const other = await page.evaluate(() => probe.api.searchNotes('', 'updated', true, 0, 5).then((r) => r.items.find((i) => i.title).id));
  await page.evaluate((id) => probe.publish('open', id), other);
  await page.waitForFunction((id) => probe.api.noteGet(id).then(() => false, () => true), first);

  // A note typed into and emptied again was changed: it stays.
  const second = await newNoteId(page);
  await page.evaluate(async (id) => {
    const note = await probe.api.noteGet(id);
    const typed = await probe.api.noteSave({ ...note, doc: { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'x' }] }] } });
    // A save stamps the time: the last one must come after the note was made for it to count.
    while (Date.now() <= note.created) await new Promise((r) => setTimeout(r, 1));
    await probe.api.noteSave({ ...typed, doc: { type: 'doc', content: [{ type: 'paragraph' }] } });
  }, second);
  // Leaving the new note first settles it in the pane, then reads it and decides.
  await page.evaluate(() => {
    const settle = probe.appHooks.settleNote;
    probe.appHooks.settleNote = async (id) => {
      const done = await settle(id);
      probe.events.push({ topic: 'settled', detail: id });
      return done;
    };
  });
  await page.evaluate((id) => probe.publish('open', id), other);
  await page.waitForFunction((id) => probe.heard('settled').includes(id), second);
  // The preview answers in the order asked: a reading asked now comes after the one that decides,
  // and a second after anything the decision sent.
  await page.evaluate((id) => probe.api.noteGet(id), second);
  const kept = await page.evaluate((id) => probe.api.noteGet(id), second);
  assert.equal(kept.deletedAt, null);
});

test('with no notebook at all "My notebook" is made first', { skip }, async (t) => {
  const shell = {
    answers: {
      notebooks_list: [], tags_list: [], searches_list: [], favorites_list: [], search: { total: 0, items: [] },
      notebook_save: { id: 'nb-made', name: 'My notebook', stack: null },
      note_create: { id: 'note-1', title: '', notebook: 'nb-made', created: 1, updated: 1 },
    },
  };
  const session = await open(t, { shell });
  await session.page.evaluate(() => probe.publish('newNote'));
  await session.page.waitForFunction(() => probe.heard('open').length === 1);
  assert.deepEqual(await calls(session, 'notebook_save'), [{ notebook: { id: '', name: 'My notebook', stack: null } }]);
  assert.deepEqual(await calls(session, 'note_create'), [{ notebook: 'nb-made' }]);
  assert.equal(await session.page.evaluate(() => probe.uiState.openNoteId), 'note-1');
});

test('the sweep trashes old empty notes only: not recent ones, not one holding only an encrypted passage', { skip }, async (t) => {
  const now = Date.now();
  const card = (id, updated, change = {}) => ({
    id, title: '', notebook: 'nb1', notebookName: 'Inbox', tags: [], created: updated, updated, snippet: '', thumb: null,
    deletedAt: null, pinned: false, locked: false, remote: false, ...change,
  });
  const items = [
    card('empty-old', now - 600000),
    card('empty-recent', now - 30000),
    card('sealed-old', now - 600000),
    card('titled-old', now - 600000, { title: 'Plan' }),
  ];
  const shell = {
    answers: {
      notebooks_list: [{ id: 'nb1', name: 'Inbox', stack: null }], tags_list: [], searches_list: [], favorites_list: [],
      search: { total: items.length, items }, note_trash: null,
    },
  };
  const session = await open(t, { query: '?load=no', shell });
  const { page } = session;
  await page.evaluate((stamp) => {
    const doc = (node) => ({ type: 'doc', content: [node] });
    const notes = {
      'empty-old': { id: 'empty-old', title: '', tags: [], created: stamp - 600000, updated: stamp - 600000, doc: doc({ type: 'paragraph' }) },
      'sealed-old': { id: 'sealed-old', title: '', tags: [], created: stamp - 600000, updated: stamp - 600000, doc: doc({ type: 'encrypted', attrs: { cipher: 'AAAA' } }) },
    };
    window.__fakeShellRoute = (name, args) => (name === 'note_get' ? notes[args.id] : undefined);
    probe.publish('query', '');
  }, now);
  // The sweep is over when the list, refreshed after it, asks for its page again.
  await page.waitForFunction(() => {
    const cmds = window.__fakeShell.calls().map((c) => c.cmd);
    return cmds.filter((c) => c === 'note_get').length === 2 && cmds.lastIndexOf('search') > cmds.lastIndexOf('note_get');
  });
  assert.deepEqual((await calls(session, 'note_get')).map((a) => a.id), ['empty-old', 'sealed-old']);
  assert.deepEqual(await calls(session, 'note_trash'), [{ id: 'empty-old' }]);

  // Once per page: a second empty-query load sweeps nothing more. The count shows "…" from the
  // query until the load is in, and a sweep would have asked for its first note by then.
  await page.evaluate(() => probe.publish('query', ''));
  await page.waitForFunction(() => /\d/.test(document.querySelector('.list-count')?.textContent || ''));
  assert.equal((await calls(session, 'note_get')).length, 2);
});

const FILES_SHELL = {
  answers: {
    notebooks_list: [{ id: 'nb1', name: 'Inbox', stack: null }], tags_list: [], searches_list: [], favorites_list: [],
    search: { total: 0, items: [] }, note_get: { id: 'x', title: 'Filled', tags: [], doc: { type: 'doc', content: [] } }, log_ui: null,
  },
};

// note_create answers n1, n2, … and notes each creation in the page's shared log.
function routeCreations(page) {
  return page.evaluate(() => {
    let n = 0;
    window.__fakeShellRoute = (name) => {
      if (name !== 'note_create') return undefined;
      n += 1;
      const id = `n${n}`;
      probe.events.push({ topic: 'create', detail: id });
      return { id, title: '', notebook: 'nb1', created: n, updated: n };
    };
  });
}

test('files in mode each: one note per file, each receiving its file before the next is made', { skip }, async (t) => {
  const session = await open(t, { query: '?mount=list', shell: FILES_SHELL });
  const { page } = session;
  await routeCreations(page);
  await page.evaluate(() => {
    probe.setChoice({ mode: 'each', files: ['/docs/a.txt', '/docs/b.md', '/docs/c.docx'], title: 'docs' });
    probe.answerFilesInto(60);
    probe.clear();
    probe.publish('files', ['/docs']);
  });
  await page.waitForFunction(() => document.getElementById('toast')?.textContent === '✓ 3 notes created');
  const order = await page.evaluate(() => probe.events.filter((e) => ['create', 'filesInto', 'filesDone'].includes(e.topic)).map((e) => `${e.topic} ${e.detail.id ?? e.detail}`));
  assert.deepEqual(order, [
    'create n1', 'filesInto n1', 'filesDone n1',
    'create n2', 'filesInto n2', 'filesDone n2',
    'create n3', 'filesInto n3', 'filesDone n3',
  ]);
  assert.deepEqual(await page.evaluate(() => probe.heard('filesInto').map((d) => d.paths)), [['/docs/a.txt'], ['/docs/b.md'], ['/docs/c.docx']]);
  assert.deepEqual(await page.evaluate(() => probe.heard('choice')), [['/docs']]);
  assert.equal((await page.evaluate(() => probe.heard('saveNow'))).length, 1);
  assert.deepEqual(await calls(session, 'log_ui'), [{ line: 'folder import: 3 of 3 notes' }]);
  assert.equal(await page.$('.modal-overlay'), null, 'the progress dialog closed');
});

test('files: a drop before the notebooks loaded waits for them; one note for the choice "one"; a failed scan creates nothing', { skip }, async (t) => {
  await t.test('waiting, then the given paths when no choice is offered', async (t) => {
    const session = await open(t, { query: '?mount=list&meta=later', shell: FILES_SHELL });
    const { page } = session;
    await routeCreations(page);
    // The page's clock is the test's while the drop waits for the notebooks.
    await session.holdClock();
    await page.evaluate(() => probe.publish('files', ['/x/a.pdf', '/x/b.pdf']));
    await page.clock.runFor(700);
    assert.deepEqual(await calls(session, 'note_create'), [], 'nothing before the notebooks are in');
    await page.clock.resume();
    await page.evaluate(() => probe.reloadMeta());
    await page.waitForFunction(() => probe.heard('filesInto').length === 1);
    assert.deepEqual(await page.evaluate(() => probe.heard('filesInto')), [{ id: 'n1', paths: ['/x/a.pdf', '/x/b.pdf'] }]);
  });
  await t.test('the choice "one" puts the chosen files and the title into one note', async (t) => {
    const session = await open(t, { query: '?mount=list', shell: FILES_SHELL });
    const { page } = session;
    await routeCreations(page);
    await page.evaluate(() => {
      probe.setChoice({ mode: 'one', files: ['/d/a.txt', '/d/b.txt'], title: 'd' });
      probe.publish('files', ['/d']);
    });
    await page.waitForFunction(() => probe.heard('filesInto').length === 1);
    assert.deepEqual(await page.evaluate(() => probe.heard('filesInto')), [{ id: 'n1', paths: ['/d/a.txt', '/d/b.txt'], title: 'd' }]);
  });
  await t.test('a cancelled choice or a failed scan creates nothing', async (t) => {
    const session = await open(t, { query: '?mount=list', shell: FILES_SHELL });
    const { page } = session;
    await page.evaluate(() => {
      probe.setChoice({ mode: 'one', files: [], title: '' });
      probe.publish('files', ['/d']);
    });
    await page.waitForFunction(() => probe.heard('choice').length === 1);
    await page.evaluate(() => {
      probe.setChoice(null, 'folder_scan: /d: No such file or directory');
      probe.publish('files', ['/d']);
    });
    await page.waitForFunction(() => document.getElementById('toast')?.textContent === 'folder_scan: /d: No such file or directory');
    assert.deepEqual(await calls(session, 'note_create'), []);
  });
});

test('phone layout with an empty vault: "No notes yet" in place of the list, the big buttons under it', { skip }, async (t) => {
  const shell = {
    answers: {
      notebooks_list: [], tags_list: [], searches_list: [], favorites_list: [], search: { total: 0, items: [] },
      sync_config_get: { mode: 'off' },
    },
  };
  const session = await harness.open(t, { path: '/fixtures/searchProbe/', viewport: { width: 390, height: 760 }, shell });
  const { page } = session;
  await page.waitForSelector('#app[data-ready="yes"]');
  await page.waitForSelector('.phone-empty:not(.hidden)');
  assert.deepEqual(await page.evaluate(() => ({
    listHidden: document.querySelector('.note-list').hidden,
    headerEmpty: document.querySelector('.list-header').classList.contains('is-empty'),
    few: document.body.classList.contains('phone-few'),
  })), { listHidden: true, headerEmpty: true, few: true });
  assert.equal(await page.isVisible('.phone-new'), true);
  await page.waitForFunction(() => getComputedStyle(document.querySelector('.phone-robot')).display !== 'none');
  await session.screenshot('new-notes-phone-empty');
});
