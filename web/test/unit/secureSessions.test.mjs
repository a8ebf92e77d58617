// The lock-session keeper under mock timers (idle lock, touch spacing, visibility, hooks that refuse
// or keep, one lock at a time, a note-lock lock that fails) and the view queries of encrypted
// notebooks as a round-trip table.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow, useFakeTimers } from './support/dom.mjs';

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setImmediate(resolve));
};

async function keeperPage(t, answers = {}) {
  const env = await openWindow(t);
  const calls = [];
  const all = { note_lock_touch: true, note_lock_lock: null, secure_list: [], secure_lock_all: null, secure_lock: null, ...answers };
  env.window.__VESSA_INTERNALS__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args });
      if (!(cmd in all)) return Promise.reject(`Command ${cmd} not found`);
      const answer = all[cmd];
      return new Promise((resolve) => resolve(typeof answer === 'function' ? answer(args) : answer));
    },
    listen: () => Promise.resolve(() => {}),
    convertFileSrc: (path) => `asset://localhost/${encodeURIComponent(path)}`,
    metadata: { currentWindow: { label: 'main' } },
  };
  const timers = useFakeTimers(t, { now: 1000000 });
  const keeper = await env.importModule('locks/secureSessions.js');
  const context = await env.importModule('core/appContext.js');
  const reloads = [];
  keeper.setPageReload(() => reloads.push(Date.now()));
  const stop = keeper.startKeeper();
  t.after(stop);
  const doc = env.window.document;
  return {
    env,
    keeper,
    context,
    all,
    timers,
    reloads,
    sent: (cmd) => calls.filter((c) => c.cmd === cmd),
    key: () => doc.dispatchEvent(new env.window.KeyboardEvent('keydown', { key: 'a', bubbles: true })),
    toastText: () => doc.querySelector('#toast.show')?.textContent ?? '',
    async tick(ms) {
      timers.tick(ms);
      await settle();
    },
  };
}

test('five idle minutes after an unlock lock at the next check and reload the page', async (t) => {
  const p = await keeperPage(t);
  p.keeper.markUnlockedNote();
  for (let waited = 0; waited < 285000; waited += 15000) await p.tick(15000);
  assert.equal(p.sent('note_lock_lock').length, 0);
  assert.deepEqual(p.reloads, []);
  await p.tick(15000);
  assert.equal(p.sent('note_lock_lock').length, 1);
  assert.equal(p.sent('secure_lock_all').length, 1);
  assert.equal(p.reloads.length, 1);
  assert.equal(p.keeper.keeperState().active, false);
});

test('input every few seconds keeps the session, with touches at most every 10 s', async (t) => {
  const p = await keeperPage(t);
  p.keeper.markLockSession();
  const touchTimes = [];
  p.all.note_lock_touch = () => {
    touchTimes.push(Date.now());
    return true;
  };
  for (let waited = 0; waited < 600000; waited += 3000) {
    p.key();
    await p.tick(3000);
  }
  assert.equal(p.sent('note_lock_lock').length, 0);
  // Input every 3 s: a touch every fourth input, 12 s apart.
  assert.ok(touchTimes.length >= 45, String(touchTimes.length));
  for (let i = 1; i < touchTimes.length; i++) assert.ok(touchTimes[i] - touchTimes[i - 1] >= 10000);
  assert.equal(p.keeper.keeperState().active, true);
});

test('a touch that finds no session left locks, unless an encrypted notebook is still open', async (t) => {
  const p = await keeperPage(t, { note_lock_touch: false, secure_list: [{ id: 'nb-1', name: 'Private', open: true }] });
  p.keeper.markOpenedNotebook();
  await p.tick(11000);
  p.key();
  await p.tick(0);
  assert.equal(p.sent('note_lock_lock').length, 0);
  p.all.secure_list = [{ id: 'nb-1', name: 'Private', open: false }];
  await p.tick(11000);
  p.key();
  await p.tick(0);
  assert.equal(p.sent('note_lock_lock').length, 1);
  assert.equal(p.reloads.length, 1);
});

test('the page becoming visible runs the check at once', async (t) => {
  const p = await keeperPage(t);
  p.keeper.markLockSession();
  p.timers.setTime(Date.now() + 300000);
  Object.defineProperty(p.env.window.document, 'visibilityState', { value: 'visible', configurable: true });
  p.env.window.document.dispatchEvent(new p.env.window.Event('visibilitychange'));
  await settle();
  assert.equal(p.sent('note_lock_lock').length, 1);
  // Only a note-lock session was used: no reload, the views hear `secure`.
  assert.deepEqual(p.reloads, []);
});

test('hooks: a refusal stops a user lock, a kept step or a failing hook keeps an idle lock', async (t) => {
  const p = await keeperPage(t);
  const released = [];
  let answer = { result: 'refused', why: 'disk full', release: () => released.push('r') };
  p.keeper.registerBeforeLock(async (reason) => ({ ...answer, reason }));
  p.keeper.markUnlockedNote();
  await p.keeper.lockEverything();
  assert.equal(p.toastText(), 'The note could not be saved, nothing was locked: disk full');
  assert.equal(p.sent('note_lock_lock').length, 0);
  assert.equal(p.keeper.keeperState().active, true);
  assert.deepEqual(released, ['r']);

  answer = { result: 'kept', id: 'note-7' };
  const opened = [];
  p.context.subscribe('open', (id) => opened.push(id));
  await p.keeper.lockEverything('idle');
  assert.equal(p.sent('note_lock_lock').length, 1);
  assert.deepEqual(p.reloads, []);
  assert.deepEqual(opened, ['note-7']);
});

test('a hook that fails refuses a user lock and keeps an idle one', async (t) => {
  const thrower = await keeperPage(t);
  thrower.keeper.registerBeforeLock(async () => {
    throw new Error('cannot save');
  });
  thrower.keeper.markUnlockedNote();
  await thrower.keeper.lockEverything('user');
  assert.equal(thrower.toastText(), 'The note could not be saved, nothing was locked: cannot save');
  await thrower.keeper.lockEverything('idle');
  assert.equal(thrower.sent('note_lock_lock').length, 1);
  assert.deepEqual(thrower.reloads, []);
});

test('one lock at a time: a second request during a lock is dropped', async (t) => {
  const p = await keeperPage(t);
  let letGo;
  p.keeper.registerBeforeLock(() => new Promise((resolve) => {
    letGo = () => resolve({ result: 'ok' });
  }));
  p.keeper.markUnlockedNote();
  const first = p.keeper.lockEverything();
  await settle();
  await p.keeper.lockEverything();
  await p.keeper.lockNotebook('nb-1');
  letGo();
  await first;
  assert.equal(p.sent('note_lock_lock').length, 1);
  assert.equal(p.sent('secure_lock').length, 0);
});

test('a failed note-lock lock keeps the marks, does not reload and is sent again at the next check', async (t) => {
  const p = await keeperPage(t, { note_lock_lock: () => Promise.reject('not available yet') });
  p.keeper.markUnlockedNote();
  await p.keeper.lockEverything('user');
  assert.equal(p.toastText(), 'The notes could not be locked: not available yet');
  assert.deepEqual(p.reloads, []);
  assert.equal(p.keeper.keeperState().active, true);
  assert.equal(p.keeper.keeperState().reloadOnLock, true);
  p.all.note_lock_lock = null;
  await p.tick(15000);
  assert.equal(p.sent('note_lock_lock').length, 2);
  assert.equal(p.reloads.length, 1);
  assert.equal(p.keeper.keeperState().owed, false);
});

test('locking one encrypted notebook asks the hooks as the user and sends secure_lock', async (t) => {
  const p = await keeperPage(t);
  const reasons = [];
  p.keeper.registerBeforeLock((reason) => {
    reasons.push(reason);
    return { result: 'ok' };
  });
  await p.keeper.lockNotebook('nb-2');
  assert.deepEqual(reasons, ['user']);
  assert.deepEqual(p.sent('secure_lock').map((c) => c.args), [{ id: 'nb-2' }]);
  assert.equal(p.sent('note_lock_lock').length, 0);
});

test('view queries of encrypted notebooks: parse and build back', async (t) => {
  const env = await openWindow(t);
  const views = await env.importModule('locks/secureViews.js');
  const cases = [
    ['secure:nb-1 trash:true tag:"two words" word', { id: 'nb-1', trash: true, tag: 'two words', text: 'word' }],
    ['secure:ab12', { id: 'ab12', trash: false, tag: null, text: '' }],
    ['secure:ab12 tag:bank', { id: 'ab12', trash: false, tag: 'bank', text: '' }],
    ['secure:ab12 tag:"say ""hi""" more words', { id: 'ab12', trash: false, tag: 'say "hi"', text: 'more words' }],
    ['secure:ab12 trash:true', { id: 'ab12', trash: true, tag: null, text: '' }],
  ];
  for (const [query, parts] of cases) {
    assert.deepEqual(views.parseSecureView(query), parts, query);
    assert.equal(views.buildSecureView(parts), query, query);
  }
  assert.deepEqual(views.parseSecureView('  SECURE:ab12   TAG:x  TRASH:TRUE  rest '), { id: 'ab12', trash: true, tag: 'x', text: 'rest' });
  for (const query of ['notebook:Private secure:ab12', 'secure:', 'secure:ab_12', 'word secure:ab12', '']) {
    assert.equal(views.isSecureView(query), false, query);
  }
  assert.deepEqual(views.secureMergeItem(1), { label: 'Merge notes', disabled: true, hint: 'Select several notes first' });
  assert.deepEqual(views.secureMergeItem(3), { label: 'Merge 3 notes…', disabled: false, hint: '' });
  assert.equal(views.secureFeatureOffered('versions'), false);
  assert.equal(views.secureFeatureOffered('print'), true);
});
