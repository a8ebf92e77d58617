// The settings window against a fake shell: the row kinds' checks, shortcut capture, the menu's
// own shortcuts, Reset, the attachment indexing loop, and the Clipper and Telegram sections.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow, until, useFakeTimers } from './support/dom.mjs';
import { installShell } from './support/fakeShell.mjs';

const BASE = {
  window_state_get: true,
  window_state_set: (args) => args.on,
  vault_get: { path: '/home/me/Notes' },
  attach_queue_status: { left: 0 },
};

async function open(t, answers = {}, { section, notebooks, localStorage } = {}) {
  const env = await openWindow(t, { localStorage });
  const shell = installShell(t, env, { ...BASE, ...answers });
  const pages = await env.importModule('settings/settingsPages.js');
  if (notebooks) {
    const { uiState } = await env.importModule('core/appContext.js');
    // The notebooks the main window would have loaded (one module instance per window).
    uiState.notebooks = notebooks;
  }
  const { document } = env;
  pages.showSettings(section);
  const stored = () => JSON.parse(env.window.localStorage.getItem('t4vlen.settings') || '{}');
  const rowOf = (label) => [...document.querySelectorAll('.set-row')].find((r) => r.querySelector('.set-label').textContent === label);
  const toastText = () => document.getElementById('toast')?.textContent ?? null;
  const change = (el, value) => {
    el.value = value;
    el.dispatchEvent(new env.window.Event('change', { bubbles: true }));
  };
  const key = (init) => env.window.dispatchEvent(new env.window.KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init }));
  return { env, shell, document, pages, stored, rowOf, toastText, change, key };
}

test('number rows clamp, and an empty entry falls back to the value the row was built with', async (t) => {
  const s = await open(t);
  const field = s.rowOf('Interface font size').querySelector('input');
  assert.equal(field.value, '14');
  const cases = [['25', 20], ['', 14], ['abc', 14], ['0', 14], ['3', 11], ['17', 17]];
  for (const [typed, want] of cases) {
    s.change(field, typed);
    assert.equal(s.stored().uiSize, want, `typed "${typed}"`);
    assert.equal(field.value, String(want));
  }
  // A scaled row shows percent and stores the factor.
  s.document.querySelector('[data-section="editor"]').click();
  const zoom = s.rowOf('Note text scale').querySelector('input');
  assert.equal(zoom.value, '100');
  s.change(zoom, '400');
  assert.equal(s.stored().editor.zoom, 3);
});

test('a hex field accepts six digits only and otherwise snaps back to the picker', async (t) => {
  const s = await open(t);
  const [picker, hex] = s.rowOf('Accent colour').querySelectorAll('input');
  s.change(hex, '#12345');
  assert.equal(hex.value, '#2d6cdf');
  assert.equal(s.env.window.localStorage.getItem('t4vlen.settings'), null, 'nothing was saved');
  s.change(hex, '#AABBCC');
  assert.equal(s.stored().accent, '#AABBCC');
  assert.equal(picker.value, '#aabbcc');
  assert.equal(s.env.document.documentElement.style.getPropertyValue('--accent'), '#AABBCC');
});

test('shortcut capture: a bare key keeps capturing, Escape ends it unchanged and leaves the window open', async (t) => {
  const s = await open(t, {}, { section: 'shortcuts' });
  const row = s.rowOf('Sync now');
  const combo = row.querySelector('.set-combo');
  assert.equal(combo.textContent, 'Ctrl+Shift+S');
  const [change, reset] = row.querySelectorAll('button');
  change.click();
  assert.equal(combo.textContent, 'Press keys…');
  s.key({ key: 'k' });
  assert.equal(combo.textContent, 'Press keys…', 'a key without a modifier is ignored');
  s.key({ key: 'Escape' });
  assert.equal(combo.textContent, 'Ctrl+Shift+S');
  assert.ok(s.document.querySelector('.settings'), 'Escape during capture does not close the window');
  assert.equal(s.env.window.localStorage.getItem('t4vlen.settings'), null);

  change.click();
  s.key({ key: 'y', ctrlKey: true, altKey: true });
  assert.equal(combo.textContent, 'Ctrl+Alt+Y');
  assert.equal(s.stored().keys.syncNow, 'Ctrl+Alt+Y');
  reset.click();
  assert.equal(s.stored().keys.syncNow, 'Ctrl+Shift+S');
  // Outside a capture Escape closes the window.
  s.key({ key: 'Escape' });
  assert.equal(s.document.querySelector('.settings'), null);
});

test('inside the shell the menu-owned actions have no Change or Reset', async (t) => {
  const s = await open(t, {}, { section: 'shortcuts' });
  const owned = ['New note', 'Save note now', 'Switch theme', 'Open settings', 'Show or hide the sidebar'];
  for (const label of owned) {
    const row = s.rowOf(label);
    assert.equal(row.querySelectorAll('button').length, 0, label);
    assert.equal(row.querySelector('.set-menu-owned').textContent, 'from the app menu');
  }
  assert.equal(s.rowOf('Focus search').querySelectorAll('button').length, 2);
});

test('Reset to defaults brings every setting back and switches the window memory on', async (t) => {
  const s = await open(t);
  s.change(s.rowOf('Theme').querySelector('select'), 'dark');
  assert.equal(s.document.documentElement.getAttribute('data-theme'), 'dark');
  const box = s.rowOf('Remember window size and position').querySelector('input');
  await until(() => !box.disabled, 'the window memory answered');
  box.checked = false;
  box.dispatchEvent(new s.env.window.Event('change'));
  await until(() => s.shell.args('window_state_set').length === 1, 'the switch');
  assert.deepEqual(s.shell.args('window_state_set'), [{ on: false }]);

  s.document.querySelector('.set-reset').click();
  await until(() => s.document.querySelectorAll('.modal-overlay').length === 2, 'the question');
  const modals = s.document.querySelectorAll('.modal');
  assert.equal(modals[1].querySelector('.modal-title').textContent, 'Reset settings');
  modals[1].requestSubmit();
  await until(() => s.toastText() === '✓ Settings reset', 'the toast');
  assert.equal(s.stored().theme, 'light');
  assert.equal(s.document.documentElement.getAttribute('data-theme'), 'light');
  assert.deepEqual(s.shell.args('window_state_set'), [{ on: false }, { on: true }]);
  assert.ok(s.document.querySelector('.settings'), 'the window stays open');
});

test('indexing attachments: the loop stops when a batch reads nothing, and says what is left', async (t) => {
  const answers = [{ done: 400, pending: 30, notesReindexed: 2 }, { done: 0, pending: 30, notesReindexed: 0 }];
  const s = await open(t, { attachments_index: () => answers.shift() }, { section: 'search' });
  const button = s.document.querySelector('.set-index-attachments');
  button.click();
  await until(() => s.toastText() === 'Stopped: 30 files left', 'the toast');
  assert.deepEqual(s.shell.args('attachments_index'), [{ limit: 400 }, { limit: 400 }]);
  assert.equal(button.disabled, false);
  assert.equal(s.document.querySelectorAll('.modal-overlay').length, 1, 'the progress dialog closed');
  assert.match(s.document.getElementById('toast').className, /err/);
});

test('the attachment queue line follows the queue while it is on screen', async (t) => {
  const s = await open(t, { attach_queue_status: { left: 3 } }, { section: 'search' });
  const line = s.document.querySelector('.set-attach-queue');
  await until(() => !line.hidden, 'the line');
  assert.equal(line.textContent, 'Recognizing attachments: 3 left');
  s.shell.emit('attach-queue', { left: 0 });
  assert.equal(line.hidden, true);
});

test('the Telegram status line, first match wins', async (t) => {
  const env = await openWindow(t);
  const { telegramStatusText } = await env.importModule('settings/clipperSections.js');
  const base = { configured: true, bot: 'vedo_bot', paired: true, osync: false, local: false, synced: true, receiverNamed: false, mainKnown: false, error: '' };
  const cases = [
    [{ error: 'token rejected', configured: false }, '⚠ token rejected'],
    [{ configured: false }, 'Not connected yet: follow the steps above.'],
    [{ paired: false, osync: true }, 'Bot @vedo_bot is saved. Step 4: press Open my bot and then Start in Telegram.'],
    [{ osync: true }, 'No device takes messages now. Press Open my bot on the device that should take them, then Start in Telegram.'],
    [{ osync: true, mainKnown: true }, /^ORVIK Sync: messages are taken by the device where you pressed/],
    [{ osync: true, receiverNamed: true }, /^ORVIK Sync: messages are taken/],
    [{ osync: true, local: true }, '✓ Connected: messages you forward to @vedo_bot become notes on this device and reach your other devices through ORVIK Sync.'],
    [{ synced: false }, /^Sync is off on this device, so it does not take messages\./],
    [{ synced: false, local: true }, '✓ Connected: messages you forward to @vedo_bot become notes in this vault. Sync is off, so they stay on this device.'],
    [{ local: true }, '✓ Connected: messages you forward to @vedo_bot become notes in this vault. Sync is off, so they stay on this device.'],
    [{}, '✓ Connected: messages you forward to @vedo_bot become notes.'],
  ];
  for (const [change, want] of cases) {
    const text = telegramStatusText({ ...base, ...change });
    if (want instanceof RegExp) assert.match(text, want, JSON.stringify(change));
    else assert.equal(text, want, JSON.stringify(change));
  }
});

const NOTEBOOKS = [
  { id: 'nb-w', name: 'Work' },
  { id: 'nb-t', name: 'Telegram' },
  { id: 'nb-a', name: 'Archive' },
];

test('Telegram section: one "Telegram" choice, and another ORVIK Sync device taking messages unticks the box', async (t) => {
  const status = {
    configured: true, bot: 'vedo_bot', paired: true, receiving: true, notebook: 'nb-gone', error: '',
    synced: true, osync: true, local: false, receiverNamed: true, mainKnown: true,
  };
  const s = await open(t, { telegram_status: status }, { section: 'telegram', notebooks: NOTEBOOKS });
  const line = s.document.querySelector('.tg-status');
  await until(() => line.textContent.startsWith('ORVIK Sync:'), 'the status');
  const labels = [...s.rowOf('Notebook').querySelectorAll('option')].map((o) => o.textContent);
  assert.deepEqual(labels, ['Telegram (default)', 'Archive', 'Work']);
  assert.equal(s.rowOf('Notebook').querySelector('select').value, '', 'an unknown notebook shows the default');
  assert.equal(s.document.querySelector('.tg-receive').checked, false);
  assert.equal(s.document.querySelector('.tg-pull').hidden, true);
  assert.equal(s.document.querySelector('.tg-unlink').hidden, false);
  assert.equal(s.document.querySelector('.tg-token').placeholder, 'Token saved; paste a new one to replace it');
});

test('Telegram section: saving a token clears the field; refusals show in the line or as a toast', async (t) => {
  const pairRefusal = new Error('receiving Telegram messages is not part of this program');
  const s = await open(t, {
    telegram_status: { configured: false, bot: '', paired: false, receiving: true, notebook: '', error: '' },
    telegram_set_token: (args) => ({ configured: true, bot: `${args.token.length}_bot`, paired: false, receiving: true, notebook: '', error: '' }),
    telegram_pair: pairRefusal,
    telegram_pull: pairRefusal,
  }, { section: 'telegram' });
  const line = s.document.querySelector('.tg-status');
  await until(() => line.textContent === 'Not connected yet: follow the steps above.', 'the first status');
  assert.equal(s.document.querySelector('.tg-pair').disabled, true);
  const token = s.document.querySelector('.tg-token');
  token.value = '123456789:AAsecret';
  s.document.querySelector('.tg-save').click();
  await until(() => s.toastText() === '✓ Bot connected', 'the toast');
  assert.equal(token.value, '');
  assert.deepEqual(s.shell.args('telegram_set_token'), [{ token: '123456789:AAsecret' }]);
  assert.equal(line.textContent, 'Bot @18_bot is saved. Step 4: press Open my bot and then Start in Telegram.');

  s.document.querySelector('.tg-pair').click();
  await until(() => line.textContent.startsWith('⚠ '), 'the refusal in the line');
  assert.equal(line.textContent, '⚠ receiving Telegram messages is not part of this program');
  s.document.querySelector('.tg-pull').click();
  await until(() => s.toastText() === 'receiving Telegram messages is not part of this program', 'the refusal as a toast');

  // Leaving the section forgets what was typed.
  token.value = 'half typed';
  s.document.querySelector('[data-section="about"]').click();
  assert.equal(token.value, '');
});

test('Clipper section: the queue, the log newest first, and a send that processed nothing', async (t) => {
  const s = await open(t, {
    clipper_status: {
      running: true, port: 8787, configPath: '/x/clipper.json', notebook: 'nb-a', queued: 2,
      log: [{ at: 1000, kind: 'clip', text: 'first' }, { at: 3000, kind: 'error', text: 'third' }, { at: 2000, kind: 'saved', text: 'second' }],
    },
    clipper_retry: { processed: 0, queued: 2 },
    clipper_set_notebook: null,
  }, { section: 'clipper', notebooks: NOTEBOOKS });
  const queue = s.document.querySelector('.clip-queue');
  await until(() => queue.textContent === '2 clips waiting in the queue', 'the queue');
  assert.deepEqual([...s.document.querySelectorAll('.clip-log-text')].map((e) => e.textContent), ['third', 'second', 'first']);
  const select = s.rowOf('Notebook for clips').querySelector('select');
  assert.equal(select.value, 'nb-a');
  assert.deepEqual([...select.options].map((o) => o.textContent), ['Ask nothing, use Inbox', 'Archive', 'Telegram', 'Work']);

  s.document.querySelector('.clip-send').click();
  await until(() => s.toastText() === '✓ 0 clips processed, 2 left', 'the toast');
  s.change(select, '');
  await until(() => s.toastText() === '✓ Clipper notebook saved', 'the notebook toast');
  assert.deepEqual(s.shell.args('clipper_set_notebook'), [{ notebook: null }]);
});

test('Clipper section: a failed status shows in place of the queue', async (t) => {
  const s = await open(t, {}, { section: 'clipper' });
  const queue = s.document.querySelector('.clip-queue');
  await until(() => queue.textContent.startsWith('⚠ '), 'the failure');
  assert.equal(queue.textContent, '⚠ Command clipper_status not found');
});

test('font picker: an unknown family as an extra choice, a typed family, and detection where the web view has none', async (t) => {
  const fresh = await open(t, {}, { localStorage: { 't4vlen.settings': JSON.stringify({ editor: { font: '"Fira Sans", sans-serif' } }) } });
  fresh.document.querySelector('[data-section="editor"]').click();
  const [select, detect, typed] = fresh.rowOf('Note font').querySelector('.set-control').children;
  const options = [...select.options].map((o) => [o.value, o.textContent]);
  assert.equal(options.length, 11);
  assert.deepEqual(options[10], ['"Fira Sans", sans-serif', 'Fira Sans']);
  assert.deepEqual(options[4], ['"Times New Roman", serif', 'Times New Roman']);
  assert.equal(select.value, '"Fira Sans", sans-serif');

  fresh.change(typed, '  ');
  assert.equal(fresh.stored().editor.font, '"Fira Sans", sans-serif', 'a blank family changes nothing');
  fresh.change(typed, 'Cantarell');
  assert.equal(fresh.stored().editor.font, 'Cantarell');
  assert.equal(select.value, 'Cantarell');

  detect.click();
  await until(() => fresh.toastText(), 'the toast');
  assert.equal(fresh.toastText(), 'This webview does not expose installed fonts; type a family name instead');
  fresh.env.window.queryLocalFonts = async () => [{ family: 'Noto Serif' }, { family: 'Cantarell' }, { family: 'Noto Serif' }, { family: 'Abyssinica SIL' }];
  detect.click();
  await until(() => fresh.toastText() === '✓ 2 families added', 'the families');
  assert.deepEqual([...select.options].slice(-2).map((o) => o.textContent), ['Abyssinica SIL', 'Noto Serif']);
});

test('Open my bot: the line says Telegram opened, and the status is asked again 15 s later', async (t) => {
  const paired = { configured: true, bot: 'vedo_bot', paired: true, receiving: true, notebook: '', error: '', synced: true };
  let current = { ...paired, paired: false };
  const s = await open(t, { telegram_status: () => current, telegram_pair: () => paired }, { section: 'telegram' });
  const timers = useFakeTimers(t);
  const line = s.document.querySelector('.tg-status');
  await until(() => line.textContent.startsWith('Bot @vedo_bot is saved.'), 'the first status');
  const asked = () => s.shell.args('telegram_status').length;
  s.document.querySelector('.tg-pair').click();
  await until(() => line.textContent === 'Telegram opened: press Start in the chat with your bot, then come back.', 'the line');
  current = paired;
  timers.tick(14999);
  assert.equal(asked(), 1);
  timers.tick(1);
  await until(() => line.textContent === '✓ Connected: messages you forward to @vedo_bot become notes.', 'the status again');
  assert.equal(asked(), 2);
});
