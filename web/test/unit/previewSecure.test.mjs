// The encrypted-notebook wrappers (core/secureApi.js) over the preview's encrypted notebooks and
// note locks (preview/previewSecure.js), in jsdom: the locked marker in every form of error, the
// answer shapes, the page-side sort, passwords, the open period and the lock session under a fake
// clock, conflict copies and merges.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow, useFakeTimers } from './support/dom.mjs';

const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err: err instanceof Error ? err.message : err }));

// Runs a promise to its end while the fake clock moves on in steps.
async function drive(timers, promise, step = 25) {
  let done = false;
  promise.then(() => { done = true; }, () => { done = true; });
  for (let i = 0; !done && i < 10000; i++) {
    await new Promise((resolve) => setImmediate(resolve));
    if (!done) timers.tick(step);
  }
  return promise;
}

async function secure(t, { search = '?secure', clock = true, storage } = {}) {
  const env = await openWindow(t, { url: `http://localhost/index.html${search}`, localStorage: storage });
  const timers = clock ? useFakeTimers(t, { now: Date.UTC(2026, 9, 1, 9) }) : null;
  const api = await env.importModule('core/secureApi.js');
  const core = await env.importModule('preview/previewCore.js');
  const run = (p) => (timers ? drive(timers, p) : p);
  const call = (name, args = {}) => run(core.previewInvoke(name, args));
  return { env, timers, api, core, run, call };
}

test('lockedNotebookOf finds the locked notebook in texts, Errors and objects', async (t) => {
  const { api } = await secure(t, { clock: false });
  const cases = [
    ['SECURE_LOCKED:0b1c2d3e-aaaa', '0b1c2d3e-aaaa'],
    [new Error('secure_notes failed: SECURE_LOCKED "0b1c2d3e-aaaa-bbbb"'), '0b1c2d3e-aaaa-bbbb'],
    ['SECURE_LOCKED=[deadbeef0]', 'deadbeef0'],
    ['SECURE_LOCKED:0b1c', null],
    ['SECURE_LOCKED:xyz12345678', null],
    [{ code: 'SECURE_LOCKED', notebook: 'x1' }, 'x1'],
    [{ kind: 'SECURE_LOCKED', notebook: '', notebookId: 7, nb: 'n2', id: 'i3' }, 'n2'],
    [{ error: 'SECURE_LOCKED', message: 'SECURE_LOCKED:abcdef012345' }, 'abcdef012345'],
    [{ message: 'closed: SECURE_LOCKED#abcdef012345' }, 'abcdef012345'],
    [{ code: 'OTHER', notebook: 'x1' }, null],
    ['wrong password', null],
    [null, null],
    [42, null],
  ];
  for (const [error, expected] of cases) assert.equal(api.lockedNotebookOf(error), expected, JSON.stringify(String(error?.message ?? JSON.stringify(error))));
});

test('answer shapes: list entries, notes, moves and tags', async (t) => {
  const { api } = await secure(t, { clock: false });
  assert.deepEqual(api.normaliseMove({ done: ['a'], failed: [{ id: 'b', error: 'in trash' }] }), {
    moved: ['a'], copies: [{ from: 'a', to: '' }], refused: [{ id: 'b', reason: 'in trash' }],
  });
  assert.deepEqual(api.normaliseMove({ moved: [{ id: 'a', to: 'a2' }, { from: 'c', to: 'c2' }], refused: null, errors: ['d'], refusals: [{ id: 'e', message: 'm' }], indexError: 'disk full' }), {
    moved: ['a', 'c'], copies: [{ from: 'a', to: 'a2' }, { from: 'c', to: 'c2' }], refused: [{ id: 'd', reason: '' }], indexError: 'disk full',
  });
  assert.deepEqual(api.normaliseMove(null), { moved: [], copies: [], refused: [] });
  assert.deepEqual(api.normaliseNote({ id: 'n', created: 5, updated: 'x', deletedAt: 0, tags: ['t1', 't2'] }, new Map([['t1', 'bank']])), {
    id: 'n', title: '', snippet: '', created: 5, updated: 5, pinned: false, tags: ['bank', 't2'], deletedAt: null,
  });
  assert.deepEqual(api.normaliseNote({ id: 'n', title: 'T', created: Infinity, deletedAt: 9, pinned: 1 }), {
    id: 'n', title: 'T', snippet: '', created: 0, updated: 0, pinned: true, tags: [], deletedAt: 9,
  });
  assert.deepEqual(api.normaliseListEntry({ id: 'a', open: 1, error: 'damaged', damagedTags: 0 }), { id: 'a', name: '', open: true, error: 'damaged' });
  assert.deepEqual(api.normaliseListEntry({ id: 'a', name: 'N', damagedTags: 2 }), { id: 'a', name: 'N', open: false, damagedTags: 2 });
});

test('outside the program the preview answers; a command it lacks is not available', async (t) => {
  const { api, run } = await secure(t);
  const list = await run(api.secureList());
  assert.deepEqual(list.map((nb) => [nb.name, nb.open]), [['Private', false], ['Letters', false]]);
  assert.deepEqual(await settle(run(api.invokeSecure('secure_export', { id: 'x' }))), { err: 'secure_export: not available in the preview' });
});

test('opening with a wrong and the right password, the open period, and the locked marker', async (t) => {
  const { api, run, timers } = await secure(t);
  const [first] = await run(api.secureList());
  assert.deepEqual(await settle(run(api.secureNotes(first.id))), { err: `SECURE_LOCKED:${first.id}` });
  assert.deepEqual(await settle(run(api.secureOpen(first.id, 'lantern4418'))), { err: 'wrong password' });
  await run(api.secureOpen(first.id, 'lantern4417'));
  const notes = await run(api.secureNotes(first.id));
  assert.deepEqual(notes.map((n) => [n.title, n.tags]), [
    ['Account numbers', ['bank']], ['Medical notes', ['medical']], ['Passport scan list', ['bank', 'medical']],
  ]);
  assert.deepEqual([notes[0].updated - notes[1].updated, notes[0].updated - notes[2].updated], [3 * 86400000 - 3600000, 9 * 86400000 - 3600000]);

  // Listing does not renew the period: after four minutes of listing, two more minutes close it.
  timers.tick(4 * 60000);
  await run(api.secureNotes(first.id));
  timers.tick(2 * 60000);
  const closed = await settle(run(api.secureNotes(first.id)));
  assert.equal(closed.err, `SECURE_LOCKED:${first.id}`);
  assert.equal(api.lockedNotebookOf(closed.err), first.id);
  assert.deepEqual((await run(api.secureList())).map((nb) => nb.open), [false, false]);

  // Reading a note renews it.
  await run(api.secureOpen(first.id, 'lantern4417'));
  const [one] = await run(api.secureNotes(first.id));
  timers.tick(4 * 60000);
  await run(api.invokeSecure('note_get', { id: one.id }));
  timers.tick(4 * 60000);
  assert.equal((await run(api.secureNotes(first.id))).length, 3);
});

test('the demo password is a setting; secure=2 opens the second notebook', async (t) => {
  const { api, run } = await secure(t, { search: '?secure=2', storage: { 't4vlen.mock.demoPassword': 'another-pass' } });
  const [first, second] = await run(api.secureList());
  assert.equal(second.open, true);
  assert.deepEqual(await run(api.secureNotes(second.id)), []);
  assert.deepEqual(await settle(run(api.secureOpen(first.id, 'lantern4417'))), { err: 'wrong password' });
  await run(api.secureOpen(first.id, 'another-pass'));
});

test('creating: names, the 8-character rule in characters, duplicates', async (t) => {
  const { api, run } = await secure(t);
  const create = (name, password) => settle(run(api.secureCreate(name, password)));
  assert.deepEqual(await create('  ', 'long enough'), { err: 'the notebook needs a name' });
  assert.deepEqual(await create('Taxes', 'seven77'), { err: 'the password must be at least 8 characters' });
  assert.deepEqual(await create('Taxes', 'ёжикёжи'), { err: 'the password must be at least 8 characters' }, 'seven letters, fourteen bytes');
  const made = await create('Taxes', 'ёжикёжик');
  assert.match(made.ok, /^[0-9a-f-]{36}$/);
  assert.deepEqual(await create('taxes', 'ёжикёжик'), { err: 'notebook "taxes" already exists' });
  assert.deepEqual(await create('private', 'ёжикёжик'), { err: 'notebook "private" already exists' });
  const list = await run(api.secureList());
  assert.deepEqual(list.find((nb) => nb.id === made.ok), { id: made.ok, name: 'Taxes', open: true });
  assert.deepEqual(await settle(run(api.secureSetPassword(made.ok, 'nope', 'whatever1'))), { err: 'wrong password' });
  assert.deepEqual(await settle(run(api.secureSetPassword(made.ok, 'ёжикёжик', 'short'))), { err: 'the password must be at least 8 characters' });
  await run(api.secureSetPassword(made.ok, 'ёжикёжик', 'whatever1'));
  assert.deepEqual(await settle(run(api.secureDelete(made.ok, 'ёжикёжик'))), { err: 'wrong password' });
  await run(api.secureDelete(made.ok, 'whatever1'));
  assert.equal((await run(api.secureList())).length, 2);
});

test('secureNotes: pinned first outside the trash, titles in order, the tag filter, the trash view', async (t) => {
  const { api, run, call } = await secure(t);
  const [first] = await run(api.secureList());
  await run(api.secureOpen(first.id, 'lantern4417'));
  const ids = Object.fromEntries((await run(api.secureNotes(first.id))).map((n) => [n.title, n.id]));
  await call('note_pin', { id: ids['Passport scan list'], pinned: true });
  await call('note_pin', { id: ids['Account numbers'], pinned: true });
  await call('note_trash', { id: ids['Medical notes'] });
  const made = await call('note_create', { notebook: first.id });
  await call('note_save', { note: { ...made, title: 'Zebra insurance', tagsChanged: false } });
  const made2 = await call('note_create', { notebook: first.id });
  await call('note_save', { note: { ...made2, title: 'alpha card' } });
  const titles = async (options) => (await run(api.secureNotes(first.id, options))).map((n) => n.title);
  assert.deepEqual(await titles({ sort: 'title', desc: false }), ['Account numbers', 'Passport scan list', 'alpha card', 'Zebra insurance']);
  assert.deepEqual(await titles({ sort: 'title' }), ['Passport scan list', 'Account numbers', 'Zebra insurance', 'alpha card']);
  assert.deepEqual(await titles({ tag: 'BANK', sort: 'title', desc: false }), ['Account numbers', 'Passport scan list']);
  assert.deepEqual(await titles({ query: '  passport ' }), ['Passport scan list']);
  await call('note_trash', { id: ids['Account numbers'] });
  assert.deepEqual(await titles({ trash: true, sort: 'title', desc: false }), ['Account numbers', 'Medical notes'], 'pinned notes are not lifted in the trash');
  assert.equal(await run(api.secureEmptyTrash(first.id)), 2);
  assert.deepEqual(await titles({ trash: true }), []);
});

test('note commands inside an encrypted notebook: conflict copies, refusals, purge', async (t) => {
  const { api, run, call } = await secure(t);
  const [first] = await run(api.secureList());
  await run(api.secureOpen(first.id, 'lantern4417'));
  const [listed] = await run(api.secureNotes(first.id, { sort: 'title', desc: false }));
  const note = await call('note_get', { id: listed.id });
  assert.equal(note.lockedView, true);
  assert.equal(note.lockKind, 'secure');

  const saved = await call('note_save', { note: { ...note, title: 'Account numbers (2026)' } });
  assert.notEqual(saved.rev, note.rev);
  assert.equal(saved.conflictCopy, undefined);
  const stale = await call('note_save', { note: { ...note, title: 'Account numbers, edited elsewhere' } });
  assert.equal(stale.conflictCopy, true);
  assert.equal(stale.title, 'Account numbers, edited elsewhere (conflict copy)');
  assert.equal(stale.conflictOf, note.id);
  const again = await call('note_save', { note: { ...stale, rev: 'old' } });
  assert.equal(again.title, 'Account numbers, edited elsewhere (conflict copy)', 'titled once');
  assert.equal((await call('note_get', { id: note.id })).title, 'Account numbers (2026)');

  assert.deepEqual(await settle(call('note_history', { id: note.id })), { err: 'note_history: not available for a note of an encrypted notebook' });
  assert.deepEqual(await settle(call('note_purge', { id: note.id })), { err: 'note_purge: the note is not in Trash' });
  assert.deepEqual(await call('note_trash_receipt', { id: note.id }), { id: note.id, deletedAt: 0, trashId: '', already: true });
  assert.deepEqual(await call('note_purge', { id: note.id }), { purged: true });
  await run(api.secureLock(first.id));
  assert.deepEqual(await settle(call('note_get', { id: again.id })), { err: `SECURE_LOCKED:${first.id}` });
});

test('moving in and out, tags by name, and merges remembered by operation', async (t) => {
  const { api, run, call, core } = await secure(t);
  await call('vault_open', { path: '/Users/demo/Documents/ORVIK Archive' });
  const [first, second] = await run(api.secureList());
  await run(api.secureOpen(first.id, 'lantern4417'));
  const s = core.previewStore();
  const [a, b] = [...s.notes.values()].filter((n) => n.deletedAt == null);
  const trashed = [...s.notes.values()].find((n) => n.deletedAt != null);
  const moved = await run(api.secureMoveIn([a.id, b.id, trashed.id, 'nope'], first.id));
  assert.deepEqual(moved.moved, [a.id, b.id]);
  assert.deepEqual(moved.refused, [{ id: trashed.id, reason: 'in trash' }, { id: 'nope', reason: 'not on this device' }]);
  assert.ok(s.notes.get(a.id).deletedAt != null, 'the plain note it was moved from went to the Trash');
  const aName = s.tagById.get(a.tags[0]).name;
  assert.ok((await run(api.secureTags(first.id))).some((tag) => tag.name === aName));
  assert.deepEqual(await settle(run(api.secureMoveIn([a.id], second.id))), { err: `SECURE_LOCKED:${second.id}` });

  const [copyA, copyB] = moved.copies.map((c) => c.to);
  const fingerprints = await run(api.secureMergeFingerprints(first.id, [copyA, copyB]));
  assert.deepEqual(await settle(run(api.secureMerge(first.id, [copyA], fingerprints, 'Untitled', 'op0'))), { err: 'fewer than two notes' });
  assert.deepEqual(await settle(run(api.secureMerge(first.id, [copyA, copyB], { ...fingerprints, [copyA]: 'x' }, 'Untitled', 'op1'))), { err: 'a selected note changed after it was read; try again' });
  const outcome = await run(api.secureMerge(first.id, [copyA, copyB], fingerprints, 'Untitled', 'op2'));
  assert.equal(outcome.status, 'merged');
  assert.deepEqual(outcome.trashed, [copyA, copyB]);
  assert.deepEqual(await run(api.secureMerge(first.id, [copyA, copyB], fingerprints, 'Untitled', 'op2')), outcome, 'the same operation answers its first outcome');

  const out = await run(api.secureMoveOut([outcome.id, 'ghost'], s.notebooks[2].id, first.id));
  assert.deepEqual(out.refused, [{ id: 'ghost', reason: 'invalid' }]);
  const back = s.notes.get(out.copies[0].to);
  assert.equal(back.notebook, s.notebooks[2].id);
  assert.ok(back.tags.every((id) => s.tagById.has(id)));
  assert.deepEqual(await settle(run(api.secureMoveOut([copyA], 'nowhere', null))), { err: 'notebook not found: nowhere' });
});

test('note locks: passwords, the session of 330 s, decrypting before and after locking', async (t) => {
  const { call, timers, core } = await secure(t, { search: '' });
  const s = core.previewStore();
  const [n1, n2] = [...s.notes.values()];
  assert.deepEqual(await call('note_lock_status'), { universal: false, universalOpen: false });
  assert.deepEqual(await settle(call('note_encrypt', { id: n1.id })), { err: 'set the universal password in Settings → Encryption first' });
  assert.deepEqual(await settle(call('note_lock_universal_set', { password: 'шесть77' })), { err: 'the password must be at least 8 characters' });
  await call('note_lock_universal_set', { password: 'пароль12' });
  assert.deepEqual(await settle(call('note_lock_universal_set', { password: 'пароль12' })), { err: 'the universal password is already set; change it instead' });
  await call('note_encrypt', { id: n1.id });
  assert.deepEqual(await settle(call('note_encrypt', { id: n1.id })), { err: 'this note is already encrypted' });
  const stored = s.notes.get(n1.id);
  assert.deepEqual(stored.locked, { v: 2, kid: 'mock', data: '' });
  const open = await call('note_get', { id: n1.id });
  assert.equal(open.lockKind, 'universal');
  assert.equal(open.locked, undefined);
  assert.ok(JSON.stringify(open.doc).includes(n1.title));
  const listed = await call('search', { query: `intitle:"${n1.title}"` });
  assert.deepEqual([listed.items[0].locked, listed.items[0].snippet], [true, '']);

  // The session: 331 s without a touch ends it.
  timers.tick(331000);
  assert.equal(await call('note_lock_touch'), false);
  assert.deepEqual((await call('note_get', { id: n1.id })).locked, { v: 2, kid: 'mock', data: '' });
  assert.deepEqual(await settle(call('note_save', { note: { ...open } })), { err: 'this note is encrypted; enter the password to open it' });
  assert.deepEqual(await settle(call('note_unlock', { id: n1.id, password: 'wrong-one' })), { err: 'wrong password' });
  await call('note_unlock', { id: n1.id, password: 'пароль12' });
  assert.equal(await call('note_lock_touch'), true);

  // Own password on a second note.
  assert.deepEqual(await settle(call('note_encrypt', { id: n2.id, password: 'short' })), { err: 'the password must be at least 8 characters' });
  await call('note_encrypt', { id: n2.id, password: 'own-pass-1' });
  await call('note_lock_lock');
  assert.deepEqual(await settle(call('note_decrypt', { id: n1.id })), { err: 'this note is encrypted; enter the password to open it' });
  assert.deepEqual(await settle(call('note_unlock', { id: n2.id, password: 'пароль12' })), { err: 'wrong password' });
  await call('note_unlock', { id: n2.id, password: 'own-pass-1' });
  await call('note_decrypt', { id: n2.id });
  assert.equal(s.notes.get(n2.id).locked, undefined);
  assert.deepEqual(await settle(call('note_decrypt', { id: n2.id })), { err: 'this note is not encrypted' });

  // Decrypting with the universal flag on succeeds.
  await call('note_unlock', { id: n1.id, password: 'пароль12' });
  await call('note_decrypt', { id: n1.id });
  assert.ok(JSON.stringify(s.notes.get(n1.id).doc).includes(n1.title));
  assert.deepEqual(await settle(call('note_lock_universal_change', { old: 'x', new: 'newpass12' })), { err: 'wrong password' });
  await call('note_lock_universal_change', { old: 'пароль12', new: 'newpass12' });
});
