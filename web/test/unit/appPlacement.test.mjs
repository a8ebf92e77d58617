// The placement offer against a fake shell on a Mac: when it is shown, what "Later" and a failed
// restart silence, what the move and restart log, the messages for the back end's codes, the
// pending edits saved before anything changes, and nothing at all off a Mac.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { MAC_UA, openWindow, until, useFakeTimers } from './support/dom.mjs';
import { settingsPage } from './support/settingsShell.mjs';

const DAY = 86400000;
const NOW = 1_800_000_000_000;
const MOVE = { kind: 'move', appPath: '/Volumes/ORVIK/ORVIK Archive.app', translocated: false, originalPath: null, inVolumes: true, crossDevice: true, readOnly: true, quarantined: false };
const UNQ = { kind: 'unquarantine', appPath: '/private/var/AppTranslocation/x/ORVIK Archive.app', translocated: true, originalPath: '/Applications/ORVIK Archive.app', inVolumes: false, crossDevice: false, readOnly: true, quarantined: true };
const OK = { ...MOVE, kind: 'ok', appPath: '/Applications/ORVIK Archive.app', inVolumes: false, crossDevice: false, readOnly: false };

async function open(t, answers, options = {}) {
  const s = await settingsPage(t, { update_log: null, 'plugin:process|exit': null, ...answers }, { userAgent: MAC_UA, ...options });
  const m = await s.env.importModule('settings/appPlacement.js');
  const settings = await s.env.importModule('core/settings.js');
  const logged = () => s.shell.args('update_log').map((a) => a.line);
  const exited = () => s.shell.count('plugin:process|exit');
  const stored = (key) => s.env.window.localStorage.getItem(key);
  return { ...s, m, settings, logged, exited, stored };
}

// An editor of the pending-edits registry whose answers the test scripts.
function editor(settings, answers) {
  const seen = { frozen: [], settles: 0 };
  settings.registerEditor({
    freeze: (on) => seen.frozen.push(on),
    settle: async () => answers[seen.settles++] ?? null,
  });
  return seen;
}

test('kind "ok" at start: no dialog, no log line; a failed probe is silent too', async (t) => {
  for (const answer of [OK, new Error('probe died')]) {
    const s = await open(t, { app_location: answer });
    await s.m.checkPlacementAtStart();
    assert.equal(s.dialog(), null);
    assert.deepEqual(s.logged(), []);
  }
});

test('"Later" silences the start offer for a day, and an update still stops', async (t) => {
  const timers = useFakeTimers(t, { now: NOW });
  const s = await open(t, { app_location: MOVE });
  const start = s.m.checkPlacementAtStart();
  await until(() => s.dialog()?.title === 'Move ORVIK Archive to Applications', 'the offer');
  assert.deepEqual(s.dialog().lines, [
    'ORVIK Archive runs from a place where macOS does not let it update itself: a disk image, another disk or a temporary copy.',
    'Move it to Applications and it opens from there. Notes stay where they are; unsaved edits are saved first.',
  ]);
  assert.deepEqual(s.dialog().buttons.map((b) => b.label), ['Later', 'Move to Applications']);
  await s.press('Later');
  await start;
  assert.equal(s.stored('orvik.move-later'), String(NOW));
  assert.deepEqual(s.logged(), ['location: start: move: /Volumes/ORVIK/ORVIK Archive.app; device differs from temp: true; read-only: true']);

  // The next start within the day logs but offers nothing.
  timers.tick(DAY - 1);
  await s.m.checkPlacementAtStart();
  assert.equal(s.dialog(), null);
  assert.equal(s.shell.count('app_move_to_applications'), 0);

  // Before an update the offer comes anyway, and the update does not go on whatever the answer.
  const before = s.m.placementOkBeforeUpdate();
  await until(() => s.dialog(), 'the offer before the update');
  assert.equal(s.logged().at(-1), 'location: move: /Volumes/ORVIK/ORVIK Archive.app');
  await s.press('Later');
  assert.equal(await before, false);

  // A day later the start offers again.
  timers.tick(DAY);
  const again = s.m.checkPlacementAtStart();
  await until(() => s.dialog(), 'the offer a day later');
  await s.press('Later');
  await again;
});

test('a failed restart silences every kind for a day', async (t) => {
  const timers = useFakeTimers(t, { now: NOW });
  const s = await open(t, { app_location: UNQ, app_fix_translocation: new Error('ERR:gatekeeper:Gatekeeper rejected the app: x') });
  const start = s.m.checkPlacementAtStart();
  await until(() => s.dialog()?.title === 'Restart ORVIK Archive from Applications', 'the restart offer');
  assert.equal(s.dialog().lines[0], 'macOS opened a temporary read-only copy of ORVIK Archive, and a copy like this cannot update itself. The app itself is in Applications: /Applications/ORVIK Archive.app.');
  await s.press('Restart from Applications');
  await until(() => s.dialog()?.title === 'Update setup failed', 'the failure notice');
  assert.deepEqual(s.dialog().lines, ['macOS Gatekeeper does not confirm this copy, so ORVIK Archive leaves it unchanged. Drag ORVIK Archive to Applications in Finder and open it from there.']);
  await s.press('OK');
  await start;
  assert.equal(s.stored('orvik.untranslocate-failed'), String(NOW));
  assert.equal(s.exited(), 0);
  assert.equal(s.logged().at(-1), 'location: restart failed: ERR:gatekeeper:Gatekeeper rejected the app: x');

  s.shell.answers.app_location = MOVE;
  timers.tick(1000);
  await s.m.checkPlacementAtStart();
  assert.equal(s.dialog(), null);
  assert.equal(s.logged().at(-1), 'location: restart offer skipped: it failed less than a day ago');
});

test('the move saves the edits, logs what the back end did, and quits', async (t) => {
  const result = { dest: '/Applications/ORVIK Archive.app', kept: null, detachedImage: true, backup: '/Applications/.ORVIK-old-aB3xY9/ORVIK Archive.app', notes: ['n1', 'n2'] };
  const s = await open(t, { app_location: MOVE, app_move_to_applications: result });
  const seen = editor(s.settings, []);
  const start = s.m.checkPlacementAtStart();
  await s.press('Move to Applications');
  await start;
  assert.deepEqual(seen.frozen, [true]);
  assert.equal(seen.settles, 2, 'the edits are settled before the move and flushed after it');
  assert.equal(s.logged().at(-1), 'location: moved to /Applications/ORVIK Archive.app; previous copy waits at /Applications/.ORVIK-old-aB3xY9/ORVIK Archive.app; disk image will be ejected; n1; n2');
  assert.deepEqual(s.shell.args('plugin:process|exit'), [{ code: 0 }]);
  assert.equal(s.dialog(), null, 'the progress dialog is closed');
});

test('the restart from Applications logs the clearing and quits', async (t) => {
  const s = await open(t, { app_location: UNQ, app_fix_translocation: { originalPath: '/Applications/ORVIK Archive.app', removed: 3, spctl: 'accepted', notes: [] } });
  const start = s.m.checkPlacementAtStart();
  await s.press('Restart from Applications');
  await start;
  assert.equal(s.logged().at(-1), 'location: restart from /Applications/ORVIK Archive.app: quarantine cleared on 3 items; Gatekeeper after clearing: accepted');
  assert.equal(s.exited(), 1);
});

test('unsaved edits stop the move before any command; a late edit keeps the program open', async (t) => {
  await t.test('before', async (tt) => {
    const s = await open(tt, { app_location: MOVE, app_move_to_applications: { dest: '/A' } });
    const seen = editor(s.settings, ['disk full']);
    const start = s.m.checkPlacementAtStart();
    await s.press('Move to Applications');
    await until(() => s.dialog()?.title === 'Move failed', 'the failure notice');
    assert.deepEqual(s.dialog().lines, ['Unsaved edits could not be saved: disk full. ORVIK Archive stays open.']);
    await s.press('OK');
    await start;
    assert.equal(s.shell.count('app_move_to_applications'), 0);
    assert.equal(s.exited(), 0);
    assert.deepEqual(seen.frozen, [true, false]);
    assert.equal(s.stored('orvik.untranslocate-failed'), null);
  });
  await t.test('after', async (tt) => {
    const s = await open(tt, { app_location: MOVE, app_move_to_applications: { dest: '/A', kept: 'newer', backup: null, detachedImage: false, notes: [] } });
    const seen = editor(s.settings, [null, 'late write failed']);
    const start = s.m.checkPlacementAtStart();
    await s.press('Move to Applications');
    await until(() => s.dialog()?.title === 'Move failed', 'the failure notice');
    await s.press('OK');
    await start;
    assert.deepEqual(s.logged().slice(-3), [
      'location: moved to /A (newer copy already there, kept)',
      'location: move prepared, but a late edit was not saved; the program stays open: late write failed',
      'location: move failed: Unsaved edits could not be saved: late write failed. ORVIK Archive stays open.',
    ]);
    assert.equal(s.exited(), 0);
    assert.deepEqual(seen.frozen, [true, false]);
  });
});

test('the messages for the back end\'s answers', async (t) => {
  const s = await open(t, {});
  const cases = [
    ['ERR:permission', 'No permission to write to the Applications folder. Drag ORVIK Archive to Applications in Finder instead.'],
    ['ERR:space', 'Not enough free space to copy the app.'],
    ['ERR:signature', 'The app failed the signature check. Download the installer again from the ORVIK site.'],
    ['ERR:gatekeeper:Gatekeeper is not enabled (assessments disabled)', 'macOS Gatekeeper does not confirm this copy, so ORVIK Archive leaves it unchanged. Drag ORVIK Archive to Applications in Finder and open it from there.'],
    ['ERR:quarantine quarantine not cleared on /A (errno 1), under /A', 'Could not clear the download mark from the app in Applications. Drag ORVIK Archive from the disk image to Applications in Finder instead.'],
    ['ERR:same', 'ORVIK Archive is already in Applications.'],
    ['ERR:unsafe', 'The Applications folder holds something unexpected in place of ORVIK Archive.app. Nothing was changed.'],
    ['ERR:rollback:/A/.ORVIK-old-x/ORVIK Archive.app|e1|e2', 'The replacement failed and the previous version could not be put back automatically. It is kept at /A/.ORVIK-old-x/ORVIK Archive.app. Rename it to ORVIK Archive.app in Applications.'],
    ['replace: Invalid cross-device link (os error 18)', 'replace: Invalid cross-device link (os error 18)'],
    [new Error('ERR:space'), 'Not enough free space to copy the app.'],
  ];
  for (const [error, message] of cases) assert.equal(s.m.placementErrorMessage(error), message, String(error));
});

test('a cross-device install failure turns into the offer', async (t) => {
  const s = await open(t, { app_location: MOVE });
  assert.equal(await s.m.offerPlacementAfterCrossDevice('signature mismatch'), false);
  assert.deepEqual(s.logged(), []);
  const offered = s.m.offerPlacementAfterCrossDevice('failed to move the bundle: Invalid cross-device link (os error 18)');
  await until(() => s.dialog(), 'the offer');
  await s.press('Later');
  assert.equal(await offered, true);
  assert.equal(s.logged()[0], 'location: install failed with EXDEV: failed to move the bundle: Invalid cross-device link (os error 18)');
  s.shell.answers.app_location = OK;
  assert.equal(await s.m.offerPlacementAfterCrossDevice('Cross-Device rename'), false);
});

test('a probe failing before an update is logged and lets the update go on', async (t) => {
  const s = await open(t, { app_location: new Error('task aborted: x') });
  assert.equal(await s.m.placementOkBeforeUpdate(), true);
  assert.deepEqual(s.logged(), ['location: probe failed: task aborted: x']);
});

test('off a Mac, or outside the shell, every entry does nothing', async (t) => {
  await t.test('Linux shell', async (tt) => {
    const s = await open(tt, { app_location: MOVE }, { userAgent: undefined });
    await s.m.checkPlacementAtStart();
    assert.equal(await s.m.placementOkBeforeUpdate(), true);
    assert.equal(await s.m.offerPlacementAfterCrossDevice('os error 18'), false);
    assert.equal(s.dialog(), null);
    assert.deepEqual(s.shell.calls, []);
  });
  await t.test('Mac browser preview', async (tt) => {
    const env = await openWindow(tt, { userAgent: MAC_UA });
    const m = await env.importModule('settings/appPlacement.js');
    await m.checkPlacementAtStart();
    assert.equal(await m.placementOkBeforeUpdate(), true);
    assert.equal(await m.offerPlacementAfterCrossDevice('os error 18'), false);
    assert.equal(env.document.querySelector('.modal-overlay'), null);
  });
});
