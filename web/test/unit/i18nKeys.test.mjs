// The key script (web/scripts/i18n-keys.mjs): run on the repository it prints its report, and a
// key without both translations or a malformed entry in ro.json or ru.json fails here; on fixture
// sources and tables it finds every kind of key and every kind of malformed entry.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { checkTables, collectKeys, hasFailures } from '../../scripts/i18n-keys.mjs';

const SCRIPT = fileURLToPath(new URL('../../scripts/i18n-keys.mjs', import.meta.url));

test('the tables of the repository: key report, no malformed entry', async (t) => {
  const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'i18n-keys-')), 'keys.txt');
  t.after(() => fs.rmSync(path.dirname(out), { recursive: true, force: true }));
  let result;
  try {
    result = { code: 0, ...(await promisify(execFile)(process.execPath, [SCRIPT, '--out', out, '--missing'])) };
  } catch (e) {
    result = e;
  }
  for (const line of String(result.stdout).trimEnd().split('\n')) t.diagnostic(line);
  assert.equal(result.code, 0, `missing or malformed translations:\n${result.stdout}${result.stderr}`);
  const keys = fs.readFileSync(out, 'utf8').trimEnd().split('\n').map((line) => JSON.parse(line));
  for (const key of ['Cancel', 'System language', '✓ {0} copied', 'no vault is open']) assert.ok(keys.includes(key), key);
});

function writeTree(root, files) {
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), text);
  }
}

test('keys from page modules and back-end error texts', (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'i18n-src-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  writeTree(root, {
    'web/a.js': [
      "tr('Move {0} to {1}', a, b); tr(\"It's \\\"here\\\"\"); tr(`not a ${'template'}`);",
      "const n = plural(items.length, 'note', 'notes') + plural(count(x), \"day\", \"days\");",
      "const LABELS = { trash: trKey('Trash'), all: trKey(\"All notes\") }; notr('Skip');",
    ].join('\n'),
    'web/deep/b.mjs': "throw new Error(trKey('demo vault is read-only'));",
    'back/x.cpp': [
      'return std::unexpected(std::string("no vault is open"));',
      'return std::unexpected("note has no id");',
      'return std::unexpected(fmt::format("note {} not found: {}", id, err));',
      'return std::unexpected(',
      '    "reading " + path.string() + ": " + io_error_text(errno));',
      'return std::unexpected(fmt::format("tag {}", id) + " is gone: " + why);',
      'return std::unexpected(sql_error_text("label", e));',
      'return std::unexpected("split " "literal");',
      'diag(std::unexpected(fmt::format("[trash] {}: не докачана", n)));',
    ].join('\n'),
  });
  const keys = collectKeys({ webDir: path.join(root, 'web'), backDir: path.join(root, 'back') });
  assert.deepEqual([...keys.keys()].sort(), [
    'All notes', 'It\'s "here"', 'Move {0} to {1}', 'Trash', 'day|days', 'demo vault is read-only', 'no vault is open',
    'note has no id', 'note {0} not found: {1}', 'note|notes', 'reading {0}: {1}', 'split literal', 'tag {0} is gone: {1}',
  ].sort());
});

test('the strict check: missing keys and every kind of malformed entry fail, unused keys are only listed', () => {
  const keys = new Map(
    ['Move {0} to {1}', 'note|notes', 'Open', 'word|words', 'image|images', 'Missing', 'Save', 'Moved', 'Settings', 'tag|tags'].map((k) => [k, new Set()]),
  );
  const tables = {
    ru: {
      'Move {0} to {1}': 'Переместить {0}',
      'note|notes': 'заметка|заметки',
      Open: 'Открыть|Открой',
      'word|words': 'слово|слова|слов',
      'image|images': 'изображение|изображения',
      Save: ' ',
      Moved: 'Перемещено',
      Settings: 'Настройки',
      'tag|tags': 'метка||меток',
      Gone: 'Нет',
      Count: 3,
    },
    ro: {
      'Move {0} to {1}': 'Mută {1} în {0}',
      'note|notes': 'notă|note',
      'word|words': 'cuvânt|cuvinte',
      'image|images': 'imagine|imagini|de imagini',
      Open: 'Deschide {0}',
      Save: 'Salvează',
      Moved: 'Mutat în coş',
      Settings: 'Setări',
      'tag|tags': 'etichetă|etichete|de etichete',
    },
  };
  const checked = checkTables(keys, tables);
  const why = (lang) => checked[lang].malformed.map((m) => [m.key, m.why]);
  assert.deepEqual(why('ru'), [
    ['Move {0} to {1}', 'placeholders {0}, the key has {0} {1}'],
    ['note|notes', '2 plural forms, expected 3'],
    ['Open', 'a "|" in the translation of a key that is not plural'],
    ['image|images', '2 plural forms, expected 3'],
    ['Save', 'the translation is empty'],
    ['tag|tags', 'an empty plural form'],
    ['Count', 'the translation is not a text'],
  ]);
  assert.deepEqual(checked.ru.missing, ['Missing']);
  assert.deepEqual(checked.ru.unused, ['Gone', 'Count']);
  assert.deepEqual(why('ro'), [
    ['note|notes', '2 plural forms, expected 3'],
    ['image|images', '3 plural forms, expected 2'],
    ['Open', 'placeholders {0}, the key has none'],
    ['Moved', '"ş" with the cedilla; write ș ț with the comma below'],
  ]);
  assert.deepEqual(checked.ro.missing, ['Missing']);
  assert.equal(hasFailures(checked), true);
  assert.equal(hasFailures({ ro: { missing: ['Missing'], unused: [], malformed: [] } }), true, 'a missing key alone fails');
  assert.equal(hasFailures({ ro: { missing: [], unused: ['Gone'], malformed: [] } }), false, 'an unused entry alone passes');
});

test('the native menu uses the words of the page tables', () => {
  const root = fileURLToPath(new URL('../../../', import.meta.url));
  const menu = fs.readFileSync(path.join(root, 'src/app/menu.cpp'), 'utf8');
  const tables = Object.fromEntries(['ro', 'ru'].map((lang) => [lang, JSON.parse(fs.readFileSync(path.join(root, `web/src/i18n/${lang}.json`), 'utf8'))]));
  const rows = [...menu.matchAll(/\{"((?:[^"\\]|\\.)*)", "((?:[^"\\]|\\.)*)", "((?:[^"\\]|\\.)*)"\}/g)].map(([, en, ro, ru]) => ({ en, ro, ru }));
  assert.ok(rows.length > 30, 'the menu table is found');
  const shared = rows.filter((row) => Object.hasOwn(tables.ru, row.en) || Object.hasOwn(tables.ro, row.en));
  assert.ok(shared.some((row) => row.en === 'Empty Trash…'), 'texts shared by the menu and the page');
  for (const row of shared) {
    for (const lang of ['ro', 'ru']) {
      if (Object.hasOwn(tables[lang], row.en)) assert.equal(row[lang], tables[lang][row.en], `${lang} "${row.en}"`);
    }
  }
  for (const row of rows) assert.doesNotMatch(row.ro, /[şţŞŢ]/, `cedilla in the menu's "${row.en}"`);
  const byEn = Object.fromEntries(rows.map((row) => [row.en, row]));
  assert.notEqual(byEn['Open Vault…'].ro.split(' ')[1], byEn['Export Archive…'].ro.split(' ')[1], 'vault and archive named apart');
});
