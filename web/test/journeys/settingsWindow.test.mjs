// The settings window in the real program on a vault made with orvik-cmd: the menu's accelerator
// (Ctrl+, sent through X) opens it, each of the nine sections is chosen in the light and in the
// dark theme with a shot of each, About names the version and the vault, Search indexes the
// attachments, Escape closes. The window-memory row writes the settings file, the dark theme
// survives a restart, and "Reset to defaults" brings back the light one and the window memory.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { JOURNEY_MS, startDesktop, waitUntil } from './support/desktop.mjs';
import { launchIntoVault, runOrvikCmd } from './support/orvikCmd.mjs';

const run = promisify(execFile);

// Each section's key, its title and the label of its first row (the Storage section has rows of
// its own kind: its pane only has to show something).
const SECTIONS = [
  ['appearance', 'Appearance', 'Language'],
  ['editor', 'Editor', 'Note font'],
  ['list', 'Notes list', 'Snippet lines'],
  ['storage', 'Storage', null],
  ['search', 'Search', 'Bare words search in'],
  ['clipper', 'Clipper', 'Notebook for clips'],
  ['telegram', 'Telegram', 'Bot token'],
  ['shortcuts', 'Shortcuts', 'Focus search'],
  ['about', 'About', 'Version'],
];

async function pressKeys(desktop, keys) {
  const found = await run('xdotool', ['search', '--onlyvisible', '--name', '^ORVIK Archive$'], { env: desktop.env, timeout: 30000 });
  const windowId = found.stdout.trim().split('\n')[0];
  await run('xdotool', ['windowfocus', '--sync', windowId], { env: desktop.env, timeout: 30000 });
  await run('xdotool', ['key', '--clearmodifiers', keys], { env: desktop.env, timeout: 30000 });
}

const settingsOpen = () => !!document.querySelector('.modal.settings');
const settingsClosed = () => !document.querySelector('.modal.settings');

async function visitSections(desktop, session, theme) {
  for (const [key, title, first] of SECTIONS) {
    await session.execute((k) => document.querySelector(`.set-nav-item[data-section="${k}"]`).click(), key);
    const shown = await desktop.waitFor((k, withRow) => {
      const active = document.querySelector('.set-nav-item.active');
      const pane = document.querySelector('.set-pane');
      const label = pane.querySelector('.set-row .set-label');
      if (!active || active.dataset.section !== k || !pane.textContent.trim()) return null;
      if (withRow && !label) return null;
      return { title: active.textContent, first: withRow ? label.textContent : null };
    }, key, first !== null);
    assert.deepEqual(shown, { title, first }, key);
    await desktop.screenshot(`journey-settings-${theme}-${key}`);
  }
}

const windowSetting = (desktop) => JSON.parse(fs.readFileSync(path.join(desktop.dataDir, 'config.json'), 'utf8')).window;

test('the settings window in the real program', { timeout: JOURNEY_MS }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  const vault = path.join(desktop.home, 'Settings vault');
  const open = { cmd: 'vault_open', args: { path: vault } };
  const [, notebook] = await runOrvikCmd(desktop, [open, { cmd: 'notebook_save', args: { notebook: { id: '', name: 'Inbox', stack: null, created: 0, updated: 0 } } }]);
  await runOrvikCmd(desktop, [open, { cmd: 'note_create', args: { notebook: notebook.id } }]);
  let session = await launchIntoVault(desktop, vault);

  await session.execute(() => document.activeElement && document.activeElement.blur());
  await pressKeys(desktop, 'ctrl+comma');
  await desktop.waitFor(settingsOpen);
  await visitSections(desktop, session, 'light');

  // About: the version and the vault of this program.
  const about = await desktop.waitFor(() => {
    const vaultText = document.querySelector('.set-vault')?.textContent;
    return vaultText && vaultText !== '…' ? { version: document.querySelector('.set-version').textContent, vault: vaultText } : null;
  });
  assert.deepEqual(about, { version: 'ORVIK Archive 3.1.19', vault });

  // Search: the attachments of the vault are read to the end.
  await session.execute(() => document.querySelector('.set-nav-item[data-section="search"]').click());
  await session.execute(() => document.querySelector('.set-index-attachments').click());
  await desktop.waitFor(() => document.getElementById('toast')?.textContent === '✓ Attachments indexed');

  // Clipper: the queue from the clipper's status, and the clips' notebook stored.
  await session.execute(() => document.querySelector('.set-nav-item[data-section="clipper"]').click());
  await desktop.waitFor(() => document.querySelector('.clip-queue')?.textContent === '0 clips waiting in the queue');
  await session.execute((id) => {
    const select = [...document.querySelectorAll('.set-row')].find((r) => r.querySelector('.set-label').textContent === 'Notebook for clips').querySelector('select');
    select.value = id;
    select.dispatchEvent(new Event('change'));
  }, notebook.id);
  await desktop.waitFor(() => document.getElementById('toast')?.textContent === '✓ Clipper notebook saved');
  await waitUntil(() => {
    const file = path.join(desktop.dataDir, 'clipper.json');
    return fs.existsSync(file) && JSON.parse(fs.readFileSync(file, 'utf8')).notebook === notebook.id;
  }, 'the clips\' notebook in clipper.json');

  // The window memory is the settings file's.
  await session.execute(() => document.querySelector('.set-nav-item[data-section="appearance"]').click());
  await desktop.waitFor(() => {
    const box = [...document.querySelectorAll('.set-row')].find((r) => r.querySelector('.set-label').textContent === 'Remember window size and position')?.querySelector('input');
    return box && !box.disabled && box.checked;
  });
  await session.execute(() => {
    const box = [...document.querySelectorAll('.set-row')].find((r) => r.querySelector('.set-label').textContent === 'Remember window size and position').querySelector('input');
    box.click();
  });
  await waitUntil(() => windowSetting(desktop)?.remember === false, 'remember: false in the settings file');

  // Dark, and the nine sections again.
  await session.execute(() => {
    const select = [...document.querySelectorAll('.set-row')].find((r) => r.querySelector('.set-label').textContent === 'Theme').querySelector('select');
    select.value = 'dark';
    select.dispatchEvent(new Event('change'));
  });
  await desktop.waitFor(() => document.documentElement.getAttribute('data-theme') === 'dark');
  await visitSections(desktop, session, 'dark');

  await pressKeys(desktop, 'Escape');
  await desktop.waitFor(settingsClosed);
  // The menu's event opens it too.
  await desktop.fireEvent('menu-settings');
  await desktop.waitFor(settingsOpen);
  await pressKeys(desktop, 'Escape');
  await desktop.waitFor(settingsClosed);

  // After a restart the page is still dark; Reset brings back the light theme and the memory.
  await desktop.exitProgram();
  session = await launchIntoVault(desktop, vault);
  assert.equal(await session.execute(() => document.documentElement.getAttribute('data-theme')), 'dark');
  await desktop.fireEvent('menu-settings');
  await desktop.waitFor(settingsOpen);
  await session.execute(() => document.querySelector('.set-reset').click());
  await desktop.waitFor(() => document.querySelectorAll('.modal-overlay').length === 2);
  await session.execute(() => document.querySelectorAll('.modal')[1].requestSubmit());
  await desktop.waitFor(() => document.getElementById('toast')?.textContent === '✓ Settings reset');
  assert.equal(await session.execute(() => document.documentElement.getAttribute('data-theme')), 'light');
  await waitUntil(() => windowSetting(desktop)?.remember === true, 'remember: true again in the settings file');
  await desktop.screenshot('journey-settings-after-reset');

  await desktop.exitProgram();
  assert.doesNotMatch(desktop.log(), /\[ui\] (error|promise):/, 'no window error was logged');
});
