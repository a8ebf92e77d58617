// The notebooks of a vault as orvik-cmd reads them, outside the program (for journeys that check
// what the program left in the vault).
//
//   await vaultNotebooks(desktop, vault)   the answer of notebooks_list after vault_open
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
