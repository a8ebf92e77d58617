// The bridge in Chromium under the production policy: without the shell the wrappers see the
// preview's demo vault (loaded by dynamic import), and under the fake shell opening a program asks
// first while the preview is never loaded.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { MANUAL_ID_TAIL } from '../../src/preview/previewManualData.js';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
// Text only the preview's code carries (its error texts are translation keys too, so the tables,
// which every page loads, hold those as well).
const PREVIEW_MARK = MANUAL_ID_TAIL;
const harness = skip ? null : await startPageHarness({ fixtures: { bridgeApi: 'fixtures/bridgeApi.js' } });

const scripts = (session) => session.page.evaluate(() =>
  performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname).filter((p) => p.endsWith('.js')));

test('without the shell the wrappers answer from the demo vault', { skip }, async (t) => {
  const session = await harness.open(t, { path: '/fixtures/bridgeApi/' });
  assert.equal(await session.page.textContent('#app'), 'ready');
  const seen = await session.page.evaluate(async () => {
    const { api } = window;
    const before = await api.vaultGet();
    const opened = await api.vaultOpen('/Users/demo/Documents/ORVIK Archive');
    const notebooks = await api.notebooksList();
    const all = await api.searchNotes('', 'updated', true, 0, 100);
    const trash = await api.searchNotes('trash:true', 'updated', true, 0, 100);
    const url = await api.blobUrl(all.items.find((n) => n.thumb).thumb);
    return {
      inShell: api.inShell,
      before,
      opened,
      notebooks: notebooks.map((nb) => nb.name),
      total: all.total,
      inTrash: all.items.filter((n) => n.deletedAt != null).length,
      trash: trash.items.map((n) => n.title),
      url: url.slice(0, 26),
      redirects: await api.tagRedirects(),
      stored: localStorage.getItem('t4vlen.mock.vault'),
    };
  });
  assert.deepEqual(seen, {
    inShell: false,
    before: { path: null },
    opened: { path: '/Users/demo/Documents/ORVIK Archive', notes: 29, notebooks: 6, tags: 3067 },
    notebooks: ['Inbox', 'Crypto research', 'Options journal', 'Home', 'Travel', 'Web clips'],
    total: 29,
    inTrash: 0,
    trash: ['Old draft to throw away'],
    url: 'data:image/svg+xml;charset',
    redirects: {},
    stored: '/Users/demo/Documents/ORVIK Archive',
  });
  const texts = await session.page.evaluate(async (paths) => Promise.all(paths.map((p) => fetch(p).then((r) => r.text()))), await scripts(session));
  assert.ok(!texts[0].includes(PREVIEW_MARK), 'the page itself does not carry the preview');
  assert.ok(texts.some((text) => text.includes(PREVIEW_MARK)), 'the preview came by dynamic import');

  // A reload keeps the vault path and builds the same vault.
  await session.page.reload();
  const again = await session.page.evaluate(async () => [await window.api.vaultGet(), (await window.api.searchIds({ query: '' }, 'updated', true)).length]);
  assert.deepEqual(again, [{ path: '/Users/demo/Documents/ORVIK Archive' }, 29]);
});

test('under the shell an attachment that runs code asks first; Cancel opens nothing', { skip }, async (t) => {
  const session = await harness.open(t, {
    path: '/fixtures/bridgeApi/',
    shell: { answers: { blob_export: '/root/.cache/biz.orvik.archive/export/file', 'plugin:opener|open_path': null } },
  });
  const open = (name) => session.page.evaluate((n) => window.api.openAttachment('a'.repeat(64), n), name);
  const since = async (count) => (await session.shell.calls()).slice(count);

  let seen = 0;
  const step = async (name, answer) => {
    if (answer !== undefined) await session.shell.queueDialog(answer);
    await open(name);
    const calls = await since(seen);
    seen += calls.length;
    return calls;
  };
  const cancelled = await step('setup.SH', false);
  assert.deepEqual(cancelled.map((c) => c.cmd), ['blob_export', 'plugin:dialog|message']);
  assert.deepEqual(cancelled[0].args, { sha256: 'a'.repeat(64), name: 'setup.SH' });
  assert.deepEqual(cancelled[1].args.options, { title: 'Run this file?', kind: 'warning', okLabel: 'Open', cancelLabel: 'Cancel' });
  assert.match(cancelled[1].args.message, /^“setup\.SH” is a program or script\./);

  const dismissed = await step('tool.desktop');
  assert.deepEqual(dismissed.map((c) => c.cmd), ['blob_export', 'plugin:dialog|message'], 'a closed dialog opens nothing');
  const accepted = await step('tool.desktop', true);
  assert.deepEqual(accepted.map((c) => c.cmd), ['blob_export', 'plugin:dialog|message', 'plugin:opener|open_path']);
  assert.deepEqual(accepted[2].args, { path: '/root/.cache/biz.orvik.archive/export/file' });
  const plain = await step('notes.txt');
  assert.deepEqual(plain.map((c) => c.cmd), ['blob_export', 'plugin:opener|open_path']);

  // Inside the shell the preview is never loaded, not even by a wrapper without a handler.
  const refused = await session.page.evaluate(() => window.api.osyncStatus().then(() => 'answered', (e) => e));
  assert.equal(refused, 'Command osync_status not found');
  const texts = await session.page.evaluate(async (paths) => Promise.all(paths.map((p) => fetch(p).then((r) => r.text()))), await scripts(session));
  assert.ok(texts.length >= 1);
  assert.ok(texts.every((text) => !text.includes(PREVIEW_MARK)), 'no script of the preview was loaded');
});
