// The main window in the real program: settings that name a vault folder which was deleted meanwhile
// bring up the setup screen with the path and "does not exist"; once a vault is opened through the
// bridge, the next load opens straight into the layout (header and three columns), and the page's
// language reached the program's `ui-lang` file. Shots of both screens are kept as test artefacts.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { indexCaughtUp, JOURNEY_MS, startDesktop, waitUntil } from './support/desktop.mjs';

test('from a deleted vault folder to the main window', { timeout: JOURNEY_MS }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  const gone = path.join(desktop.home, 'Vault that was deleted');
  fs.mkdirSync(desktop.dataDir, { recursive: true });
  fs.writeFileSync(path.join(desktop.dataDir, 'config.json'), JSON.stringify({ lastVault: gone }));

  const session = await desktop.launchMain();
  await desktop.waitFor(() => document.querySelector('.setup .setup-msg:not([hidden])'));
  const setup = await session.execute(() => ({
    message: document.querySelector('.setup-msg').textContent,
    logo: document.querySelector('.setup .logo.big .version').textContent,
    button: document.querySelector('.setup-choose').textContent.trim(),
    header: !!document.querySelector('header.header'),
  }));
  assert.deepEqual(setup, { message: `⚠ ${gone} does not exist`, logo: 'v3.1.19', button: 'Choose another folder…', header: false });
  await desktop.screenshot('journey-main-window-setup');

  // The page told the program its language at start.
  const lang = await session.execute(() => document.documentElement.lang);
  const uiLang = path.join(desktop.dataDir, 'ui-lang');
  await waitUntil(() => fs.existsSync(uiLang), `${uiLang} to be written`);
  assert.equal(fs.readFileSync(uiLang, 'utf8').trim(), lang);

  const vault = path.join(desktop.home, 'Notes');
  const opened = await session.execute(
    (folder) => window.__VESSA_INTERNALS__.invoke('vault_open', { path: folder }).then((a) => ({ ok: a }), (e) => ({ err: String(e) })),
    vault,
  );
  assert.equal(opened.ok && opened.ok.path, vault, JSON.stringify(opened));

  await session.refresh();
  await desktop.waitFor(() => document.querySelector('header.header') && document.querySelector('.main .note-col'));
  const layout = await session.execute(() => ({
    setup: !!document.querySelector('.setup'),
    columns: [...document.querySelector('.main').children].map((el) => el.className),
    widths: ['.sidebar', '.list-col'].map((s) => Math.round(document.querySelector(s).getBoundingClientRect().width)),
    sync: document.querySelector('.sync-btn').textContent.trim(),
    settingsTitle: document.querySelector('.settings-btn').title,
  }));
  assert.deepEqual(layout, {
    setup: false,
    columns: ['sidebar', 'splitter', 'list-col', 'splitter', 'note-col'],
    widths: [260, 380],
    sync: 'Sync',
    settingsTitle: 'Settings (Ctrl+,)',
  });
  // The boot's catch-up of the index ran against the real vault and succeeded: its line says so
  // for a few seconds and then clears, a failure stays.
  await desktop.waitFor(indexCaughtUp);
  const status = await session.execute(() => ({ text: document.getElementById('sync-status').textContent, err: document.getElementById('sync-status').classList.contains('err') }));
  assert.ok(['✓ Index up to date', ''].includes(status.text) && !status.err, JSON.stringify(status));
  await desktop.screenshot('journey-main-window-layout');
  assert.equal(fs.readFileSync(uiLang, 'utf8').trim(), lang);
  assert.equal(JSON.parse(fs.readFileSync(path.join(desktop.dataDir, 'config.json'), 'utf8')).lastVault, vault);

  await desktop.exitProgram();
  assert.doesNotMatch(desktop.log(), /\[ui\] (error|promise):/, 'no window error was logged');
});
