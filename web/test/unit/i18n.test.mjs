// The language runtime (core/i18n.js) in jsdom: the language choice, tr's placeholders and the
// conversions off Apple systems, plural rules, and back-end messages through fixture tables.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { LINUX_UA, MAC_UA, openWindow } from './support/dom.mjs';

// A window with `orvik.lang` stored and the given fixture tables in place of the real ones.
async function runtime(t, { lang, tables, userAgent = LINUX_UA, languages } = {}) {
  const env = await openWindow(t, { userAgent, localStorage: lang == null ? {} : { 'orvik.lang': lang } });
  if (languages) Object.defineProperty(env.window.navigator, 'languages', { get: () => languages, configurable: true });
  const { uiTranslations } = await env.importModule('i18n/uiTranslations.js');
  if (tables) Object.assign(uiTranslations, tables);
  return { env, ...(await env.importModule('core/i18n.js')) };
}

test('the language choice: stored, system, unknown', async (t) => {
  const cases = [
    { lang: 'ru', want: ['ru', 'ru-RU', 'ru'] },
    { lang: 'ro', languages: ['ru-RU'], want: ['ro', 'ro-RO', 'ro'] },
    { lang: 'de', languages: ['ru-RU', 'en'], want: ['ru', 'ru-RU', 'system'] },
    { lang: null, languages: ['mo-MD'], want: ['ro', 'ro-RO', 'system'] },
    { lang: null, languages: ['de-DE'], want: ['en', 'en-US', 'system'] },
    { lang: 'EN', languages: ['ro'], want: ['ro', 'ro-RO', 'system'] },
  ];
  for (const c of cases) {
    await t.test(`stored ${c.lang}, system ${c.languages}`, async (t) => {
      const { currentLang, localeTag, storedLangChoice } = await runtime(t, c);
      assert.deepEqual([currentLang, localeTag, storedLangChoice()], c.want);
      assert.equal(document.documentElement.lang, c.want[0]);
    });
  }
  await t.test('setLang stores the choice and "system" removes it', async (t) => {
    const i18n = await runtime(t, { lang: 'ro', languages: ['ru'] });
    i18n.setLang('en');
    assert.equal(localStorage.getItem('orvik.lang'), 'en');
    assert.equal(document.documentElement.lang, 'en');
    i18n.setLang('system');
    assert.equal(localStorage.getItem('orvik.lang'), null);
    assert.equal(i18n.storedLangChoice(), 'system');
    assert.equal(document.documentElement.lang, 'ru');
  });
  await t.test('unreadable storage reads as "system" and a failed write is ignored', async (t) => {
    const env = await openWindow(t, { localStorage: { 'orvik.lang': 'ru' } });
    const broken = { getItem() { throw new Error('denied'); }, setItem() { throw new Error('full'); }, removeItem() { throw new Error('denied'); } };
    Object.defineProperty(globalThis, 'localStorage', { value: broken, configurable: true, writable: true });
    const i18n = await env.importModule('core/i18n.js');
    assert.equal(i18n.storedLangChoice(), 'system');
    assert.equal(i18n.currentLang, 'en');
    i18n.setLang('ro');
    assert.equal(i18n.currentLang, 'ro');
  });
});

test('tr: placeholders, table lookup and the conversions off Apple systems', async (t) => {
  const tables = { ru: { 'Move {0} to {1}': 'Переместить в {1}: {0}', 'Delete on this Mac ⌘⌫': 'Удалить на этом Маке ⌘⌫' } };
  const linux = await runtime(t, { tables });
  const cases = [
    ['Undo ⌘Z', [], 'Undo Ctrl+Z'],
    ['⌥⇧⌘F', [], 'Ctrl+Alt+Shift+F'],
    ['⌘⇧L and ⌃⌘K', [], 'Ctrl+Shift+L and Ctrl+K'],
    ['Press ⌘ to', [], 'Press Ctrl to'],
    ['Hold ⌥', [], 'Hold Alt'],
    ['Delete ⌘⌫', [], 'Delete Ctrl+Backspace'],
    ['Keep this Mac awake', [], 'Keep this computer awake'],
    ['Sync this Macintosh', [], 'Sync this Macintosh'],
    ['Pe acest Mac și între Mac și iPhone', [], 'Pe acest computer și între computer și iPhone'],
    ['{0} of {1}', ['a'], 'a of {1}'],
    ['{0} of {1}', ['a', 'b', 'c'], 'a of b'],
    ['{0} and {0}', ['{1}', 'x'], '{1} and {1}'],
    ['No such key {0}', [3], 'No such key 3'],
  ];
  for (const [key, args, want] of cases) assert.equal(linux.tr(key, ...args), want, key);
  assert.equal(linux.keyLabel('⇧⌘N'), 'Ctrl+Shift+N');

  await t.test('on a Mac nothing is converted', async (t) => {
    const mac = await runtime(t, { userAgent: MAC_UA });
    assert.equal(mac.isApple, true);
    assert.equal(mac.tr('Undo ⌘Z'), 'Undo ⌘Z');
    assert.equal(mac.tr('Keep this Mac awake'), 'Keep this Mac awake');
    assert.equal(mac.keyLabel('⇧⌘N'), '⇧⌘N');
  });
  await t.test('in Russian the table and then the wording', async (t) => {
    const ru = await runtime(t, { lang: 'ru', tables });
    assert.equal(ru.tr('Move {0} to {1}', 'a', 'b'), 'Переместить в b: a');
    assert.equal(ru.tr('Delete on this Mac ⌘⌫'), 'Удалить на этом компьютере Ctrl+Backspace');
    assert.equal(ru.tr('Not in the table'), 'Not in the table');
  });
});

test('plural in Russian, Romanian and English', async (t) => {
  const tables = {
    ru: { 'note|notes': 'заметка|заметки|заметок', 'word|words': 'слово|слова' },
    ro: { 'note|notes': 'notă|note|de note', 'word|words': 'cuvânt|cuvinte' },
  };
  const cases = {
    ru: [[1, 'заметка'], [21, 'заметка'], [22, 'заметки'], [4, 'заметки'], [25, 'заметок'], [12, 'заметок'], [111, 'заметок'], [0, 'заметок'], [-2, 'заметки']],
    ro: [[1, 'notă'], [0, 'note'], [19, 'note'], [20, 'de note'], [101, 'note'], [120, 'de note'], [undefined, 'note']],
    en: [[1, 'note'], [0, 'notes'], [-1, 'notes'], [2, 'notes']],
  };
  for (const [lang, list] of Object.entries(cases)) {
    await t.test(lang, async (t) => {
      const { plural } = await runtime(t, { lang, tables });
      for (const [n, want] of list) assert.equal(plural(n, 'note', 'notes'), want, `${n}`);
      // A table with two forms follows the English rule.
      const two = { ru: ['слово', 'слова'], ro: ['cuvânt', 'cuvinte'], en: ['word', 'words'] }[lang];
      assert.deepEqual([plural(1, 'word', 'words'), plural(5, 'word', 'words'), plural(21, 'word', 'words')], [two[0], two[1], two[1]]);
    });
  }
});

test('trMessage: back-end texts through the pattern keys', async (t) => {
  const ru = {
    'no vault is open': 'хранилище не открыто',
    'note {0} not found: {1}': 'заметка {0} не найдена: {1}',
    'reading {0}: {1}': 'чтение {0}: {1}',
    'invalid regular expression: {0}': 'неверное регулярное выражение: {0}',
    'file (*.{0}) is too large?': 'файл (*.{0}) слишком велик?',
    'Moved {0}': 'Перемещено: {0}',
    '{0}: {1}': '{0} — {1}',
    'note|notes': 'заметка|заметки|заметок',
    'at depth {0}': 'на глубине {0}',
  };
  const i18n = await runtime(t, { lang: 'ru', tables: { ru } });
  const cases = [
    ['no vault is open', 'хранилище не открыто'],
    ['note n1 not found: no vault is open', 'заметка n1 не найдена: хранилище не открыто'],
    ['reading /a/b.json: note x not found: no vault is open', 'чтение /a/b.json: заметка x не найдена: хранилище не открыто'],
    ['invalid regular expression: (a', 'неверное регулярное выражение: (a'],
    ['file (*.pdf) is too large?', 'файл (*.pdf) слишком велик?'],
    ['file (x.pdf) is too large?', 'file (x.pdf) is too large?'],
    ['reading /x\nwith a break: no vault is open', 'чтение /x\nwith a break: хранилище не открыто'],
    ['something else happened', 'something else happened'],
    ['a: b', 'a: b'],
    ['', ''],
    ['at depth at depth at depth at depth at depth no vault is open', 'на глубине на глубине на глубине на глубине at depth no vault is open'],
  ];
  for (const [message, want] of cases) assert.equal(i18n.trMessage(message), want, JSON.stringify(message));
  assert.equal(i18n.trMessage('Press ⌘Z on this Mac'), 'Press ⌘Z on this Mac', 'no wording or symbol conversion');

  await t.test('in English every message comes back unchanged', async (t) => {
    const en = await runtime(t, { lang: 'en', tables: { ru } });
    assert.equal(en.trMessage('no vault is open'), 'no vault is open');
  });
  await t.test('longer keys win over shorter ones that also match', async (t) => {
    const table = { 'cannot open {0}': 'не удаётся открыть {0}', 'cannot open {0} for writing': 'не удаётся открыть {0} для записи' };
    const ro = await runtime(t, { lang: 'ro', tables: { ro: table } });
    assert.equal(ro.trMessage('cannot open /a for writing'), 'не удаётся открыть /a для записи');
  });
});
