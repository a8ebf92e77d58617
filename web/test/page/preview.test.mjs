// The preview back end in Chromium under the production policy, reached through the wrappers as the
// page reaches it: the demo encrypted notebooks with their open period (on the page's own clock),
// the manual vault in each language and its setup state, and the builder's guard and conversions.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness({ fixtures: { previewWrappers: 'fixtures/previewWrappers.js' } });

const FIXTURE = '/fixtures/previewWrappers/';

async function openFixture(t, query = '', options = {}) {
  const session = await harness.open(t, { path: `${FIXTURE}${query}`, ...options });
  assert.equal(await session.page.textContent('#app'), 'ready');
  return session;
}

test('with ?secure the first demo notebook opens with the demo password and closes after some minutes', { skip }, async (t) => {
  const session = await openFixture(t, '?secure');
  await session.page.clock.install();
  await session.page.reload();
  const opened = await session.page.evaluate(async () => {
    const { secure } = window;
    const [first, second] = await secure.secureList();
    const before = await secure.secureNotes(first.id).catch((e) => String(e));
    const wrong = await secure.secureOpen(first.id, 'lantern4400').catch((e) => String(e));
    await secure.secureOpen(first.id, 'lantern4417');
    const notes = await secure.secureNotes(first.id, { sort: 'title', desc: false });
    window.showList('Encrypted notebooks (preview)', [
      { name: `${first.name} — open`, items: notes.map((n) => `${n.title} · ${n.tags.join(', ')}`) },
      { name: `${second.name} — locked`, items: [] },
    ]);
    return { first, before, wrong, titles: notes.map((n) => n.title) };
  });
  assert.equal(opened.first.name, 'Private');
  assert.equal(opened.before, `SECURE_LOCKED:${opened.first.id}`);
  assert.equal(opened.wrong, 'wrong password');
  assert.deepEqual(opened.titles, ['Account numbers', 'Medical notes', 'Passport scan list']);
  await session.screenshot('preview-secure-notebook');

  await session.page.clock.fastForward('06:00');
  const later = await session.page.evaluate(async (id) => {
    const error = await window.secure.secureNotes(id).then(() => null, (e) => e);
    return { error: String(error), found: window.secure.lockedNotebookOf(error), list: (await window.secure.secureList()).map((nb) => nb.open) };
  }, opened.first.id);
  assert.deepEqual(later, { error: `SECURE_LOCKED:${opened.first.id}`, found: opened.first.id, list: [false, false] });
});

test('with ?demo=manual the manual vault comes in the stored language; with setup=1 no vault is open', { skip }, async (t) => {
  const expected = {
    en: ['Kitchen renovation', 'Personal'],
    ro: ['Renovarea bucătăriei', 'Personal'],
    ru: ['Ремонт кухни', 'Личное'],
  };
  for (const [lang, [title, notebook]] of Object.entries(expected)) {
    const session = await openFixture(t, '?demo=manual', { localStorage: { 'orvik.lang': lang } });
    const seen = await session.page.evaluate(async () => {
      const { api } = window;
      const vault = await api.vaultGet();
      const found = await api.searchNotes('', 'updated', true, 0, 20);
      const notebooks = await api.notebooksList();
      const pdf = (await api.noteGet(found.items[0].id)).resources.find((r) => r.mime === 'application/pdf');
      const pdfUrl = await api.blobPath(pdf.sha256);
      // The address is relative to the built pages (web/dist), above the fixture's folder.
      const pdfHead = await fetch(new URL(pdfUrl, `${location.origin}/`)).then((r) => r.text()).then((text) => text.slice(0, 5));
      window.showList(found.items[0].title, notebooks.map((nb) => ({
        name: nb.name, items: found.items.filter((n) => n.notebook === nb.id).map((n) => n.title),
      })));
      return { vault: vault.path, total: found.total, first: found.items[0].title, notebook: notebooks[0].name, pdfHead };
    });
    assert.deepEqual(seen, { vault: '/Users/demo/Documents/ORVIK Archive', total: 12, first: title, notebook, pdfHead: '%PDF-' }, lang);
    if (lang === 'ru') await session.screenshot('preview-manual-vault-ru');
  }
  const setup = await openFixture(t, '?demo=manual&setup=1');
  assert.deepEqual(await setup.page.evaluate(() => window.api.vaultGet()), { path: null });
});

test('the builder: the guard with ?bulk=20000 and without, and the conversions that refuse', { skip }, async (t) => {
  const ask = (session) => session.page.evaluate(async () => {
    const { api } = window;
    const filters = api.emptyFilters();
    const builder = { rows: [{ field: 'everything', mode: 'regex', value: '(?i)a|b', negate: false }], logic: 'and', filters };
    const run = (p) => p.then((ok) => ({ ok }), (err) => ({ err: String(err) }));
    const searched = await run(api.searchAdvanced(builder, 'updated', true, 0, 1));
    return {
      searched: searched.err || searched.ok.total,
      inverted: (await run(api.queryToRows('-notebook:Inbox'))).err,
      or: (await run(api.rowsToQuery({
        rows: [{ field: 'title', mode: 'all_words', value: 'lisbon', negate: false }, { field: 'body', mode: 'all_words', value: 'plan', negate: false }],
        logic: 'or',
        filters: { ...filters, notebook: 'Travel' },
      }))).err,
    };
  });
  const bulk = await ask(await openFixture(t, '?bulk=20000'));
  assert.deepEqual(bulk, {
    searched: 'search_advanced: row 1 (regex) gives no word to narrow the search, so 20,029 notes would be read, and the limit is 20,000. Add a word to the row, a second row, or a filter below.',
    inverted: 'query_to_rows: -notebook: has no row in the builder: a filter cannot be inverted. Run the query as text, or drop the minus.',
    or: 'rows_to_query: Any criterion (OR) writes as any:, and any: would make the filters below alternatives too. Clear the filters, or switch to All criteria (AND).',
  });
  const plain = await ask(await openFixture(t));
  assert.equal(plain.searched, 29);
});
