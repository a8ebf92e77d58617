// The header's sync line and the device-sync status items: texts per status, the byte percent,
// the first download's settling total, the memory of hidden items, and the Storage section's state
// block.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow, until } from './support/dom.mjs';
import { installShell } from './support/fakeShell.mjs';

async function load(t, options) {
  const env = await openWindow(t, options);
  const mod = await env.importModule('settings/syncStatusLine.js');
  return { env, ...mod };
}

const online = { id: 'peer1234567', name: 'Laptop', connected: true, completion: 100 };
const offline = { id: 'peer7654321', name: '', connected: false, lastSeen: '1970-01-01T00:00:00Z' };

test('server-sync text: the first matching rule wins', async (t) => {
  const { syncStatusText } = await load(t);
  const paused = { files: 10, filesDone: 10, paused: true, done: false };
  const cases = [
    [{ state: 'locked', rejected: ['a: x'] }, '⚠ Vault locked'],
    [{ state: 'idle', rejected: ['a.md: enable encryption first', 'b.md: please enable encryption first'] },
      '⚠ Turn on encryption in Settings → Storage: the cloud takes only encrypted files'],
    [{ state: 'idle', rejected: ['a.md: enable encryption first', 'b.md: too large'] }, '⚠ 2 files refused by the server'],
    [{ state: 'idle', toOsyncSpace: [0, 5] }, '⚠ Not enough free space on this device to move to ORVIK Sync; sync stays as it is'],
    [{ state: 'idle', toOsyncSpace: [-3, 5] }, '⚠ Not enough free space on this device to move to ORVIK Sync; sync stays as it is'],
    [{ state: 'idle', toOsyncSpace: [3 * 2 ** 30 + 2 ** 29, 200 * 2 ** 20] },
      '⚠ ORVIK Sync needs 3.5 GB free on this device (200 MB free now); sync stays as it is'],
    [{ state: 'idle', toOsyncSpace: [1000, 0] }, '⚠ ORVIK Sync needs 1 MB free on this device (1 MB free now); sync stays as it is'],
    [{ state: 'idle', toOsyncHeld: [1, 0, 2] }, '⚠ Moving to ORVIK Sync is waiting: 3 not downloaded from the cloud'],
    [{ state: 'idle', toOsyncHeld: [0, 0, 0], stuck: 1200 }, '⚠ 1,200 files set aside, retried every sync'],
    [{ state: 'idle' }, '✓ Synced'],
    [{ state: 'idle', migration: paused }, ''],
    [{ state: 'idle', toOsync: 4 }, '⟳ Moving to ORVIK Sync: 4 still only in the cloud'],
    [{ state: 'idle', toOsync: 0 }, '⟳ Moving to ORVIK Sync…'],
    [{ state: 'offline' }, '⚠ Offline'],
    [{ state: 'error', error: 'disk full' }, '⚠ disk full'],
    [{ state: 'error' }, '⚠ Sync error'],
    [{ state: 'retrying', stage: { name: 'files', done: 1500, total: 3000 } }, '⟳ Connection dropped, retrying 1,500 / 3,000'],
    [{ state: 'retrying', stage: { name: 'files', done: 0, total: 0 } }, '⟳ Connection dropped, retrying'],
    [{ state: 'retrying' }, '⟳ Connection dropped, retrying'],
    [{ state: 'pulling', stage: { name: 'push', done: 1, total: 9 }, migration: paused }, ''],
    [{ state: 'pulling', stage: { name: 'push', done: 1, total: 9 } }, '⟳ Uploading 1 / 9'],
    [{ state: 'pulling', stage: { name: 'catalog', done: 2, total: 3 } }, '⟳ Catalog 2 / 3'],
    [{ state: 'pulling', stage: { name: 'files', done: 2, total: 3 } }, '⟳ Notes 2 / 3'],
    [{ state: 'pulling', stage: { name: 'blobs', done: 2, total: 3 } }, '⟳ Attachments 2 / 3'],
    [{ state: 'pulling', migration: { files: 5, filesDone: 2, done: false } }, ''],
    [{ state: 'pulling', migration: { files: 5, filesDone: 2, done: true }, pending: 7 }, '⟳ Syncing 7'],
    [{ state: 'pulling' }, '⟳ Syncing…'],
  ];
  for (const [status, text] of cases) assert.equal(syncStatusText(status), text, JSON.stringify(status));
});

test('server-sync line: sync off, error look and the tooltip lines', async (t) => {
  const { env, syncStatusLine } = await load(t);
  const line = env.document.createElement('span');
  syncStatusLine(line, null);
  assert.equal(line.textContent, 'Sync off');
  assert.match(line.title, /^This vault is not synced/);
  syncStatusLine(line, { state: 'idle', rejected: Array.from({ length: 12 }, (_, i) => `n${i}.md: too large`).concat(['odd']) });
  assert.ok(line.classList.contains('err'));
  const lines = line.title.split('\n');
  assert.equal(lines[0], 'Last sync: not yet');
  assert.deepEqual(lines.slice(1, 11), Array.from({ length: 10 }, (_, i) => `n${i}.md: too large`));
  assert.equal(lines.at(-1), 'Click to sync now');
  syncStatusLine(line, { state: 'offline' });
  assert.ok(!line.classList.contains('err'));
  assert.equal(line.title.split('\n')[1], 'The server is out of reach; edits stay here and go out when it answers.');
});

test('device-sync items: one rule each, in order, with the tail', async (t) => {
  const { deviceSyncItems } = await load(t);
  const now = 1_000_000;
  const keys = (status) => deviceSyncItems(status, now).map((i) => `${i.cls}|${i.action}|${i.closable ? 'x' : '-'}|${i.text}`);

  assert.deepEqual(keys({ error: 'boom', devices: [] }),
    ['err|storage|x|⚠ ORVIK Sync did not start', '|storage|-|ORVIK Sync: add a device']);
  assert.deepEqual(keys({ starting: true, pullErrors: 3, devices: [online] }), ['busy|storage|-|⟳ Preparing ORVIK Sync…']);
  assert.deepEqual(keys({ pullErrors: 3, devices: [online] }),
    ['err|errors|x|⚠ ORVIK Sync: 3 files not received', 'ok|none|-|✓ Synced']);
  assert.equal(deviceSyncItems({ mainTitlesOnly: true, myId: 'a', master: 'a', devices: [online] }, now)[0].action, 'storage');
  assert.match(deviceSyncItems({ mainTitlesOnly: true, myId: 'a', master: 'b', devices: [online] }, now)[0].text, /^⚠ The main device is set/);
  assert.deepEqual(keys({ mainUnknown: true, removedHere: true, switchError: 'no room', outdated: ['peer1234567'], devices: [online] }), [
    'warn|none|x|⟳ ORVIK Sync has not identified the main device. Changes waiting to sync remain on this device.',
    'err|scan|x|⚠ This device was removed from ORVIK Sync. Scan the QR code of another device to connect it again.',
    'err|storage|x|⚠ no room',
    'warn|none|x|Laptop has an older ORVIK Archive. Update it there to sync with it.',
    'ok|none|-|✓ Synced',
  ]);
  const history = deviceSyncItems({ historyIncomplete: { versions: 2, key: 'k1' }, devices: [online] }, now)[0];
  assert.equal(history.key, 'history:k1');
  assert.equal(history.action, 'history');
  assert.equal(history.title, 'Laptop: online\nShow the folder with these versions');

  const denied = deviceSyncItems({ state: 'error', stateError: 'Operation Not Permitted (os error 1)', devices: [online] }, now)[0];
  assert.match(denied.title, /^macOS did not allow ORVIK Archive.*\nReason: Operation Not Permitted/s);
  assert.equal(deviceSyncItems({ state: 'error', stateError: 'gone', devices: [online] }, now)[0].title, 'Reason: gone');

  const sending = deviceSyncItems({ devices: [online, { ...online, id: 'x', name: 'Phone', completion: 42.7 }] }, now)[0];
  assert.equal(sending.text, '⟳ Sending to Phone: 42 %');
  assert.equal(sending.pct, 42);
  assert.equal(sending.cls, 'busy');
  const scanning = deviceSyncItems({ scanning: true, devices: [online] }, now)[0];
  assert.ok(scanning.storageOnly);

  const alone = { devices: [offline], aloneSince: now - 120000 };
  const aloneItem = deviceSyncItems(alone, now)[0];
  assert.equal(aloneItem.key, 'alone');
  assert.equal(aloneItem.title, 'Edits go out when another of your devices is on with ORVIK Archive open.\npeer765: never connected');
  assert.equal(deviceSyncItems({ ...alone, aloneSince: now - 119999 }, now)[0].key, 'synced');
});

test('byte percent: never 100 while bytes remain; the first download waits for a settled total', async (t) => {
  const { deviceSyncItems } = await load(t);
  const preparing = (needBytes) => deviceSyncItems({ preparing: true, globalBytes: 1000, needBytes, devices: [online] }, 0)[0];
  assert.equal(preparing(1).pct, 99);
  assert.equal(preparing(1).text, '⟳ Preparing sync after the update: 99 %');
  assert.equal(preparing(0).pct, 100);
  assert.equal(preparing(2000).pct, 0);
  assert.equal(deviceSyncItems({ preparing: true, devices: [online] }, 0)[0].text, '⟳ Preparing sync after the update…');

  const first = { pulling: true, needFiles: 80, localFiles: 20, globalFiles: 100, globalBytes: 1000, needBytes: 1, devices: [online] };
  const start = 5_000_000;
  assert.equal(deviceSyncItems(first, start)[0].text, '⟳ Receiving notes: 80 files left');
  assert.equal(deviceSyncItems(first, start + 9999)[0].text, '⟳ Receiving notes: 80 files left');
  const settled = deviceSyncItems(first, start + 10000)[0];
  assert.equal(settled.text, '⟳ Receiving notes: 99 % · 80 files left');
  assert.equal(settled.key, 'receiving-notes');
  // A total that moves starts the wait again.
  assert.equal(deviceSyncItems({ ...first, globalFiles: 101, titles: true }, start + 10001)[0].text, '⟳ Receiving titles: 80 files left');
  // Not a first download: plain counts.
  assert.equal(deviceSyncItems({ ...first, localFiles: 60 }, start)[0].text, '⟳ Receiving: 80 files');
  assert.equal(deviceSyncItems({ needFiles: 1, localFiles: 99, globalFiles: 100, devices: [online] }, start)[0].text, '⟳ Receiving: 1 file');
  // Without the pulling field nothing is received while no device is connected.
  assert.equal(deviceSyncItems({ needFiles: 5, localFiles: 99, globalFiles: 100, devices: [offline] }, start)[0].key, 'synced');
});

test('header item: a hidden key stays hidden while it occurs and is forgotten once it leaves', async (t) => {
  const { env, headerItem, hideItem, storageItems } = await load(t, { localStorage: { 'orvik.osync.hidden': 'not json' } });
  const errors = { pullErrors: 3, devices: [online] };
  assert.equal(headerItem(errors, 0).text, '⚠ ORVIK Sync: 3 files not received');
  hideItem(headerItem(errors, 0).key);
  assert.equal(headerItem(errors, 0).text, '✓ Synced');
  // The starting state does not forget: the key is still remembered afterwards.
  headerItem({ starting: true }, 0);
  assert.equal(headerItem(errors, 0).text, '✓ Synced');
  // A list without it forgets it, so it shows again when it comes back.
  headerItem({ devices: [online] }, 0);
  assert.equal(env.window.localStorage.getItem('orvik.osync.hidden'), '[]');
  assert.equal(headerItem(errors, 0).text, '⚠ ORVIK Sync: 3 files not received');
  // Everything hidden: the last item.
  hideItem('alone');
  assert.equal(headerItem({ devices: [offline], aloneSince: 0 }, 120000).key, 'alone');

  for (let i = 0; i < 31; i += 1) hideItem(`k${i}`);
  const kept = JSON.parse(env.window.localStorage.getItem('orvik.osync.hidden'));
  assert.equal(kept.length, 30);
  assert.equal(kept[0], 'k1');
  assert.equal(kept.at(-1), 'k30');

  const both = storageItems({ pullErrors: 1, switchError: 'no room', devices: [online] }, 0);
  assert.deepEqual(both.map((i) => i.key), ['⚠ ORVIK Sync: 1 files not received', 'switch:no room']);
  assert.equal(storageItems({ devices: [] }, 0).length, 1);
  assert.equal(headerItem(null, 0), null);
});

test('state block: the Storage items with their bars, a hidden switch item skipped, emptied without a status', async (t) => {
  const env = await openWindow(t);
  const shell = installShell(t, env, { osync_status: null });
  const { deviceSyncStateBlock } = await env.importModule('settings/syncStatusLine.js');
  const block = deviceSyncStateBlock();
  env.document.body.append(block);
  await until(() => shell.listening('osync-status') === 1, 'the tracker');
  const rows = () => [...block.querySelectorAll('.osync-state-row')].map((row) => ({
    text: row.querySelector('.osync-state-text').textContent,
    cls: [...row.classList].filter((c) => c !== 'osync-state-row').join(' '),
    bar: row.querySelector('.osync-bar')?.getAttribute('aria-valuenow') ?? null,
    hide: Boolean(row.querySelector('.sync-hide')),
  }));
  const status = { myId: 'me', master: 'me', state: 'idle', devices: [online], switching: 'titles', switchPct: 40, switchError: 'the other device did not answer' };
  shell.emit('osync-status', status);
  assert.deepEqual(rows(), [{ text: '⚠ the other device did not answer', cls: 'err', bar: null, hide: true }],
    'the first item is the switch error itself: one row');
  shell.emit('osync-status', { ...status, pullErrors: 2 });
  assert.deepEqual(rows().map((r) => r.text), ['⚠ ORVIK Sync: 2 files not received', '⚠ the other device did not answer']);
  block.querySelectorAll('.sync-hide')[0].click();
  assert.deepEqual(rows().map((r) => r.text), ['⚠ ORVIK Sync: 2 files not received'], 'a hidden switch item is skipped');
  assert.deepEqual(JSON.parse(env.window.localStorage.getItem('orvik.osync.hidden')), ['switch:the other device did not answer']);
  shell.emit('osync-status', { ...status, switchError: null });
  assert.deepEqual(rows(), [{ text: '⟳ Switching to Titles only: 40 %', cls: 'busy', bar: '40', hide: false }]);
  shell.emit('osync-status', null);
  assert.equal(block.children.length, 0, 'no status empties the block');
});
