// New encrypted notebook in the real program on a vault made with orvik-cmd: "+ New" → Encrypted,
// a name and an eight-character password twice, Create. This system has no handler for encrypted
// notebooks, so the dialog's status line shows the shell's refusal and no encrypted row appears in
// the sidebar. A shot of the dialog is kept.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { JOURNEY_MS, startDesktop } from './support/desktop.mjs';
import { launchIntoVault } from './support/orvikCmd.mjs';

// Types into a field as the keyboard would, so that the dialog's listeners hear it.
const typeInto = (session, selector, value) => session.execute((sel, text) => {
  const field = document.querySelector(sel);
  field.value = text;
  field.dispatchEvent(new Event('input', { bubbles: true }));
}, selector, value);

test('New encrypted notebook: the shell refuses secure_create and no encrypted row appears', { timeout: JOURNEY_MS }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  const vault = path.join(desktop.home, 'Archive');
  fs.mkdirSync(vault, { recursive: true });
  const session = await launchIntoVault(desktop, vault);
  await desktop.waitFor(() => document.querySelector('.sidebar .sidebar-list .side-section'));

  await session.execute(() => document.querySelector('.side-section .side-action[title="New notebook"]').click());
  await desktop.waitFor(() => document.querySelector('.nb-kind[data-kind="encrypted"]'));
  await session.execute(() => document.querySelector('.nb-kind[data-kind="encrypted"]').click());
  await desktop.waitFor(() => document.querySelector('.enc-modal'));
  await typeInto(session, '.enc-modal input[placeholder="Notebook name"]', 'Private');
  await typeInto(session, '.enc-modal .enc-pair input:nth-of-type(1)', 'lantern4417');
  await typeInto(session, '.enc-modal .enc-pair input:nth-of-type(2)', 'lantern4417');
  assert.equal(await session.execute(() => document.querySelector('.enc-modal button[type="submit"]').disabled), false);
  await session.execute(() => document.querySelector('.enc-modal button[type="submit"]').click());
  const status = await desktop.waitFor(() => {
    const text = document.querySelector('.enc-modal .enc-status')?.textContent || '';
    return text.startsWith('⚠') ? text : null;
  });
  assert.equal(status, '⚠ Command secure_create not found');
  await desktop.screenshot('journey-encrypted-notebook');
  assert.equal(await session.execute(() => document.querySelectorAll('.sidebar-list .secure-item').length), 0);
  await session.execute(() => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
  await desktop.waitFor(() => !document.querySelector('.enc-modal'));
  assert.equal(await session.execute(() => document.querySelectorAll('.sidebar-list .secure-item').length), 0);
  await desktop.exitProgram();
});
