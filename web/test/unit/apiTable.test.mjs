// The bridge's wrapper table against the dispatcher's fixed list of commands
// (src/commands/dispatch.cpp): every command the program answers has a wrapper or is sent another
// way, and every wrapper's command is one the program answers or is marked as having no handler
// here. A misspelt command fails this test, not a user. No other page module names a command.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { openWindow } from './support/dom.mjs';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const WEB_SRC = path.join(REPO, 'web/src');

export function dispatcherCommands() {
  const text = fs.readFileSync(path.join(REPO, 'src/commands/dispatch.cpp'), 'utf8');
  const table = /kCommandNames\s*=\s*\{([\s\S]*?)\};/.exec(text);
  assert.ok(table, 'dispatch.cpp has the kCommandNames table');
  const body = table[1].replace(/\/\/[^\n]*/g, '');
  const names = [...body.matchAll(/"([a-z0-9_]+)"/g)].map((m) => m[1]);
  const declared = Number(/std::array<std::string_view,\s*(\d+)>\s*kCommandNames/.exec(text)[1]);
  assert.equal(names.length, declared, 'every name of the table was read');
  return names;
}

test('the wrapper table and the dispatcher agree', async (t) => {
  const env = await openWindow(t);
  const api = await env.importModule('core/api.js');
  const dispatched = new Set(dispatcherCommands());
  const rows = api.WRAPPERS;

  const names = rows.map((r) => r.name);
  assert.deepEqual(names.filter((n, i) => names.indexOf(n) !== i), [], 'wrapper names are unique');
  const commands = rows.map((r) => r.command);
  assert.deepEqual(commands.filter((c, i) => commands.indexOf(c) !== i), [], 'one wrapper per command');

  const unknown = rows.filter((r) => !r.noHandler && !dispatched.has(r.command)).map((r) => `${r.name} -> ${r.command}`);
  assert.deepEqual(unknown, [], 'wrappers naming a command the dispatcher does not know (misspelt, or mark noHandler)');
  const handled = rows.filter((r) => r.noHandler && dispatched.has(r.command)).map((r) => r.command);
  assert.deepEqual(handled, [], 'commands marked without a handler that the dispatcher answers');

  const other = Object.keys(api.SENT_ANOTHER_WAY);
  assert.deepEqual(other.filter((c) => !dispatched.has(c)), [], 'names sent another way are dispatcher commands');
  const covered = new Set([...commands, ...other]);
  assert.deepEqual([...dispatched].filter((c) => !covered.has(c)), [], 'dispatcher commands without a wrapper');

  for (const row of rows) {
    assert.equal(typeof api[row.name], 'function', `${row.name} is exported`);
  }
  for (const row of api.LISTENERS) assert.equal(typeof api[row.name], 'function', `${row.name} is exported`);
});

test('no page module but the bridge and the preview names a command', () => {
  // `search` is also an input type, an icon and the kind of a saved-search favorite: the word
  // alone says nothing about a call.
  const commands = dispatcherCommands().filter((c) => !['glass_active', 'clipper_convert_done', 'search'].includes(c));
  const pattern = new RegExp(`['"\`](${commands.join('|')})['"\`]`);
  const offenders = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      const rel = path.relative(WEB_SRC, file).split(path.sep).join('/');
      if (entry.isDirectory()) {
        if (rel !== 'preview') walk(file);
      } else if (/\.(js|mjs)$/.test(entry.name) && rel !== 'core/api.js') {
        const hit = pattern.exec(fs.readFileSync(file, 'utf8'));
        if (hit) offenders.push(`${rel}: ${hit[1]}`);
      }
    }
  };
  walk(WEB_SRC);
  assert.deepEqual(offenders, []);
});
