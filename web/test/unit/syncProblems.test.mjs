// The notes device sync could not send or delete: what reloads the push failures and when, the
// merging with purge rejections, their texts, and that only the newest answer counts. A fake shell
// under mock timers.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow, until, useFakeTimers } from './support/dom.mjs';
import { installShell } from './support/fakeShell.mjs';

async function start(t) {
  const env = await openWindow(t);
  const timers = useFakeTimers(t, { now: Date.UTC(2026, 5, 1, 12) });
  const shell = installShell(t, env, {});
  const failures = shell.held('osync_push_failures');
  const problems = await env.importModule('settings/syncProblems.js');
  const api = await env.importModule('core/api.js');
  const changes = [];
  problems.subscribeProblems(() => changes.push(problems.syncProblems()));
  problems.startProblemTracking();
  problems.startProblemTracking(); // once per page: a second start adds no listeners
  await until(() => shell.listening('sync-push-error') === 1 && shell.listening('osync-status') === 1, 'the listeners');
  const texts = () => problems.syncProblems().map((p) => p.text);
  return { timers, shell, failures, problems, api, changes, texts };
}

test('reload timing: a push error at once, a device-sync status after 10 s, an earlier reload kept', async (t) => {
  const s = await start(t);
  s.shell.emit('sync-push-error', { id: 'n1' });
  s.timers.tick(0);
  await until(() => s.failures.waiting() === 1, 'the reload after a push error');
  s.failures.release([{ id: 'n1', title: '', code: 'too_large' }]);
  await until(() => s.texts().length === 1, 'the failure');
  assert.deepEqual(s.texts(), ['Note “Untitled” was not sent: the note is too large. Edit the note to send it again.']);

  // A status schedules a reload 10 s on; a push error meanwhile brings it forward, and the reload due
  // sooner is the one kept.
  s.shell.emit('osync-status', { devices: [] });
  s.timers.tick(9999);
  assert.equal(s.failures.waiting(), 0);
  s.timers.tick(1);
  await until(() => s.failures.waiting() === 1, 'the reload after a status');
  s.failures.release([]);
  s.shell.emit('sync-push-error', {});
  s.shell.emit('osync-status', { devices: [] });
  s.timers.tick(0);
  await until(() => s.failures.waiting() === 1, 'the push error still reloads at once');
  s.failures.release([]);
  s.timers.tick(10000);
  assert.equal(s.shell.count('osync_push_failures'), 3, 'the later reload was not added');
});

test('texts by code; a purge rejection replaces the push failure of its note; a saved note drops its rejection', async (t) => {
  const s = await start(t);
  s.shell.emit('osync-status', { devices: [{ id: 'PHONE-1', name: 'iPhone' }] });
  s.shell.emit('sync-push-error', {});
  s.timers.tick(0);
  await until(() => s.failures.waiting() === 1, 'the reload');
  s.failures.release([
    { id: 'a', title: 'A', code: 'attachment_damaged' },
    { id: 'b', title: 'B', code: 'attachment_missing' },
    { id: 'c', title: 'C', code: 'incomplete' },
    { id: 'd', title: 'D', code: 'wrong_id' },
    { id: 'e', title: '<b>E</b>', code: 'something new' },
  ]);
  await until(() => s.texts().length === 5, 'the failures');
  assert.deepEqual(s.texts(), [
    'Note “A” was not sent: attachment is damaged. Edit the note to send it again.',
    'Note “B” was not sent: an attachment has not reached the main device yet. Edit the note to send it again.',
    'Note “C” was not sent: the note arrived incomplete. Edit the note to send it again.',
    'Note “D” was not sent: the file belongs to another note. Edit the note to send it again.',
    'Note “<b>E</b>” was not sent: the note file cannot be read. Edit the note to send it again.',
  ]);

  s.shell.emit('sync-purge-rejected', { id: 'b', title: 'B', device: 'PHONE-1' });
  s.shell.emit('sync-purge-rejected', { id: 'z', title: '', device: 'LAPTOP-9' });
  assert.equal(s.problems.syncProblems().length, 6);
  assert.equal(s.problems.syncProblems()[1].text, 'Note “B” was changed on iPhone, so it was not deleted.');
  assert.equal(s.problems.syncProblems()[5].text, 'Note “Untitled” was changed on LAPTOP-9, so it was not deleted.', 'an unknown device by its id');
  const heard = s.changes.length;

  // A saved note drops its rejection at once and reloads 200 ms later.
  s.api.notesWritten(['z']);
  assert.equal(s.changes.length, heard + 1);
  assert.equal(s.problems.syncProblems().length, 5);
  s.timers.tick(199);
  assert.equal(s.failures.waiting(), 0);
  s.timers.tick(1);
  await until(() => s.failures.waiting() === 1, 'the reload after a save');
  s.failures.release([]);
  await until(() => s.texts().length === 1, 'the push failures gone');
  assert.deepEqual(s.texts(), ['Note “B” was changed on iPhone, so it was not deleted.']);
});

test('only the newest answer counts; an opened vault empties both lists', async (t) => {
  const s = await start(t);
  s.shell.emit('sync-push-error', {});
  s.timers.tick(0);
  await until(() => s.failures.waiting() === 1, 'the first reload');
  s.shell.emit('sync-push-error', {});
  s.timers.tick(0);
  await until(() => s.failures.waiting() === 2, 'the second reload');
  // The newer request answers first; the older one, arriving after it, is old news.
  s.failures.releaseNewest([{ id: 'new', title: 'New', code: 'too_large' }]);
  await until(() => s.texts().length === 1, 'the newest answer');
  s.failures.release([{ id: 'old', title: 'Old', code: 'too_large' }]);
  s.shell.emit('sync-push-error', {});
  s.timers.tick(0);
  await until(() => s.failures.waiting() === 1, 'a third reload');
  s.failures.release([{ id: 'last', title: 'Last', code: 'too_large' }]);
  await until(() => s.texts().some((text) => text.includes('Last')), 'the third answer');
  assert.ok(!s.changes.flat().some((p) => p.text.includes('Old')), 'the older answer was never shown');
  s.shell.emit('sync-purge-rejected', { id: 'q', title: 'Q', device: 'X' });
  assert.equal(s.texts().length, 2);

  s.shell.answers.vault_open = null;
  await s.api.vaultOpen('/vaults/other');
  assert.deepEqual(s.problems.syncProblems(), []);
  s.timers.tick(1499);
  assert.equal(s.failures.waiting(), 0);
  s.timers.tick(1);
  await until(() => s.failures.waiting() === 1, 'the reload after opening');
});
