// The notebooks of a vault as orvik-cmd reads them, outside the program, and the program started on
// such a vault (for journeys that check what the program left in the vault).
//
//   await vaultNotebooks(desktop, vault)   the answer of notebooks_list after vault_open
//   await launchIntoVault(desktop, vault)  the program started into the main window on that vault
//   await runOrvikCmd(desktop, commands)   the `ok` answers of a script of commands
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { BUILD_DIR } from './desktop.mjs';

const run = promisify(execFile);
const ORVIK_CMD = path.join(BUILD_DIR, 'tests', 'tools', 'orvik-cmd');

export async function vaultNotebooks(desktop, vault) {
  const script = `${JSON.stringify({ cmd: 'vault_open', args: { path: vault } })}\n${JSON.stringify({ cmd: 'notebooks_list', args: {} })}\n`;
  const child = run(ORVIK_CMD, [], { env: desktop.env, timeout: 60000 });
  child.child.stdin.end(script);
  const { stdout } = await child;
  // Diagnostic lines that are not JSON objects may come between the answers.
  const lines = stdout.trim().split('\n').filter((line) => line.startsWith('{')).map((line) => JSON.parse(line)).filter((line) => 'ok' in line || 'err' in line);
  assert.ok(!('err' in lines[0]), `vault_open: ${lines[0].err}`);
  return lines[1].ok;
}

// Launches the program on a vault that orvik-cmd recorded as the last one and answers the session
// once the main window's layout shows: the boot opens the vault itself; on the setup screen the
// vault is opened through the bridge and the page loaded again.
export async function launchIntoVault(desktop, vault) {
  const session = await desktop.launch();
  await desktop.waitFor(() => document.documentElement.getAttribute('data-started') === 'main');
  const first = await desktop.waitFor(() => (document.querySelector('header.header') ? 'layout' : document.querySelector('.setup') ? 'setup' : null));
  if (first === 'setup') {
    const opened = await session.execute(async (p) => window.__VESSA_INTERNALS__.invoke('vault_open', { path: p }).then((v) => v, (e) => ({ err: String(e) })), vault);
    assert.ok(opened && !opened.err, JSON.stringify(opened));
    await session.refresh();
    await desktop.waitFor(() => document.querySelector('header.header'));
  }
  return session;
}

// Runs commands through orvik-cmd, one JSON line each, and answers their `ok` values in order; a
// command that answers an error fails the test.
export async function runOrvikCmd(desktop, commands) {
  const child = run(ORVIK_CMD, [], { env: desktop.env, timeout: 60000 });
  child.child.stdin.end(commands.map((c) => JSON.stringify(c)).join('\n') + '\n');
  const { stdout } = await child;
  const answers = stdout.trim().split('\n').filter((line) => line.startsWith('{')).map((line) => JSON.parse(line)).filter((line) => 'ok' in line || 'err' in line);
  for (const [i, answer] of answers.entries()) assert.ok(!('err' in answer), `${commands[i].cmd}: ${answer.err}`);
  return answers.map((a) => a.ok);
}
