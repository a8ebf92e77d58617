// A video card in the real program: the note's video link gets a card, and its player plays
// through the clipper's own page on 127.0.0.1, served by the program on the port it reported.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { REPO_ROOT } from '../../build.mjs';
import { JOURNEY_MS, startDesktop } from './support/desktop.mjs';
import { launchIntoVault, runOrvikCmd } from './support/orvikCmd.mjs';

const VIDEO = 'https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=1m5s';

test('a video card plays through the program\'s loopback player page', { timeout: JOURNEY_MS }, async (t) => {
  if (!fs.existsSync(path.join(REPO_ROOT, 'web', 'src', 'library', 'noteCards.js'))) {
    t.skip('the main window has no note list to open notes from yet');
    return;
  }
  const desktop = await startDesktop(t);
  if (!desktop) return;
  // Port 0: the system chooses, so journeys and other runs never compete for the same range.
  fs.mkdirSync(desktop.dataDir, { recursive: true });
  fs.writeFileSync(path.join(desktop.dataDir, 'clipper.json'), '{"port": 0}\n');
  const vault = path.join(desktop.home, 'Archive');
  fs.mkdirSync(vault, { recursive: true });
  const [, notebook] = await runOrvikCmd(desktop, [
    { cmd: 'vault_open', args: { path: vault } },
    { cmd: 'notebook_save', args: { notebook: { name: 'Journeys' } } },
  ]);
  const [, note] = await runOrvikCmd(desktop, [
    { cmd: 'vault_open', args: { path: vault } },
    { cmd: 'note_create', args: { notebook: notebook.id } },
  ]);
  const link = { type: 'text', text: 'this clip', marks: [{ type: 'link', attrs: { href: VIDEO } }] };
  await runOrvikCmd(desktop, [
    { cmd: 'vault_open', args: { path: vault } },
    {
      cmd: 'note_save',
      args: { note: { ...note, title: 'Video note', doc: { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'see ' }, link] }] } } },
    },
  ]);

  const session = await launchIntoVault(desktop, vault);
  await desktop.waitFor(() => [...document.querySelectorAll('.note-card-title-text')].some((el) => el.textContent === 'Video note'));
  await session.execute(() => [...document.querySelectorAll('.note-card-title-text')].find((el) => el.textContent === 'Video note').click());
  await desktop.waitFor(() => document.querySelector('.np-title')?.value === 'Video note' && document.querySelector('.yt-card .yt-play'));
  await session.execute(() => document.querySelector('.yt-card .yt-play').click());
  const src = await desktop.waitFor(() => {
    const frame = document.querySelector('.yt-card iframe')?.getAttribute('src') ?? '';
    return /^http:\/\/127\.0\.0\.1:\d+\/yt\?/.test(frame) && frame;
  });
  const port = Number(/:(\d+)\//.exec(src)[1]);
  assert.equal(src, `http://127.0.0.1:${port}/yt?v=dQw4w9WgXcQ&t=65`);
  // The port is the one the program said it serves on.
  assert.match(desktop.log(), new RegExp(`\\[clipper\\] http://127\\.0\\.0\\.1:${port}/yt — `));

  const page = await fetch(src);
  assert.equal(page.status, 200);
  assert.equal(page.headers.get('cache-control'), 'no-store');
  assert.match(await page.text(), /<iframe src="https:\/\/www\.youtube-nocookie\.com\/embed\/dQw4w9WgXcQ\?rel=0&amp;autoplay=1&amp;start=65"/);
  assert.equal((await fetch(`http://127.0.0.1:${port}/`)).status, 404);
  await desktop.screenshot('journey-video-loopback-player');
});
