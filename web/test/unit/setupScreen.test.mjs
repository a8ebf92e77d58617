// The setup screen against a fake shell: which folders are opened, seeded or refused, the ORVIK Sync
// choice and its background move, the index warning, and the start-up re-translation.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { until } from './support/dom.mjs';
import { settingsPage } from './support/settingsShell.mjs';

const HOME = '/home/ana/Documents/ORVIK Archive';
const FOLDER = '/home/ana/Notes';
const INDEXED = { scanned: 3, updated: 3, removed: 0, errors: 0, ms: 1250 };

function base(extra) {
  return {
    sync_config_get: { mode: 'local', defaultFolder: HOME, osyncReady: false },
    sync_config_set: { path: FOLDER, switching: false },
    vault_open: ({ path }) => ({ path, notes: 3 }),
    vault_seed_start: true,
    index_sync: INDEXED,
    'plugin:dialog|open': FOLDER,
    ...extra,
  };
}

async function screen(t, answers, message) {
  const s = await settingsPage(t, answers);
  const { showSetupScreen } = await s.env.importModule('settings/setupScreen.js');
  const done = showSetupScreen(message);
  let settled = null;
  done.then((value) => { settled = value; });
  await until(() => s.document.querySelector('.setup-default-path')?.textContent || s.shell.count('sync_config_get'), 'the screen');
  const msg = () => {
    const line = s.document.querySelector('.setup-msg');
    return line && !line.hidden ? line.textContent : null;
  };
  const click = (selector) => s.document.querySelector(selector).click();
  return { ...s, done, settled: () => settled, msg, click };
}

test('folders: a writable one without a vault is seeded, one with a vault is not, a read-only one is refused', async (t) => {
  const cases = [
    ['no vault, writable', { exists: true, isVault: false, writable: true }, { opened: true, seeded: true }],
    ['a vault', { exists: true, isVault: true, writable: true, notes: 3 }, { opened: true, seeded: false }],
    ['a probe that fails', new Error('probe failed'), { opened: true, seeded: true }],
  ];
  for (const [name, probe, want] of cases) {
    await t.test(name, async (tt) => {
      const s = await screen(tt, base({ vault_probe: probe }));
      s.click('.setup-choose');
      const done = await s.done;
      assert.deepEqual(s.shell.args('vault_open'), [{ path: FOLDER }]);
      assert.equal(s.shell.count('vault_seed_start'), want.seeded ? 1 : 0);
      assert.deepEqual(done, { sampleNoteId: want.seeded ? 'orvik-start-note' : null });
      assert.deepEqual(s.shell.args('sync_config_set'), [{ mode: 'local' }], 'the folder becomes a local vault first');
      assert.deepEqual(s.shell.args('index_sync'), [{ full: true }]);
      assert.equal(s.document.querySelector('.setup'), null, 'the screen is gone');
      assert.equal(s.shell.listening('index-progress'), 0);
    });
  }
  await t.test('read-only without a vault', async (tt) => {
    const s = await screen(tt, base({ vault_probe: { exists: true, isVault: false, writable: false, error: 'permission denied' } }));
    s.click('.setup-choose');
    await until(() => s.msg(), 'the refusal');
    assert.equal(s.msg(), `⚠ ${FOLDER} holds no vault and cannot be written to: permission denied.`);
    assert.equal(s.shell.count('vault_open'), 0);
    assert.equal(s.shell.count('sync_config_set'), 0);
    assert.equal(s.settled(), null);
    assert.ok(s.document.querySelector('.setup'));
  });
});

test('"Create vault" opens the default folder shown under it; the ORVIK Sync button is absent without ORVIK Sync', async (t) => {
  const s = await screen(t, base({ vault_probe: { exists: false, isVault: false, writable: false } }));
  await until(() => s.document.querySelector('.setup-default-path').textContent === HOME, 'the default folder');
  assert.equal(s.document.querySelector('.setup-mode[data-mode="orvik"]').hidden, true);
  assert.equal(s.document.querySelector('.setup-mode[data-mode="local"]').classList.contains('active'), true);
  s.click('.setup-create');
  await s.done;
  assert.deepEqual(s.shell.args('vault_open'), [{ path: HOME }]);
});

test('a relative path is refused before anything is sent', async (t) => {
  const s = await screen(t, base({ 'plugin:dialog|open': 'Notes/here' }));
  s.click('.setup-choose');
  await until(() => s.msg(), 'the refusal');
  assert.equal(s.msg(), '⚠ Cannot open Notes/here: the path must be absolute');
  const asked = s.shell.calls.map((c) => c.cmd);
  assert.deepEqual(asked.filter((c) => !['sync_config_get', 'legacy_status', 'plugin:dialog|open'].includes(c)), []);
});

test('an index with unreadable notes still opens the vault, with the warning', async (t) => {
  const s = await screen(t, base({ vault_probe: { exists: true, isVault: true, writable: true }, index_sync: { ...INDEXED, errors: 2 } }));
  const line = s.document.querySelector('.setup-msg');
  const progress = s.document.querySelector('.setup-progress-text');
  s.click('.setup-choose');
  await s.done;
  assert.equal(line.textContent, '⚠ 2 notes could not be read (see the app log)');
  assert.equal(progress.textContent, '✓ 3 notes indexed in 1.3 s');
});

test('ORVIK Sync: a move in the background keeps the screen with the moving text; a folder answer opens it without a probe', async (t) => {
  await t.test('switching', async (tt) => {
    const s = await screen(tt, base({ sync_config_get: { mode: 'local', defaultFolder: HOME, osyncReady: true }, sync_config_set: { path: FOLDER, switching: true } }));
    s.click('.setup-mode[data-mode="orvik"]');
    s.click('.setup-osync-on');
    await until(() => s.msg(), 'the moving text');
    assert.equal(s.msg(), '⟳ Moving to ORVIK Sync. ORVIK Archive downloads everything from the cloud first, then switches by itself.');
    assert.equal(s.shell.count('vault_open'), 0);
    assert.ok(s.document.querySelector('.setup'));
  });
  await t.test('opened', async (tt) => {
    const s = await screen(tt, base({ sync_config_get: { mode: 'local', defaultFolder: HOME, osyncReady: true }, sync_notebook_mode_set: { removed: 0, kept: 0 } }));
    s.click('.setup-osync-on');
    const done = await s.done;
    assert.deepEqual(s.shell.args('sync_config_set'), [{ mode: 'orvik' }]);
    assert.equal(s.shell.count('vault_probe'), 0);
    assert.deepEqual(s.shell.args('sync_notebook_mode_set'), [{ notebook: '*', mode: 'full' }]);
    assert.deepEqual(done, { sampleNoteId: 'orvik-start-note' });
  });
});

test('re-translating the sample notes: nothing for the same language or no seed; otherwise rewritten and caught up', async (t) => {
  const cases = [[null, 0, 0], ['en', 0, 0], ['ru', 1, 1]];
  for (const [seeded, rewrites, catchUps] of cases) {
    const s = await settingsPage(t, { vault_seed_lang: seeded, vault_seed_relocalize: true, index_sync: INDEXED });
    const { relocalizeSampleNotes } = await s.env.importModule('settings/setupScreen.js');
    await relocalizeSampleNotes();
    assert.equal(s.shell.count('vault_seed_relocalize'), rewrites, String(seeded));
    assert.deepEqual(s.shell.args('index_sync'), catchUps ? [{ full: false }] : []);
  }
});
