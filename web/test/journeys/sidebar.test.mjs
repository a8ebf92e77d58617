// The sidebar in the real program on a vault made with orvik-cmd: "+ New" → Regular → "Receipts"
// creates the notebook and its row, a double click on the row renames it "Bills", and the All
// notes menu's "Tags from the text…" shows the shell's refusal of the scan. A shot of the sidebar
// is kept; afterwards orvik-cmd lists "Bills" and no "Receipts". Drags are left to the page tests:
// WebKitGTK driven through WebDriver does not drag reliably.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { openContextMenu } from './support/contextMenu.mjs';
import { JOURNEY_MS, startDesktop } from './support/desktop.mjs';
import { launchIntoVault, vaultNotebooks } from './support/orvikCmd.mjs';
import { recordToasts } from './support/toasts.mjs';


// Answers the open prompt with a text, as typing and OK would.
const answerPrompt = (session, text) => session.execute((value) => {
  const field = document.querySelector('.modal-overlay input.field');
  field.value = value;
  field.dispatchEvent(new Event('input', { bubbles: true }));
  document.querySelector('.modal-overlay button[type="submit"]').click();
}, text);

// The labels of the sidebar's notebook, tag and other rows (favorites left out).
const rowLabels = () => [...document.querySelectorAll('.sidebar-list .side-item:not(.fav-item) .label')].map((el) => el.textContent);

test('sidebar: create, rename by double click, Tags from the text in the real program', { timeout: JOURNEY_MS }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  const vault = path.join(desktop.home, 'Archive');
  fs.mkdirSync(vault, { recursive: true });
  const before = (await vaultNotebooks(desktop, vault)).map((nb) => nb.name).sort();

  const session = await launchIntoVault(desktop, vault);
  await desktop.waitFor(() => document.querySelector('.sidebar .sidebar-list .side-section'));

  await session.execute(() => document.querySelector('.side-section .side-action[title="New notebook"]').click());
  await desktop.waitFor(() => document.querySelector('.nb-kind[data-kind="regular"]'));
  await session.execute(() => document.querySelector('.nb-kind[data-kind="regular"]').click());
  await desktop.waitFor(() => document.querySelector('.modal-overlay input.field'));
  await recordToasts(session);
  await answerPrompt(session, 'Receipts');
  await desktop.waitFor(() => [...document.querySelectorAll('.sidebar-list .side-item .label')].some((el) => el.textContent === 'Receipts'));
  const created = await desktop.waitFor(() => window.__journeyToasts.length && window.__journeyToasts.map(({ text }) => text));
  assert.deepEqual(created, ['✓ Notebook created']);

  await session.execute(() => [...document.querySelectorAll('.sidebar-list .side-item:not(.fav-item)')]
    .find((el) => el.querySelector('.label')?.textContent === 'Receipts').dispatchEvent(new MouseEvent('dblclick', { bubbles: true })));
  await desktop.waitFor(() => document.querySelector('.modal-overlay .modal-title')?.textContent === 'Rename notebook');
  await answerPrompt(session, 'Bills');
  await desktop.waitFor(() => {
    const labels = [...document.querySelectorAll('.sidebar-list .side-item .label')].map((el) => el.textContent);
    return labels.includes('Bills') && !labels.includes('Receipts');
  });
  assert.deepEqual((await session.execute(rowLabels)).filter((l) => l === 'Bills' || l === 'Receipts'), ['Bills']);

  assert.equal(await openContextMenu(session, '.sidebar-list [data-key="all"]', { x: 20, y: 5 }), true, 'the All notes row takes the right click');
  await desktop.waitFor(() => document.querySelector('.ctx-menu'));
  await session.execute(() => [...document.querySelectorAll('.ctx-menu .ctx-item')].find((el) => el.textContent === 'Tags from the text…').click());
  const refusal = await desktop.waitFor(() => document.querySelector('.auto-modal .auto-body .auto-err')?.textContent);
  assert.equal(refusal, 'Command tags_auto_scan not found');
  assert.equal(await session.execute(() => document.querySelector('.auto-tab[data-tab="model"]').hidden), true);
  await desktop.screenshot('journey-sidebar-tags-from-text');
  await session.execute(() => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
  await desktop.waitFor(() => !document.querySelector('.auto-modal'));
  await desktop.screenshot('journey-sidebar');

  await desktop.exitProgram();
  const after = (await vaultNotebooks(desktop, vault)).map((nb) => nb.name).sort();
  assert.ok(after.includes('Bills'), JSON.stringify(after));
  assert.ok(!after.includes('Receipts'), JSON.stringify(after));
  assert.deepEqual(after.filter((n) => n !== 'Bills'), before);
});
