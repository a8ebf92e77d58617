// The update flow of the page against a fake shell and a scripted updater module: which checks
// offer what, the progress texts, the install inside the transaction and each way it fails, the
// restart, the confirmation at the next start, the page's own version comparison and the phone
// flow.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { until, useFakeTimers } from './support/dom.mjs';
import { settingsPage } from './support/settingsShell.mjs';

const ANDROID_UA = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Mobile Safari/537.36';
const NOW = 1_800_000_000_000;
const DAY = 86400000;

const SHELL = {
  update_log: null, app_txn_begin: 'a'.repeat(32), app_txn_abort: null, app_relaunch_updated: null,
  'plugin:process|exit': null, 'plugin:process|restart': null, update_installer_open: null,
};

// An updater module offering the versions in `offers` one check after the other (null: none).
// Each offered update records what the flow did with it; its download emits `events` and then
// waits for `gate` when one is given.
function scriptedUpdater(offers, behaviour = {}) {
  const log = { checks: 0, downloads: 0, installs: 0, closes: 0 };
  const module = {
    async check() {
      const version = offers[Math.min(log.checks++, offers.length - 1)];
      if (version instanceof Error) throw version;
      if (!version) return null;
      return {
        rid: 1, currentVersion: '3.1.19', version, date: null, body: behaviour.body ?? null, rawJson: {},
        async download(onEvent) {
          log.downloads++;
          for (const event of behaviour.events ?? [{ event: 'Started', data: { contentLength: 2097152 } }, { event: 'Progress', data: { chunkLength: 2097152 } }, { event: 'Finished' }]) onEvent(event);
          if (behaviour.gate) await behaviour.gate;
          if (behaviour.downloadError) throw behaviour.downloadError;
        },
        async install() {
          log.installs++;
          if (behaviour.installError) throw behaviour.installError;
        },
        async close() {
          log.closes++;
        },
      };
    },
  };
  return { module, log };
}

async function open(t, { shell = {}, offers = ['3.2.0'], behaviour, options } = {}) {
  const s = await settingsPage(t, { ...SHELL, ...shell }, options);
  const m = await s.env.importModule('settings/updates.js');
  const settings = await s.env.importModule('core/settings.js');
  const updater = scriptedUpdater(offers, behaviour);
  m.setUpdaterLoader(async () => updater.module);
  const logged = () => s.shell.args('update_log').map((a) => a.line);
  return { ...s, m, settings, updater, logged };
}

function editor(settings, answers) {
  const seen = { frozen: [], settles: 0 };
  settings.registerEditor({ freeze: (on) => seen.frozen.push(on), settle: async () => answers[seen.settles++] ?? null });
  return seen;
}

test('versionIsNewer: the page\'s own comparison', async (t) => {
  const { m } = await open(t);
  const cases = [
    ['3.2.0', '3.2.0-beta.9', true], ['3.2.0-beta.9', '3.2.0', false], ['3.10.0', '3.9.9', true],
    ['3.2.0-rc2', '3.2.0-rc1', true], ['3.2', '3.2.0', false], ['3.2.0', '3.2', false], [' 3.1.20 ', '3.1.19', true],
    ['3.2.0-rc2-x9', '3.2.0-rc1', true], ['3.x.1', '3.0.0', true], ['v3.2.0', '0.2.1', false], ['', '0', false],
  ];
  for (const [a, b, newer] of cases) assert.equal(m.versionIsNewer(a, b), newer, `${a} vs ${b}`);
});

test('declining 3.2.0 quiets the timer for a day; the menu still offers it; 3.2.1 comes at once', async (t) => {
  const timers = useFakeTimers(t, { now: NOW });
  const s = await open(t, { offers: ['3.2.0', '3.2.0', '3.2.0', '3.2.1', '3.2.0'] });
  const declineNext = async (check) => {
    const run = check();
    await until(() => s.dialog()?.title === 'Update available', 'the offer');
    const { lines } = s.dialog();
    await s.press('Cancel');
    await run;
    return lines;
  };
  assert.deepEqual(await declineNext(() => s.m.checkForUpdates(true)), ['Installed: 3.1.19. Available: 3.2.0.', 'The app restarts after the update. Notes stay where they are.']);
  assert.equal(s.env.window.localStorage.getItem('update-later-3.2.0'), String(NOW));

  timers.tick(DAY - 1);
  await s.m.checkForUpdates(true);
  assert.equal(s.dialog(), null, 'the timer skips the declined version');
  assert.equal(s.updater.log.checks, 2);
  await declineNext(() => s.m.checkForUpdates(false));
  await declineNext(() => s.m.checkForUpdates(true));
  timers.tick(DAY);
  await declineNext(() => s.m.checkForUpdates(true));
  assert.equal(s.updater.log.closes, 5, 'every update found is closed when the flow ends');
  assert.equal(s.updater.log.downloads, 0);
});

test('the latest version: a toast when asked, nothing from the timer; a failed check', async (t) => {
  const s = await open(t, { offers: [null, null, new Error('Could not fetch a valid release JSON from the remote')] });
  await s.m.checkForUpdates(true);
  assert.equal(s.toastText(), null);
  await s.m.checkForUpdates(false);
  assert.equal(s.toastText(), '✓ ORVIK Archive 3.1.19 is the latest version');
  await s.m.checkForUpdates(false);
  assert.equal(s.toastText(), 'Could not check for updates: Could not fetch a valid release JSON from the remote');
  assert.deepEqual(s.logged(), ['check: Could not fetch a valid release JSON from the remote']);
});

test('a loud check while the timer\'s check runs does nothing', async (t) => {
  const s = await open(t);
  const timerCheck = s.m.checkForUpdates(true);
  await until(() => s.dialog(), 'the timer\'s offer');
  await s.m.checkForUpdates(false);
  assert.equal(s.updater.log.checks, 1);
  await s.press('Cancel');
  await timerCheck;
});

test('download progress: with a total "{0} of {1} MB", without one "{0} MB" and a full bar', async (t) => {
  const cases = [
    ['with a total', [{ event: 'Started', data: { contentLength: 10485760 } }, { event: 'Progress', data: { chunkLength: 1572864 } }], 'Downloading 3.2.0', '1.5 of 10.0 MB', '15%'],
    ['without one', [{ event: 'Started', data: { contentLength: null } }, { event: 'Progress', data: { chunkLength: 1048576 } }, { event: 'Progress', data: { chunkLength: 104858 } }], 'Downloading 3.2.0', '1.1 MB', '100%'],
  ];
  for (const [name, events, title, text, width] of cases) {
    await t.test(name, async (tt) => {
      let release;
      const gate = new Promise((resolve) => { release = resolve; });
      const s = await open(tt, { behaviour: { events, gate } });
      const run = s.m.checkForUpdates(false);
      await s.press('Update and restart');
      await until(() => s.dialog()?.title === title, 'the progress dialog');
      const dialog = s.dialog().element;
      assert.equal(dialog.querySelector('.progress-text').textContent, text);
      assert.equal(dialog.querySelector('.progress-fill').style.width, width);
      assert.deepEqual(s.dialog().buttons, [], 'no stop button');
      release();
      await run;
      assert.equal(s.updater.log.installs, 1);
    });
  }
});

test('a failed download: "Update failed" with the installer offer, logged as install', async (t) => {
  const s = await open(t, { behaviour: { downloadError: new Error('the update archive is larger than 1 GiB') } });
  const run = s.m.checkForUpdates(false);
  await s.press('Update and restart');
  await until(() => s.dialog()?.title === 'Update failed', 'the failure dialog');
  assert.deepEqual(s.dialog().lines, [
    'The new version downloaded, but the installation did not start.',
    'the update archive is larger than 1 GiB',
    'The installer can be downloaded in the browser and run by hand; notes stay where they are.',
  ]);
  await s.press('Download the installer');
  await run;
  assert.equal(s.shell.count('update_installer_open'), 1);
  assert.equal(s.shell.count('app_txn_begin'), 0);
  assert.deepEqual(s.logged(), ['install: the update archive is larger than 1 GiB']);
  assert.equal(s.updater.log.closes, 1);
});

test('the transaction: begin failing installs nothing and aborts nothing; an install failing aborts that id', async (t) => {
  await t.test('begin fails', async (tt) => {
    const s = await open(tt, { shell: { app_txn_begin: new Error('not running from an application bundle') } });
    const seen = editor(s.settings, []);
    const run = s.m.checkForUpdates(false);
    await s.press('Update and restart');
    await until(() => s.dialog()?.title === 'Update failed', 'the failure dialog');
    assert.equal(s.dialog().lines[1], 'not running from an application bundle');
    await s.press('Cancel');
    await run;
    assert.equal(s.updater.log.installs, 0);
    assert.equal(s.shell.count('app_txn_abort'), 0);
    assert.deepEqual(s.shell.args('app_txn_begin'), [{ kind: 'update', toVersion: '3.2.0' }]);
    assert.deepEqual(seen.frozen, [true, false]);
    assert.deepEqual(s.logged(), ['install: not running from an application bundle']);
  });
  await t.test('install fails', async (tt) => {
    const s = await open(tt, { behaviour: { installError: new Error('failed to unpack `x` into `y`: bad') } });
    const run = s.m.checkForUpdates(false);
    await s.press('Update and restart');
    await until(() => s.dialog()?.title === 'Update failed', 'the failure dialog');
    await s.press('Cancel');
    await run;
    assert.deepEqual(s.shell.args('app_txn_abort'), [{ id: 'a'.repeat(32) }]);
    assert.equal(s.shell.count('plugin:process|exit') + s.shell.count('plugin:process|restart'), 0);
  });
  await t.test('the abort failing still reports the install', async (tt) => {
    const s = await open(tt, { shell: { app_txn_abort: new Error('abort broke') }, behaviour: { installError: new Error('disk full') } });
    const run = s.m.checkForUpdates(false);
    await s.press('Update and restart');
    await until(() => s.dialog()?.title === 'Update failed', 'the failure dialog');
    assert.equal(s.dialog().lines[1], 'disk full');
    await s.press('Cancel');
    await run;
  });
});

test('unsaved edits stop the update before the transaction begins', async (t) => {
  const s = await open(t);
  const seen = editor(s.settings, ['note 7: disk full']);
  const run = s.m.checkForUpdates(false);
  await s.press('Update and restart');
  await until(() => s.dialog()?.title === 'Update failed', 'the notice');
  assert.deepEqual(s.dialog().lines, ['Unsaved edits could not be saved: note 7: disk full. ORVIK Archive stays open.']);
  await s.press('OK');
  await run;
  assert.equal(s.shell.count('app_txn_begin'), 0);
  assert.equal(s.updater.log.installs, 0);
  assert.deepEqual(seen.frozen, [true, false]);
  assert.deepEqual(s.logged(), ['install not started: note 7: disk full']);
});

test('a late edit failing after the install: "Update installed" and the program stays open', async (t) => {
  const s = await open(t);
  const seen = editor(s.settings, [null, 'late write failed']);
  const run = s.m.checkForUpdates(false);
  await s.press('Update and restart');
  await until(() => s.dialog()?.title === 'Update installed', 'the notice');
  assert.deepEqual(s.dialog().lines, ['The update is installed, but ORVIK Archive stays open because an edit could not be saved: late write failed. Restart it yourself after saving.']);
  await s.press('OK');
  await run;
  assert.deepEqual(s.logged(), ['installed 3.2.0', 'installed 3.2.0, but a late edit was not saved; the program stays open: late write failed']);
  assert.equal(s.shell.count('app_relaunch_updated'), 0);
  assert.equal(s.shell.count('app_txn_abort'), 0, 'the transaction stays for the next start');
  assert.deepEqual(seen.frozen, [true, false]);
});

test('the restart: the relaunch script and exit, else the shell\'s own restart', async (t) => {
  await t.test('relaunch started', async (tt) => {
    const s = await open(tt);
    const run = s.m.checkForUpdates(false);
    await s.press('Update and restart');
    await run;
    assert.deepEqual(s.shell.calls.map((c) => c.cmd).filter((c) => c !== 'update_log'), ['app_txn_begin', 'app_relaunch_updated', 'plugin:process|exit']);
    assert.deepEqual(s.shell.args('plugin:process|exit'), [{ code: 0 }]);
    assert.deepEqual(s.logged(), ['installed 3.2.0']);
    assert.equal(s.updater.log.closes, 0, 'the update is not closed on the way out');
  });
  await t.test('relaunch fails', async (tt) => {
    const s = await open(tt, { shell: { app_relaunch_updated: new Error('relaunch: No such file or directory (os error 2)') } });
    const run = s.m.checkForUpdates(false);
    await s.press('Update and restart');
    await run;
    assert.deepEqual(s.logged(), ['installed 3.2.0', 'relaunch helper failed, the plugin relaunch is used: relaunch: No such file or directory (os error 2)']);
    assert.equal(s.shell.count('plugin:process|restart'), 1);
    assert.equal(s.shell.count('plugin:process|exit'), 0);
  });
  await t.test('the shell restart fails too', async (tt) => {
    const s = await open(tt, { shell: { app_relaunch_updated: new Error('x'), 'plugin:process|restart': new Error('cannot start') } });
    const seen = editor(s.settings, []);
    const run = s.m.checkForUpdates(false);
    await s.press('Update and restart');
    await until(() => s.dialog()?.title === 'Update failed', 'the failure dialog');
    await s.press('Cancel');
    await run;
    assert.equal(s.logged().at(-1), 'install: cannot start');
    assert.deepEqual(seen.frozen, [true, false]);
  });
});

test('the confirmation at start, for every reason', async (t) => {
  const s = await open(t);
  const cases = [
    ['opened and loaded', { vaultOpened: true, metaError: null }, true, [], true, []],
    ['vault not opened, pending', { vaultOpened: false, metaError: null }, true, ['txn: not confirmed: the vault was not opened at start'], false, []],
    ['vault not opened, nothing pending', { vaultOpened: false, metaError: 'x' }, false, [], false, []],
    ['vault not opened, pending unknown', { vaultOpened: false }, new Error('gone'), ['txn: not confirmed: the vault was not opened at start'], false, []],
    ['metadata failed', { vaultOpened: true, metaError: 'database is locked' }, true, ['txn: not confirmed: cannot load notebooks and tags: database is locked'], false, []],
  ];
  for (const [name, state, pendingAnswer, lines, result] of cases) {
    const logged = [];
    let confirms = 0;
    const answer = await s.m.confirmUpdateAfterStart(state, async () => { confirms++; }, async (line) => { logged.push(line); },
      async () => { if (pendingAnswer instanceof Error) throw pendingAnswer; return pendingAnswer; });
    assert.equal(answer, result, name);
    assert.deepEqual(logged, lines, name);
    assert.equal(confirms, result ? 1 : 0, name);
  }
  const logged = [];
  const answer = await s.m.confirmUpdateAfterStart({ vaultOpened: true, metaError: null }, async () => { throw new Error('record unreadable'); }, async (line) => { logged.push(line); }, async () => true);
  assert.equal(answer, false);
  assert.deepEqual(logged, ['txn: confirm failed: record unreadable']);

  // With the commands themselves: confirm goes to the back end, a failing log is ignored.
  s.shell.answers.app_txn_confirm = null;
  s.shell.answers.update_log = new Error('no app data folder');
  assert.equal(await s.m.confirmUpdateAfterStart({ vaultOpened: true, metaError: null }), true);
  assert.equal(s.shell.count('app_txn_confirm'), 1);
});

test('the phone flow sends the user to the browser', async (t) => {
  const timers = useFakeTimers(t, { now: NOW });
  const s = await open(t, { shell: { update_mobile_info: { version: '3.2.0', notes: null }, update_apk_open: null }, options: { userAgent: ANDROID_UA } });
  let run = s.m.checkForUpdates(false);
  await until(() => s.dialog()?.title === 'Update available', 'the offer');
  assert.equal(s.dialog().lines[0], 'Installed: 3.1.19. Available: 3.2.0.');
  assert.deepEqual(s.dialog().buttons.map((b) => b.label), ['Cancel', 'Download the update']);
  await s.press('Download the update');
  await run;
  assert.equal(s.shell.count('update_apk_open'), 1);
  assert.equal(s.updater.log.checks, 0, 'the desktop updater is not asked');

  run = s.m.checkForUpdates(true);
  await s.press('Cancel');
  await run;
  assert.equal(s.env.window.localStorage.getItem('update-later-3.2.0'), String(NOW));
  await s.m.checkForUpdates(true);
  assert.equal(s.dialog(), null);
  timers.tick(1);

  s.shell.answers.update_mobile_info = { version: '3.1.19' };
  await s.m.checkForUpdates(false);
  assert.equal(s.toastText(), '✓ ORVIK Archive 3.1.19 is the latest version');
  s.shell.answers.update_mobile_info = new Error('update manifest: response 404');
  await s.m.checkForUpdates(false);
  assert.equal(s.toastText(), 'Could not check for updates: update manifest: response 404');
});

test('outside the shell nothing happens', async (t) => {
  const { openWindow } = await import('./support/dom.mjs');
  const env = await openWindow(t);
  const m = await env.importModule('settings/updates.js');
  let loaded = 0;
  m.setUpdaterLoader(async () => { loaded++; return { check: async () => null }; });
  await m.checkForUpdates(false);
  assert.equal(loaded, 0);
  assert.equal(env.document.getElementById('toast')?.textContent ?? null, null);
});
