// The ENEX import in the real program: the native menu's "menu-import-enex" (fired through the
// bridge) opens the GTK file dialog titled "Choose Evernote export files", which is answered with
// an .enex path. This build's back end has no ENEX reader yet, so the import ends with the error
// toast "enex_open: not available yet", no progress dialog is left open, and the vault gains no
// notebook (checked with orvik-cmd before and after).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { BUILD_DIR, startDesktop } from './support/desktop.mjs';

const run = promisify(execFile);
const ORVIK_CMD = path.join(BUILD_DIR, 'tests', 'tools', 'orvik-cmd');

async function notebooksOf(desktop, vault) {
  const script = `${JSON.stringify({ cmd: 'vault_open', args: { path: vault } })}\n${JSON.stringify({ cmd: 'notebooks_list', args: {} })}\n`;
  const child = run(ORVIK_CMD, [], { env: desktop.env, timeout: 60000 });
  child.child.stdin.end(script);
  const { stdout } = await child;
  // Diagnostic lines that are not JSON objects may come between the answers.
  const lines = stdout.trim().split('\n').filter((line) => line.startsWith('{')).map((line) => JSON.parse(line)).filter((line) => 'ok' in line || 'err' in line);
  assert.ok(!('err' in lines[0]), `vault_open: ${lines[0].err}`);
  return lines[1].ok;
}

test('ENEX import from the menu in the real program', { timeout: 240000 }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  const vault = path.join(desktop.home, 'Archive');
  fs.mkdirSync(vault, { recursive: true });
  const before = await notebooksOf(desktop, vault);
  const enex = path.join(desktop.home, 'Export', 'Recipes.enex');
  fs.mkdirSync(path.dirname(enex), { recursive: true });
  fs.writeFileSync(enex, '<?xml version="1.0" encoding="UTF-8"?>\n<en-export><note><title>Soup</title><content><![CDATA[<en-note>Hot</en-note>]]></content></note></en-export>\n');

  const session = await desktop.launch();
  await desktop.waitFor(() => document.documentElement.getAttribute('data-started') === 'main');
  // orvik-cmd recorded the vault as the last one, so the boot opens it into the main window, whose
  // layout answers the menu; on the setup screen the vault is opened through the bridge and the
  // page loaded again.
  const first = await desktop.waitFor(() => (document.querySelector('header.header') ? 'layout' : document.querySelector('.setup') ? 'setup' : null));
  if (first === 'setup') {
    const opened = await session.execute(async (p) => window.__VESSA_INTERNALS__.invoke('vault_open', { path: p }).then((v) => v, (e) => ({ err: String(e) })), vault);
    assert.ok(opened && !opened.err, JSON.stringify(opened));
    await session.refresh();
    await desktop.waitFor(() => document.querySelector('header.header'));
  }
  // The boot's catch-up of the index is over before the import starts.
  await desktop.waitFor(() => document.getElementById('sync-status').textContent !== '⟳ Syncing index');

  await desktop.fireEvent('menu-import-enex');
  await desktop.waitFor(() => document.body.dataset.busy === 'import');
  await desktop.answerDialog(enex, { title: 'Choose Evernote export files', screenshot: 'journey-enex-import-dialog' });
  const toast = await desktop.waitFor(() => {
    const el = document.querySelector('.toast.show');
    return el && !document.body.dataset.busy ? { text: el.textContent, err: el.classList.contains('err') } : null;
  });
  assert.deepEqual(toast, { text: 'enex_open: not available yet', err: true });
  assert.equal(await session.execute(() => document.querySelectorAll('.modal-overlay, .progress-track').length), 0);
  await desktop.screenshot('journey-enex-import-unavailable');

  await desktop.exitProgram();
  assert.deepEqual(await notebooksOf(desktop, vault), before);
});
