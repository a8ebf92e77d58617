// A shared item becomes a note in the real program: an item with a picture lies in the share inbox,
// `share_save` through the bridge turns it into a clip and saves it (the hidden converter page
// builds the note document), and the note shows in the list with its picture. The desktop window
// has no share sheet: the phones' entry point is not defined. A shot is kept.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { JOURNEY_MS, startDesktop } from './support/desktop.mjs';
import { launchIntoVault } from './support/orvikCmd.mjs';

test('a shared item with a picture becomes a note; the desktop window has no share sheet', { timeout: JOURNEY_MS }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  const vault = path.join(desktop.home, 'Archive');
  fs.mkdirSync(vault, { recursive: true });
  const session = await launchIntoVault(desktop, vault);

  const folder = path.join(desktop.dataDir, 'share-incoming', 'j1');
  fs.mkdirSync(folder, { recursive: true });
  const picture = path.join(folder, 'harbour.png');
  execFileSync('convert', ['-size', '320x200', 'gradient:#2277aa-#ffdd55', picture]);
  const item = {
    id: 'j1',
    text: 'Harbour at dawn\nBoats in the morning.',
    files: [{ path: picture, name: 'harbour.png', mime: 'image/png', size: fs.statSync(picture).size }],
    referrer: 'org.gallery',
  };
  fs.writeFileSync(path.join(desktop.dataDir, 'share-incoming', 'j1.json'), JSON.stringify(item));

  assert.equal(await session.execute(() => typeof window.__tlShare), 'undefined');
  const invoke = (cmd, args) => session.execute(async (c, a) => window.__VESSA_INTERNALS__.invoke(c, a).then((v) => v, (e) => ({ err: String(e) })), cmd, args);
  const pending = await invoke('share_pending', {});
  assert.equal(pending.vaultOpen, true);
  assert.deepEqual(pending.items.map((i) => [i.id, i.title, i.application]), [['j1', 'Harbour at dawn', 'org.gallery']]);

  const answer = await invoke('share_save', { id: 'j1', title: ' Harbour shared ' });
  assert.equal(answer.saved, true, JSON.stringify(answer));
  assert.equal(answer.queued, 0);

  const card = await desktop.waitFor(() => {
    const found = [...document.querySelectorAll('.list-col .note-card')].find((c) => c.textContent.includes('Harbour shared'));
    const thumb = found && found.querySelector('img.card-thumb');
    return thumb && thumb.complete && thumb.naturalWidth > 0 ? { text: found.textContent, width: thumb.naturalWidth } : null;
  });
  assert.match(card.text, /Harbour shared/);
  const note = await invoke('note_get', { id: answer.noteId });
  assert.equal(note.title, 'Harbour shared');
  assert.deepEqual(note.source, { url: null, application: 'org.gallery', kind: 'share' });
  assert.equal(note.resources.length, 1);
  assert.equal(note.resources[0].mime, 'image/png');
  assert.equal(fs.existsSync(folder), false, 'the item folder went with the save');
  assert.equal(fs.existsSync(path.join(desktop.dataDir, 'share-incoming', 'j1.json')), false);
  await desktop.screenshot('journey-share-inbox');
  await desktop.exitProgram();
});
