// A clip becomes a note in the real program: a capture record with a picture is put into the
// clipper inbox, `clipper_retry` through the bridge saves it (the hidden converter page turns its
// HTML into the note document), and the note shows in the list with its picture. A shot is kept.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { JOURNEY_MS, startDesktop } from './support/desktop.mjs';
import { launchIntoVault } from './support/orvikCmd.mjs';

test('a capture record in the clipper inbox becomes a note with its picture', { timeout: JOURNEY_MS }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  const vault = path.join(desktop.home, 'Archive');
  fs.mkdirSync(vault, { recursive: true });
  const session = await launchIntoVault(desktop, vault);

  const picture = path.join(desktop.home, 'harbour.png');
  execFileSync('convert', ['-size', '320x200', 'gradient:#3366cc-#ffcc33', picture]);
  const noteId = crypto.randomUUID();
  const record = {
    kind: 'capture',
    html: '<h2>Harbour <b>at dawn</b></h2><p>Boats in the morning.</p><p><img src="https://e.test/harbour.png"></p>',
    images: [{ url: 'https://e.test/harbour.png', mime: 'image/png', dataUri: `data:image/png;base64,${fs.readFileSync(picture).toString('base64')}` }],
    _noteId: noteId,
  };
  const inbox = path.join(desktop.dataDir, 'clipper-inbox');
  fs.writeFileSync(path.join(inbox, `${Date.now()}-${noteId.slice(0, 8)}.json`), JSON.stringify(record));

  const answer = await session.execute(async () => window.__VESSA_INTERNALS__.invoke('clipper_retry', {}).then((v) => v, (e) => ({ err: String(e) })));
  // The retry thread may have saved it a moment before; either way nothing is left.
  assert.equal(answer.queued, 0, JSON.stringify(answer));
  assert.ok(answer.processed === 1 || answer.processed === 0, JSON.stringify(answer));
  assert.deepEqual(fs.readdirSync(inbox), []);

  const card = await desktop.waitFor(() => {
    const found = [...document.querySelectorAll('.list-col .note-card')].find((c) => c.textContent.includes('Harbour at dawn'));
    const thumb = found && found.querySelector('img.card-thumb');
    return thumb && thumb.complete && thumb.naturalWidth > 0 ? { text: found.textContent, width: thumb.naturalWidth } : null;
  });
  assert.match(card.text, /Harbour at dawn/);
  const note = await session.execute(async (id) => window.__VESSA_INTERNALS__.invoke('note_get', { id }), noteId);
  assert.equal(note.title, 'Harbour at dawn');
  assert.equal(note.source.kind, 'capture');
  assert.equal(note.resources.length, 1);
  await desktop.screenshot('journey-clipper-inbox');
  await desktop.exitProgram();
});
