// Tag matching: folding, names, the rank table, synonyms, the order of suggestions and the entry
// cache; and the tag field's keys, commits and chips in jsdom. Placement: web/test/page/tagField.test.mjs.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow, useFakeTimers } from './support/dom.mjs';

const TAGS = [
  { id: 1, name: 'home', count: 3 },
  { id: 2, name: 'Home office', count: 9 },
  { id: 3, name: 'My home', count: 50 },
  { id: 4, name: 'Shoes' },
  { id: 5, name: 'bath', count: 1 },
  { id: 6, name: 'MacBookPro', count: 2 },
  { id: 7, name: 'Paris (France)', count: 4 },
  { id: 8, name: 'bitcoin', synonyms: ['btc', 'xbt'], count: 7 },
  { id: 9, name: 'Ёлка', count: 1 },
  { id: 10, name: 'HTMLParser' },
];

async function matching(t) {
  const env = await openWindow(t);
  return env.importModule('core/tagMatch.js');
}

test('folding, phrases and same names', async (t) => {
  const m = await matching(t);
  assert.equal(m.foldText('ЁЛКА Straße'), 'елка straße');
  assert.equal(m.foldDiacritics('Ștefan ÉCOLE Ёж İ'), 'stefan ecole еж I');
  assert.equal(m.normalizeTagPhrase('  Home-Office_(2024) / «x» '), 'home office 2024 x');
  const same = [
    ['Home-Office', 'HomeOffice', true], ['home office', 'HomeOffice', true], ['Ёлка', 'елка', true],
    ['e\u0301', '\u00e9', true], ['', '', false], ['--', '', false], ['home', 'homes', false],
  ];
  for (const [a, b, want] of same) assert.equal(m.sameTagName(a, b), want, `${a} / ${b}`);
  assert.equal(m.analyzeQuery(' - / '), null);
  assert.deepEqual(m.analyzeQuery('Home  home-Office'), { full: 'home home office', compact: 'homehomeoffice', words: ['home', 'office'] });
});

test('ranks: prefixes, head words, words after the head, inside words, synonyms', async (t) => {
  const m = await matching(t);
  const rank = (q) => Object.fromEntries(m.suggestTags(TAGS, q, 50).map((s) => [s.tag.name, s.synonym ? [s.rank, s.synonym] : s.rank]));
  assert.deepEqual(rank('ho'), { home: 1, 'Home office': 1, 'My home': 2, Shoes: 4 });
  assert.deepEqual(rank('pro'), { MacBookPro: 2 });
  assert.deepEqual(rank('parser'), { HTMLParser: 2 });
  assert.deepEqual(rank('france'), { 'Paris (France)': 3 });
  assert.deepEqual(rank('paris'), { 'Paris (France)': 1 });
  assert.deepEqual(rank('btc'), { bitcoin: [0, 'btc'] });
  assert.deepEqual(rank('елка'), { Ёлка: 0 });
  assert.deepEqual(rank('office home'), { 'Home office': 2 });
  assert.deepEqual(rank('homeoffice'), { 'Home office': 0 });
  assert.deepEqual(rank('zzz'), {});
  assert.deepEqual(m.suggestTags(TAGS, ' , '), []);
  assert.deepEqual(m.suggestTags(TAGS, 'ho', 0), []);
});

test('order of suggestions, limit, exclude; filterTags and nameMatches', async (t) => {
  const m = await matching(t);
  const tags = [
    { id: 1, name: 'alpha b' }, { id: 2, name: 'alpha', count: 1 }, { id: 3, name: 'alphabet', count: 5 },
    { id: 4, name: 'alpha a' }, { id: 5, name: 'alphas', count: 5 },
  ];
  const names = (list) => list.map((s) => s.tag.name);
  assert.deepEqual(names(m.suggestTags(tags, 'alpha')), ['alpha', 'alphas', 'alphabet', 'alpha a', 'alpha b']);
  assert.deepEqual(names(m.suggestTags(tags, 'alpha', 2)), ['alpha', 'alphas']);
  assert.deepEqual(names(m.suggestTags(tags, 'alpha', 3, (tag) => tag.id === 5)), ['alpha', 'alphabet', 'alpha a']);
  assert.deepEqual(m.filterTags(TAGS, 'ho').map((tag) => tag.id), [1, 2, 3, 4]);
  const copy = m.filterTags(TAGS, '');
  assert.notEqual(copy, TAGS);
  assert.deepEqual(copy, TAGS);
  assert.equal(m.nameMatches('Work notes (2024)', '2024'), true);
  assert.equal(m.nameMatches('Work notes', 'home'), false);
  assert.equal(m.nameMatches('anything', ''), true);
  for (let i = 0; i < 6000; i++) m.nameMatches(`name ${i}`, 'x');
  assert.equal(m.nameMatches('name 5999', '5999'), true);
});

test('the entry cache follows renamed tags, new synonyms and shorter lists', async (t) => {
  const m = await matching(t);
  const tags = [{ id: 1, name: 'home' }, { id: 2, name: 'work', synonyms: [] }];
  m.prepareTags(tags);
  tags[0].name = 'garden';
  tags[1].synonyms.push('job');
  assert.deepEqual(m.suggestTags(tags, 'garden').map((s) => s.tag.id), [1]);
  assert.deepEqual(m.suggestTags(tags, 'home'), []);
  assert.deepEqual(m.suggestTags(tags, 'job').map((s) => [s.tag.id, s.synonym]), [[2, 'job']]);
  tags.length = 1;
  assert.deepEqual(m.suggestTags(tags, 'work'), []);
  // Missing synonyms and counts still rank.
  assert.deepEqual(m.suggestTags([{ id: 1, name: 'x y' }, { name: 'x' }], 'x').map((s) => s.rank), [0, 1]);
});

async function field(t, options = {}) {
  const env = await openWindow(t);
  const { createTagField } = await env.importModule('core/tagField.js');
  const changes = [];
  const f = createTagField({ source: () => TAGS, onChange: (chips) => changes.push(chips), ...options });
  env.window.document.body.append(f.el);
  f.focus();
  const doc = env.window.document;
  const type = async (text) => {
    f.input.value = text;
    f.input.dispatchEvent(new env.window.Event('input', { bubbles: true }));
    await new Promise((r) => setTimeout(r, 0));
  };
  const key = (k, init = {}) => {
    const e = new env.window.KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...init });
    f.input.dispatchEvent(e);
    return e;
  };
  const rows = () => [...doc.querySelectorAll('.tf-list .tf-row')].map((r) => r.querySelector('.tf-name').textContent + (r.classList.contains('active') ? '*' : ''));
  return { env, f, doc, changes, type, key, rows };
}

test('tag field: suggestions, arrows, Enter, comma commits and Backspace', async (t) => {
  const { f, doc, changes, type, key, rows } = await field(t);
  assert.equal(f.el.className, 'tag-field');
  assert.equal(f.input.getAttribute('enterkeyhint'), 'done');
  await type('ho');
  assert.deepEqual(rows(), ['Home office*', 'home', 'My home', 'Shoes', 'ho'], 'same rank: the higher count first');
  assert.equal(doc.querySelector('.tf-list').getAttribute('role'), 'listbox');
  key('ArrowUp');
  assert.deepEqual(rows().at(-1), 'ho*');
  key('ArrowDown');
  key('ArrowDown');
  const enter = key('Enter');
  assert.ok(enter.defaultPrevented);
  assert.deepEqual(f.items(), [{ id: 1, name: 'home' }]);
  assert.equal(f.isOpen(), false);

  await type('work, btc, ho');
  assert.deepEqual(f.items(), [{ id: 1, name: 'home' }, { id: null, name: 'work' }, { id: 8, name: 'bitcoin' }]);
  assert.equal(f.input.value, ' ho');
  assert.equal(f.isOpen(), true);
  assert.deepEqual(doc.querySelectorAll('.chip.new').length, 1);
  assert.equal(doc.querySelector('.chip.new').title, 'work (new tag)');
  assert.equal(doc.querySelector('.chip .chip-x').getAttribute('aria-label'), 'Remove tag home');

  await type('');
  key('Backspace');
  assert.deepEqual(f.items().map((c) => c.name), ['home', 'work']);
  assert.equal(changes.length, 4);
  assert.deepEqual(changes.at(-1), f.items());

  const esc = key('Escape');
  assert.equal(esc.defaultPrevented, false, 'Escape with no list open is left to others');
  await type('bat');
  assert.ok(key('Escape').defaultPrevented);
  assert.equal(f.isOpen(), false);
});

test('tag field: no duplicates by id or name, known and added texts, no new tags', async (t) => {
  const { f, doc, type, key, rows } = await field(t, { allowCreate: false, value: [{ id: null, name: 'Home' }] });
  await type('home');
  // The chip Home (new) has the same name as the tag home: nothing more to add.
  assert.deepEqual(rows(), ['Home office*', 'My home']);
  await type('zzz');
  assert.equal(doc.querySelector('.tf-empty').textContent, 'No such tag');
  key('Enter');
  assert.equal(f.input.value, 'zzz', 'an unknown tag stays typed');
  assert.deepEqual(f.items(), [{ id: null, name: 'Home' }]);
  await f.commit();
  assert.equal(f.input.value, 'zzz');
  await type('HOME');
  await f.commit();
  assert.deepEqual(f.items(), [{ id: null, name: 'Home' }], 'home and Home are one tag');
  await type(' , ');
  assert.equal(f.isOpen(), false);
  f.set([{ id: 8, name: 'bitcoin' }]);
  await type('btc');
  assert.equal(doc.querySelector('.tf-empty').textContent, 'Already added');
  f.setReadOnly(true);
  assert.equal(f.input.hidden, true);
  assert.equal(doc.querySelector('.chip-x'), null);
  key('Backspace');
  assert.equal(f.items().length, 1);
});

test('tag field: create, the synonym line, and the 120 ms blur', async (t) => {
  const env = await openWindow(t);
  useFakeTimers(t);
  const { createTagField } = await env.importModule('core/tagField.js');
  const made = [];
  const f = createTagField({ source: () => TAGS, create: async (name) => (made.push(name), { id: 99, name }) });
  env.window.document.body.append(f.el);
  f.focus();
  f.input.value = 'btc';
  f.input.dispatchEvent(new env.window.Event('input'));
  const row = env.window.document.querySelector('.tf-row');
  assert.equal(row.querySelector('.tf-also').textContent, 'also: btc');
  assert.equal(row.querySelector('.tf-count').textContent, '7');
  f.input.value = 'garden';
  await f.commit();
  assert.deepEqual([made, f.items()], [['garden'], [{ id: 99, name: 'garden' }]]);
  f.input.value = 'ga';
  f.input.dispatchEvent(new env.window.Event('input'));
  assert.equal(f.isOpen(), true);
  f.input.blur();
  t.mock.timers.tick(100);
  assert.equal(f.isOpen(), true);
  t.mock.timers.tick(30);
  assert.equal(f.isOpen(), false);
});
