// The backup warning in the header, the mass-deletion banner with its restore, and the offer,
// against a fake shell under mock timers.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow, until, useFakeTimers } from './support/dom.mjs';
import { installShell } from './support/fakeShell.mjs';

const HOUR = 3600000;
const NOW = Date.UTC(2026, 5, 1, 12);

async function start(t, answers) {
  const env = await openWindow(t);
  const timers = useFakeTimers(t, { now: NOW });
  const shell = installShell(t, env, answers);
  const { startBackupBanners } = await env.importModule('settings/backupBanners.js');
  const { document } = env;
  const warn = document.createElement('span');
  warn.hidden = true;
  const column = document.createElement('div');
  document.body.append(warn, column);
  const opened = [];
  t.after(startBackupBanners(warn, column, () => opened.push('storage')));
  const banner = () => column.querySelector('.backup-banner');
  const buttons = () => [...banner().querySelectorAll('button')].filter((b) => !b.hidden).map((b) => b.textContent);
  const toastText = () => document.getElementById('toast')?.textContent ?? null;
  const checked = async (n) => until(() => shell.count('backup_status') >= n, `status check ${n}`);
  return { env, timers, shell, warn, banner, buttons, toastText, opened, checked, document };
}

const status = (extra) => ({ supported: true, enabled: true, warn: '', offer: '', massDelete: null, running: false, ...extra });

test('header warning: the words, the days of a stale backup and the tooltip ending', async (t) => {
  let current = status({ warn: 'stale', lastOk: NOW - 30 * HOUR });
  const s = await start(t, { backup_status: () => current });
  s.timers.tick(11999);
  assert.equal(s.shell.count('backup_status'), 0, 'the first check waits 12 s');
  s.timers.tick(1);
  await s.checked(1);
  await until(() => !s.warn.hidden, 'the warning');
  assert.equal(s.warn.textContent, '⚠ No backup for 2 days');
  assert.equal(s.warn.title, 'Click to open Settings → Storage');
  s.warn.click();
  assert.deepEqual(s.opened, ['storage']);

  const cases = [
    [status({ warn: 'stale', lastOk: 0 }), '⚠ No backup for 2 days', 'Click to open Settings → Storage'],
    [status({ warn: 'stale', lastOk: NOW - 5 * 24 * HOUR - 1 }), '⚠ No backup for 5 days', 'Click to open Settings → Storage'],
    [status({ warn: 'failed', lastErr: 'disk full' }), '⚠ Backup failed', 'disk full\nClick to open Settings → Storage'],
    [status({ warn: 'partial' }), '⚠ Backup incomplete', 'Click to open Settings → Storage'],
    [status({ warn: 'notice', notice: 'folder moved' }), '⚠ Backup folder needs attention', 'folder moved\nClick to open Settings → Storage'],
  ];
  let n = 1;
  for (const [answer, text, title] of cases) {
    current = answer;
    s.timers.tick(900000);
    n += 1;
    await s.checked(n);
    await until(() => s.warn.textContent === text, text);
    assert.equal(s.warn.title, title);
  }
  // A backup under way hides the warning; a failed check changes nothing.
  s.shell.emit('backup-progress', { phase: 'copy' });
  assert.equal(s.warn.hidden, true);
  current = new Error('Command backup_status not found');
  s.shell.emit('backup-done', {});
  await s.checked(n + 1);
  assert.equal(s.warn.hidden, true);
});

test('banner: offer, dismiss, a full restore, a restore with only fallback entries, one restore at a time', async (t) => {
  const mass = { count: 3, device: 'iPhone <i>', at: NOW };
  let release;
  const answers = {
    backup_status: status({ massDelete: mass }),
    backup_mass_delete_dismiss: null,
    backup_restore_deleted: () => new Promise((resolve) => { release = resolve; }),
  };
  const s = await start(t, answers);
  s.timers.tick(12000);
  await until(() => !s.banner().hidden, 'the banner');
  assert.equal(s.banner().querySelector('.backup-banner-text').textContent, '3 notes were deleted on iPhone <i>.');
  assert.deepEqual(s.buttons(), ['Restore all', 'Dismiss']);

  const restoreButton = s.banner().querySelector('button');
  restoreButton.click();
  restoreButton.click();
  assert.equal(s.shell.count('backup_restore_deleted'), 1, 'a second press during a restore does nothing');
  release({ restored: 3, skipped: [], partial: [], fallback: [] });
  await until(() => s.banner().hidden, 'the banner hides');
  assert.equal(s.toastText(), '✓ 3 notes restored');

  // Only fallback entries: the banner stays, without "Try again".
  s.shell.emit('backup-mass-delete', { count: 4, device: '' });
  assert.equal(s.banner().querySelector('.backup-banner-text').textContent, '4 notes were deleted on another device.');
  s.banner().querySelector('button').click();
  release({ restored: 4, skipped: [], partial: [], fallback: [{ id: 'a', title: '', snapshot: '2026-05-30T03:00' }, { id: 'b', title: 'Plan', snapshot: '2026-05-29' }] });
  await until(() => s.toastText()?.startsWith('4 notes restored, 2 from'), 'the toast');
  assert.equal(s.toastText(), '4 notes restored, 2 from an older backup, 0 incomplete, 0 could not be restored');
  const lines = [...s.banner().querySelectorAll('.backup-banner-text div')].map((d) => d.textContent);
  assert.deepEqual(lines, ['2 notes restored.', '2 restored from an older backup, because their latest version in the backup of 2026-05-30, 2026-05-29 cannot be read: Untitled, Plan']);
  assert.deepEqual(s.buttons(), ['Dismiss']);

  // A failed note: "Try again" with the error as the tooltip, and the earlier fallback kept.
  s.shell.emit('backup-mass-delete', { count: 2, device: 'iPhone', fallback: [{ id: 'a', title: 'Old', snapshot: '2026-05-30' }] });
  assert.deepEqual(s.buttons(), ['Dismiss']);
  s.shell.emit('backup-mass-delete', { count: 2, device: 'iPhone', failed: [{ id: 'c', title: 'C', error: 'x' }], fallback: [{ id: 'a', title: 'Old', snapshot: '2026-05-30' }] });
  assert.deepEqual(s.buttons(), ['Try again', 'Dismiss']);
  s.banner().querySelector('button').click();
  release({ restored: 0, skipped: [['c', 'unreadable']], partial: [], fallback: [] });
  await until(() => s.toastText() === '0 notes restored, 0 incomplete, 1 could not be restored', 'the error toast');
  const text = s.banner().querySelector('.backup-banner-text');
  assert.deepEqual([...text.querySelectorAll('div')].map((d) => d.textContent), [
    '0 notes restored.',
    '1 restored from an older backup, because their latest version in the backup of 2026-05-30 cannot be read: Old',
    '1 could not be restored.',
  ]);
  assert.equal(text.title, 'unreadable');

  s.banner().querySelectorAll('button')[1].click();
  assert.equal(s.banner().hidden, true);
  await until(() => s.shell.count('backup_mass_delete_dismiss') === 1, 'the dismissal');
});

test('offer: opens once per page although every check asks; "Turn on backups" with another folder', async (t) => {
  const s = await start(t, {
    backup_status: status({ enabled: false, offer: 'first', dir: '', defaultDir: '/home/me/Backups' }),
    'plugin:dialog|open': '/media/disk/Backups',
    backup_config_set: null,
    backup_offer_answer: null,
  });
  s.timers.tick(12000);
  await until(() => s.document.querySelector('.modal-title'), 'the offer');
  assert.equal(s.document.querySelector('.modal-title').textContent, 'Back up your notes every day?');
  assert.equal(s.document.querySelector('.backup-offer-folder').textContent, '/home/me/Backups');
  s.timers.tick(900000);
  s.timers.tick(900000);
  await s.checked(3);
  assert.equal(s.document.querySelectorAll('.modal-overlay').length, 1);

  const dialogButton = [...s.document.querySelectorAll('.modal button')].find((b) => b.textContent === 'Choose another folder…');
  dialogButton.click();
  await until(() => s.document.querySelector('.backup-offer-folder').textContent === '/media/disk/Backups', 'the chosen folder');
  const chooser = s.shell.calls.find((c) => c.cmd === 'plugin:dialog|open');
  assert.equal(chooser.args.options.title, 'Choose the backup folder');
  assert.equal(s.document.activeElement.textContent, 'Turn on backups');
  s.document.activeElement.click();
  await until(() => s.document.querySelectorAll('.modal-overlay').length === 0, 'the window closes');
  const asked = s.shell.calls.filter((c) => c.cmd.startsWith('backup_') && c.cmd !== 'backup_status');
  assert.deepEqual(asked.map((c) => c.cmd), ['backup_config_set', 'backup_offer_answer']);
  assert.equal(asked[0].args.dir, '/media/disk/Backups');
  assert.equal(asked[1].args.accept, true);
  assert.equal(s.toastText(), '⟳ The first backup started');
});
