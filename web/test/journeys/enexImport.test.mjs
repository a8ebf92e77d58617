// The ENEX import in the real program: the native menu's "menu-import-enex" (fired through the
// bridge) opens the GTK file dialog titled "Choose Evernote export files", which is answered with
// an .enex path. This build's back end has no ENEX reader yet, so the import ends with the error
// toast "enex_open: not available yet", no progress dialog is left open, and the vault gains no
// notebook (checked with orvik-cmd before and after).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { JOURNEY_MS, startDesktop } from './support/desktop.mjs';
import { launchIntoVault, vaultNotebooks } from './support/orvikCmd.mjs';
import { recordToasts } from './support/toasts.mjs';


test('ENEX import from the menu in the real program', { timeout: JOURNEY_MS }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  const vault = path.join(desktop.home, 'Archive');
  fs.mkdirSync(vault, { recursive: true });
  const before = await vaultNotebooks(desktop, vault);
  const enex = path.join(desktop.home, 'Export', 'Recipes.enex');
  fs.mkdirSync(path.dirname(enex), { recursive: true });
  fs.writeFileSync(enex, '<?xml version="1.0" encoding="UTF-8"?>\n<en-export><note><title>Soup</title><content><![CDATA[<en-note>Hot</en-note>]]></content></note></en-export>\n');

  const session = await launchIntoVault(desktop, vault);

  await recordToasts(session);
  await desktop.fireEvent('menu-import-enex');
  await desktop.waitFor(() => document.body.dataset.busy === 'import');
  await desktop.answerDialog(enex, { title: 'Choose Evernote export files', screenshot: 'journey-enex-import-dialog' });
  const toasts = await desktop.waitFor(() => window.__journeyToasts.length && !document.body.dataset.busy && window.__journeyToasts);
  assert.deepEqual(toasts, [{ text: 'enex_open: not available yet', err: true }]);
  assert.equal(await session.execute(() => document.querySelectorAll('.modal-overlay, .progress-track').length), 0);
  await desktop.screenshot('journey-enex-import-unavailable');

  await desktop.exitProgram();
  assert.deepEqual(await vaultNotebooks(desktop, vault), before);
});
