// "Copy image" in the real program: on a vault made with orvik-cmd, a note's picture is copied
// from its menu through the page clipboard of WebKitGTK, then Ctrl+V in another note shows the
// picture there; a double click opens it in the viewer. The shots are kept as test artefacts.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { REPO_ROOT } from '../../build.mjs';
import { openContextMenu } from './support/contextMenu.mjs';
import { JOURNEY_MS, startDesktop } from './support/desktop.mjs';
import { recordToasts } from './support/toasts.mjs';
import { launchIntoVault, runOrvikCmd } from './support/orvikCmd.mjs';

const para = (text) => (text ? { type: 'paragraph', content: [{ type: 'text', text }] } : { type: 'paragraph' });

test('"Copy image" on a picture, Ctrl+V in another note shows it there', { timeout: JOURNEY_MS }, async (t) => {
  if (!fs.existsSync(path.join(REPO_ROOT, 'web', 'src', 'library', 'noteCards.js'))) {
    t.skip('the main window has no note list to open notes from yet');
    return;
  }
  const desktop = await startDesktop(t);
  if (!desktop) return;
  const vault = path.join(desktop.home, 'Archive');
  fs.mkdirSync(vault, { recursive: true });
  const picture = path.join(desktop.home, 'harbour.png');
  execFileSync('convert', ['-size', '320x200', 'gradient:#3366cc-#ffcc33', picture]);
  const [, notebook] = await runOrvikCmd(desktop, [
    { cmd: 'vault_open', args: { path: vault } },
    { cmd: 'notebook_save', args: { notebook: { name: 'Journeys' } } },
  ]);
  const [, source, target] = await runOrvikCmd(desktop, [
    { cmd: 'vault_open', args: { path: vault } },
    { cmd: 'note_create', args: { notebook: notebook.id } },
    { cmd: 'note_create', args: { notebook: notebook.id } },
  ]);
  const [, stored] = await runOrvikCmd(desktop, [
    { cmd: 'vault_open', args: { path: vault } },
    { cmd: 'blob_put', args: { bytes: fs.readFileSync(picture).toString('base64'), mime: 'image/png', note: source.id } },
  ]);
  const image = { type: 'image', attrs: { blob: stored.sha256, alt: 'harbour.png' } };
  await runOrvikCmd(desktop, [
    { cmd: 'vault_open', args: { path: vault } },
    { cmd: 'note_save', args: { note: { ...source, title: 'Harbour picture', doc: { type: 'doc', content: [para('The harbour:'), { type: 'paragraph', content: [image] }] }, resources: [{ sha256: stored.sha256, md5: stored.md5, size: stored.size, mime: 'image/png', name: 'harbour.png', width: 320, height: 200 }] } } },
    { cmd: 'note_save', args: { note: { ...target, title: 'Paste here', doc: { type: 'doc', content: [para('Pasted below:'), para('')] } } } },
  ]);

  const session = await launchIntoVault(desktop, vault);
  await desktop.waitFor(() => document.querySelector('section.note-col .note-pane'));
  const element = async (selector) => {
    const found = await session.cmd('POST', '/element', { using: 'css selector', value: selector });
    return found[Object.keys(found)[0]];
  };
  const openFromList = async (title) => {
    await desktop.waitFor((text) => [...document.querySelectorAll('.note-card-title-text')].some((el) => el.textContent === text), title);
    await session.execute((text) => [...document.querySelectorAll('.note-card-title-text')].find((el) => el.textContent === text).click(), title);
    await desktop.waitFor((text) => document.querySelector('.np-title')?.value === text && document.querySelector('.np-status')?.textContent === 'All changes saved', title);
  };

  await openFromList('Harbour picture');
  await desktop.waitFor(() => document.querySelector('.note-content .np-image img')?.complete && document.querySelector('.note-content .np-image img').naturalWidth === 320);
  await recordToasts(session);

  // The picture's menu by a right click, then "Copy image" by a real click.
  const spot = await session.execute(() => {
    const rect = document.querySelector('.note-content .np-image img').getBoundingClientRect();
    return [Math.round(rect.left + rect.width / 2), Math.round(rect.top + rect.height / 2)];
  });
  assert.equal(await openContextMenu(session, '.note-content .np-image img'), true, 'the picture takes the right click');
  await desktop.waitFor(() => [...document.querySelectorAll('.ctx-menu .ctx-item')].some((el) => el.textContent.includes('Copy image')));
  await session.execute(() => {
    const item = [...document.querySelectorAll('.ctx-menu .ctx-item')].find((el) => el.textContent.includes('Copy image'));
    item.dataset.journey = 'copy';
  });
  await session.cmd('POST', `/element/${await element('[data-journey="copy"]')}/click`, {});
  await desktop.waitFor(() => window.__journeyToasts.some(({ text }) => /Image copied|Cannot copy|did not confirm/.test(text)));
  const toasts = await session.execute(() => window.__journeyToasts.map(({ text }) => text));
  assert.ok(toasts.includes('✓ Image copied'), JSON.stringify(toasts));

  // A double click opens the viewer; Escape closes it.
  await session.cmd('POST', '/actions', {
    actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
      { type: 'pointerMove', origin: 'viewport', x: spot[0] - 40, y: spot[1] },
      { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 },
      { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 },
    ] }],
  });
  await session.cmd('DELETE', '/actions');
  await desktop.waitFor(() => document.querySelector('.iv .iv-img')?.complete);
  await desktop.screenshot('journey-picture-viewer');
  await session.execute(() => document.querySelector('.iv').dispatchEvent(new CustomEvent('iv-close')));
  await desktop.waitFor(() => !document.querySelector('.iv'));

  // Ctrl+V in the other note's empty last line.
  await openFromList('Paste here');
  await session.execute(() => {
    const area = document.querySelector('.note-content');
    const last = area.lastElementChild;
    const range = document.createRange();
    range.selectNodeContents(last);
    range.collapse(true);
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    area.focus();
    window.__pastes = [];
    document.addEventListener('paste', (event) => {
      const data = event.clipboardData;
      window.__pastes.push({ types: [...(data?.types || [])], items: [...(data?.items || [])].map((i) => `${i.kind}:${i.type}`), files: [...(data?.files || [])].map((f) => `${f.name}:${f.type}:${f.size}`) });
    }, true);
  });
  await session.cmd('POST', '/actions', {
    actions: [{ type: 'key', id: 'keys', actions: [
      { type: 'keyDown', value: '\uE009' }, { type: 'keyDown', value: 'v' }, { type: 'keyUp', value: 'v' }, { type: 'keyUp', value: '\uE009' },
    ] }],
  });
  try {
    await desktop.waitFor(() => document.querySelector('.note-content .np-image img')?.naturalWidth > 0);
  } catch (error) {
    const seen = await session.execute(() => ({ pastes: window.__pastes, toasts: window.__journeyToasts, html: document.querySelector('.note-content').innerHTML.slice(0, 400) }));
    throw new Error(`${error.message}\n${JSON.stringify(seen)}`);
  }
  const size = await session.execute(() => {
    const pasted = document.querySelector('.note-content .np-image img');
    return [pasted.naturalWidth, pasted.naturalHeight];
  });
  assert.deepEqual(size, [320, 200]);
  await desktop.waitFor(() => document.querySelector('.np-status')?.textContent === 'All changes saved');
  await desktop.screenshot('journey-picture-pasted');
  await desktop.exitProgram();
});
