// The first start on an empty HOME through the setup card: "Create vault" under
// <HOME>/Documents/ORVIK Archive makes the vault there and opens it, the welcome window follows,
// and the vault's index is whole afterwards.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { JOURNEY_MS, startDesktop } from './support/desktop.mjs';
import { runOrvikCmd } from './support/orvikCmd.mjs';

test('first start: Create vault in Documents, then the welcome window', { timeout: JOURNEY_MS }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  const vault = path.join(desktop.home, 'Documents', 'ORVIK Archive');
  const session = await desktop.launch();
  await desktop.waitFor(() => document.querySelector('.setup .setup-default-path')?.textContent);
  const card = await session.execute(() => ({
    modes: [...document.querySelectorAll('.setup-mode')].filter((b) => !b.hidden).map((b) => b.textContent),
    create: document.querySelector('.setup-create').textContent.trim(),
    under: document.querySelector('.setup-default-path').textContent,
  }));
  assert.deepEqual(card, { modes: ['Only on this device'], create: 'Create vault', under: vault });
  await desktop.screenshot('journey-first-run-card');

  await session.execute(() => {
    setTimeout(() => document.querySelector('.setup-create').click(), 0);
    return true;
  });
  await desktop.waitFor(() => document.querySelector('header.header') && document.querySelector('.modal.welcome'));
  const welcome = await session.execute(() => ({
    title: document.querySelector('.modal.welcome .modal-title').textContent,
    buttons: [...document.querySelectorAll('.modal.welcome button')].map((b) => b.textContent),
  }));
  assert.deepEqual(welcome, { title: 'Your vault is ready', buttons: ['Import ENEX files…', 'Start with an empty vault'] });
  assert.ok(fs.existsSync(path.join(vault, 'vault.json')));
  await desktop.screenshot('journey-first-run-welcome');
  await session.execute(() => document.querySelector('.modal.welcome .modal-actions .btn.secondary').click());
  await desktop.exitProgram();

  const [opened, indexed] = await runOrvikCmd(desktop, [{ cmd: 'vault_open', args: { path: vault } }, { cmd: 'index_sync', args: { full: false } }]);
  assert.equal(opened.path, vault);
  assert.equal(indexed.errors, 0);
});
