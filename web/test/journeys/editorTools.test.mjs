// Find in note and note links in the real program, on a vault made with orvik-cmd: find in a long
// note counts its matches and moves; "[[" in an empty paragraph and the choice of "Target" leave
// the link alone; "Target" then shows "Linked from" with the long note, which a click opens.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { REPO_ROOT } from '../../build.mjs';
import { JOURNEY_MS, startDesktop, waitUntil } from './support/desktop.mjs';
import { launchIntoVault, runOrvikCmd } from './support/orvikCmd.mjs';
import { readNote } from './support/vaultFiles.mjs';

const para = (text) => (text ? { type: 'paragraph', content: [{ type: 'text', text }] } : { type: 'paragraph' });
const MATCHES = 300;

test('find in a long note, a "[[" link to "Target" and its "Linked from"', { timeout: JOURNEY_MS }, async (t) => {
  if (!fs.existsSync(path.join(REPO_ROOT, 'web', 'src', 'library', 'noteCards.js'))) {
    t.skip('the main window has no note list to open notes from yet');
    return;
  }
  const desktop = await startDesktop(t);
  if (!desktop) return;
  const vault = path.join(desktop.home, 'Archive');
  fs.mkdirSync(vault, { recursive: true });
  const [, notebook] = await runOrvikCmd(desktop, [
    { cmd: 'vault_open', args: { path: vault } },
    { cmd: 'notebook_save', args: { notebook: { name: 'Journeys' } } },
  ]);
  const [, target, long] = await runOrvikCmd(desktop, [
    { cmd: 'vault_open', args: { path: vault } },
    { cmd: 'note_create', args: { notebook: notebook.id } },
    { cmd: 'note_create', args: { notebook: notebook.id } },
  ]);
  const lines = [];
  for (let i = 0; i < MATCHES / 2; i++) lines.push(para(`Paragraph ${i}: a Lantern by the door, another lantern by the gate.`));
  await runOrvikCmd(desktop, [
    { cmd: 'vault_open', args: { path: vault } },
    { cmd: 'note_save', args: { note: { ...target, title: 'Target', doc: { type: 'doc', content: [para('The note to link to')] } } } },
    { cmd: 'note_save', args: { note: { ...long, title: 'Long note', doc: { type: 'doc', content: [...lines, para('')] } } } },
  ]);

  const session = await launchIntoVault(desktop, vault);
  await desktop.waitFor(() => document.querySelector('section.note-col .note-pane'));
  const element = async (selector) => {
    const found = await session.cmd('POST', '/element', { using: 'css selector', value: selector });
    return found[Object.keys(found)[0]];
  };
  const click = async (selector) => session.cmd('POST', `/element/${await element(selector)}/click`, {});
  const waitOpen = (title) => desktop.waitFor((text) => document.querySelector('.np-title')?.value === text && document.querySelector('.np-status')?.textContent === 'All changes saved', title);
  const openFromList = async (title) => {
    await desktop.waitFor((text) => [...document.querySelectorAll('.note-card-title-text')].some((el) => el.textContent === text), title);
    await session.execute((text) => [...document.querySelectorAll('.note-card-title-text')].find((el) => el.textContent === text).click(), title);
    return waitOpen(title);
  };

  await openFromList('Long note');
  await click('.np-find');
  await desktop.waitFor(() => !document.querySelector('.find-bar').hidden && document.activeElement?.classList.contains('find-field'));
  await session.cmd('POST', `/element/${await element('.find-field')}/value`, { text: 'LANTERN' });
  await desktop.waitFor((n) => document.querySelector('.find-count')?.textContent === `1 of ${n}`, MATCHES);
  await click('.find-next');
  await desktop.waitFor((n) => document.querySelector('.find-count')?.textContent === `2 of ${n}`, MATCHES);
  assert.ok(await session.execute(() => document.querySelectorAll('.find-hit').length) >= 2);
  await desktop.screenshot('journey-editor-find');
  await click('.find-close');

  // The caret in the empty last paragraph, then "[[" typed there.
  await session.execute(() => {
    const area = document.querySelector('.note-content');
    const last = area.lastElementChild;
    last.scrollIntoView();
    const range = document.createRange();
    range.selectNodeContents(last);
    range.collapse(true);
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    area.focus();
  });
  await session.cmd('POST', `/element/${await element('.note-content')}/value`, { text: '[[' });
  await desktop.waitFor(() => [...document.querySelectorAll('.link-picker-row')].some((row) => row.textContent === 'Target'));
  await session.execute(() => [...document.querySelectorAll('.link-picker-row')].find((row) => row.textContent === 'Target').click());
  await desktop.waitFor(() => !document.querySelector('.link-picker'));
  const last = await session.execute(() => {
    const p = document.querySelector('.note-content').lastElementChild;
    return { text: p.textContent, href: p.querySelector('a')?.getAttribute('href') };
  });
  assert.deepEqual(last, { text: 'Target', href: `t4vlen://note/${target.id}` });
  // The autosave writes the link into the long note's file.
  await waitUntil(() => JSON.stringify(readNote(vault, long.id)?.doc ?? null).includes(`t4vlen://note/${target.id}`), 'the link in the long note\'s file');
  await desktop.waitFor(() => document.querySelector('.np-status').textContent === 'All changes saved');

  await openFromList('Target');
  await desktop.waitFor(() => !document.querySelector('.linked-from').hidden);
  const linked = await session.execute(() => [...document.querySelectorAll('.linked-from-note')].map((b) => b.textContent));
  assert.deepEqual(linked, ['Long note']);
  await desktop.screenshot('journey-editor-linked-from');
  await click('.linked-from-note');
  await waitOpen('Long note');
  await desktop.exitProgram();
});
