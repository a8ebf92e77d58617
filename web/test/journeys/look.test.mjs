// The program's look on the Linux desktop, in the real program: the menus in the desktop's order
// (the Edit menu shows its keys), the dark theme reaching GTK's menu bar, the About dialog with the
// program's icon, the window at 800×600 in dark with nothing over the note's tags, and plain Delete
// trashing two selected notes with Undo. Display shots are kept as artefacts.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { JOURNEY_MS, waitUntil, startDesktop } from './support/desktop.mjs';
import { launchIntoVault, runOrvikCmd } from './support/orvikCmd.mjs';
import { clickAt, clickWith } from './support/pointer.mjs';
import { recordToasts } from './support/toasts.mjs';

const run = promisify(execFile);
const CONTROL = '\uE009';
const DELETE = '\uE017';

async function makeVault(desktop, folder) {
  const open = { cmd: 'vault_open', args: { path: folder } };
  const [, notebook] = await runOrvikCmd(desktop, [open, { cmd: 'notebook_save', args: { notebook: { id: '', name: 'Inbox', stack: null, created: 0, updated: 0 } } }]);
  const created = (await runOrvikCmd(desktop, [open, ...Array.from({ length: 4 }, () => ({ cmd: 'note_create', args: { notebook: notebook.id } }))])).slice(1);
  await runOrvikCmd(desktop, [open, ...created.map((record, i) => {
    const doc = { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: `Text of look note ${i + 1}.` }] }] };
    return { cmd: 'note_save', args: { note: { ...record, title: `Look note ${i + 1}`, doc, tags: [] } } };
  })]);
}

// The mean brightness (0 to 1) of a band of the window's top rows: GTK's menu bar.
async function menuBarBrightness(desktop, id) {
  const { stdout } = await run('import', ['-display', desktop.env.DISPLAY, '-window', id, '-crop', '100%x20+0+2', '+repage', '-colorspace', 'gray', '-format', '%[fx:mean]', 'info:'], { env: desktop.env, timeout: 30000 });
  return Number(stdout.trim());
}

async function pressKeys(session, keys) {
  await session.cmd('POST', '/actions', {
    actions: [{ type: 'key', id: 'keyboard', actions: [...keys.map((value) => ({ type: 'keyDown', value })), ...[...keys].reverse().map((value) => ({ type: 'keyUp', value }))] }],
  });
  await session.cmd('DELETE', '/actions');
}

test('the Linux look: menus, the dark theme in GTK, the About icon, 800×600 and plain Delete', { timeout: JOURNEY_MS }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  const vault = path.join(desktop.home, 'Look vault');
  await makeVault(desktop, vault);
  const session = await launchIntoVault(desktop, vault);
  await desktop.waitFor(() => document.querySelector('.list-col .list-count')?.textContent === '4');
  const main = await desktop.waitForWindow('ORVIK Archive');
  const xdotool = (args) => run('xdotool', args, { env: desktop.env, timeout: 30000 });

  // The Edit menu through the keyboard: F10 opens File, Right moves to Edit.
  const light = await menuBarBrightness(desktop, main);
  assert.ok(light > 0.6, `a light menu bar at first (${light})`);
  await xdotool(['windowfocus', '--sync', main]);
  const before = await desktop.shownWindows();
  await xdotool(['key', 'F10']);
  await waitUntil(async () => (await desktop.shownWindows()).length > before.length, 'the File menu to open');
  await xdotool(['key', 'Right']);
  const menus = await desktop.shownWindows();
  const menu = menus.find((id) => !before.includes(id));
  await desktop.waitForStillWindow(menu);
  await desktop.screenshotDisplay('journey-look-edit-menu');
  await xdotool(['key', 'Escape']);
  await xdotool(['key', 'Escape']);
  await desktop.waitForOnlyWindows(before);

  // The page's theme goes to GTK: the menu bar turns dark with the page.
  await desktop.fireEvent('menu-toggle-theme', null);
  await desktop.waitFor(() => document.documentElement.getAttribute('data-theme') === 'dark');
  await waitUntil(async () => (await menuBarBrightness(desktop, main)) < 0.4, 'a dark menu bar');

  // The About dialog shows the program's icon (the owl's purple), not a missing-image sign.
  await run('gdbus', ['call', '--session', '--dest', 'biz.orvik.archive', '--object-path', '/biz/orvik/archive',
    '--method', 'org.gtk.Actions.Activate', 'sys-about', '[]', '{}'], { env: desktop.env, timeout: 30000 });
  const about = await desktop.waitForWindow('About ORVIK Archive');
  const picture = await desktop.waitForStillWindow(about);
  let owl = 0;
  for (let i = 0; i + 2 < picture.length; i += 3) {
    if (Math.abs(picture[i] - 0x6b) + Math.abs(picture[i + 1] - 0x5a) + Math.abs(picture[i + 2] - 0x8e) < 24) owl += 1;
  }
  assert.ok(owl > 200, `the About dialog shows the program's icon (${owl} owl pixels)`);
  await desktop.screenshotDisplay('journey-look-about-dark');
  await xdotool(['windowfocus', '--sync', about]);
  await xdotool(['key', 'Escape']);
  await waitUntil(async () => !(await desktop.shownWindows()).includes(about), 'the About dialog to close');

  // 800×600 in dark: list and note side by side, nothing over the note's tags, no Back.
  await session.cmd('POST', '/window/rect', { width: 800, height: 600 });
  await desktop.waitFor(() => window.innerWidth <= 800 && document.body.dataset.layout === 'tablet');
  await clickWith(session, '.list-col .vrow[data-index="0"] .note-card-title');
  const shape = await desktop.waitFor(() => {
    const tags = document.querySelector('.np-tags');
    if (!tags || !document.querySelector('.note-col .ProseMirror')) return null;
    const box = tags.getBoundingClientRect();
    const free = [box.left + 4, box.right - 4].every((x) => tags.contains(document.elementFromPoint(x, box.top + box.height / 2)));
    const back = document.querySelector('.np-back');
    return { free, back: !!back && back.getBoundingClientRect().width > 0 };
  });
  assert.deepEqual(shape, { free: true, back: false });
  await desktop.screenshot('journey-look-dark-800x600');

  // Plain Delete trashes the selection with Undo, as a file manager's does.
  await clickWith(session, '.list-col .vrow[data-index="1"] .note-card-title', [CONTROL]);
  await desktop.waitFor(() => document.querySelector('.bulk-bar:not([hidden]) .bulk-count')?.textContent === '2 selected');
  await recordToasts(session);
  await session.execute(() => document.querySelector('.list-col .note-list').focus());
  await pressKeys(session, [DELETE]);
  const undo = await desktop.waitFor(() => {
    const button = document.querySelector('#toast.show .toast-action');
    if (!button || document.querySelector('#toast').textContent !== '2 notes in TrashUndo') return null;
    const box = button.getBoundingClientRect();
    return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };
  });
  await clickAt(session, undo);
  await desktop.waitFor(() => window.__journeyToasts.some(({ text }) => text === '✓ 2 notes back from Trash'));
  await desktop.waitFor(() => document.querySelector('.list-col .list-count')?.textContent === '4');
  await desktop.exitProgram();
});
