// The preview's answers as the page reaches them outside the program: a walk over the bridge's
// wrapper table (every command the preview answers answers, every other one fails with exactly
// "mock: unknown command {0}"), the manual vault in its three languages, and the demo states chosen
// by the page address.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow } from './support/dom.mjs';

const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err }));

// Every command the preview answers (the encrypted-notebook commands included). Commands of the
// wrapper table that are not here, such as notes_by_title, are left to the real back end.
const ANSWERED = [
  'ai_config_get', 'ai_config_set', 'ai_engine_set', 'ai_engine_status', 'ai_key_test', 'ai_models', 'ai_ops',
  'ai_summarize', 'android_import_tree', 'android_open_file', 'android_open_with', 'android_openers',
  'android_pin_note', 'android_share', 'android_widget_publish', 'attach_queue_status', 'attachments_index',
  'backup_config_set', 'backup_mass_delete_dismiss', 'backup_mass_delete_get', 'backup_notes', 'backup_offer_answer',
  'backup_run', 'backup_snapshots', 'backup_status', 'blob_path', 'blob_put', 'capture_cancel', 'capture_commit',
  'capture_config_set', 'capture_hide_if_empty', 'capture_pending', 'capture_permission_fix', 'capture_status',
  'clipper_retry', 'clipper_set_notebook', 'clipper_status', 'cloud_login_cancel', 'conflict_resolve',
  'conflicts_detail', 'conflicts_list', 'conflicts_tidy', 'doc_to_html', 'doc_to_markdown', 'duplicates_find',
  'embed_pending', 'favorite_add', 'favorite_remove', 'favorites_list', 'favorites_reorder', 'file_read_text',
  'gdrive_login', 'index_sync', 'log_ui', 'note_create', 'note_decrypt', 'note_encrypt', 'note_get', 'note_history',
  'note_lock_lock', 'note_lock_status', 'note_lock_touch', 'note_lock_universal_change', 'note_lock_universal_set',
  'note_pin', 'note_purge', 'note_restore', 'note_restore_version', 'note_save', 'note_similar', 'note_tags_suggest',
  'note_trash', 'note_trash_receipt', 'note_unlock', 'note_version', 'notebook_decrypt', 'notebook_delete',
  'notebook_encrypt', 'notebook_save', 'notebook_unlock', 'notebooks_list', 'notes_bulk_update',
  'notes_fingerprints', 'notes_merge', 'notes_merge_outcome', 'notes_purge', 'notes_restore_if', 'notes_untrash_if',
  'osync_background', 'osync_leave', 'osync_lost_main', 'osync_make_main', 'osync_pair', 'osync_pull_errors',
  'osync_push_failures', 'osync_qr', 'osync_remove_device', 'osync_rescan', 'osync_retry',
  'osync_show_unreadable_history', 'osync_status', 'osync_titles_set', 'osync_wake', 'query_to_rows',
  'rows_to_query', 'search', 'search_advanced', 'search_delete', 'search_history_add', 'search_history_clear',
  'search_history_list', 'search_ids', 'search_members', 'search_save', 'searches_list', 'secure_create',
  'secure_delete', 'secure_empty_trash', 'secure_legacy_list', 'secure_list', 'secure_lock', 'secure_lock_all',
  'secure_merge', 'secure_merge_fingerprints', 'secure_move_in', 'secure_move_out', 'secure_notes', 'secure_open',
  'secure_rename', 'secure_set_password', 'secure_tag_create', 'secure_tag_delete', 'secure_tag_merge',
  'secure_tag_rename', 'secure_tags', 'semantic_status', 'share_discard', 'share_pending', 'share_save',
  'share_temp_file', 'storage_permission_request', 'storage_permission_status', 'sync_cloud_test', 'sync_config_get',
  'sync_config_set', 'sync_crypto_change_password', 'sync_crypto_enable', 'sync_crypto_pause', 'sync_crypto_prepare',
  'sync_crypto_recovery', 'sync_crypto_status', 'sync_crypto_unlock', 'sync_migration_held', 'sync_note_download',
  'sync_note_remove', 'sync_notebook_mode_set', 'sync_notebook_modes', 'sync_notebook_sizes', 'sync_now',
  'sync_status', 'sync_test', 'sync_wake', 'tag_delete', 'tag_merge', 'tag_save', 'tags_auto_scan', 'tags_delete',
  'tags_list', 'tags_similar_scan', 'telegram_pair', 'telegram_pull', 'telegram_receive', 'telegram_set_notebook',
  'telegram_set_token', 'telegram_status', 'telegram_unlink', 'trash_empty', 'update_apk_open', 'update_mobile_info',
  'vault_get', 'vault_open', 'vault_probe', 'window_state_get', 'window_state_set',
];

async function preview(t, search = '', storage = undefined) {
  const env = await openWindow(t, { url: `http://localhost/index.html${search}`, localStorage: storage });
  const api = await env.importModule('core/api.js');
  const core = await env.importModule('preview/previewCore.js');
  return { env, api, core, call: (name, args = {}) => core.previewInvoke(name, args) };
}

test('every listed command answers; every other command of the wrapper table is unknown', async (t) => {
  const { api, call } = await preview(t, '?secure');
  const answered = new Set(ANSWERED);
  const crashes = [];
  const args = { notebook_save: { notebook: { name: 'Walk' } }, tag_save: { tag: { name: 'walk' } } };
  const outcomes = await Promise.all(ANSWERED.map(async (name) => [name, await settle(call(name, args[name] || {}))]));
  for (const [name, outcome] of outcomes) {
    if ('err' in outcome) {
      if (typeof outcome.err !== 'string') crashes.push(`${name}: ${outcome.err}`);
      assert.notEqual(outcome.err, `mock: unknown command ${name}`);
    }
  }
  assert.deepEqual(crashes, [], 'failures are texts, never a thrown error');

  // The wrappers as the page calls them; rows answered without a call or sent only to the shell
  // never reach the preview.
  const rows = api.WRAPPERS.filter((row) => !row.direct && !row.outside && !row.phone);
  const unknown = [];
  for (const row of rows) {
    const outcome = await settle(api.invokeCommand(row.command, {}));
    if (answered.has(row.command)) continue;
    unknown.push(row.command);
    assert.deepEqual(outcome, { err: `mock: unknown command ${row.command}` }, row.command);
  }
  assert.ok(unknown.includes('notes_by_title') && unknown.includes('enex_open'));
  for (const name of ['no_such_command', 'secure_export']) assert.deepEqual(await settle(call(name)), { err: `mock: unknown command ${name}` });
});

test('the manual vault in each language, and the setup screen', async (t) => {
  const firstTitles = { en: 'Kitchen renovation', ro: 'Renovarea bucătăriei', ru: 'Ремонт кухни' };
  for (const lang of ['en', 'ro', 'ru']) {
    await t.test(lang, async (t) => {
      const { call, core } = await preview(t, '?demo=manual', { 'orvik.lang': lang });
      assert.deepEqual(await call('vault_get'), { path: '/Users/demo/Documents/ORVIK Archive' });
      const notes = (await call('search', { query: '', sort: 'updated', desc: true, offset: 0, limit: 100 })).items;
      assert.equal(notes.length, 12);
      assert.equal(notes[0].title, firstTitles[lang]);
      assert.ok(notes.every((n) => /^4896[0-9a-f]{4}-8c65-4f25-bb02-33cf8081fa95$/.test(n.id)));
      const hours = notes.map((n) => n.updated).map((u, i, all) => (i ? (all[i - 1] - u) / 3600000 : 0));
      assert.ok(hours.slice(1).every((h) => h >= 1), 'one hour apart at least, in order');
      assert.equal((await call('notebooks_list')).length, 5);
      assert.equal((await call('tags_list')).length, 8);
      const s = core.previewStore();
      const first = s.notes.get(notes[0].id);
      assert.equal(first.created, first.updated - 2 * 86400000);
      const pictures = [...s.notes.values()].filter((n) => n.resources.some((r) => r.mime === 'image/jpeg'));
      assert.equal(pictures.length, 3);
      assert.match(pictures[0].resources[0].sha256, /^1c0ffeed{57}$/);
      const pdf = first.resources.find((r) => r.mime === 'application/pdf');
      assert.equal(await call('blob_path', { sha256: pdf.sha256 }), `preview/estimate-${lang}.pdf`);
      assert.equal([...s.notes.values()].filter((n) => n.source.kind === 'web').length, 1);
      const similar = await call('note_similar', { id: first.id });
      assert.deepEqual(similar.notes.map((n) => n.score), [0.86, 0.74, 0.61]);
      assert.equal((await call('searches_list'))[0].query, 'todo:false updated:week');
      assert.equal((await call('capture_pending')).words, 142);
    });
  }
  await t.test('setup=1', async (t) => {
    const { call } = await preview(t, '?demo=manual&setup=1');
    assert.deepEqual(await call('vault_get'), { path: null });
    assert.equal((await call('sync_config_get')).mode, 'local');
  });
});

test('demo states chosen by the page address', async (t) => {
  const states = [
    ['', async (call) => {
      assert.deepEqual(await call('conflicts_list'), []);
      assert.equal(await call('osync_status'), null);
      assert.equal((await call('backup_status')).enabled, false);
      assert.equal((await call('sync_config_get')).mode, 'local');
      assert.equal(await call('sync_status'), null);
      assert.deepEqual(await call('telegram_status'), { configured: false, bot: '', paired: false, receiving: true, notebook: '', error: '', synced: true });
      assert.equal(await call('capture_pending'), null);
      assert.deepEqual(await settle(call('sync_now')), { err: 'sync is not available in the browser preview' });
      assert.deepEqual(await settle(call('notebook_encrypt')), { err: 'encrypting an existing notebook is no longer supported; create a new encrypted notebook and move the notes there' });
      assert.equal(await call('notebook_decrypt'), 3);
      assert.deepEqual(await settle(call('ai_summarize', { text: 'short' })), { err: 'The note is too short for a summary.' });
      assert.deepEqual(await settle(call('sync_crypto_unlock', { password: 'wrong' })), { err: 'wrong password' });
      const found = await call('duplicates_find');
      assert.deepEqual([found.scanned, found.exactNotes, found.similarNotes, found.exact[0].notes.length], [29, 2, 3, 2]);
      assert.equal((await call('ai_ops', { instruction: 'Please remove the empty lines' })).mode, 'ops');
      assert.equal((await call('ai_ops', { instruction: 'translate it' })).mode, 'rewrite');
    }],
    ['?conflicts&conflictpw', async (call) => {
      const [first] = await call('conflicts_list');
      assert.deepEqual(await settle(call('conflict_resolve', { path: first.path, take: 'mine' })), { err: 'this version of the note has its own password; enter it to keep a copy in Trash' });
      assert.deepEqual(await call('conflict_resolve', { path: first.path, take: 'mine', password: 'p' }), { noteId: '' });
      assert.deepEqual((await call('conflicts_list')).length, 1, 'a resolved conflict leaves the list');
    }],
    ['?conflictfiles&conflictdamaged', async (call) => {
      assert.equal((await call('conflicts_detail')).length, 2);
      assert.deepEqual(await settle(call('conflict_resolve', { path: 'x' })), { err: 'attachments of the other version are not on this device: 2' });
      assert.deepEqual(await call('conflict_resolve', { path: 'x', allowLost: true }), { noteId: '', damaged: 1 });
    }],
    ['?demo=manual&osync=1&osyncreq=1&osyncheld=1&nbfull=1&osyncsim=notmain', async (call) => {
      assert.equal((await call('sync_config_get')).mode, 'orvik');
      assert.deepEqual((await call('sync_status')).toOsyncHeld, [3, 2, 0]);
      const status = await call('osync_status');
      assert.deepEqual([status.master, status.devices.length], ['K7QX2MD-4RZ3PLE', 2], 'the main device is named by its id');
      const modes = await call('sync_notebook_modes');
      assert.deepEqual([modes.default, Object.values(modes.modes)], ['catalog', ['full']]);
      assert.equal(Object.keys((await call('sync_notebook_sizes')).sizes).length, 5);
    }],
    ['?osync=1&osyncshot=offline', async (call) => {
      const status = await call('osync_status');
      assert.deepEqual(status.devices.map((d) => d.connected), [false]);
    }],
    ['?backup=failed', async (call) => {
      const status = await call('backup_status');
      assert.deepEqual([status.enabled, status.warn, status.lastErr], [true, 'failed', 'The backup folder is not available: No such file or directory']);
    }],
    ['?backup=mass&ai=api', async (call) => {
      assert.equal((await call('backup_status')).massDelete.count, 143);
      assert.equal((await call('ai_engine_status')).engine, 'api');
    }],
  ];
  for (const [search, check] of states) {
    await t.test(search || 'no parameter', async (t) => {
      const { call } = await preview(t, search);
      await check(call);
    });
  }
  await t.test('a connected Telegram bot', async (t) => {
    const { call } = await preview(t, '?osync=1', { 'demo.tgConnected': '1' });
    assert.deepEqual(await call('telegram_status'), { configured: true, bot: 'my_notes_bot', paired: true, receiving: true, notebook: '', error: '', synced: true, osync: true, local: true });
  });
});
