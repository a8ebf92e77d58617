// A large ENEX import through the real program, on demand: ORVIK_JOURNEY_ENEX_FILE names an export
// written with `orvik-bench --write-enex <file> [--notes N]`. The native menu's import takes it,
// the journey prints how long the import took and how many notes a second that is, and checks
// that the list then counts every note of the file in the file's notebook. No time is asserted;
// without the variable the journey is skipped.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { startDesktop } from './support/desktop.mjs';
import { launchIntoVault } from './support/orvikCmd.mjs';
import { recordToasts } from './support/toasts.mjs';

const SOURCE = process.env.ORVIK_JOURNEY_ENEX_FILE || '';
// A bound for a hung import on a loaded machine, not a goal.
const IMPORT_BOUND_MS = 60 * 60 * 1000;

// The notes of the file: its "<note>" openings, counted as it streams by.
async function notesInFile(file) {
  let count = 0;
  let tail = '';
  for await (const chunk of fs.createReadStream(file, { encoding: 'latin1', highWaterMark: 1 << 20 })) {
    const text = tail + chunk;
    for (let at = text.indexOf('<note>'); at >= 0; at = text.indexOf('<note>', at + 6)) count++;
    tail = text.slice(-5);
  }
  return count;
}

// Polls the page until `fn` answers truthy; the desktop's own waits are bounded for small steps.
async function waitLong(session, fn) {
  const deadline = Date.now() + IMPORT_BOUND_MS;
  for (;;) {
    const value = await session.execute(fn).catch(() => null);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`the page never answered ${fn}`);
    await sleep(250);
  }
}

test('a large ENEX export imported from the menu in the real program', { skip: !SOURCE && 'ORVIK_JOURNEY_ENEX_FILE is not set', timeout: IMPORT_BOUND_MS + 600000 }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  const vault = path.join(desktop.home, 'Archive');
  fs.mkdirSync(vault, { recursive: true });
  // The notebook takes the file's name; a link keeps the (large) file where it is.
  const enex = path.join(desktop.home, 'Export', 'Large.enex');
  fs.mkdirSync(path.dirname(enex), { recursive: true });
  fs.symlinkSync(path.resolve(SOURCE), enex);

  const expected = await notesInFile(enex);
  const session = await launchIntoVault(desktop, vault);
  await recordToasts(session);
  await desktop.fireEvent('menu-import-enex');
  await desktop.waitFor(() => document.body.dataset.busy === 'import');
  // The dialog's shot lets the typed path settle before Return, which a completion would take.
  await desktop.answerDialog(enex, { title: 'Choose Evernote export files', screenshot: 'journey-enex-large-dialog' });
  const start = Date.now();
  const toasts = await waitLong(session, () => window.__journeyToasts.length && !document.body.dataset.busy && window.__journeyToasts);
  const seconds = (Date.now() - start) / 1000;
  const imported = Number((/([\d,.\s\u00a0\u202f]+) notes? imported/.exec(toasts[0].text)?.[1] ?? '').replace(/\D/g, ''));
  console.log(`enex journey: ${imported} notes in ${seconds.toFixed(1)} s, ${(imported / seconds).toFixed(1)} notes/s`);
  assert.equal(toasts[0].err, false, JSON.stringify(toasts));
  assert.equal(imported, expected, JSON.stringify(toasts));

  await desktop.waitFor(() => [...document.querySelectorAll('.sidebar-list .side-item .label')].some((el) => el.textContent === 'Large'));
  await session.execute(() => [...document.querySelectorAll('.sidebar-list .side-item:not(.fav-item)')]
    .find((el) => el.querySelector('.label')?.textContent === 'Large').click());
  // The list's count shows 0 while its first page loads: wait for the whole file's count.
  await desktop.waitFor((n) => document.querySelector('.list-title')?.textContent === 'Large'
    && Number((document.querySelector('.list-col .list-count')?.textContent || '').replace(/\D/g, '')) === n, expected);
});
