// The Storage section against a fake shell: which rows each storage mode shows, the connections
// that run at once, the guard before leaving notes in a cloud, the sizes of notebooks kept in
// full, and the folder, index, export and conflicts rows.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { until } from './support/dom.mjs';
import { settingsPage } from './support/settingsShell.mjs';

const VAULT = '/home/ana/Documents/ORVIK Archive';

function answers(config, extra = {}) {
  return {
    sync_config_get: () => ({ mode: 'local', osyncReady: false, folder: VAULT, defaultFolder: VAULT, cloudFolder: '', ...config }),
    sync_status: null,
    sync_notebook_modes: null,
    vault_get: { path: VAULT },
    vault_open: ({ path }) => ({ path, notes: 12, notebooks: 3, tags: 4 }),
    conflicts_list: [],
    index_sync: { scanned: 12, updated: 2, removed: 1, errors: 0, ms: 40 },
    notebooks_list: [{ id: 'nb1', name: 'Inbox' }, { id: 'nb2', name: 'Work' }],
    tags_list: [],
    searches_list: [],
    favorites_list: [],
    ...extra,
  };
}

async function open(t, config, extra) {
  const s = await settingsPage(t, answers(config, extra));
  const { leaveStorageSection, storageSection } = await s.env.importModule('settings/storageSection.js');
  const section = storageSection();
  s.document.body.append(section);
  t.after(() => leaveStorageSection(section));
  await until(() => section.querySelector('.storage-conflicts')?.textContent, 'the section drawn');
  const visible = (group) => [...section.querySelectorAll(`[data-group="${group}"]`)].some((el) => !el.hidden);
  const label = (text) => [...section.querySelectorAll('.settings-label')].find((l) => l.textContent === text);
  const modeSelect = () => label('Storage').parentElement.querySelector('select');
  const choose = (value) => {
    const select = modeSelect();
    select.value = value;
    select.dispatchEvent(new s.env.window.Event('change'));
  };
  return { ...s, section, visible, label, modeSelect, choose };
}

test('each saved mode offers its own choices and shows only its own rows', async (t) => {
  const cases = [
    // mode, ORVIK Sync possible, offered modes, groups shown
    ['webdav', true, ['orvik', 'local', 'webdav'], ['webdav', 'cloud', 'sync']],
    ['local', false, ['local'], []],
    ['local', true, ['orvik', 'local'], []],
    ['server', false, ['local', 'server'], ['server', 'sync']],
    ['gdrive', false, ['local', 'gdrive'], ['gdrive', 'sync']],
    ['icloud', true, ['orvik', 'icloud', 'local'], ['sync']],
  ];
  for (const [mode, osyncReady, offered, shown] of cases) {
    await t.test(`${mode}${osyncReady ? ' with ORVIK Sync' : ''}`, async (tt) => {
      const s = await open(tt, { mode, osyncReady });
      assert.deepEqual([...s.modeSelect().options].map((o) => o.value), offered);
      assert.equal(s.modeSelect().value, mode);
      for (const group of ['orvik', 'webdav', 'gdrive', 'cloud', 'server', 'sync']) {
        assert.equal(s.visible(group), shown.includes(group), `${mode}: group ${group}`);
      }
      assert.equal(s.section.querySelector('.storage-connect-row').hidden, mode === 'local', 'the connect row');
    });
  }
});

test('a local vault: the select, the vault line, no conflicts, the export row, and a full reindex with its counts', async (t) => {
  const s = await open(t, { mode: 'local' });
  const options = [...s.modeSelect().options].map((o) => o.textContent);
  assert.deepEqual(options, ['Only on this device']);
  const vaultLine = s.section.querySelector('.storage-vault-line');
  await until(() => vaultLine.textContent.includes('Notes:'), 'the vault line');
  assert.equal(vaultLine.querySelector('.storage-vault-path').textContent, `Path: ${VAULT}`);
  assert.equal(vaultLine.querySelector('.storage-vault-counts').textContent, 'Notes: 12   Notebooks: 3   Tags: 4');
  assert.equal(s.section.querySelector('.storage-conflicts').textContent, 'No sync conflicts');
  assert.ok(s.label('Whole archive to a folder'));
  assert.equal(s.section.querySelector('.storage-export').textContent, 'Export archive…');
  assert.equal(s.label('Sync'), undefined, 'no sync row while sync_status answers null');
  assert.equal(s.label('New notebooks'), undefined);

  const reindex = [...s.section.querySelectorAll('button')].find((b) => b.textContent === 'Reindex everything');
  reindex.click();
  const result = await until(() => s.section.querySelector('.storage-index-result'), 'the index result');
  assert.equal(result.textContent, '✓ 12 scanned, 2 updated, 1 removed, 0 unreadable, 40 ms');
  assert.deepEqual(s.shell.args('index_sync'), [{ full: true }]);
  assert.equal(s.shell.listening('index-progress'), 0, 'the progress listener is gone after the run');
});

test('a conflicts count offers Resolve…, which opens the conflicts dialog and counts again when it closes', async (t) => {
  const detail = (path, noteId) => ({ path, noteId, device: 'laptop', at: 0, mine: { title: 'A', text: 'a' }, other: { title: 'B', text: 'b' } });
  const s = await open(t, { mode: 'local' }, {
    conflicts_list: [{ path: 'a', noteId: 'n1' }, { path: 'b', noteId: 'n2' }, { path: 'vault.json.conflict', noteId: null }],
    conflicts_tidy: 0,
    conflicts_detail: [detail('a', 'n1'), detail('b', 'n2')],
  });
  const line = s.section.querySelector('.storage-conflicts');
  assert.equal(line.textContent, '⚠ 2 sync conflicts Resolve…', 'a copy without a note does not count');
  const listed = s.shell.count('conflicts_list');
  line.querySelector('button').click();
  const dialog = await until(() => s.document.querySelector('.conflicts-modal'), 'the conflicts dialog');
  assert.equal(dialog.querySelectorAll('.conflict-row').length, 2);
  [...dialog.querySelectorAll('.modal-actions button')].find((b) => b.textContent === 'Close').click();
  await until(() => s.shell.count('conflicts_list') >= listed + 2, 'the header count and the line counted again');
});

test('choosing Only on this device on an ORVIK Sync vault connects at once: toast and a full reindex', async (t) => {
  const s = await open(t, { mode: 'orvik', osyncReady: true }, { sync_config_set: { path: VAULT, switching: false } });
  s.choose('local');
  await until(() => s.shell.count('index_sync') === 1, 'the reindex');
  assert.deepEqual(s.shell.args('sync_config_set'), [{ mode: 'local' }]);
  assert.equal(s.toastText(), '✓ ORVIK Sync is off on this device. Notes stay here.');
  assert.deepEqual(s.shell.args('index_sync'), [{ full: true }]);
  assert.equal(s.shell.count('vault_open') >= 1, true);
});

test('leaving a cloud with notes only there asks first; force is sent only after yes, Cancel puts the select back', async (t) => {
  const refusal = 'Some notes are still only in the cloud: 12';
  const s = await open(t, { mode: 'webdav', osyncReady: false }, {
    sync_config_set: (args) => (args.force ? { path: VAULT, switching: false } : new Error(refusal)),
  });
  s.choose('local');
  await until(() => s.dialog(), 'the question');
  assert.equal(s.dialog().title, 'Leave the cloud now?');
  assert.deepEqual(s.dialog().lines, ['12 notes are still only in the cloud. If you leave now, they stay in the cloud and are not on this device.']);
  await s.press('Cancel');
  await until(() => s.modeSelect().value === 'webdav', 'the select back on the saved mode');
  assert.deepEqual(s.shell.args('sync_config_set'), [{ mode: 'local' }]);

  s.choose('local');
  await s.press('Leave anyway');
  await until(() => s.shell.count('index_sync') === 1, 'the reindex after leaving');
  assert.deepEqual(s.shell.args('sync_config_set'), [{ mode: 'local' }, { mode: 'local' }, { mode: 'local', force: true }]);
});

test('a refusal without a count asks with 0; another refusal is shown and keeps the connect button', async (t) => {
  let text = 'Some notes are still only in the cloud';
  const s = await open(t, { mode: 'server' }, { sync_config_set: () => new Error(text) });
  s.choose('local');
  await until(() => s.dialog(), 'the question');
  assert.match(s.dialog().lines[0], /^0 notes are still only in the cloud/);
  await s.press('Cancel');
  const info = s.section.querySelector('.storage-info');
  await until(() => info.textContent === '' && !s.section.querySelector('.storage-connect').disabled, 'the question over');
  text = 'disk full';
  s.choose('local');
  await until(() => info.textContent === '⚠ disk full', 'the failure');
  assert.equal(s.section.querySelector('.storage-connect-row').hidden, false, 'a failed attempt shows the connect button');
  assert.equal(s.modeSelect().value, 'server');
});

test('sizes of notebooks kept in full', async (t) => {
  const s = await open(t, { mode: 'local' });
  const { sizeLabel } = await s.env.importModule('settings/storageSection.js');
  const MB = 2 ** 20;
  const cases = [
    [{ bytes: 5 * MB, notes: 0, unknown: 0 }, 10 * MB, { text: '', tight: false }],
    [null, 10 * MB, { text: '', tight: false }],
    [{ bytes: 5 * MB, notes: 4, unknown: 0 }, 10 * MB, { text: '5 MB', tight: false }],
    [{ bytes: 5 * MB, notes: 4, unknown: 2 }, 10 * MB, { text: '≥ 5 MB', tight: false }],
    [{ bytes: 100, notes: 1, unknown: 0 }, null, { text: '1 MB', tight: false }],
    [{ bytes: 3 * 2 ** 30, notes: 9, unknown: 0 }, 2 * 2 ** 30, { text: '3.0 GB', tight: true }],
  ];
  for (const [size, free, want] of cases) assert.deepEqual(sizeLabel(size, free), want, JSON.stringify(size));
});

test('with sync running, the Sync row, New notebooks and one select per notebook', async (t) => {
  const s = await open(t, { mode: 'server' }, {
    sync_status: { state: 'idle', lastSync: null, rejected: ['notes/a.json: too large'], stuck: 0 },
    sync_notebook_modes: { default: 'full', modes: { nb2: 'catalog' } },
  });
  await until(() => s.label('Sync'), 'the sync row');
  assert.ok(s.label('New notebooks'));
  const row = (name) => s.label(name).parentElement.querySelector('select').value;
  assert.deepEqual([row('Inbox'), row('Work')], ['full', 'catalog']);
  assert.match(s.label('Sync').parentElement.textContent, /⚠ Refused by the server: notes\/a\.json: too large/);
});

test('an ORVIK Sync vault shows the device-sync state block with its bar', async (t) => {
  const status = {
    myId: 'me', master: 'me', state: 'syncing', titles: false, switching: 'titles', switchPct: 40,
    devices: [{ id: 'P2WN8TA-Q6MVB5C', name: 'iPhone', connected: true, completion: 100 }],
  };
  const s = await open(t, { mode: 'orvik', osyncReady: true }, { osync_status: status, osync_qr: { id: 'me', svg: '<svg xmlns="http://www.w3.org/2000/svg"/>' } });
  const row = await until(() => s.section.querySelector('.osync-state .osync-state-row'), 'the state row');
  assert.equal(row.querySelector('.osync-state-text').textContent, '⟳ Switching to Titles only: 40 %');
  assert.equal(row.querySelector('.osync-bar').getAttribute('aria-valuenow'), '40');
});
