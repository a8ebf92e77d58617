// The preview back end (preview/previewCore.js, previewDemoData.js) in jsdom: the generated vault
// is the same on every load, bulk copies, query evaluation, and the answers that change the store.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { test } from 'node:test';
import { openWindow } from './support/dom.mjs';

async function preview(t, options) {
  const env = await openWindow(t, options);
  const core = await env.importModule('preview/previewCore.js');
  const call = (name, args = {}) => core.previewInvoke(name, args);
  return { env, core, call };
}

const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err }));

async function snapshot(call) {
  const tags = await call('tags_list');
  const search = await call('search', { query: '', sort: 'created', desc: true, offset: 0, limit: 1000 });
  const trash = await call('search', { query: 'trash:true', sort: 'created', desc: true, offset: 0, limit: 1000 });
  return {
    notebooks: await call('notebooks_list'),
    tagCount: tags.length,
    tagCounts: tags.filter((x) => x.count).map((x) => [x.id, x.name, x.count]),
    notes: [...search.items, ...trash.items].map((n) => [n.id, n.title, n.created, n.updated, n.deletedAt]),
  };
}

test('the generated vault is the same on every load', async (t) => {
  let first;
  await t.test('first page', async (t) => {
    first = await snapshot((await preview(t)).call);
  });
  await t.test('second page', async (t) => {
    const again = await snapshot((await preview(t)).call);
    assert.deepEqual(again, first);
  });
  assert.equal(first.notebooks.length, 6);
  assert.deepEqual(first.notebooks.map((nb) => [nb.name, nb.stack]), [
    ['Inbox', null], ['Crypto research', 'Work'], ['Options journal', 'Work'], ['Home', 'Personal'], ['Travel', 'Personal'], ['Web clips', null],
  ]);
  assert.equal(first.tagCount, 17 + 3000 + 20 + 30);
  assert.equal(first.notes.length, 30);
  assert.match(first.notes[0][0], /^48960001-8c65-f25f-bb02-33cf8081fa95$|^4896[0-9a-f]{4}-8c65-f25f-bb02-33cf8081fa95$/);
  const demoClock = Date.UTC(2026, 8, 17, 12);
  for (const [, , created, updated] of first.notes) {
    assert.ok(created <= demoClock && updated <= demoClock && updated >= created);
  }
  const trashed = first.notes.filter((n) => n[4] != null);
  assert.deepEqual(trashed.map((n) => [n[0], n[4]]), [['4896001e-8c65-f25f-bb02-33cf8081fa95', demoClock - 2 * 86400000]]);
});

test('the generated tags, notes and attachments', async (t) => {
  const { core, call } = await preview(t);
  const s = core.previewStore();
  const byName = new Map(s.tags.map((x) => [x.name, x]));
  assert.equal(byName.get('etf').parent, byName.get('bitcoin').id);
  assert.deepEqual(byName.get('bitcoin').synonyms, ['btc']);
  assert.equal(byName.get('ticker-0004').parent, null);
  assert.equal(byName.get('ticker-0001').parent, byName.get('options').id);
  assert.equal(byName.get('sub-0').parent, s.tags[20].id);
  assert.equal(byName.get('single-03').parent, byName.get('crypto').id);
  assert.equal(byName.get('single-04').parent, null);

  const note7 = await call('note_get', { id: '48960008-8c65-f25f-bb02-33cf8081fa95' });
  assert.match(JSON.stringify(note7.doc), /t4vlen:\/\/note\/48960006-8c65-f25f-bb02-33cf8081fa95/);
  const note3 = await call('note_get', { id: '48960004-8c65-f25f-bb02-33cf8081fa95' });
  assert.deepEqual(note3.resources.map((r) => r.name), ['invoice-2026-08.pdf', 'papertrade-docs.md']);
  const markdown = decodeURIComponent((await call('blob_path', { sha256: `${'e'.repeat(60)}0002` })).split(',')[1]);
  assert.match(markdown, /<script>/);
  assert.match(markdown, /\]\(javascript:/);
  const pictures = [...core.previewStore().notes.values()].flatMap((n) => n.resources).filter((r) => r.mime === 'image/png');
  assert.equal(new Set(pictures.map((r) => r.sha256)).size, pictures.length, 'every picture has its own name');
  assert.match(decodeURIComponent(await call('blob_path', { sha256: '1'.padStart(64, 'a') })), /hsl\(47,70%,45%\).*image 1</);
  assert.match(decodeURIComponent(await call('blob_path', { sha256: '1a'.padStart(64, 'a') })), /image 26</);
  assert.deepEqual(await settle(call('blob_path', { sha256: 'nope' })), { err: 'blob not found: nope' });
});

test('bulk=500 gives 530 notes', async (t) => {
  const { call } = await preview(t, { url: 'http://localhost/index.html?bulk=500' });
  const all = await call('search', { query: '', sort: 'title', desc: false, offset: 0, limit: 10000 });
  assert.equal(all.total, 529, 'every note outside the Trash: 29 originals and 500 copies');
  const trash = await call('search_ids', { query: 'trash:true', advanced: false, sort: 'title', desc: false });
  assert.equal(trash.length, 1);
  const copies = all.items.filter((n) => n.id.startsWith('c'));
  assert.equal(copies.length, 500);
  const numbers = copies.map((n) => Number(/ #(\d+)$/.exec(n.title)[1])).sort((a, b) => a - b);
  assert.deepEqual(numbers, Array.from({ length: 500 }, (_, i) => i));
  const copy31 = copies.find((n) => n.id === 'c000001f-8c65-f25f-bb02-33cf8081fa95');
  const original = all.items.find((n) => n.id === '48960002-8c65-f25f-bb02-33cf8081fa95');
  assert.equal(copy31.title, `${original.title} #31`);
  assert.equal(copy31.created, original.created - 31 * 60000);
});

test('query evaluation', async (t) => {
  const { core, call } = await preview(t);
  const s = core.previewStore();
  const ids = async (query, sort = 'title') => call('search_ids', { query, advanced: false, sort, desc: false });
  const titles = async (query) => {
    const r = await call('search', { query, sort: 'title', desc: false, offset: 0, limit: 100 });
    return r.items.map((i) => i.title);
  };
  const outside = [...s.notes.values()].filter((n) => n.deletedAt == null);
  const tagId = (name) => s.tags.find((x) => x.name === name).id;
  const carrying = (...names) => outside.filter((n) => names.some((name) => n.tags.includes(tagId(name)))).length;

  assert.equal((await ids('')).length, 29);
  assert.deepEqual(await titles('trash:true'), ['Old draft to throw away']);
  assert.equal((await ids('tag:crypto')).length, carrying('crypto'));
  assert.equal((await ids('tag:CRYPTO')).length, carrying('crypto'), 'tags without regard to case');
  assert.equal((await ids('tag:btc')).length, carrying('bitcoin'), 'a synonym');
  assert.equal((await ids('tag:single-0*')).length, 10, 'a tag prefix');
  assert.equal((await ids('tag:tick*')).length, carrying('tickets'));
  assert.equal((await ids('notebook:"web clips"')).length, 4);
  assert.equal((await ids('stack:Personal')).length, 10);
  assert.equal((await ids('-notebook:Inbox')).length, 24);

  const home = await ids('home');
  const travel = await ids('travel');
  const either = await ids('any: home travel');
  assert.ok(home.length && travel.length);
  assert.deepEqual(new Set(either), new Set([...home, ...travel]));
  assert.deepEqual(await ids('home travel'), home.filter((id) => travel.includes(id)));
  assert.deepEqual(await titles('intitle:halving'), ['Bitcoin halving notes']);
  assert.deepEqual(await titles('title.phrase:"halving notes"'), ['Bitcoin halving notes']);
  assert.deepEqual(await titles('encryption:on'), ['Encrypted passwords from the old archive']);
  assert.equal((await ids('sourceurl:*')).length, outside.filter((n) => n.source.url).length);
  assert.equal((await ids('resource:application/pdf')).length, 5);

  // Relevance: a title hit counts more than a text hit.
  const ranked = await call('search', { query: 'bitcoin', sort: 'relevance', desc: true, offset: 0, limit: 3 });
  assert.equal(ranked.items[0].title, 'Bitcoin halving notes');

  // Dates follow the real clock, not the demo clock.
  const yearStart = (now) => new Date(new Date(now).getFullYear(), 0, 1).getTime();
  for (const now of [Date.UTC(2026, 9, 1), Date.UTC(2025, 5, 1), Date.UTC(2027, 1, 1)]) {
    const got = core.evaluateQuery(s, 'tag:crypto created:year', now).map((h) => h.note.id).sort();
    const want = outside.filter((n) => n.tags.includes(tagId('crypto')) && n.created >= yearStart(now)).map((n) => n.id).sort();
    assert.deepEqual(got, want, new Date(now).toISOString());
  }
  const monday = new Date(2026, 8, 14).getTime();
  assert.equal(core.parseDateValue('week', new Date(2026, 8, 17, 15).getTime()), monday);
  assert.equal(core.parseDateValue('week-1', new Date(2026, 8, 14, 1).getTime()), new Date(2026, 8, 7).getTime());
  assert.equal(core.parseDateValue('month-2', new Date(2026, 0, 31).getTime()), new Date(2025, 10, 1).getTime());
  assert.equal(core.parseDateValue('20260230'), null);
  assert.equal(core.parseDateValue('20260301'), new Date(2026, 2, 1).getTime());

  // Pinned notes lead unless the order is by relevance.
  await call('note_pin', { id: '4896001d-8c65-f25f-bb02-33cf8081fa95', pinned: true });
  assert.equal((await titles(''))[0], 'Broker statement checklist');
  const members = await call('search_members', { query: 'tag:crypto', advanced: false, ids: ['4896001d-8c65-f25f-bb02-33cf8081fa95', ...(await ids('tag:crypto'))] });
  assert.deepEqual(members, await ids('tag:crypto'));
});

test('bulk update: progress cadence, receipts and refusals', async (t) => {
  const { core, call } = await preview(t);
  const s = core.previewStore();
  const progress = [];
  const unlisten = core.previewListeners.bulkProgress((p) => progress.push(p.done));
  const ids = [...s.notes.keys()].slice(0, 16);
  const inbox = 'b0010001-8c65-f25f-bb02-33cf8081fa95';
  const before = new Map(ids.map((id) => [id, structuredClone(s.notes.get(id))]));
  const answer = await call('notes_bulk_update', { ids: [...ids, ids[0]], set: { notebook: inbox } });
  unlisten();
  assert.deepEqual(progress, [2, 4, 6, 8, 10, 12, 14, 16]);
  const moved = ids.filter((id) => before.get(id).notebook !== inbox);
  assert.equal(answer.updated, moved.length);
  assert.equal(answer.unchanged, 16 - moved.length, 'notes already in Inbox are unchanged');
  assert.deepEqual(answer.receipts.map((r) => [r.id, r.prevNotebook]), moved.map((id) => [id, before.get(id).notebook]));
  assert.ok(answer.receipts.every((r) => r.newUpdated > before.get(r.id).updated));
  assert.equal(answer.locked, 0);

  assert.deepEqual(await settle(call('notes_bulk_update', { ids, set: {} })), { err: 'notes_bulk_update: empty set' });
  assert.deepEqual(await settle(call('notes_bulk_update', { ids, set: { notebook: undefined } })), { err: 'notes_bulk_update: empty set' });
  const snapshot = JSON.stringify([...s.notes.values()]);
  assert.deepEqual(await settle(call('notes_bulk_update', { ids, set: { addTags: [s.tags[0].id, 'nope'] } })), { err: 'tag not found: nope' });
  assert.equal(JSON.stringify([...s.notes.values()]), snapshot, 'nothing changed');
  assert.deepEqual(await settle(call('notes_bulk_update', { ids, set: { notebook: 'nb-x' } })), { err: 'notebook not found: nb-x' });
});

test('conditional restores, notebooks, favorites and merges', async (t) => {
  const { core, call } = await preview(t);
  const s = core.previewStore();
  const travel = 'b0010005-8c65-f25f-bb02-33cf8081fa95';
  const [a, b, c] = ['48960002-8c65-f25f-bb02-33cf8081fa95', '48960003-8c65-f25f-bb02-33cf8081fa95', '48960004-8c65-f25f-bb02-33cf8081fa95'];
  const moved = await call('notes_bulk_update', { ids: [a, b], set: { notebook: travel } });
  const items = moved.receipts.map((r) => ({ id: r.id, expectNotebook: travel, expectUpdated: r.newUpdated, restoreNotebook: r.prevNotebook }));
  const edited = await call('note_get', { id: b });
  await call('note_save', { note: { ...edited, title: 'Edited since' } });
  const restored = await call('notes_restore_if', { items: [...items, { id: 'gone', expectNotebook: travel, expectUpdated: 1, restoreNotebook: travel }] });
  assert.deepEqual(restored, { restored: [a], skipped: [{ id: b, reason: 'changed' }, { id: 'gone', reason: 'missing' }] });

  // A notebook whose only note is in the Trash is not empty.
  const nb = await call('notebook_save', { notebook: { id: '', name: 'Drafts', stack: null } });
  assert.ok(nb.id);
  const trashed = await call('note_get', { id: '4896001e-8c65-f25f-bb02-33cf8081fa95' });
  await call('note_save', { note: { ...trashed, notebook: nb.id } });
  assert.deepEqual(await settle(call('notebook_delete', { id: nb.id })), { err: 'notebook holds 1 notes' });

  // A favorite of a purged note lists as missing.
  const fav = await call('favorite_add', { kind: 'note', ref: trashed.id });
  assert.deepEqual(await call('favorite_add', { kind: 'note', ref: trashed.id }), fav);
  assert.equal((await call('favorites_list'))[0].title, trashed.title);
  assert.deepEqual(await settle(call('note_purge', { id: c })), { err: 'note_purge: the note is not in Trash' });
  await call('note_purge', { id: trashed.id });
  assert.deepEqual(await call('favorites_list'), [{ ...fav, title: null, missing: true }]);
  await call('notebook_delete', { id: nb.id });

  // Merge: fingerprints, the merged note first in the answer, the originals in the Trash.
  const expected = await call('notes_fingerprints', { ids: [a, c] });
  assert.deepEqual(await settle(call('notes_merge', { ids: [a, c], expected: { ...expected, [c]: '1' }, untitled: 'Untitled', op: 'o' })), { err: 'a selected note changed after it was read; try again' });
  const merged = await call('notes_merge', { ids: [a, c], expected, untitled: 'Untitled', op: 'o' });
  assert.deepEqual({ ...merged, id: undefined }, { id: undefined, parts: 2, status: 'merged', problem: null, trashed: [a, c], trashFailed: [], indexError: null });
  const note = await call('note_get', { id: merged.id });
  assert.deepEqual(note.doc.content.filter((n) => n.type === 'horizontalRule').length, 1);
  assert.ok((await call('note_get', { id: a })).deletedAt != null);
  assert.deepEqual(await settle(call('notes_fingerprints', { ids: ['x'] })), { err: 'no note x' });

  // Answers are copies: changing one leaves the store alone.
  const copy = await call('note_get', { id: b });
  copy.title = 'changed by the caller';
  assert.equal((await call('note_get', { id: b })).title, 'Edited since');
});

test('tags, history, attachments and unknown commands', async (t) => {
  const { core, call } = await preview(t);
  const s = core.previewStore();
  const id = (name) => s.tags.find((x) => x.name === name).id;
  const merged = await call('tag_merge', { from: [id('bitcoin'), id('ethereum'), 'nope'], into: id('crypto') });
  assert.ok(merged.notesChanged > 0);
  const crypto = s.tags.find((x) => x.name === 'crypto');
  assert.deepEqual(crypto.synonyms, ['cr\u0443\u0440to', 'bitcoin', 'btc', 'ethereum', 'eth']);
  assert.equal(s.tags.find((x) => x.name === 'etf').parent, crypto.id, 'children move under the target');
  assert.deepEqual(await settle(call('tag_merge', { from: [], into: 'x' })), { err: 'tag not found: x' });
  assert.deepEqual(await settle(call('tag_delete', { id: 'x' })), { err: 'tag not found: x' });
  await call('tag_delete', { id: id('options') });
  assert.equal(s.tags.find((x) => x.name === 'iv').parent, null);

  await call('search_history_add', { query: '  TAG:crypto ' });
  const history = await call('search_history_list', {});
  assert.deepEqual(history.map((e) => e.q), ['TAG:crypto', 'notebook:Travel', 'options expiry']);
  assert.equal(history[0].at - history[1].at, 60000);
  await call('search_history_clear', { query: 'tag:CRYPTO' });
  assert.equal((await call('search_history_list', { limit: 1 })).length, 1);
  await call('search_history_clear', { query: null });
  assert.deepEqual(await call('search_history_list', {}), []);

  const bytes = Buffer.from('preview attachment bytes');
  const put = await call('blob_put', { bytes: bytes.toString('base64'), mime: 'text/plain', name: 'a.txt', note: 'n', locked: false });
  assert.deepEqual(put, { sha256: createHash('sha256').update(bytes).digest('hex'), size: bytes.length });
  assert.equal(await call('blob_path', { sha256: put.sha256 }), `data:text/plain;base64,${bytes.toString('base64')}`);

  assert.deepEqual(await call('window_state_set', { on: 0 }), false);
  assert.deepEqual(await call('attach_queue_status'), { left: 0 });
  for (const name of ['notes_by_title', 'no_such_thing']) {
    assert.deepEqual(await settle(call(name, {})), { err: `mock: unknown command ${name}` });
  }
});

test('vault, probe and index progress', async (t) => {
  const { core, call, env } = await preview(t);
  assert.deepEqual(await call('vault_get'), { path: null });
  const opened = await call('vault_open', { path: '/Users/demo/Documents/ORVIK Archive' });
  assert.deepEqual(opened, { path: '/Users/demo/Documents/ORVIK Archive', notes: 29, notebooks: 6, tags: 3067 });
  assert.equal(env.window.localStorage.getItem('t4vlen.mock.vault'), '/Users/demo/Documents/ORVIK Archive');
  assert.deepEqual(await call('vault_probe', { path: '/storage/emulated/0/ORVIK Archive' }), { exists: true, isVault: false, notes: null, writable: true, error: null });
  assert.deepEqual(await call('vault_probe', { path: '/elsewhere' }), { exists: false, isVault: false, notes: null, writable: false, error: 'no such folder' });
  const steps = [];
  const off = core.previewListeners.indexProgress((p) => steps.push(p));
  const answer = await call('index_sync', { full: true });
  off();
  assert.equal(steps.length, 20);
  assert.deepEqual(steps[9], { done: 15, total: 30, rebuild: true });
  assert.deepEqual(answer, { scanned: 30, updated: 30, removed: 0, conflicts: 0, ms: 2000, errors: 0 });
});
