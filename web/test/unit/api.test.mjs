// The bridge (core/api.js) in jsdom: argument shapes, the post-success steps, the attachment URL
// cache, save and open helpers, base64, listeners, and the answers given outside the shell.
import assert from 'node:assert/strict';
import { Buffer } from 'node:buffer';
import { randomBytes } from 'node:crypto';
import { test } from 'node:test';
import { openWindow } from './support/dom.mjs';

const ANDROID_UA = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 Mobile Safari/537.36';

// A stand-in for the shell's page bridge: answers are values or functions of the arguments (a
// function may answer a promise); a name without an answer is refused as the shell refuses it.
function installShell(window, answers = {}) {
  const calls = [];
  const listeners = new Map();
  window.__VESSA_INTERNALS__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args });
      if (!(cmd in answers)) return Promise.reject(`Command ${cmd} not found`);
      const answer = answers[cmd];
      return Promise.resolve(typeof answer === 'function' ? answer(args) : answer);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
    convertFileSrc: (path, protocol = 'asset') => `${protocol}://localhost/${encodeURIComponent(path)}`,
    metadata: { currentWindow: { label: 'main' } },
  };
  return {
    calls,
    answers,
    emit: (event, payload) => [...(listeners.get(event) || [])].forEach((h) => h({ event, payload })),
    listenerCount: () => [...listeners.values()].reduce((n, set) => n + set.size, 0),
  };
}

async function inShell(t, answers, options) {
  const env = await openWindow(t, options);
  const shell = installShell(env.window, answers);
  const api = await env.importModule('core/api.js');
  return { env, shell, api };
}

const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err }));

test('argument objects: keys in order, defaults, nulls, spreads and fixed values', async (t) => {
  const { shell, api } = await inShell(t, new Proxy({}, { has: () => true, get: () => null }));
  const builder = { rows: [{ field: 'title' }], logic: 'and', filters: { trash: false }, extra: 1 };
  const cases = [
    [() => api.searchNotes('q', 'updated', true, 0, 50), 'search', { query: 'q', sort: 'updated', desc: true, offset: 0, limit: 50 }],
    [() => api.searchAdvanced(builder, 'title', false, 10, 20), 'search_advanced', { rows: builder.rows, logic: 'and', filters: builder.filters, sort: 'title', desc: false, offset: 10, limit: 20 }],
    [() => api.rowsToQuery(builder), 'rows_to_query', { rows: builder.rows, logic: 'and', filters: builder.filters }],
    [() => api.searchIds({ query: 'x', advanced: null }, 'updated', true), 'search_ids', { query: 'x', advanced: false, sort: 'updated', desc: true }],
    [() => api.searchIds({ query: 'x', advanced: builder }, 'updated', true), 'search_ids', { rows: builder.rows, logic: 'and', filters: builder.filters, advanced: true, query: 'x', sort: 'updated', desc: true }],
    [() => api.searchMembers({ query: 'x' }, ['a']), 'search_members', { query: 'x', advanced: false, ids: ['a'] }],
    [() => api.searchHistoryList(), 'search_history_list', { limit: null }],
    [() => api.searchHistoryClear(), 'search_history_clear', { query: null }],
    [() => api.notesByTitle('ab'), 'notes_by_title', { q: 'ab', limit: null }],
    [() => api.osyncQr(), 'osync_qr', { renew: false }],
    [() => api.backupNotes('2026-01-01', 'q'), 'backup_notes', { date: '2026-01-01', query: 'q', limit: 200 }],
    [() => api.captureStatus(), 'capture_status', { permissions: true }],
    [() => api.appTxnBegin('3.2.0'), 'app_txn_begin', { kind: 'update', toVersion: '3.2.0' }],
    [() => api.syncConfigSet({ mode: 'local', url: '' }), 'sync_config_set', { mode: 'local', url: '' }],
    [() => api.syncCloudTest('u', 'me'), 'sync_cloud_test', { url: 'u', user: 'me', password: null, folder: null }],
    [() => api.aiConfigSet({ sendText: true }), 'ai_config_set', { provider: null, key: null, model: null, customUrl: null, sendText: true, sampleChars: null, summaryLang: null }],
    [() => api.aiEngineSet({ engine: 'api', model: 'm' }), 'ai_engine_set', { engine: 'api', provider: null, key: null, model: 'm', customUrl: null }],
    [() => api.blobPut('QUJD', 'image/png', 'a.png', api.blobContextOf({ id: 'n1' })), 'blob_put', { bytes: 'QUJD', mime: 'image/png', name: 'a.png', note: 'n1', locked: false }],
    [() => api.blobPut('QUJD', 'image/png', 'a.png', api.blobContextOf({ id: 'n1', lockedView: true })), 'blob_put', { bytes: 'QUJD', mime: 'image/png', name: 'a.png', note: 'n1', locked: true }],
    [() => api.blobPut('QUJD', 'image/png', 'a.png', api.blobContextOf({ id: 'n1', lockKind: 'secure', lockedView: true, notebook: 'nb' })), 'blob_put', { bytes: 'QUJD', mime: 'image/png', name: 'a.png', note: 'n1', locked: false, secureNb: 'nb' }],
    [() => api.blobPutPath('/p', 'text/plain', 'p.txt', true, { note: 'n1', locked: true, secureNb: 'nb' }), 'blob_put_path', { path: '/p', mime: 'text/plain', name: 'p.txt', temp: true, note: 'n1', locked: false, secureNb: 'nb' }],
    [() => api.windowStateGet(), 'window_state_get', {}],
  ];
  for (const [call, cmd, args] of cases) {
    shell.calls.length = 0;
    await call();
    assert.equal(shell.calls.length, 1, cmd);
    assert.equal(shell.calls[0].cmd, cmd);
    assert.deepEqual(shell.calls[0].args, args, cmd);
    assert.deepEqual(Object.keys(shell.calls[0].args), Object.keys(args), `${cmd}: key order`);
  }
});

test('notes written, vault opened and the URL cache after success only', async (t) => {
  const { shell, api } = await inShell(t, {
    note_save: (args) => ({ ...args.note, updated: 5 }),
    notes_bulk_update: { updated: 2 },
    notes_restore_if: { restored: [], skipped: [{ id: 'x', reason: 'changed' }] },
    notes_untrash_if: { restored: ['u1', 'u2'], skipped: [] },
    notes_merge: { id: 'merged', trashed: ['a', 'b'] },
    vault_open: { notes: 1 },
    blob_path: '/v/blobs/aa',
    note_decrypt: { missing: 0 },
  });
  const heard = [];
  api.onNotesWritten((id) => heard.push(`first:${id}`));
  const off = api.onNotesWritten((id) => heard.push(`second:${id}`));
  api.onNotesWritten(() => {
    throw new Error('a listener that fails');
  });
  const errors = [];
  t.mock.method(console, 'error', (e) => errors.push(e.message));

  assert.deepEqual(await api.noteSave({ id: 'n1', title: 'T' }), { id: 'n1', title: 'T', updated: 5 });
  assert.deepEqual(heard, ['first:n1', 'second:n1']);
  assert.deepEqual(errors, ['a listener that fails'], 'a failing callback is reported and changes nothing');

  heard.length = 0;
  await api.notesMerge(['a', 'b'], {}, 'Untitled', 'op1');
  assert.deepEqual(heard.filter((h) => h.startsWith('first')), ['first:merged', 'first:a', 'first:b']);

  heard.length = 0;
  await api.notesRestoreIf([{ id: 'x' }]);
  assert.deepEqual(heard, [], 'an empty restored list reports nothing');
  await api.notesUntrashIf([{ id: 'u1' }, { id: 'u2' }]);
  await api.notesBulkUpdate(['b1', 'b2'], { trash: true });
  off();
  assert.deepEqual(heard, ['first:u1', 'second:u1', 'first:u2', 'second:u2', 'first:b1', 'second:b1', 'first:b2', 'second:b2']);

  heard.length = 0;
  shell.answers.note_save = () => Promise.reject('the note changed after it was read; try again');
  assert.deepEqual(await settle(api.noteSave({ id: 'n1' })), { err: 'the note changed after it was read; try again' });
  assert.deepEqual(heard, [], 'a failed save reports nothing');

  let opened = 0;
  api.onVaultOpened(() => { opened += 1; });
  await api.vaultOpen('/v');
  assert.equal(opened, 1);
  shell.answers.vault_open = () => Promise.reject('/x is not a folder');
  assert.deepEqual(await settle(api.vaultOpen('/x')), { err: '/x is not a folder' });
  assert.equal(opened, 1, 'a failed open runs no callback');

  await api.blobUrl('a'.repeat(64));
  await api.blobUrl('a'.repeat(64));
  assert.equal(shell.calls.filter((c) => c.cmd === 'blob_path').length, 1);
  await api.noteDecrypt('n1');
  await api.blobUrl('a'.repeat(64));
  assert.equal(shell.calls.filter((c) => c.cmd === 'blob_path').length, 2, 'note_decrypt empties the URL cache');
});

test('blobUrl: one call for concurrent callers, a new call after a failure, notelock and md5 names', async (t) => {
  let release;
  const { shell, api } = await inShell(t, { blob_path: () => new Promise((resolve, reject) => { release = { resolve, reject }; }) });
  const name = 'b'.repeat(64);
  const first = api.blobUrl(name);
  const second = api.blobUrl(name);
  assert.equal(first, second);
  release.reject('blob not found: bbb');
  assert.deepEqual(await settle(first), { err: 'blob not found: bbb' });
  const again = api.blobUrl(name);
  assert.notEqual(again, first, 'the failed entry was dropped');
  release.resolve('notelock:' + name);
  assert.equal(await again, `notelock://localhost/${name}`);
  assert.equal(shell.calls.length, 2);

  shell.answers.blob_path = '/vault/blobs/cc/c c';
  assert.equal(await api.blobUrl('c'.repeat(64)), 'asset://localhost/%2Fvault%2Fblobs%2Fcc%2Fc%20c');
  const missing = await settle(api.blobUrl('md5:0123'));
  assert.equal(missing.err.message, 'blob missing');
  assert.equal(shell.calls.length, 3, 'an md5: name calls nothing');
});

test('saveFileAs offers one filter from the name and writes the bytes', async (t) => {
  const dialogs = [];
  const { shell, api } = await inShell(t, {
    'plugin:dialog|save': (args) => dialogs.shift() ?? null,
    file_write: null,
  });
  const blob = new Blob([new Uint8Array([1, 2, 3, 250])]);
  const cases = [
    ['report.final.docx', { name: 'DOCX', extensions: ['docx'] }],
    ['README', { name: 'File', extensions: [] }],
    ['archive.tar.GZ', { name: 'GZ', extensions: ['gz'] }],
    ['odd.toolongext', { name: 'File', extensions: [] }],
  ];
  for (const [name, filter] of cases) {
    shell.calls.length = 0;
    dialogs.push('file:///home/u/My%20Files/' + name);
    assert.equal(await api.saveFileAs(name, blob), `/home/u/My Files/${name}`);
    assert.deepEqual(shell.calls[0], { cmd: 'plugin:dialog|save', args: { options: { defaultPath: name, filters: [filter] } } });
    assert.deepEqual(shell.calls[1], { cmd: 'file_write', args: { path: `/home/u/My Files/${name}`, data: 'AQID+g==' } });
  }
  shell.calls.length = 0;
  assert.equal(await api.saveFileAs('x.txt', blob), null, 'cancelled');
  assert.deepEqual(shell.calls.map((c) => c.cmd), ['plugin:dialog|save']);
});

test('openAttachment asks before running a program and opens other files at once', async (t) => {
  const dialogs = [];
  const { shell, api } = await inShell(t, {
    blob_export: (args) => `/cache/export/${args.name}`,
    'plugin:dialog|message': () => dialogs.shift() ?? null,
    'plugin:opener|open_path': null,
  });
  const cases = [
    ['notes.txt', null, true],
    ['setup.SH', false, false],
    ['tool.desktop', true, true],
    ['Installer.PKG ', null, false],
    ['game.AppImage', true, true],
    ['script.fish', false, false],
    ['photo.jpeg', null, true],
    ['archive.tar.gz', null, true],
  ];
  for (const [name, answer, opens] of cases) {
    shell.calls.length = 0;
    if (answer !== null) dialogs.push(answer);
    await api.openAttachment('d'.repeat(64), name);
    const asked = shell.calls.find((c) => c.cmd === 'plugin:dialog|message');
    const runnable = answer !== null || name === 'Installer.PKG ';
    assert.equal(!!asked, runnable, `${name}: asked`);
    if (asked) {
      assert.deepEqual(asked.args, {
        message: `“${name.trim()}” is a program or script. Opening it runs it on this computer. Open only files you trust.`,
        options: { title: 'Run this file?', kind: 'warning', okLabel: 'Open', cancelLabel: 'Cancel' },
      });
    }
    const opened = shell.calls.filter((c) => c.cmd === 'plugin:opener|open_path');
    assert.deepEqual(opened.map((c) => c.args), opens ? [{ path: `/cache/export/${name}` }] : [], `${name}: opened`);
  }

  // A failed export falls back to the attachment's own path.
  shell.calls.length = 0;
  shell.answers.blob_export = () => Promise.reject('export failed');
  shell.answers.blob_path = '/vault/blobs/dd/dddd';
  await api.openAttachment('d'.repeat(64), 'notes.txt');
  assert.deepEqual(shell.calls.map((c) => c.cmd), ['blob_export', 'blob_path', 'plugin:opener|open_path']);
  assert.deepEqual(shell.calls[2].args, { path: '/vault/blobs/dd/dddd' });
});

test('on a phone an attachment opens through the phone command without asking', async (t) => {
  const { shell, api } = await inShell(t, { blob_export: '/x/run.sh', android_open_file: null, android_picker_caps: () => Promise.reject('no') }, { userAgent: ANDROID_UA });
  await api.openAttachment('e'.repeat(64), 'run.sh');
  assert.deepEqual(shell.calls.map((c) => c.cmd), ['blob_export', 'android_open_file']);
  assert.deepEqual(shell.calls[1].args, { path: '/x/run.sh', mime: null, mode: 'view' });
  assert.deepEqual(await api.androidPickerCaps(), { camera: false, recorder: false });
  await api.androidPickerCaps();
  assert.equal(shell.calls.filter((c) => c.cmd === 'android_picker_caps').length, 1, 'the first answer is kept');
});

test('toBase64 of several MiB equals Node\u2019s base64', async (t) => {
  const env = await openWindow(t);
  const { toBase64 } = await env.importModule('core/api.js');
  for (const size of [0, 1, 2, 32767, 32768, 32769, 5 * 1048576 + 3]) {
    const bytes = randomBytes(size);
    const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length);
    assert.equal(toBase64(buffer), Buffer.from(bytes).toString('base64'), `${size} bytes`);
  }
});

test('listeners shape their payloads and one unlisten removes every menu subscription', async (t) => {
  const { shell, api } = await inShell(t, {});
  const seen = [];
  await api.onTelegramReceived((n) => seen.push(['telegram', n]));
  await api.onSyncMigrated((p) => seen.push(['migrated', p]));
  await api.onAttachQueue((p) => seen.push(['queue', p]));
  await api.listenPayload('embed-progress', (p) => seen.push(['embed', p]));
  shell.emit('telegram-received', { count: 3 });
  shell.emit('sync-migrated', { from: 'icloud', absent: 'yes', titles: true });
  shell.emit('attach-queue', { left: 2, changed: true });
  shell.emit('embed-progress', { done: 4 });
  assert.deepEqual(seen, [
    ['telegram', 3],
    ['migrated', { from: 'icloud', absent: false, titles: true }],
    ['queue', { left: 2, changed: true }],
    ['embed', { done: 4 }],
  ]);

  const before = shell.listenerCount();
  const menus = [];
  const unlisten = await api.onMenuEvent((name) => menus.push(name));
  assert.equal(shell.listenerCount(), before + 21);
  shell.emit('menu-save', null);
  shell.emit('menu-redo-action', null);
  unlisten();
  shell.emit('menu-save', null);
  assert.deepEqual(menus, ['menu-save', 'menu-redo-action']);
  assert.equal(shell.listenerCount(), before);
});

test('outside the shell: shortcuts answer without the preview, direct and phone calls refuse', async (t) => {
  const env = await openWindow(t);
  const api = await env.importModule('core/api.js');
  assert.equal(api.inShell, false);
  await env.importModule('preview/previewCore.js'); // the instance the bridge loads, ready before the clock stops
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const pending = (p) => {
    const state = { settled: false };
    p.then((v) => Object.assign(state, { settled: true, value: v }), (e) => Object.assign(state, { settled: true, error: e }));
    return state;
  };
  const flush = async () => {
    for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
  };
  const shortcuts = [pending(api.tagRedirects()), pending(api.vaultSeedStart('{}')), pending(api.vaultSeedLang()), pending(api.vaultSeedRelocalize('{}'))];
  const reaching = pending(api.vaultGet());
  await flush();
  assert.deepEqual(shortcuts.map((s) => [s.settled, s.value]), [[true, {}], [true, false], [true, null], [true, false]]);
  assert.equal(reaching.settled, false, 'a wrapper that reaches the preview waits for its answer');
  for (let i = 0; i < 500 && !reaching.settled; i++) {
    t.mock.timers.tick(15);
    await flush();
  }
  assert.deepEqual(reaching.value, { path: null });

  const direct = await settle(api.blobPutPath('/p', 'text/plain', 'p', false, { note: 'n' }));
  assert.ok(direct.err instanceof Error);
  assert.equal((await settle(api.androidOpeners('a', 'b'))).err.message, 'the list of programs is only on the phone');
  assert.equal((await settle(api.androidShare({ text: 'x' }))).err.message, 'sharing is only on the phone');
  assert.deepEqual(await api.androidPickerCaps(), { camera: false, recorder: false });
  assert.equal(await api.chooseFolder(), '/Users/demo/Documents/ORVIK Archive');
  assert.equal(api.fileUrlToPath('file:///a/b%20c'), '/a/b c');
  assert.equal(api.fileUrlToPath('/plain'), '/plain');
});

test('outside the shell the progress listeners join the preview', async (t) => {
  const env = await openWindow(t);
  const api = await env.importModule('core/api.js');
  const steps = [];
  const unlisten = await api.onIndexProgress((p) => steps.push(p));
  const answer = await api.indexSync(false);
  unlisten();
  assert.equal(steps.length, 4);
  assert.deepEqual(steps.at(-1), { done: answer.scanned, total: answer.scanned, rebuild: false });
  assert.deepEqual(await api.onSyncStatus(() => {}).then((off) => typeof off), 'function');
});

test('platform flags and small helpers', async (t) => {
  const env = await openWindow(t);
  const api = await env.importModule('core/api.js');
  for (const [path, absolute] of [['/home', true], ['C:\\x', true], ['d:/x', true], ['\\\\server\\share', true], ['rel/x', false], ['', false]]) {
    assert.equal(api.isAbsolutePath(path), absolute, path);
  }
  assert.equal(api.isMac, false);
  assert.deepEqual(api.emptyFilters(), { notebook: null, stack: null, tags: [], created: null, updated: null, resource: null, trash: false });
  assert.notEqual(api.emptyFilters(), api.emptyFilters());
  assert.equal(api.MENU_EVENTS.length, 21);
  assert.equal(api.attachmentTooLargeText('big.mov', 314572800), 'big.mov: 300.0 MB, the limit for one attachment is 200 MB');

  // The question's texts go through the page's translation; outside the shell a file is saved
  // through the browser download.
  api.setBridgeHooks({ tr: (key, ...args) => `ru:${key.replace('{0}', args[0])}`, saveFile: (name) => name !== 'refused.txt' });
  assert.deepEqual(api.runFileQuestion('a.sh').options, { title: 'ru:Run this file?', kind: 'warning', okLabel: 'ru:Open', cancelLabel: 'ru:Cancel' });
  assert.match(api.runFileQuestion('a.sh').message, /^ru:“a\.sh” is a program/);
  assert.equal(await api.saveFileAs('notes.md', new Blob(['x'])), 'notes.md');
  assert.equal(await api.saveFileAs('refused.txt', new Blob(['x'])), null);
});

test('updater calls: channel arguments, messages by channel id, the channel closed when the call settles', async (t) => {
  let finishDownload;
  let downloadCalled;
  const downloadSent = new Promise((resolve) => { downloadCalled = resolve; });
  const { shell, api } = await inShell(t, {
    'plugin:updater|check': { rid: 1, currentVersion: '3.1.19', version: '3.1.20', date: null, body: null, rawJson: {} },
    'plugin:updater|download': () => new Promise((resolve) => { finishDownload = resolve; downloadCalled(); }),
    'plugin:updater|install': null,
    'plugin:updater|download_and_install': () => Promise.reject('The signature verification failed'),
    'plugin:resources|close': null,
  });
  assert.equal((await api.updaterCheck()).rid, 1);
  assert.deepEqual(shell.calls.at(-1), { cmd: 'plugin:updater|check', args: {} });

  const seen = [];
  const download = api.updaterDownload(1, (m) => seen.push(m), { timeout: 5000 });
  await downloadSent;
  const sent = shell.calls.at(-1);
  assert.equal(sent.cmd, 'plugin:updater|download');
  assert.deepEqual(Object.keys(sent.args), ['timeout', 'rid', 'onEvent']);
  const id = sent.args.onEvent.channel;
  assert.equal(typeof id, 'number');
  shell.emit('vessa://channel', { id, message: { event: 'Started', data: { contentLength: null } } });
  shell.emit('vessa://channel', { id: id + 100, message: { event: 'Finished' } });  // another channel's
  shell.emit('vessa://channel', { id, message: { event: 'Finished' } });
  finishDownload(2);
  assert.equal(await download, 2);
  assert.deepEqual(seen, [{ event: 'Started', data: { contentLength: null } }, { event: 'Finished' }]);
  shell.emit('vessa://channel', { id, message: { event: 'Finished' } });  // after the call: closed
  assert.equal(seen.length, 2);

  await api.updaterInstall(1, 2);
  assert.deepEqual(shell.calls.at(-1), { cmd: 'plugin:updater|install', args: { updateRid: 1, bytesRid: 2, restartAfterInstall: false } });
  const failed = await settle(api.updaterDownloadAndInstall(1, () => {}));
  assert.equal(failed.err, 'The signature verification failed');
  const second = shell.calls.at(-1).args.onEvent.channel;
  assert.notEqual(second, id);
  await api.closeResource(1);
  assert.deepEqual(shell.calls.at(-1), { cmd: 'plugin:resources|close', args: { rid: 1 } });
  assert.equal(shell.listenerCount(), 1, 'one listener serves every channel');
});
