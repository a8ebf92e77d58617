// The ORVIK Sync device panel against a fake shell: the device rows, the files not received,
// removing a device whose notice was not confirmed, and recovery after losing the main device.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { until } from './support/dom.mjs';
import { settingsPage } from './support/settingsShell.mjs';

const ME = 'Z4HT9QK-N3XW7RB';
const MAIN = 'K7QX2MD-4RZ3PLE';
const VAULT = '/home/ana/Vault';

const device = (extra) => ({ id: 'P2WN8TA-Q6MVB5C', name: 'Phone', connected: true, relay: false, lastSeen: '2026-06-01T10:00:00Z', completion: 100, ...extra });
const status = (extra) => ({ myId: ME, master: MAIN, state: 'idle', titles: false, pullErrors: 0, devices: [device({ id: MAIN, name: 'Laptop', connected: false })], ...extra });

async function mount(t, answers) {
  const s = await settingsPage(t, {
    osync_qr: { id: ME, svg: '<svg xmlns="http://www.w3.org/2000/svg"/>' },
    vault_get: { path: VAULT },
    ...answers,
  });
  const { deviceSyncPanel } = await s.env.importModule('settings/deviceSyncPanel.js');
  const controller = new AbortController();
  const panel = deviceSyncPanel({ signal: controller.signal });
  t.after(() => controller.abort());
  s.document.body.append(panel);
  const rows = () => [...panel.querySelectorAll('.osync-device')].map((r) => ({
    name: r.querySelector('.osync-name').textContent,
    main: Boolean(r.querySelector('.osync-main')),
    state: r.querySelector('.osync-device-state')?.textContent ?? null,
    buttons: [...r.querySelectorAll('button')].map((b) => b.textContent),
  }));
  const button = (text) => [...panel.querySelectorAll('button')].find((b) => b.textContent === text);
  return { ...s, panel, rows, button };
}

test('device rows: names, the main badge, online, received share, relay, last seen and never connected', async (t) => {
  const s = await mount(t, {
    osync_status: status({
      master: ME,
      devices: [
        device({ id: 'ABCDEFGHIJK', name: '' }),
        device({ id: 'P2', name: 'Phone', completion: 40.7, relay: true }),
        device({ id: 'Q3', name: 'Old tablet', connected: false, lastSeen: '1970-01-01T00:00:00Z' }),
        device({ id: 'R4', name: 'Desk', connected: false, lastSeen: null }),
      ],
    }),
  });
  await until(() => s.rows().length === 5, 'the rows');
  const rows = s.rows();
  assert.deepEqual(rows[0], { name: 'This device', main: true, state: null, buttons: [] });
  assert.deepEqual(rows.slice(1).map((r) => [r.name, r.state, r.buttons]), [
    ['ABCDEFG', 'online', ['Remove']],
    ['Phone', 'online, 40% received (through a relay)', ['Remove']],
    ['Old tablet', 'never connected', ['Remove']],
    ['Desk', 'never connected', ['Remove']],
  ]);
  await until(() => s.panel.querySelector('.osync-qr-code'), 'the QR code');
  assert.match(s.panel.querySelector('.osync-qr-code').src, /^data:image\/svg\+xml/);
});

test('this device, not the main one: leaving and recovery are offered; no remove buttons', async (t) => {
  const s = await mount(t, { osync_status: status() });
  await until(() => s.rows().length === 2, 'the rows');
  assert.deepEqual(s.rows()[0].buttons, ['Remove this device from ORVIK Sync', 'Recover after losing the main device…']);
  assert.deepEqual(s.rows()[1], { name: 'Laptop', main: true, state: s.rows()[1].state, buttons: [] });
  assert.match(s.rows()[1].state, /^last seen /);
});

test('60 files not received list 50, with Retry', async (t) => {
  const errors = Array.from({ length: 60 }, (_, i) => ({ folder: 'notes', path: `notes/${i}.json`, error: 'permission denied' }));
  const s = await mount(t, { osync_status: status({ pullErrors: 60 }), osync_pull_errors: errors, osync_retry: null });
  await until(() => s.panel.querySelectorAll('.osync-pull-error').length, 'the files not received');
  assert.equal(s.panel.querySelectorAll('.osync-pull-error').length, 50);
  s.panel.querySelector('.osync-pull-errors button').click();
  await until(() => s.toastText() === '⟳ Trying to receive the files again', 'the retry toast');
});

test('a removal whose notice was not confirmed shows the three-line notice, not an error toast', async (t) => {
  const s = await mount(t, {
    osync_status: status({ master: ME, devices: [device({ name: 'Phone' })] }),
    osync_remove_device: new Error('REMOVAL_NOTIFICATION_UNCONFIRMED: no answer from the phone'),
  });
  await until(() => s.rows().length === 2, 'the rows');
  s.panel.querySelector('.osync-device:not(.osync-this) button').click();
  await s.press('Remove');
  await until(() => s.dialog()?.title === 'Removal notice delivery not confirmed', 'the notice');
  assert.deepEqual(s.dialog().lines, [
    'This main device has stopped sharing with “Phone”, but delivery of the removal notice to that device has not been confirmed.',
    'To reconnect it, open ORVIK Sync on that device, choose “Remove this device from ORVIK Sync”, and, after that action succeeds, scan a fresh QR code from the main device.',
    'Do not delete the local vault.',
  ]);
  assert.equal(s.toastText(), null);
  assert.deepEqual(s.shell.args('osync_remove_device'), [{ id: 'P2WN8TA-Q6MVB5C' }]);
});

test('recovery: Make this device main is disabled while this device keeps titles only', async (t) => {
  const s = await mount(t, { osync_status: status({ titles: true, devices: [device({ id: MAIN, name: 'Laptop', connected: false }), device({ id: 'T5', name: 'Tablet', full: true })] }) });
  await until(() => s.button('Recover after losing the main device…'), 'the recovery button');
  s.button('Recover after losing the main device…').click();
  await until(() => s.dialog()?.title === 'Recovery after losing the main device', 'the recovery dialog');
  const { buttons, lines } = s.dialog();
  assert.deepEqual(buttons, [
    { label: 'Cancel', enabled: true }, { label: 'Make this device main', enabled: false }, { label: 'Restore from a backup', enabled: true },
  ]);
  assert.equal(lines.length, 3);
  assert.match(lines[1], /keep all notes in full: Tablet\./);
  assert.equal(lines[2], 'The storage mode of these devices is unknown: Laptop.');
  await s.press('Cancel');
});

test('recovery: the re-check refuses when the main device changed while the dialog was open', async (t) => {
  let current = status();
  const s = await mount(t, { osync_status: () => current, osync_lost_main: null });
  await until(() => s.button('Recover after losing the main device…'), 'the recovery button');
  s.button('Recover after losing the main device…').click();
  await s.press('Make this device main');
  await until(() => s.dialog()?.title === 'Make this device main?', 'the question');
  current = status({ master: 'NEWMAIN', devices: [device({ id: 'NEWMAIN', name: 'Other', connected: false })] });
  await s.press('Make this device main');
  await until(() => s.toastText(), 'the refusal');
  assert.equal(s.toastText(), '⚠ The main device changed, so this recovery action was not started. Open recovery again.');
  assert.equal(s.shell.count('osync_lost_main'), 0);
});

test('recovery that goes through makes this device main', async (t) => {
  const s = await mount(t, { osync_status: status(), osync_lost_main: null });
  await until(() => s.button('Recover after losing the main device…'), 'the recovery button');
  s.button('Recover after losing the main device…').click();
  await s.press('Make this device main');
  await s.press('Make this device main');
  await until(() => s.shell.count('osync_lost_main') === 1, 'the call');
  assert.deepEqual(s.shell.args('osync_lost_main'), [{ confirmed: true }]);
  await until(() => s.toastText()?.startsWith('✓ This is now the main device.'), 'the toast');
});
