// Tagging a big selection in the real program, on a vault of 1,822 notes: Select all, "Add tag…"
// and the tag chooser put the tag on every note (the page's timing from the click on "Add" to the
// result toast is printed, and that of its Undo); a second run is stopped from its progress
// dialog, which ends it after the batch under way: the notes of the batches done carry the tag,
// the others do not, and Undo takes it off exactly those. A display shot of the progress dialog
// with its Stop button is kept (build/test-artifacts/journey-bulk-tag-progress.png).
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { JOURNEY_MS, startDesktop } from './support/desktop.mjs';
import { launchIntoVault, runOrvikCmd } from './support/orvikCmd.mjs';
import { clickAt, clickWith } from './support/pointer.mjs';

const NOTES = 1822;
const BATCH = 250;
const CONTROL = '\uE009';

// One note made by the program, the others written beside it as copies with ids of their own.
async function makeVault(desktop, folder) {
  const open = { cmd: 'vault_open', args: { path: folder } };
  const [, notebook, tag] = await runOrvikCmd(desktop, [
    open,
    { cmd: 'notebook_save', args: { notebook: { id: '', name: 'Inbox', stack: null, created: 0, updated: 0 } } },
    { cmd: 'tag_save', args: { tag: { id: '', name: 'harbour', parent: null, synonyms: [], created: 0, updated: 0 } } },
  ]);
  const [, template] = await runOrvikCmd(desktop, [open, { cmd: 'note_create', args: { notebook: notebook.id } }]);
  const ids = [template.id];
  for (let i = 1; i < NOTES; i++) {
    const id = crypto.randomUUID();
    const doc = { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: `Text of bulk note ${i}.` }] }] };
    const dir = path.join(folder, 'notes', id.slice(0, 2), id);
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'note.json'), JSON.stringify({ ...template, id, title: `Bulk note ${i}`, doc }, null, 2));
    ids.push(id);
  }
  return { ids, tagId: tag.id };
}

const tagged = (folder, ids, tagId) => ids.filter((id) => {
  const note = JSON.parse(fs.readFileSync(path.join(folder, 'notes', id.slice(0, 2), id, 'note.json'), 'utf8'));
  return (note.tags || []).includes(tagId);
});

// The centre of the first enabled element matching the selector whose text is `text` (any, null).
const centreOf = (selector, text) => {
  const el = [...document.querySelectorAll(selector)].find((e) => (text === null || e.textContent === text) && !e.disabled);
  if (!el) return null;
  const box = el.getBoundingClientRect();
  return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };
};

// Marks in the page: each click on the chooser's submit button or a toast's action, and each toast
// as it appears, with performance.now().
const startMarks = () => {
  window.__marks = [];
  document.addEventListener('click', (e) => {
    if (e.target.closest('.modal button[type="submit"]')) window.__marks.push({ what: 'submit', at: performance.now() });
    if (e.target.closest('.toast-action')) window.__marks.push({ what: 'undo', at: performance.now() });
  }, true);
  let last = '';
  new MutationObserver(() => {
    const text = document.querySelector('#toast.show')?.textContent ?? '';
    if (text && text !== last) window.__marks.push({ what: 'toast', text, at: performance.now() });
    last = text;
  }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['class'] });
  return true;
};

// ms from the last mark `from` to the first later toast matching `re`, once it is there.
const toastAfter = (from, source) => {
  const marks = window.__marks;
  let start = -1;
  for (let i = marks.length - 1; i >= 0; i--) if (marks[i].what === from) { start = i; break; }
  if (start < 0) return null;
  const shown = marks.slice(start).find((m) => m.what === 'toast' && new RegExp(source).test(m.text));
  return shown ? { ms: Math.round(shown.at - marks[start].at), text: shown.text } : null;
};

test('1,822 selected notes tagged and untagged in the real program; Stop in the progress dialog ends after a batch and Undo takes back exactly those', { timeout: JOURNEY_MS }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  const vault = path.join(desktop.home, 'Bulk vault');
  const { ids, tagId } = await makeVault(desktop, vault);

  const session = await launchIntoVault(desktop, vault);
  await desktop.waitFor(() => document.querySelector('.list-col .list-count')?.textContent === '1,822');
  await desktop.waitFor(() => document.querySelector('.list-col .vrow[data-index="0"] .note-card:not(.skeleton)'));
  await session.execute(startMarks);

  const click = async (selector, text) => clickAt(session, await desktop.waitFor(centreOf, selector, text));
  const selectAll = async () => {
    await clickWith(session, '.list-col .vrow[data-index="0"] .note-card-title', [CONTROL]);
    await click('.bulk-all', 'Select all');
    // Above 1,000 notes the page asks first.
    await click('.modal button[type="submit"]', 'Select all');
    await desktop.waitFor(() => document.querySelector('.bulk-count')?.textContent === '1,822 selected'
      && !document.querySelector('.bulk-slot button').disabled);
  };
  const chooseTag = async () => {
    await click('.bulk-slot button', 'Add tag…');
    await desktop.waitFor(() => document.querySelector('.modal .tf-input'));
    await session.execute(() => {
      const input = document.querySelector('.modal .tf-input');
      input.value = 'harbour,';
      input.dispatchEvent(new Event('input', { bubbles: true }));
      return true;
    });
    await desktop.waitFor(() => [...document.querySelectorAll('.modal .chip')].some((c) => c.firstChild.textContent === 'harbour'));
  };

  // The whole selection, then its Undo.
  await selectAll();
  await chooseTag();
  await click('.modal button[type="submit"]', 'Add');
  const tagging = await desktop.waitFor(toastAfter, 'submit', '^✓ 1,822 notes updatedUndo$');
  await click('.toast-action', 'Undo');
  const undoing = await desktop.waitFor(toastAfter, 'undo', '^✓ Tag change undone$');
  t.diagnostic(`tagging ${NOTES} notes: ${tagging.ms} ms to the result; its Undo: ${undoing.ms} ms`);
  assert.deepEqual(tagged(vault, ids, tagId), []);

  // Stopped while its first batches run.
  await desktop.waitFor(() => document.querySelector('.bulk-count')?.textContent === '1,822 selected'
    || document.querySelector('.bulk-bar')?.hidden);
  if (await session.execute(() => document.querySelector('.bulk-bar').hidden)) await selectAll();
  await chooseTag();
  await click('.modal button[type="submit"]', 'Add');
  // The program stands still for the shot, so the dialog is drawn as it was.
  await desktop.waitFor(() => document.querySelector('.modal .progress-track'));
  await desktop.whileStopped(() => desktop.screenshotDisplay('journey-bulk-tag-progress'));
  await click('.modal button', 'Stop');
  const stopped = await desktop.waitFor(toastAfter, 'submit', '^✓ [0-9,]+ notes updatedUndo$');
  const done = Number(stopped.text.match(/^✓ ([0-9,]+)/)[1].replace(/,/g, ''));
  assert.ok(done > 0 && done < NOTES && done % BATCH === 0, `stopped after whole batches: ${stopped.text}`);
  const carrying = tagged(vault, ids, tagId);
  assert.equal(carrying.length, done);
  await click('.toast-action', 'Undo');
  await desktop.waitFor(toastAfter, 'undo', '^✓ Tag change undone$');
  assert.deepEqual(tagged(vault, ids, tagId), []);
});
