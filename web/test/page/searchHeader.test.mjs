// The search header, the search builder and new notes in Chromium under the production policy, on
// a fixture page that builds the main window's layout: against the preview back end (the demo
// vault) for the field, the popups, the syntax sheet, sort persistence, the builder and new notes,
// and under the fake shell for the builder's refusals and arguments, the notebook "My notebook",
// the sweep of empty notes and files turned into notes.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness({ fixtures: { searchProbe: 'fixtures/searchProbe.js' } });

const DEMO_VAULT = { 't4vlen.mock.vault': '/Users/demo/Documents/ORVIK Archive' };
const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 760 };

async function open(t, { query = '', viewport = DESKTOP, localStorage = {}, shell } = {}) {
  const session = await harness.open(t, { path: `/fixtures/searchProbe/${query}`, viewport, localStorage: { ...DEMO_VAULT, ...localStorage }, shell });
  await session.page.waitForSelector('#app[data-ready="yes"]');
  return session;
}

const heard = (page, topic) => page.evaluate((name) => probe.heard(name), topic);
const clearHeard = (page) => page.evaluate(() => probe.clear());
const toastText = (page) => page.evaluate(() => document.getElementById('toast')?.textContent ?? null);
const fieldValue = (page) => page.inputValue('.query-input');
const scopeShown = (page) =>
  page.evaluate(() => {
    const line = document.querySelector('.search-scope');
    return line.hidden ? null : document.querySelector('.search-scope-name').textContent;
  });

test('search field: the scope of a notebook query, Enter, history suggestions and the undo keys', { skip }, async (t) => {
  const { page } = await open(t);
  await page.waitForSelector('.note-card:not(.skeleton)');
  const query = 'notebook:"Dad""s ""old"" box" budget';
  await page.evaluate((q) => probe.publish('query', q), query);
  assert.equal(await scopeShown(page), 'In notebook: Dad"s "old" box');
  assert.equal(await fieldValue(page), 'budget');
  assert.equal(await page.getAttribute('.query-input', 'placeholder'), 'Search in this notebook');
  await clearHeard(page);
  await page.focus('.query-input');
  await page.keyboard.press('Enter');
  assert.deepEqual(await heard(page, 'query'), [query], 'Enter sends the whole query unchanged');

  // History: queries published become suggestions; an entry equal to the typed text is left out.
  for (const q of ['alpha plan', 'Alpha', 'beta']) await page.evaluate((text) => probe.publish('query', text), q);
  await page.evaluate((q) => probe.publish('query', q), 'tag:home milk');
  await page.fill('.query-input', 'alpha');
  await page.waitForSelector('.search-hist:not([hidden])');
  const rows = await page.$$eval('.hist-row .hist-q', (els) => els.map((el) => el.textContent));
  assert.ok(rows.includes('alpha plan'), JSON.stringify(rows));
  assert.ok(!rows.some((r) => r.toLowerCase() === 'alpha'), JSON.stringify(rows));
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.textContent('.hist-row.active .hist-q'), rows[0]);
  await clearHeard(page);
  await page.click(`.hist-row:has-text("alpha plan")`);
  assert.deepEqual(await heard(page, 'query'), ['alpha plan'], 'the suggestion replaces the scope too');
  assert.equal(await scopeShown(page), null);
  assert.equal(await page.isHidden('.search-hist'), true);

  // Forgetting an entry removes it from the suggestions.
  await page.fill('.query-input', 'alp');
  await page.waitForSelector('.search-hist:not([hidden])');
  await page.click('.hist-row:has-text("alpha plan") .hist-x');
  const left = await page.$$eval('.hist-row .hist-q', (els) => els.map((el) => el.textContent));
  assert.ok(!left.includes('alpha plan'), JSON.stringify(left));

  // Cmd/Ctrl+Z in the field stays with the field; outside fields it undoes the last library action.
  await page.evaluate(() => probe.pushUndo('Move 1 note'));
  await page.focus('.query-input');
  await page.keyboard.press('Control+z');
  assert.deepEqual(await page.evaluate(() => [probe.canUndo(), probe.canRedo()]), [true, false]);
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('Control+z');
  await page.waitForFunction(() => probe.canRedo());
  assert.equal(await page.evaluate(() => probe.canUndo()), false);
  await page.keyboard.press('Control+Shift+z');
  await page.waitForFunction(() => probe.canUndo());

  // "/" reaches the field from outside it.
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('query-input')), true);

  // Docked into the sidebar; with the sidebar collapsed the box stands in the list column's bar.
  const where = () => page.evaluate(() => {
    const box = document.querySelector('.search-box');
    return { sidebar: !!box.closest('.sidebar'), bar: !!box.closest('.search-bar'), docked: box.classList.contains('docked') };
  });
  assert.deepEqual(await where(), { sidebar: true, bar: false, docked: true });
  await page.evaluate(() => {
    document.body.classList.add('sidebar-collapsed');
    probe.publish('layout');
  });
  assert.deepEqual(await where(), { sidebar: false, bar: true, docked: false });
});

test('phone layout: the field in the header, clearing a scoped query publishes the scope alone once', { skip }, async (t) => {
  const session = await open(t, { viewport: PHONE });
  const { page } = session;
  await page.waitForSelector('.note-card:not(.skeleton)');
  assert.equal(await page.evaluate(() => !!document.querySelector('.hdr-search .query-input')), true, 'the field moved into the header');
  await page.evaluate(() => probe.publish('query', 'tag:home milk'));
  assert.equal(await scopeShown(page), 'With tag: home');
  assert.equal(await page.evaluate(() => document.querySelector('.list-header').nextElementSibling.className), 'search-scope');
  await clearHeard(page);
  await page.focus('.query-input');
  await page.click('.search-clear');
  assert.deepEqual(await heard(page, 'query'), ['tag:home']);
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('query-input')), true, 'the field keeps the focus');
  await page.fill('.query-input', 'bread');
  await page.click('.search-clear');
  assert.deepEqual(await heard(page, 'query'), ['tag:home'], 'clearing again publishes nothing');
  assert.equal(await fieldValue(page), '');
  await page.evaluate(() => document.activeElement.blur());
  await session.screenshot('search-header-phone');

  // A short list leaves room: the big buttons and the robot stand under the rows, the floating
  // button gives way.
  await page.evaluate(() => probe.publish('query', 'intitle:"Boiler service"'));
  await page.waitForFunction(() => document.body.classList.contains('phone-few'));
  await page.waitForFunction(() => getComputedStyle(document.querySelector('.phone-robot')).display !== 'none');
  assert.deepEqual(await page.evaluate(() => [
    getComputedStyle(document.querySelector('.phone-new')).display !== 'none',
    getComputedStyle(document.querySelector('.fab-new')).display,
  ]), [true, 'none']);
  await session.screenshot('search-phone-few');

  // The header's More and Menu buttons.
  await page.click('.search-more');
  assert.deepEqual(await page.$$eval('.tb-pop .menu-item', (els) => els.map((el) => [el.textContent, el.disabled])), [
    ['Undo', true], ['Redo', true], ['Builder', false], ['Syntax', false], ['Save search', false], ['Export results', false],
  ]);
  await page.click('.search-more');
  await page.click('.header .menu-btn');
  const menu = await page.$$eval('.ctx-menu .ctx-item', (els) => els.map((el) => [el.querySelector('.ctx-label')?.textContent ?? el.textContent, el.classList.contains('disabled')]));
  assert.deepEqual(menu, [
    ['Select', false], ['Select all', false], ['Undo', true], ['Redo', true], ['Sort', false], ['Filter', false],
    ['Search builder', false], ['Save search', false], ['Export results', false],
  ]);

  // Back on the desktop the field returns to the search box.
  await page.setViewportSize(DESKTOP);
  await page.waitForFunction(() => !!document.querySelector('.search-box .search-row .query-input'));
  assert.equal(await page.evaluate(() => document.querySelector('.hdr-search').children.length), 0);
});

test('popups one at a time, the Filter mark, the Sort choice kept over a reload, Save search and the syntax sheet', { skip }, async (t) => {
  const session = await open(t);
  const { page } = session;
  await page.waitForSelector('.note-card:not(.skeleton)');
  await page.click('.list-sort');
  await page.click('.tb-pop .menu-item:has-text("Title")');
  await page.click('.list-sort');
  await page.click('.tb-pop .menu-item:has-text("Oldest first")');
  assert.equal(await page.evaluate(() => document.querySelectorAll('.tb-pop').length), 0, 'choosing closes the popup');
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('t4vlen.sort'), localStorage.getItem('t4vlen.desc')]), ['title', '0']);
  await page.reload();
  await page.waitForSelector('#app[data-ready="yes"]');
  assert.deepEqual(await page.evaluate(() => [probe.uiState.sort, probe.uiState.desc]), ['title', false]);
  await page.click('.list-sort');
  const marked = await page.$$eval('.tb-pop .menu-item.active', (els) => els.map((el) => el.textContent));
  assert.deepEqual(marked, ['✓ Title', '✓ Oldest first']);
  await page.click('.list-filter');
  assert.equal(await page.evaluate(() => document.querySelectorAll('.tb-pop').length), 1, 'one popup at a time');
  await page.click('.list-filter');
  assert.equal(await page.evaluate(() => document.querySelectorAll('.tb-pop').length), 0, 'the open popup\'s button closes it');

  // The Empty Trash button stands only in the Trash view.
  assert.equal(await page.isHidden('.list-header .empty-trash'), true);
  await page.click('.list-filter');
  await page.click('.tb-pop .menu-item:has-text("Trash")');
  assert.equal(await page.isVisible('.list-header .empty-trash'), true);
  await page.evaluate(() => probe.publish('query', 'todo:false'));
  assert.equal(await page.isHidden('.list-header .empty-trash'), true);
  await page.click('.list-filter');
  assert.deepEqual(await page.$$eval('.tb-pop .menu-item.active', (els) => els.map((el) => el.textContent)), ['✓ Open checkboxes']);
  await clearHeard(page);
  await page.click('.tb-pop .menu-item:has-text("With PDFs")');
  assert.deepEqual(await heard(page, 'query'), ['resource:application/pdf']);

  // Save search: an empty query is refused, a named one is stored.
  await page.fill('.query-input', '');
  await page.evaluate(() => probe.publish('query', ''));
  await page.click('.search-row2 button:has-text("Save search")');
  assert.equal(await toastText(page), 'Type a query first');
  await page.fill('.query-input', 'intitle:budget');
  await page.click('.search-row2 button:has-text("Save search")');
  assert.equal(await page.inputValue('.modal .field'), 'intitle:budget');
  await page.fill('.modal .field', 'Budgets');
  await page.click('.modal button[type="submit"]');
  await page.waitForFunction(() => document.getElementById('toast')?.textContent === '✓ Search saved');
  assert.ok(await page.evaluate(() => probe.uiState.searches.some((s) => s.name === 'Budgets' && s.query === 'intitle:budget')));

  // The syntax sheet opens above the docked box, appends a row's first example, hides on a press outside.
  await page.fill('.query-input', 'milk');
  await page.click('.syntax-btn');
  const placed = await page.evaluate(() => {
    const sheet = document.querySelector('.cheatsheet').getBoundingClientRect();
    const box = document.querySelector('.search-box').getBoundingClientRect();
    return { above: Math.round(box.top - sheet.bottom), width: Math.round(sheet.width), docked: document.querySelector('.search-box').classList.contains('docked') };
  });
  assert.deepEqual(placed, { above: 4, width: 520, docked: true });
  await session.screenshot('search-syntax-sheet');
  await page.click('.cs-row:has-text("created:day-7")');
  assert.equal(await fieldValue(page), 'milk created:day-7');
  await page.mouse.click(1000, 400);
  assert.equal(await page.isHidden('.cheatsheet'), true);
});

test('search builder in the preview: last time\'s rows after a reload, both error lines, Also chips, Search', { skip }, async (t) => {
  const session = await open(t);
  const { page } = session;
  await page.waitForSelector('.note-card:not(.skeleton)');
  await page.click('.sb-open');
  await page.waitForSelector('.sb-panel');
  assert.equal(await page.isDisabled('.sb-row .sb-pm:has-text("−")'), true, 'the last line cannot be removed');
  assert.equal(await page.getAttribute('.sb-row .sb-pm:has-text("−")', 'title'), 'The last line stays');
  await page.fill('.sb-value', 'review');
  await page.click('.sb-row .sb-pm:has-text("+")');
  await page.locator('.sb-value').nth(1).fill('inbox');
  await page.locator('.sb-field').nth(1).selectOption('title');
  assert.equal(await page.locator('.sb-badge').nth(1).textContent(), 'TTL');
  await page.keyboard.press('Escape');
  assert.equal(await page.$('.sb-overlay'), null);

  await page.reload();
  await page.waitForSelector('#app[data-ready="yes"]');
  await page.evaluate(() => probe.publish('query', ''));
  await page.click('.sb-open');
  const values = await page.$$eval('.sb-value', (els) => els.map((el) => el.value));
  assert.deepEqual(values, ['review', 'inbox'], 'the rows of last time, after a restart');

  // A text the back end cannot turn into rows keeps those rows and says so.
  await page.keyboard.press('Escape');
  await page.evaluate(() => probe.publish('query', '-created:year'));
  await page.click('.sb-open');
  await page.waitForSelector('.sb-error');
  const errors = await page.$$eval('.sb-error', (els) => els.map((el) => el.textContent));
  assert.equal(errors.length, 2, JSON.stringify(errors));
  assert.match(errors[0], /^⚠ /);
  assert.equal(errors[1], '⚠ The lines below are the ones from last time; the search field still holds -created:year.');
  assert.deepEqual(await page.$$eval('.sb-value', (els) => els.map((el) => el.value)), ['review', 'inbox']);
  await page.click('.sb-close');

  // todo: from a text query shows as an Also chip, survives Show as text, and can only be dropped.
  await page.evaluate(() => probe.publish('query', 'milk todo:false'));
  await page.click('.sb-open');
  await page.waitForFunction(() => document.querySelector('.sb-value')?.value === 'milk');
  assert.deepEqual(await page.$$eval('.sb-extra .chip', (els) => els.map((el) => el.firstChild.textContent)), ['todo:false']);
  await page.click('.sb-foot button:has-text("Show as text")');
  await page.waitForSelector('.sb-text:not([hidden])');
  assert.match(await page.inputValue('.sb-textarea'), /todo:false/);
  await session.screenshot('search-builder');
  await page.click('.sb-extra .chip-x');
  assert.equal(await page.isHidden('.sb-extra'), true);
  await page.click('.sb-foot button:has-text("Show as text")');
  await page.waitForFunction(() => !document.querySelector('.sb-textarea').value.includes('todo:'));
  assert.equal(await page.inputValue('.sb-textarea'), 'milk');

  // Search hands the rows to the list; the title says so.
  await clearHeard(page);
  await page.click('.sb-foot button:has-text("Search")');
  await page.waitForFunction(() => !document.querySelector('.sb-overlay'));
  const [advanced] = await heard(page, 'advanced');
  assert.equal(advanced.q.rows[0].value, 'milk');
  assert.equal(advanced.text, 'milk');
  await page.waitForFunction(() => document.querySelector('.list-title').textContent === 'Builder results');
  assert.equal(await page.getAttribute('.list-title', 'title'), '1 condition, all of them');
});

test('search builder under the fake shell: the check before Search, its refusal, near distance, recent notes, custom dates, nothing to save', { skip }, async (t) => {
  const shell = {
    answers: {
      notebooks_list: [{ id: 'nb1', name: 'Inbox', stack: null, count: 0 }], tags_list: [], searches_list: [], favorites_list: [],
      search: { total: 0, items: [] }, search_history_list: [], search_history_add: null,
      rows_to_query: { query: '' },
    },
    errors: { search_advanced: 'invalid regular expression: ([' },
  };
  const session = await open(t, { shell, localStorage: { 't4vlen.searchBuilder': JSON.stringify({ rows: [{ mode: 'near', value: 'a b', distance: 'x' }, { mode: 'phrase', value: 'c d', distance: 7 }] }) } });
  const { page } = session;
  await page.click('.sb-open');
  await page.waitForSelector('.sb-panel');
  await page.selectOption('.sb-scope-kind', 'recent');
  const changed = page.locator('.sb-filter:has(.sb-flabel:text-is("Changed")) select');
  assert.equal(await changed.isDisabled(), true);
  assert.equal(await changed.inputValue(), 'day-30');
  const created = page.locator('.sb-filter:has(.sb-flabel:text-is("Created")) select');
  await created.selectOption('custom');
  await page.fill('.sb-filter:has(.sb-flabel:text-is("Created")) .sb-date', '2024-03-05');
  await page.click('.sb-foot button:has-text("Search")');
  await page.waitForSelector('.sb-error');
  assert.deepEqual(await page.$$eval('.sb-error', (els) => els.map((el) => el.textContent)), ['⚠ invalid regular expression: (['], 'the refusal stays in the panel');
  assert.notEqual(await page.$('.sb-overlay'), null);
  const [check] = (await session.shell.calls()).filter((c) => c.cmd === 'search_advanced');
  assert.deepEqual([check.args.offset, check.args.limit], [0, 1]);
  assert.deepEqual(check.args.rows, [
    { field: 'everything', mode: 'near', value: 'a b', negate: false, distance: 10 },
    { field: 'everything', mode: 'phrase', value: 'c d', negate: false },
  ]);
  assert.equal(check.args.filters.updated, 'day-30');
  assert.equal(check.args.filters.created, '20240305');
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('t4vlen.searchBuilder'))).created, '20240305');
  assert.deepEqual((await session.shell.calls()).filter((c) => c.cmd === 'rows_to_query'), [], 'nothing runs after a refused check');

  // Save search with nothing set says so and sends nothing.
  await page.click('.sb-clear');
  await page.click('.sb-foot button:has-text("Save search")');
  await page.waitForFunction(() => document.querySelectorAll('.sb-error').length === 1);
  assert.equal(await page.textContent('.sb-error'), '⚠ There is nothing to save yet: every line is empty and no filter is set.');
  assert.equal((await session.shell.calls()).filter((c) => c.cmd === 'search_save').length, 0);
  assert.equal(await page.$('.modal'), null);
});
