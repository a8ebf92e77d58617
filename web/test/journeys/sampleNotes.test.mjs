// The sample notes in the real program on an empty HOME: the setup screen's "Choose another folder…"
// answered with an empty folder makes a vault with "My notebook" and its three notes, "First
// steps" open; the example note shows its picture at full width and its caption; with the
// interface set to Romanian and the page loaded again the untouched notes follow the language, and
// the vault records it. Shots of each step are kept as test artefacts.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { JOURNEY_MS, startDesktop } from './support/desktop.mjs';
import { runOrvikCmd } from './support/orvikCmd.mjs';

const cardTitles = () => {
  const titles = [...document.querySelectorAll('.note-card:not(.skeleton) .note-card-title-text')].map((el) => el.textContent);
  return titles.length === 3 ? titles.sort() : null;
};
const sidebarLabels = () => [...document.querySelectorAll('.sidebar .side-item .label')].map((el) => el.textContent.trim());

test('a new vault gets the sample notes in the interface language, and they follow it', { timeout: JOURNEY_MS }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  const vault = path.join(desktop.home, 'Notes');
  fs.mkdirSync(vault);

  const session = await desktop.launch();
  await desktop.waitFor(() => document.querySelector('.setup .setup-choose'));
  await session.execute(() => {
    setTimeout(() => document.querySelector('.setup-choose').click(), 0);
    return true;
  });
  await desktop.answerFolderDialog(vault, { title: 'Choose vault folder' });

  await desktop.waitFor(() => document.querySelector('header.header') && document.querySelector('.np-title')?.value === 'First steps');
  assert.deepEqual(await desktop.waitFor(cardTitles), ['First steps', 'ORVIK Archive: guide', 'Why does the sea change colour?'].sort());
  assert.ok((await session.execute(sidebarLabels)).includes('My notebook'));
  const shown = await session.execute(() => ({
    notebooks: [...document.querySelectorAll('.note-card .nb')].map((el) => el.textContent),
    body: document.querySelector('.note-col .ProseMirror')?.textContent || '',
  }));
  assert.deepEqual(shown.notebooks, ['My notebook', 'My notebook', 'My notebook']);
  assert.match(shown.body, /Your own note\. Click “New note” on the left/);
  await desktop.screenshot('journey-sample-notes');

  // The example note: its picture loaded and drawn across the note's width, its caption under it.
  await session.execute(() => {
    const card = [...document.querySelectorAll('.note-card')].find((el) => el.querySelector('.note-card-title-text')?.textContent === 'Why does the sea change colour?');
    card.click();
    return true;
  });
  await desktop.waitFor(() => document.querySelector('.np-title')?.value === 'Why does the sea change colour?');
  const picture = await desktop.waitFor(() => {
    const img = document.querySelector('.note-content .np-image img');
    if (!img || !img.complete || !img.naturalWidth) return null;
    const editor = img.closest('.ProseMirror') || document.querySelector('.note-content');
    const style = getComputedStyle(editor);
    const inner = editor.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    return { natural: [img.naturalWidth, img.naturalHeight], width: img.getBoundingClientRect().width, inner, alt: img.alt };
  });
  assert.deepEqual(picture.natural, [1200, 675]);
  assert.equal(picture.alt, 'Turquoise sea near the shore, turning deep blue farther out');
  assert.ok(picture.width >= Math.min(1200, picture.inner) - 2, JSON.stringify(picture));
  const caption = await session.execute(() => [...document.querySelectorAll('.note-content p')].map((p) => p.textContent).find((text) => text.startsWith('Illustration')));
  assert.equal(caption, 'Illustration drawn by a computer program.');
  await desktop.screenshot('journey-sample-sea');

  // Romanian from the next load: the untouched notes and the notebook follow.
  await session.execute(() => localStorage.setItem('orvik.lang', 'ro'));
  await session.refresh();
  await desktop.waitFor(() => document.querySelector('header.header'));
  assert.deepEqual(await desktop.waitFor(() => {
    const titles = [...document.querySelectorAll('.note-card:not(.skeleton) .note-card-title-text')].map((el) => el.textContent).sort();
    return titles.includes('Primii pași') ? titles : null;
  }), ['De ce își schimbă marea culoarea?', 'ORVIK Archive: ghid', 'Primii pași'].sort());
  await desktop.waitFor(() => [...document.querySelectorAll('.sidebar .side-item .label')].some((el) => el.textContent.trim() === 'Carnetul meu'));
  assert.ok(!(await session.execute(sidebarLabels)).includes('My notebook'));
  await desktop.screenshot('journey-sample-ro');
  await desktop.exitProgram();

  const [, lang] = await runOrvikCmd(desktop, [{ cmd: 'vault_open', args: { path: vault } }, { cmd: 'vault_seed_lang', args: {} }]);
  assert.equal(lang, 'ro');
  assert.doesNotMatch(desktop.log(), /\[setup\] seed|\[seed\] relocalize|\[ui\] (error|promise):/);
});
