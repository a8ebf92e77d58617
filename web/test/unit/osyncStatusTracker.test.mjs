// The device-sync status tracker: which statuses it hands on (service instance, note-list
// revision, the catalog phase), its one-at-a-time refresh, and stop.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow, until } from './support/dom.mjs';

// A shell whose `osync_status` answers wait until the test releases them, and whose
// `osync-status` event the test sends.
function controlledShell() {
  const pending = [];
  const listeners = new Set();
  return {
    pending,
    asked: () => pending.length,
    invoke(cmd) {
      if (cmd !== 'osync_status') return Promise.reject(`Command ${cmd} not found`);
      return new Promise((resolve, reject) => pending.push({ resolve, reject }));
    },
    listen(event, callback) {
      if (event !== 'osync-status') return () => {};
      listeners.add(callback);
      return () => listeners.delete(callback);
    },
    emit(payload) {
      for (const callback of [...listeners]) callback({ payload });
    },
    listening: () => listeners.size,
  };
}

async function start(t) {
  const env = await openWindow(t);
  const shell = controlledShell();
  env.window.__VESSA_INTERNALS__ = shell;
  globalThis.__VESSA_INTERNALS__ = shell;
  t.after(() => delete globalThis.__VESSA_INTERNALS__);
  const { trackDeviceSyncStatus } = await env.importModule('settings/osyncStatusTracker.js');
  const seen = [];
  const errors = [];
  const tracker = trackDeviceSyncStatus((s) => seen.push(s), (e) => errors.push(e));
  await until(() => shell.listening() === 1 && shell.asked() === 1, 'the listener and the first question');
  return { shell, tracker, seen, errors };
}

const tick = () => new Promise((resolve) => setImmediate(resolve));

test('instances and revisions: older ones are refused, a newer instance starts afresh', async (t) => {
  const { shell, seen } = await start(t);
  shell.pending[0].resolve({ statusInstance: 2, state: 'idle', catalogRevision: 5 });
  await until(() => seen.length === 1, 'the first answer');
  shell.emit({ statusInstance: 1, state: 'idle' });
  shell.emit({ statusInstance: 2, state: 'idle', catalogRevision: 4 });
  assert.equal(seen.length, 1, 'a lower instance and a lower revision are refused');
  shell.emit({ statusInstance: 3, state: 'idle', catalogRevision: 1 });
  assert.equal(seen.at(-1).statusInstance, 3, 'a higher instance forgets the old revision');
  // A stopped catalog phase hands null on and refuses the rest of that run.
  shell.emit({ statusInstance: 3, catalogPhase: true, catalogStopped: true, catalogRevision: 2 });
  assert.equal(seen.at(-1), null);
  const before = seen.length;
  shell.emit({ statusInstance: 3, state: 'idle', catalogRevision: 3 });
  assert.equal(seen.length, before, 'the stopped run sends no more');
  shell.emit({ statusInstance: 4, state: 'idle' });
  assert.equal(seen.at(-1).statusInstance, 4);
});

test('catalog phase: merged into the last full status, taken whole only while preparing or failing', async (t) => {
  const { shell, seen } = await start(t);
  shell.pending[0].resolve({ statusInstance: 1, state: 'idle', devices: [{ id: 'a' }] });
  await until(() => seen.length === 1, 'the first answer');
  shell.emit({ statusInstance: 1, catalogPhase: true, catalogPreparing: true, catalogRevision: 1 });
  assert.deepEqual(seen.at(-1).devices, [{ id: 'a' }], 'the device list stays');
  assert.equal(seen.at(-1).catalogPreparing, true);
  // The merged status is in its catalog phase: the accepted event asks again.
  await until(() => shell.asked() === 2, 'a refresh');

  const fresh = await start(t);
  fresh.shell.emit({ statusInstance: 1, catalogPhase: true, catalogActive: true });
  assert.equal(fresh.seen.length, 0, 'a bare catalog status is ignored');
  fresh.shell.emit({ statusInstance: 1, catalogPhase: true, catalogError: 'no list' });
  assert.equal(fresh.seen.at(-1).catalogError, 'no list');
});

test('refresh: one question at a time; an event during it wins over the answer; stop ends everything', async (t) => {
  const { shell, tracker, seen, errors } = await start(t);
  tracker.refresh();
  tracker.refresh();
  assert.equal(shell.asked(), 1, 'a request during a question only marks it to run again');
  shell.emit({ state: 'idle', pullErrors: 3 });
  shell.pending[0].resolve({ state: 'idle', pullErrors: 0 });
  await until(() => shell.asked() === 2, 'the second round');
  assert.equal(seen.length, 1);
  assert.equal(seen[0].pullErrors, 3, 'the overtaken answer is not used');
  shell.pending[1].reject('Command osync_status not found');
  await tick();
  await tick();
  assert.deepEqual(errors, ['Command osync_status not found']);

  tracker.stop();
  assert.equal(shell.listening(), 0);
  shell.emit({ state: 'idle' });
  tracker.refresh();
  assert.equal(seen.length, 1);
  assert.equal(shell.asked(), 2);
});
