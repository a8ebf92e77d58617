// The note pane's save protocol in jsdom with mock timers: the commands are stand-ins that record
// each note_save and answer when the test says so. Typing is an editor change, as a key press makes.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow, useFakeTimers } from './support/dom.mjs';

const doc = (text) => ({ type: 'doc', content: [{ type: 'paragraph', attrs: { textAlign: null }, content: [{ type: 'text', text }] }] });

async function settle(rounds = 10) {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

async function paneWith(t, { note = {}, saveMs = 0, failSaves = 0, more = {} } = {}) {
  const env = await openWindow(t);
  const timers = useFakeTimers(t, { now: Date.UTC(2026, 0, 5) });
  const saves = [];
  let inFlight = 0;
  let maxInFlight = 0;
  let failuresLeft = failSaves;
  const record = { id: 'n1', title: 'First', notebook: 'nb1', tags: [], doc: doc('hello'), resources: [], created: 1, updated: 2, rev: 'r1', ...note };
  const commands = {
    noteGet: async (id) => ({ ...JSON.parse(JSON.stringify(record)), id }),
    noteSave: (sent) => {
      saves.push({ at: Date.now(), note: JSON.parse(JSON.stringify(sent)) });
      inFlight += 1;
      maxInFlight = Math.max(maxInFlight, inFlight);
      return new Promise((resolve, reject) => {
        setTimeout(() => {
          inFlight -= 1;
          if (failuresLeft > 0) {
            failuresLeft -= 1;
            reject(new Error('disk full'));
          } else resolve({ ...sent, updated: Date.now(), rev: `r${saves.length + 1}` });
        }, saveMs);
      });
    },
  };
  Object.assign(commands, more);
  const { createNotePane } = await env.importModule('editor/notePane.js');
  const host = env.window.document.createElement('div');
  env.window.document.body.append(host);
  const pane = createNotePane(host, { commands, frame: (fn) => setTimeout(fn, 16) });
  const advance = async (ms, step = 50) => {
    for (let left = ms; left > 0; left -= step) {
      timers.tick(Math.min(step, left));
      await settle();
    }
  };
  const opening = pane.open(record.id);
  await settle();
  await advance(300);
  await opening;
  const type = (text) => pane.editor().commands.insertContent(text);
  return { env, pane, saves, advance, type, maxInFlight: () => maxInFlight, start: Date.now() };
}

test('one save 1500 ms after the last key, none while keys keep coming', async (t) => {
  const { pane, saves, advance, type } = await paneWith(t);
  assert.equal(pane.state.settled, true);
  type('a');
  assert.match(pane.el.querySelector('.np-status').textContent, /Unsaved changes/);
  await advance(1450);
  assert.equal(saves.length, 0);
  await advance(100);
  assert.equal(saves.length, 1);
  assert.match(JSON.stringify(saves[0].note.doc), /ahello|helloa/);
  await advance(3000);
  assert.equal(saves.length, 1);
  assert.match(pane.el.querySelector('.np-status').textContent, /All changes saved/);

  for (let i = 0; i < 10; i++) {
    type('b');
    await advance(1000);
  }
  assert.equal(saves.length, 1, 'a key every second holds the save back');
  await advance(600);
  assert.equal(saves.length, 2);
});

test('a change taken back saves nothing', async (t) => {
  const { pane, saves, advance, type } = await paneWith(t);
  type('x');
  pane.editor().commands.undo();
  await advance(2000);
  assert.equal(saves.length, 0);
  assert.match(pane.el.querySelector('.np-status').textContent, /All changes saved/);
});

test('a big document waits at least 5000 ms', async (t) => {
  const big = await paneWith(t, { note: { doc: doc('y'.repeat(400100)) } });
  assert.equal(big.pane.state.big, true);
  big.type('z');
  await big.advance(4900);
  assert.equal(big.saves.length, 0);
  await big.advance(200);
  assert.equal(big.saves.length, 1);
});

test('a save taking 2 s while typing: the next starts after it ends, never two at once', async (t) => {
  const { saves, advance, type, maxInFlight } = await paneWith(t, { saveMs: 2000 });
  type('a');
  await advance(1500);
  assert.equal(saves.length, 1);
  type('b');
  await advance(1600);
  assert.equal(saves.length, 1, 'the second save waits in steps of 300 ms');
  await advance(3000);
  assert.equal(saves.length, 2);
  assert.equal(maxInFlight(), 1);
  assert.ok(saves[1].at - saves[0].at >= 2000, 'the second save starts after the first ended');
  assert.match(JSON.stringify(saves[1].note.doc), /b/);
});

test('a failed save keeps the edit dirty, retries after the autosave time, and flush reports it', async (t) => {
  const { pane, saves, advance, type } = await paneWith(t, { failSaves: 2 });
  type('a');
  await advance(1500);
  assert.equal(saves.length, 1);
  assert.equal(pane.state.dirty, true);
  assert.match(pane.el.querySelector('.np-status').textContent, /Not saved/);
  await advance(1500);
  assert.equal(saves.length, 2);
  await advance(1600);
  assert.equal(saves.length, 3);
  assert.equal(pane.state.dirty, false);
  const answer = pane.settled();
  await advance(100);
  assert.equal(await answer, null);
});

test('a conflict copy answer moves the pane and the next save to the copy', async (t) => {
  const { pane, saves, advance, type, env } = await paneWith(t);
  pane.commands.noteSave = async (sent) => {
    saves.push({ note: sent });
    return saves.length === 1 ? { ...sent, id: 'copy1', title: 'First (conflict)', conflictCopy: true, conflictOf: 'n1', updated: 9, rev: 'c1' } : { ...sent, updated: 10 };
  };
  type('a');
  await advance(1600);
  assert.equal(pane.state.note.id, 'copy1');
  const { uiState } = await env.importModule('core/appContext.js');
  void uiState;
  type('b');
  await advance(1600);
  assert.equal(saves[1].note.id, 'copy1');
  assert.equal(pane.el.querySelector('.np-title').value, 'First (conflict)');
});

test('a document the schema does not know opens read-only with the banner and is never saved', async (t) => {
  const strange = { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'kept' }] }, { type: 'mystery', content: [{ type: 'text', text: 'gone' }] }] };
  const { pane, saves, advance } = await paneWith(t, { note: { doc: strange } });
  assert.equal(pane.isReadOnly(), true);
  assert.match(pane.el.querySelector('.np-banner').textContent, /outside the editor schema/);
  assert.match(pane.el.textContent, /kept/);
  assert.doesNotMatch(pane.el.querySelector('.note-content').textContent, /gone/);
  pane.scheduleSave();
  await pane.flush();
  await advance(3000);
  assert.equal(saves.length, 0);
});

test('a notebook chosen in the header is saved at once, then the list and the sidebar counts are read again', async (t) => {
  const { env, pane, saves, advance } = await paneWith(t);
  const context = await env.importModule('core/appContext.js');
  context.uiState.notebooks = [{ id: 'nb1', name: 'Inbox', count: 3 }, { id: 'nb2', name: 'Archive', count: 0 }];
  pane.header.refreshMeta();
  const refreshes = [];
  context.subscribe('refresh', () => refreshes.push(saves.length));
  const select = pane.el.querySelector('.np-notebook');
  select.value = 'nb2';
  select.dispatchEvent(new env.window.Event('change', { bubbles: true }));
  await advance(100);
  assert.equal(saves.length, 1, 'no quiet time for a move');
  assert.equal(saves[0].note.notebook, 'nb2');
  assert.deepEqual(refreshes, [1], 'the list runs its query again after the save');
  // An edit that keeps the notebook does not.
  pane.editor().commands.insertContent('x');
  await advance(2000);
  assert.equal(saves.length, 2);
  assert.deepEqual(refreshes, [1]);
});

test('a note in Trash that vanished: the pane closes after a refresh, and a failed action says the note no longer exists', async (t) => {
  let gone = false;
  const missing = 'reading /v/notes/n1/note.json: No such file or directory (os error 2)';
  const { env, pane, advance } = await paneWith(t, {
    note: { deletedAt: 5 },
    more: {
      noteGet: async (id) => {
        if (gone) throw 'note is not on this device';
        return { id, title: 'First', notebook: 'nb1', tags: [], doc: doc('hello'), resources: [], created: 1, updated: 2, rev: 'r1', deletedAt: 5 };
      },
      noteRestore: async () => { throw missing; },
    },
  });
  const context = await env.importModule('core/appContext.js');
  assert.equal(await pane.closeIfGone(), false, 'still there: stays open');
  assert.equal(pane.state.view, 'note');

  gone = true;
  const restore = [...pane.el.querySelectorAll('button')].find((b) => b.textContent === 'Restore');
  restore.click();
  await advance(100);
  assert.equal(env.window.document.querySelector('#toast.show')?.textContent, 'This note no longer exists');
  assert.equal(pane.state.note, null);
  assert.equal(pane.state.view, 'empty');
  assert.equal(context.uiState.openNoteId, null);

  // The same note opened again before it vanished, then Empty Trash: closed by the refresh check.
  gone = false;
  await pane.open('n1');
  await advance(300);
  assert.equal(pane.state.view, 'note');
  gone = true;
  assert.equal(await pane.closeIfGone(), true);
  assert.equal(pane.state.view, 'empty');
});
