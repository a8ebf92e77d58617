// The preview's builder search (preview/previewSearch.js) through previewInvoke as the page calls
// it: rows, modes, filters, negation and logic, the guard that refuses a row without a word, and the
// two conversions between rows and query text.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow } from './support/dom.mjs';

const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err }));
const row = (field, mode, value, extra = {}) => ({ field, mode, value, negate: false, ...extra });
const noFilters = () => ({ notebook: null, stack: null, tags: [], created: null, updated: null, resource: null, trash: false });

async function preview(t, search = '') {
  const env = await openWindow(t, { url: `http://localhost/index.html${search}` });
  const core = await env.importModule('preview/previewCore.js');
  const call = (name, args = {}) => core.previewInvoke(name, args);
  const titles = async (rows, logic = 'and', filters = noFilters(), sort = 'title') =>
    (await call('search_advanced', { rows, logic, filters, sort, desc: false, offset: 0, limit: 1000 })).items.map((n) => n.title);
  return { core, call, titles };
}

test('builder rows: modes, fields, negation, logic and filters', async (t) => {
  const { call, titles } = await preview(t);
  const cases = [
    [[row('title', 'all_words', 'lisbon PLAN')], ['Lisbon trip plan']],
    [[row('title', 'any_word', 'lisbon vienna')], ['Lisbon trip plan', 'Museum passes in Vienna']],
    [[row('title', 'phrase', 'trip plan')], ['Lisbon trip plan']],
    [[row('title', 'phrase', 'plan trip')], []],
    [[row('title', 'prefix', 'lis pla')], ['Lisbon trip plan']],
    [[row('title', 'exact', 'n trip p')], ['Lisbon trip plan']],
    [[row('body', 'near', 'written important', { distance: 5 })], 29],
    [[row('body', 'near', 'important filed', { distance: 2 })], []],
    [[row('title', 'regex', '^Lis')], ['Lisbon trip plan']],
    [[row('title', 'regex', '(?i)^lis')], ['Lisbon trip plan']],
    [[row('title', 'regex', '^lis')], []],
    [[row('tags', 'all_words', 'visa')], ['Implied volatility cheat sheet', 'Museum passes in Vienna']],
    [[row('notebook', 'phrase', 'web clips'), row('title', 'all_words', 'defi', { negate: true })], ['Covered calls: lessons learned', 'Reading list for the autumn', 'Winter tyres and service']],
    [[row('attachment_name', 'prefix', 'invoice')], ['Boiler service checklist', 'Ideas for the garden', 'Stablecoin depeg post-mortem', 'Visa documents for Japan', 'Weekend recipes']],
    [[row('url', 'exact', 'articles/4')], ['Lisbon trip plan']],
    [[row('title', 'all_words', 'lisbon'), row('title', 'all_words', 'vienna')], []],
  ];
  for (const [rows, expected] of cases) {
    const got = await titles(rows);
    if (typeof expected === 'number') assert.equal(got.length, expected, JSON.stringify(rows));
    else assert.deepEqual(got, expected, JSON.stringify(rows));
  }
  assert.deepEqual(await titles([row('title', 'all_words', 'lisbon'), row('title', 'all_words', 'vienna')], 'or'), ['Lisbon trip plan', 'Museum passes in Vienna']);
  assert.deepEqual(await titles([row('everything', 'all_words', '')], 'and', { ...noFilters(), trash: true }), ['Old draft to throw away']);
  assert.deepEqual(await titles([], 'and', { ...noFilters(), notebook: 'TRAVEL', resource: 'image/*' }), ['Broker statement checklist', 'Lisbon trip plan', 'Spot ETF approval timeline']);
  assert.deepEqual(await titles([], 'and', { ...noFilters(), stack: 'personal', tags: ['REP*'] }), ['Stablecoin depeg post-mortem', 'Visa documents for Japan']);
  assert.deepEqual(await titles([], 'and', { ...noFilters(), encryption: true }), ['Encrypted passwords from the old archive']);
  assert.deepEqual(await titles([], 'and', { ...noFilters(), sourceUrl: 'articles/12', todo: null }), ['Implied volatility cheat sheet']);

  assert.deepEqual(await settle(call('search_advanced', { rows: [row('title', 'regex', 'a(')], logic: 'and', filters: noFilters() })), {
    err: 'search_advanced: the regular expression a( is not valid — Invalid regular expression: /a(/u: Unterminated group',
  });
  assert.deepEqual(await settle(call('search_advanced', { rows: [], logic: 'and', filters: { ...noFilters(), created: 'someday' } })), {
    err: 'search_advanced: created:someday is not a date',
  });
  const ids = await call('search_ids', { advanced: true, rows: [row('title', 'any_word', 'lisbon vienna')], logic: 'and', filters: noFilters(), sort: 'title', desc: true });
  assert.equal(ids.length, 2);
  const members = await call('search_members', { advanced: true, rows: [row('title', 'all_words', 'lisbon')], logic: 'and', filters: noFilters(), ids: [...ids, 'other'] });
  assert.equal(members.length, 1);
  assert.deepEqual(await call('search_members', { query: 'intitle:lisbon', ids: [...ids].reverse() }), members);
});

const GUARD = (count) => `search_advanced: row 1 (regex) gives no word to narrow the search, so ${count} notes would be read, and the limit is 20,000. Add a word to the row, a second row, or a filter below.`;

test('the guard refuses a row without a word only beyond 20000 notes', async (t) => {
  const regexRow = [row('everything', 'regex', '(?i)a|b')];
  await t.test('bulk=20000', async (t) => {
    const { call } = await preview(t, '?bulk=20000');
    const ask = (rows, logic = 'and', filters = noFilters()) => settle(call('search_advanced', { rows, logic, filters, sort: 'updated', desc: true, offset: 0, limit: 1 }));
    assert.deepEqual(await ask(regexRow), { err: GUARD('20,029') });
    assert.deepEqual(await ask([row('title', 'exact', '  # ')]), { err: GUARD('20,029').replace('(regex)', '(exact)') });
    assert.deepEqual(await ask([row('title', 'regex', '[ab]+\\d')]), { err: GUARD('20,029') });
    assert.equal((await ask([row('title', 'regex', 'Lisbon|Vienna')], 'or')).err, GUARD('20,029'), 'an alternation outside groups');
    // A word, a narrowing row or a filter lets it through.
    assert.ok((await ask([row('title', 'regex', '(?i)\\blisbon (a|b)')])).ok);
    assert.ok((await ask([...regexRow, row('title', 'all_words', 'lisbon')])).ok);
    assert.ok((await ask(regexRow, 'and', { ...noFilters(), notebook: 'Travel' })).ok);
    assert.equal((await ask([...regexRow, row('title', 'all_words', 'lisbon')], 'or')).err, GUARD('20,029'), 'with "or" other rows do not narrow');
  });
  await t.test('demo size', async (t) => {
    const { call } = await preview(t);
    const answer = await call('search_advanced', { rows: regexRow, logic: 'and', filters: noFilters(), sort: 'updated', desc: true, offset: 0, limit: 1 });
    assert.equal(answer.total, 29);
  });
});

test('query_to_rows: filters, rows and its refusals', async (t) => {
  const { call } = await preview(t);
  const rows = async (query) => call('query_to_rows', { query });
  assert.deepEqual(await settle(rows('-notebook:Inbox')), {
    err: 'query_to_rows: -notebook: has no row in the builder: a filter cannot be inverted. Run the query as text, or drop the minus.',
  });
  assert.deepEqual(await settle(rows('notebook:Inbox notebook:"Web clips"')), {
    err: 'query_to_rows: the query holds two notebook: conditions (Inbox, Web clips), and the builder has one notebook filter.',
  });
  assert.ok((await settle(rows('notebook:Inbox notebook:INBOX'))).ok, 'the same notebook twice is one filter');
  const parsed = await rows('any: lisbon vienna "old town" -rain tram* intitle:plan title.near5:"a b" tag:visa tag:"home repair" created:day todo:TRUE encryption: trash:true stack:Personal');
  assert.equal(parsed.logic, 'or');
  assert.deepEqual(parsed.rows, [
    { field: 'everything', mode: 'any_word', value: 'lisbon vienna', negate: false },
    { field: 'everything', mode: 'phrase', value: 'old town', negate: false },
    { field: 'everything', mode: 'all_words', value: 'rain', negate: true },
    { field: 'everything', mode: 'prefix', value: 'tram', negate: false },
    { field: 'title', mode: 'all_words', value: 'plan', negate: false },
    { field: 'title', mode: 'near', value: 'a b', negate: false, distance: 5 },
  ]);
  assert.deepEqual(parsed.filters, {
    notebook: null, stack: 'Personal', tags: ['visa', 'home repair'], created: 'today', updated: null, resource: null, trash: true,
    source: null, sourceUrl: null, todo: 'true', encryption: true,
  });
  const split = await rows('alpha beta "g h" delta');
  assert.deepEqual(split.rows.map((r) => [r.mode, r.value]), [['all_words', 'alpha beta'], ['phrase', 'g h'], ['all_words', 'delta']]);
});

test('rows_to_query: terms, the OR refusal, and round trips', async (t) => {
  const { call } = await preview(t);
  const toQuery = (rows, logic, filters = noFilters()) => call('rows_to_query', { rows, logic, filters });
  assert.deepEqual(await settle(toQuery([row('title', 'all_words', 'a'), row('body', 'all_words', 'b')], 'or', { ...noFilters(), notebook: 'Inbox' })), {
    err: 'rows_to_query: Any criterion (OR) writes as any:, and any: would make the filters below alternatives too. Clear the filters, or switch to All criteria (AND).',
  });
  const cases = [
    [[row('everything', 'all_words', '  lisbon   plan ')], 'and', noFilters(), 'lisbon plan'],
    [[row('everything', 'any_word', 'lisbon vienna')], 'or', noFilters(), 'any: lisbon vienna'],
    [[row('everything', 'all_words', 'rain', { negate: true }), row('everything', 'phrase', 'old "town"'), row('everything', 'prefix', 'tram')], 'and', noFilters(), '-rain "old ""town""" tram*'],
    [[row('title', 'all_words', 'plan'), row('title', 'all_words', 'two words')], 'and', noFilters(), 'intitle:plan title.all_words:"two words"'],
    [[row('attachment_name', 'exact', 'invoice', { negate: true }), row('body', 'near', 'a b', { distance: 7 }), row('body', 'near', 'c d', { distance: 10 })], 'and', noFilters(), '-attachment.exact:"invoice" body.near7:"a b" body.near:"c d"'],
    [[row('everything', 'all_words', ''), row('title', 'any_word', 'x')], 'or', { ...noFilters(), notebook: 'Web clips', tags: ['visa', 'a b'], created: 'week-1', resource: 'image/*', source: 'web', sourceUrl: '*', todo: 'false', encryption: true, trash: true },
      'title.any_word:"x" notebook:"Web clips" tag:visa tag:"a b" created:week-1 resource:image/* source:web sourceurl:* todo:false encryption: trash:true'],
  ];
  for (const [rows, logic, filters, expected] of cases) assert.deepEqual(await toQuery(rows, logic, filters), { query: expected });

  // Query text → rows → query text gives the same text for representative queries.
  for (const query of ['lisbon plan', 'any: lisbon vienna', '-rain "old town" tram*', 'intitle:plan body.near7:"a b" notebook:Inbox tag:visa', 'title.regex:"(?i)^lis" trash:true']) {
    const { rows, logic, filters } = await call('query_to_rows', { query });
    assert.deepEqual(await toQuery(rows, logic, filters), { query }, query);
  }
});
