// Capture from the keyboard in the real program on an X display: the capture shortcuts stored in
// clipper.json, another program (orvik-x11-peer) in front, xdotool pressing the keys.
//   1. The window capture: the peer's selection shows in the capture window, Save makes the note,
//      and the peer's clipboard text is back.
//   2. Quick mode with an area: a screenshot program written here copies a picture; the note comes
//      at once with that picture, and nothing is left behind; a cancelled area makes no note.
//   3. An area capture waiting in the window shows its screenshot; Cancel drops it with its file.
// Shots of the capture window, the display and the main window are kept.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { BUILD_DIR, JOURNEY_MS, startDesktop, waitUntil } from './support/desktop.mjs';
import { launchIntoVault } from './support/orvikCmd.mjs';
import { recordToasts } from './support/toasts.mjs';

const PEER = path.join(BUILD_DIR, 'tests', 'tools', 'orvik-x11-peer');
const SHORTCUTS = { hotkey: 'Ctrl+Cmd+C', areaHotkey: 'Cmd+Shift+6' };

function writeClipperSettings(desktop, capture) {
  fs.mkdirSync(desktop.dataDir, { recursive: true });
  fs.writeFileSync(path.join(desktop.dataDir, 'clipper.json'), JSON.stringify({ capture: { ...SHORTCUTS, ...capture } }));
}

function captureLog(desktop) {
  const file = path.join(desktop.dataDir, 'capture.log');
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => line.slice(line.indexOf(' ') + 1));
}

// Each wanted "<event> <detail>" matches one log line (that event, holding that detail after the
// capture's fields), in this order, with others between.
function assertInOrder(lines, wanted) {
  let at = 0;
  for (const want of wanted) {
    const [event, ...detail] = want.split(' ');
    const matches = (line) => line.split(' ')[0] === event && line.includes(detail.join(' '));
    const found = lines.findIndex((line, i) => i >= at && matches(line));
    assert.ok(found >= 0, `"${want}" after line ${at} in:\n${lines.join('\n')}`);
    at = found + 1;
  }
}

// The peer window: started, shown and focused.
async function startPeer(t, desktop, args) {
  const peer = spawn(PEER, args, { env: desktop.env, stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  peer.stdout.on('data', (chunk) => { out += chunk; });
  t.after(() => {
    peer.stdin.end();
    peer.kill('SIGTERM');
  });
  await waitUntil(() => out.includes('ready'), 'the peer window');
  const gone = new Promise((resolve) => peer.once('exit', resolve));
  return { out: () => out, stop: () => { peer.stdin.end(); return gone; } };
}

const xdotool = (desktop, ...args) => execFileSync('xdotool', args, { env: desktop.env, timeout: 30000 });

async function captureWindowHandle(session) {
  const main = await session.cmd('GET', '/window');
  for (const handle of await session.windowHandles()) {
    if (handle === main) continue;
    await session.switchToWindow(handle);
    if ((await session.url()).endsWith('/capture.html')) return { main, capture: handle };
  }
  throw new Error('no capture window');
}

const noteOf = (session, noteStart, title) => session.execute(async (start, q) => {
  const found = await window.__VESSA_INTERNALS__.invoke('notes_by_title', { q, limit: 20 });
  const hit = (found || []).find((n) => String(n.id).startsWith(start));
  return hit ? window.__VESSA_INTERNALS__.invoke('note_get', { id: hit.id }) : null;
}, noteStart, title);

test('a window capture from the keyboard shows the selection and Save makes the note', { timeout: JOURNEY_MS }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  writeClipperSettings(desktop, { quick: false });
  const vault = path.join(desktop.home, 'Archive');
  fs.mkdirSync(vault, { recursive: true });
  const session = await launchIntoVault(desktop, vault);
  const { main } = await captureWindowHandle(session);

  const words = 'Peer paragraph about harbour boats';
  const peer = await startPeer(t, desktop, ['--title', 'Peer notes', '--class', 'Peer', '--own', 'before',
    '--html', `<p>${words}</p>`, '--text', words]);
  xdotool(desktop, 'key', 'ctrl+super+c');

  const shown = await desktop.waitFor(() => {
    const title = document.querySelector('.cw-title');
    const text = document.querySelector('.cw-text');
    return title && text ? { title: title.value, text: text.textContent, app: document.querySelector('.cw-app').textContent } : null;
  });
  assert.equal(shown.text, words);
  assert.equal(shown.app, 'Peer');
  await desktop.screenshotDisplay('journey-capture-window');

  await session.execute(() => document.querySelector('.cw-save').click());
  await waitUntil(() => captureLog(desktop).some((line) => line.startsWith('finish ')), 'the capture to finish');
  const lines = captureLog(desktop);
  assertInOrder(lines, ['key which=hotkey', 'capture_begin kind=window closed=0', 'pending_set', 'show',
    'capture_end kind=window result=ok', 'save_begin', 'save_end saved=true queued=0 note=', 'finish']);
  const start = /note=(\S+)/.exec(lines.find((l) => l.startsWith('save_end')))[1];

  await session.switchToWindow(main);
  const note = await waitUntil(() => noteOf(session, start, shown.title), 'the saved note');
  assert.equal(note.source.application, 'Peer');
  assert.ok(JSON.stringify(note.doc).includes(words), JSON.stringify(note.doc));
  const clipboard = execFileSync(PEER, ['--print-clipboard'], { env: desktop.env, timeout: 30000 }).toString();
  assert.equal(clipboard, 'before');
  // The peer goes, so the shot shows the main window whole.
  await peer.stop();
  await desktop.screenshot('journey-capture-main');
  await desktop.exitProgram();
});

test('an area capture in quick mode becomes a note at once; a cancelled one makes none', { timeout: JOURNEY_MS }, async (t) => {
  const tools = fs.mkdtempSync(path.join(BUILD_DIR, 'capture-tool-'));
  t.after(() => fs.rmSync(tools, { recursive: true, force: true }));
  const picture = path.join(tools, 'area.png');
  execFileSync('convert', ['-size', '240x160', 'gradient:#226699-#ffdd55', picture]);
  const tool = path.join(tools, 'shot.sh');
  fs.writeFileSync(tool, `#!/bin/sh\nif [ -e "${tools}/cancel" ]; then exit 1; fi\ncp "${picture}" "$1"\n`, { mode: 0o755 });

  const desktop = await startDesktop(t, { env: { ORVIK_SCREENSHOT_TOOL: tool } });
  if (!desktop) return;
  writeClipperSettings(desktop, { quick: true });
  const vault = path.join(desktop.home, 'Archive');
  fs.mkdirSync(vault, { recursive: true });
  const session = await launchIntoVault(desktop, vault);
  await recordToasts(session);

  xdotool(desktop, 'key', 'super+shift+6');
  const toast = await desktop.waitFor(() => window.__journeyToasts.map((s) => s.text).find((text) => text.startsWith('Clipped: ')));
  assert.match(toast, /^Clipped: Screenshot \d{4}-\d{2}-\d{2} \d{2}\.\d{2}/);
  await waitUntil(() => captureLog(desktop).some((line) => line.startsWith('capture_end')), 'the capture to end');
  const lines = captureLog(desktop);
  assertInOrder(lines, ['key which=areaHotkey', 'capture_begin kind=area closed=0', 'pending_set',
    'save_end saved=true', 'capture_end kind=area result=ok']);
  const start = /note=(\S+)/.exec(lines.find((l) => l.startsWith('save_end')))[1];
  const title = toast.slice('Clipped: '.length).trim();
  const note = await waitUntil(() => noteOf(session, start, title), 'the saved note');
  assert.match(note.title, /^Screenshot \d{4}-\d{2}-\d{2} \d{2}\.\d{2}$/);
  assert.deepEqual(note.resources.map((r) => r.mime), ['image/png']);
  const shots = path.join(desktop.home, '.cache', 'biz.orvik.archive', 'orvik-archive-capture');
  assert.deepEqual(fs.existsSync(shots) ? fs.readdirSync(shots).filter((f) => f.startsWith('area-')) : [], []);
  await desktop.screenshot('journey-capture-area-main');

  // The user presses Escape in the selection: the program writes nothing.
  fs.writeFileSync(path.join(tools, 'cancel'), '');
  const before = captureLog(desktop).length;
  xdotool(desktop, 'key', 'super+shift+6');
  await waitUntil(() => captureLog(desktop).length >= before + 3, 'the cancelled capture to end');
  const added = captureLog(desktop).slice(before).map((line) => line.split(' ')[0]);
  assert.deepEqual(added, ['key', 'capture_begin', 'capture_end']);
  const notes = await session.execute(async (q) => window.__VESSA_INTERNALS__.invoke('notes_by_title', { q, limit: 50 }), 'Screenshot');
  assert.equal(notes.length, 1);
  await desktop.exitProgram();
});

test('an area capture waiting in the window shows its screenshot', { timeout: JOURNEY_MS }, async (t) => {
  const tools = fs.mkdtempSync(path.join(BUILD_DIR, 'capture-tool-'));
  t.after(() => fs.rmSync(tools, { recursive: true, force: true }));
  const picture = path.join(tools, 'area.png');
  execFileSync('convert', ['-size', '240x160', 'gradient:#226699-#ffdd55', picture]);
  const tool = path.join(tools, 'shot.sh');
  fs.writeFileSync(tool, `#!/bin/sh\ncp "${picture}" "$1"\n`, { mode: 0o755 });

  const desktop = await startDesktop(t, { env: { ORVIK_SCREENSHOT_TOOL: tool } });
  if (!desktop) return;
  writeClipperSettings(desktop, { quick: false });
  const vault = path.join(desktop.home, 'Archive');
  fs.mkdirSync(vault, { recursive: true });
  const session = await launchIntoVault(desktop, vault);
  const { main } = await captureWindowHandle(session);

  xdotool(desktop, 'key', 'super+shift+6');
  // The picture comes through the asset address of the file in the caches folder.
  const shot = await desktop.waitFor(() => {
    const img = document.querySelector('.cw-shot');
    return img && img.complete && img.naturalWidth > 0
      ? { width: img.naturalWidth, src: img.getAttribute('src'), save: !document.querySelector('.cw-save').disabled, head: document.querySelector('.cw-head').textContent }
      : null;
  });
  assert.equal(shot.width, 240);
  assert.match(shot.src, /^asset:\/\/localhost\/.*orvik-archive-capture.*area-[0-9a-f]{32}\.png$/);
  assert.equal(shot.save, true);
  assert.equal(shot.head, 'Capture');
  // The window stands in the middle of the screen (no panels on this display: the work area is
  // the whole 1400 × 900 screen).
  const id = await desktop.waitForWindow('Clip to ORVIK Archive');
  const place = () => {
    const geometry = xdotool(desktop, 'getwindowgeometry', '--shell', id).toString();
    return ['X', 'Y', 'WIDTH', 'HEIGHT'].map((name) => Number(new RegExp(`^${name}=(\\d+)$`, 'm').exec(geometry)[1]));
  };
  assert.deepEqual(place(), [420, 150, 560, 600]);
  await desktop.screenshotDisplay('journey-capture-area-window');

  // Cancel drops it with its file.
  await session.execute(() => document.querySelector('.cw-cancel').click());
  await waitUntil(() => captureLog(desktop).some((line) => line.startsWith('finish ')), 'the capture to finish');
  const shots = path.join(desktop.home, '.cache', 'biz.orvik.archive', 'orvik-archive-capture');
  assert.deepEqual(fs.readdirSync(shots), []);

  // Moved aside and hidden, it comes back to the middle with the next capture.
  await waitUntil(async () => !(await desktop.shownWindows()).includes(id), 'the capture window to hide');
  const finished = captureLog(desktop).length;
  xdotool(desktop, 'key', 'super+shift+6');
  await desktop.waitFor(() => document.querySelector('.cw-shot')?.complete);
  xdotool(desktop, 'windowmove', '--sync', id, '30', '40');
  assert.deepEqual(place(), [30, 40, 560, 600]);
  await session.execute(() => document.querySelector('.cw-cancel').click());
  await waitUntil(() => captureLog(desktop).slice(finished).some((line) => line.startsWith('finish ')), 'the second capture to finish');
  await waitUntil(async () => !(await desktop.shownWindows()).includes(id), 'the capture window to hide again');
  xdotool(desktop, 'key', 'super+shift+6');
  await desktop.waitFor(() => document.querySelector('.cw-shot')?.complete);
  await waitUntil(async () => (await desktop.shownWindows()).includes(id), 'the capture window to show again');
  assert.deepEqual(place(), [420, 150, 560, 600]);
  await session.switchToWindow(main);
  await desktop.exitProgram();
});
