// The notebooks of a vault as orvik-cmd reads them, outside the program, and the program started on
// such a vault (for journeys that check what the program left in the vault).
//
//   await orvikCmd(desktop, commands)      runs the commands ({cmd, args}) in one orvik-cmd and answers
//                                          their results in order; a refused command fails the test
//   await vaultNotebooks(desktop, vault)   the answer of notebooks_list after vault_open
//   await launchIntoVault(desktop, vault)  the program started into the main window on that vault,
//                                          once the boot's catch-up of the index is over
//   await runOrvikCmd(desktop or env, commands)   the `ok` answers of a whole orvik-cmd script
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { BUILD_DIR, indexCaughtUp, ORVIK_CMD_MS } from './desktop.mjs';

const run = promisify(execFile);
const ORVIK_CMD = path.join(BUILD_DIR, 'tests', 'tools', 'orvik-cmd');

export async function vaultNotebooks(desktop, vault) {
  const script = `${JSON.stringify({ cmd: 'vault_open', args: { path: vault } })}\n${JSON.stringify({ cmd: 'notebooks_list', args: {} })}\n`;
  const child = run(ORVIK_CMD, [], { env: desktop.env, timeout: ORVIK_CMD_MS });
  child.child.stdin.end(script);
  const { stdout } = await child;
  // Diagnostic lines that are not JSON objects may come between the answers.
  const lines = stdout.trim().split('\n').filter((line) => line.startsWith('{')).map((line) => JSON.parse(line)).filter((line) => 'ok' in line || 'err' in line);
  assert.ok(!('err' in lines[0]), `vault_open: ${lines[0].err}`);
  return lines[1].ok;
}

// Launches the program on a vault that orvik-cmd recorded as the last one and answers the session
// once the main window's layout shows and the boot's catch-up of the index is over (so nothing it
// sets off redraws the window under a journey's first steps): the boot opens the vault itself; on
// the setup screen the vault is opened through the bridge and the page loaded again.
export async function launchIntoVault(desktop, vault) {
  const session = await desktop.launchMain();
  const first = await desktop.waitFor(() => (document.querySelector('header.header') ? 'layout' : document.querySelector('.setup') ? 'setup' : null));
  if (first === 'setup') {
    const opened = await session.execute(async (p) => window.__VESSA_INTERNALS__.invoke('vault_open', { path: p }).then((v) => v, (e) => ({ err: String(e) })), vault);
    assert.ok(opened && !opened.err, JSON.stringify(opened));
    await session.refresh();
    await desktop.waitFor(() => document.querySelector('header.header'));
  }
  await desktop.waitFor(indexCaughtUp);
  return session;
}

// Runs one orvik-cmd script (one JSON command a line) with the environment of `target` (a desktop
// or an environment) and answers the `ok` values in order; events and diagnostic lines are left
// out, and a refused command fails the call with its name and text.
export async function runOrvikCmd(target, commands) {
  const env = target && target.env && typeof target.env === 'object' ? target.env : target;
  const child = run(ORVIK_CMD, [], { env, timeout: ORVIK_CMD_MS, maxBuffer: 64 << 20 });
  child.child.stdin.end(commands.map((c) => JSON.stringify(c)).join('\n') + '\n');
  const { stdout } = await child;
  const answers = stdout.split('\n').filter((line) => line.startsWith('{')).map((line) => JSON.parse(line)).filter((a) => 'ok' in a || 'err' in a);
  const failed = answers.findIndex((a) => 'err' in a);
  if (failed >= 0) throw new Error(`orvik-cmd: ${commands[failed] ? commands[failed].cmd : '?'}: ${answers[failed].err}`);
  return answers.map((a) => a.ok);
}

// The same runner under the name some journeys use.
export { runOrvikCmd as orvikCmd };
