// The new-password pair (code points, the hint line, validity and its listeners), the wording of
// unlock and encrypted-notebook failures, and the names and joining of Export results.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow } from './support/dom.mjs';

test('the new-password pair counts code points and says what is missing', async (t) => {
  const env = await openWindow(t);
  const { newPasswordPair } = await env.importModule('locks/notebookDialogs.js');
  const pair = newPasswordPair('Password');
  const heard = [];
  pair.onChange((valid) => heard.push(valid));
  const type = (first, second) => {
    pair.first.value = first;
    pair.first.dispatchEvent(new env.window.Event('input'));
    pair.second.value = second;
    pair.second.dispatchEvent(new env.window.Event('input'));
    return [pair.hint.textContent, pair.valid()];
  };
  const cases = [
    ['', '', '0 characters, at least 8', false],
    ['seven77', 'seven77', '7 characters, at least 8', false],
    ['eight888', '', '8 characters', false],
    ['eight888', 'eight889', 'The two passwords differ', false],
    ['eight888', 'eight888', '8 characters', true],
    // Eight code points, sixteen UTF-16 units.
    ['😀😀😀😀😀😀😀😀', '😀😀😀😀😀😀😀😀', '8 characters', true],
    ['ёжикёжи', 'ёжикёжи', '7 characters, at least 8', false],
  ];
  for (const [first, second, hint, valid] of cases) assert.deepEqual(type(first, second), [hint, valid], first);
  assert.equal(heard.length, cases.length * 2);
  assert.equal(pair.first.type, 'password');
  assert.equal(pair.second.placeholder, 'The same password again');
  pair.clear();
  assert.equal(pair.first.value + pair.second.value, '');
});

test('unlock failures: the missing earlier key, a wrong password, anything else as it came', async (t) => {
  const env = await openWindow(t);
  const { mapUnlockError } = await env.importModule('locks/notebookDialogs.js');
  const cases = [
    ['Note was sealed with an EARLIER UNIVERSAL PASSWORD WHOSE KEY IS MISSING here',
      'This note was encrypted with an earlier universal password, and its key is not on this device. Type the earlier universal password, or restore vault.json from a backup: Settings → Storage → Backups.'],
    [new Error('secure_open: Wrong Password'), 'Wrong password'],
    ['Command secure_open not found', 'Command secure_open not found'],
  ];
  for (const [error, text] of cases) assert.equal(mapUnlockError(error), text);
});

test('Export results: repeated titles are numbered in the ZIP, the single file joins notes with a --- line', async (t) => {
  const env = await openWindow(t);
  const { joinMarkdown, zipEntryNames } = await env.importModule('library/resultsExport.js');
  assert.deepEqual(zipEntryNames(['Plan', 'plan', 'Plan', '', '???']), ['Plan.md', 'plan (2).md', 'Plan (3).md', 'Untitled.md', 'note.md']);
  assert.equal(joinMarkdown(['# A\n\none\n', '# B\n\ntwo\n\n']), '# A\n\none\n\n---\n\n# B\n\ntwo\n');
});
