// The index runners and the rebuild tracker: what the header's index line reads while a run goes
// on and after it, the toast, the refresh, the conflict count after the catch-up, the clearing of a
// "✓" line, and the tracker's notifications and texts. A fake shell under mock timers.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow, until, useFakeTimers } from './support/dom.mjs';
import { installShell } from './support/fakeShell.mjs';

const META = { notebooks_list: [], tags_list: [], searches_list: [], favorites_list: [], tag_redirects: [], sync_notebook_modes: null };

async function start(t, answers = {}) {
  const env = await openWindow(t);
  const timers = useFakeTimers(t, { now: Date.UTC(2026, 5, 1, 12) });
  const shell = installShell(t, env, { ...META, conflicts_tidy: 0, conflicts_list: [], ...answers });
  const { document } = env;
  const line = document.createElement('span');
  line.id = 'sync-status';
  const conflicts = document.createElement('span');
  conflicts.id = 'sync-conflicts';
  conflicts.hidden = true;
  document.body.append(line, conflicts);
  const runners = await env.importModule('settings/indexStatus.js');
  const rebuild = await env.importModule('core/indexRebuildStatus.js');
  const toastText = () => document.getElementById('toast')?.textContent ?? null;
  const toastKind = () => (document.getElementById('toast')?.classList.contains('err') ? 'err' : 'ok');
  return { env, timers, shell, line, conflicts, runners, rebuild, toastText, toastKind };
}

test('rebuild tracker: subscribers hear changes only; the rebuild words and the label', async (t) => {
  const { rebuild } = await start(t);
  const { rebuildTracker } = rebuild;
  const heard = [];
  rebuildTracker.subscribe((state) => heard.push(state));
  const steps = [
    [() => rebuildTracker.clear(), 0, 'a clear while no rebuild runs tells nobody'],
    [() => rebuildTracker.update({ done: 1, total: 10, rebuild: false }), 1, 'counts changed'],
    [() => rebuildTracker.clear(), 0, 'the counts of a run that is no rebuild end silently'],
    [() => rebuildTracker.update({ done: 1, total: 10, rebuild: true }), 1, 'a rebuild starts'],
    [() => rebuildTracker.update({ done: 1, total: 10, rebuild: true }), 0, 'the same progress again'],
    [() => rebuildTracker.update({ done: 2, total: 10, rebuild: true }), 1, 'one more done'],
    [() => rebuildTracker.clear(), 1, 'the rebuild ends'],
  ];
  for (const [step, told, what] of steps) {
    const before = heard.length;
    step();
    assert.equal(heard.length - before, told, what);
  }
  assert.deepEqual(heard.at(-1), { active: false, done: 0, total: 0 });

  const fallback = (p) => `counts ${p.done}/${p.total}`;
  const texts = [
    [{ done: 3, total: 1200, rebuild: true }, 'Rebuilding the search index: 3 of 1,200', '⟳ Rebuilding the search index: 3 of 1,200'],
    [{ done: 0, total: 0, rebuild: true }, 'Rebuilding the search index…', '⟳ Rebuilding the search index…'],
    [{ done: 4, total: 9, rebuild: false }, 'Rebuilding the search index: 4 of 9', 'counts 4/9'],
  ];
  for (const [progress, text, label] of texts) {
    assert.equal(rebuildTracker.text(progress), text);
    assert.equal(rebuildTracker.label(progress, fallback), label);
  }
  rebuildTracker.update({ done: 1, total: 5, rebuild: true });
  assert.equal(rebuild.rebuildListNote(0), 'Rebuilding the search index…', 'the empty list says it too');
  assert.equal(rebuild.rebuildListNote(3), '');
});

test('reindex: the rebuild words while it runs, the result with its short form, the toast and the refresh', async (t) => {
  const s = await start(t);
  const sync = s.shell.held('index_sync');
  const run = s.runners.reindexWithStatus();
  assert.equal(s.line.textContent, '⟳ Syncing index');
  await until(() => sync.waiting() === 1 && s.shell.listening('index-progress') === 1, 'the run and its listener');
  assert.deepEqual(s.shell.args('index_sync'), [{ full: true }]);

  s.shell.emit('index-progress', { done: 5, total: 50, rebuild: true });
  assert.equal(s.line.textContent, '⟳ Rebuilding the search index: 5 of 50');
  assert.equal(s.rebuild.rebuildState().active, true);
  s.shell.emit('index-progress', { done: 6, total: 50, rebuild: false });
  assert.equal(s.line.textContent, '⟳ Indexing 6 / 50');
  assert.ok(s.line.classList.contains('busy'));

  sync.release({ scanned: 50, updated: 50, removed: 0, errors: 0, ms: 1250 });
  const summary = await run;
  assert.equal(summary.scanned, 50);
  assert.equal(s.line.textContent, '✓ Index up to date');
  assert.ok(s.line.classList.contains('ok'));
  assert.equal(s.line.dataset.short, '✓');
  assert.equal(s.toastText(), '✓ 50 notes scanned in 1.3 s');
  assert.ok(s.shell.count('notebooks_list') >= 1, 'notebooks and tags reloaded');
  // The run stopped listening and cleared the tracker: later progress is not its to show.
  assert.equal(s.shell.listening('index-progress'), 0);
  assert.equal(s.rebuild.rebuildState().active, false);

  // Unreadable notes, then a failure.
  const second = s.runners.reindexWithStatus(false);
  await until(() => sync.waiting() === 1, 'the second run');
  assert.deepEqual(s.shell.args('index_sync').at(-1), { full: false });
  sync.release({ scanned: 9, errors: 2, ms: 40 });
  await second;
  assert.equal(s.line.textContent, '⚠ 2 notes unreadable');
  assert.ok(s.line.classList.contains('err'));
  assert.equal(s.line.dataset.short, '⚠');
  assert.equal(s.toastText(), '✓ 9 notes scanned in 0.0 s');

  const third = s.runners.reindexWithStatus();
  await until(() => sync.waiting() === 1, 'the third run');
  s.shell.emit('index-progress', { done: 1, total: 9, rebuild: true });
  sync.fail('no vault is open');
  assert.equal(await third, null);
  assert.equal(s.toastText(), 'Reindex failed: no vault is open');
  assert.equal(s.toastKind(), 'err');
  assert.equal(s.rebuild.rebuildState().active, false, 'the tracker is cleared after a failure too');
  assert.equal(s.shell.listening('index-progress'), 0);
  assert.equal(s.line.dataset.run, 'over');
});

test('catch-up: its counts as it goes, the figures as tooltip, the conflict count after it, the "✓" line cleared after 5 s', async (t) => {
  const s = await start(t, {
    conflicts_list: [{ path: 'notes/ab/n1/note.conflict-laptop-1.json', noteId: 'n1' }, { path: 'vault.json.conflict', noteId: null }],
  });
  const sync = s.shell.held('index_sync');
  const run = s.runners.catchUpIndex();
  assert.equal(s.line.textContent, '⟳ Syncing index');
  assert.ok(s.line.classList.contains('busy'));
  await until(() => sync.waiting() === 1 && s.shell.listening('index-progress') === 1, 'the run and its listener');
  assert.deepEqual(s.shell.args('index_sync'), [{ full: false }]);
  s.shell.emit('index-progress', { done: 2, total: 8, rebuild: false });
  assert.equal(s.line.textContent, '⟳ Syncing 2 / 8');
  s.shell.emit('index-progress', { done: 3, total: 8, rebuild: true });
  assert.equal(s.line.textContent, '⟳ Rebuilding the search index: 3 of 8', 'a rebuild shows in the catch-up line too');
  assert.equal(s.shell.count('conflicts_list'), 0, 'the conflict count waits for the catch-up');

  sync.release({ scanned: 8, updated: 0, removed: 0, conflicts: 0, ms: 40, errors: 0 });
  await run;
  assert.equal(s.line.textContent, '✓ Index up to date');
  assert.equal(s.line.title, '8 scanned, 0 updated, 0 removed, 0 unreadable, 40 ms');
  assert.equal(s.shell.count('notebooks_list'), 0, 'nothing changed: no reload');
  assert.equal(s.shell.count('conflicts_tidy'), 1);
  assert.equal(s.conflicts.hidden, false);
  assert.equal(s.conflicts.textContent, '⚠ 1 sync conflicts', 'copies without a note do not count');
  s.timers.tick(4999);
  assert.equal(s.line.textContent, '✓ Index up to date');
  s.timers.tick(1);
  assert.equal(s.line.textContent, '');

  // Notes changed: reloaded; unreadable notes stay on the line.
  const next = s.runners.catchUpIndex();
  await until(() => sync.waiting() === 1, 'the second catch-up');
  sync.release({ scanned: 8, updated: 1, removed: 1, ms: 7, errors: 1 });
  await next;
  assert.ok(s.shell.count('notebooks_list') >= 1, 'reloaded after changes');
  assert.equal(s.line.textContent, '⚠ 1 notes unreadable');
  s.timers.tick(5000);
  assert.equal(s.line.textContent, '⚠ 1 notes unreadable', 'only a "✓" line clears itself');

  const third = s.runners.catchUpIndex();
  await until(() => sync.waiting() === 1, 'the third catch-up');
  sync.fail('disk I/O error');
  assert.equal(await third, null);
  assert.equal(s.line.textContent, '⚠ Index sync failed');
  assert.equal(s.line.title, 'disk I/O error');
  assert.ok(s.line.classList.contains('err'));
});
