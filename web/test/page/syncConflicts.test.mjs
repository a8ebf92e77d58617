// The header's conflicts button and the sync conflicts dialog under the production policy: in the
// preview's conflict states (its in-page back end), and in the main window's layout with the fake
// shell for what the preview cannot show (the arguments sent, refusals, failures, hostile titles).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness({ fixtures: { layoutProbe: 'fixtures/layoutProbe.js' } });

const rows = (page) => page.$$eval('.conflicts-modal .conflict-row', (list) => list.map((row) => ({
  from: [...row.querySelectorAll('.conflict-from')].map((el) => el.textContent),
  titles: [...row.querySelectorAll('.conflict-title')].map((el) => el.textContent),
  note: row.querySelector('.conflict-note').textContent,
  enabled: [...row.querySelectorAll('button')].map((b) => !b.disabled),
})));
const toastIs = (page, text) => page.waitForFunction((t) => document.getElementById('toast')?.textContent === t, text);
const pressIn = (page, index, label) => page.click(`.conflicts-modal .conflict-row:nth-child(${index + 1}) button:text-is("${label}")`);

// ---- The preview ----

async function openPreview(t, state) {
  const session = await harness.open(t, { path: `/index.html?demo=manual&${state}` });
  await session.page.waitForFunction(() => document.getElementById('sync-conflicts')?.hidden === false);
  return session;
}

test('?conflicts: the button with its count and tooltip; two rows; taking the other version of both closes the dialog', { skip }, async (t) => {
  const session = await openPreview(t, 'conflicts');
  const { page } = session;
  assert.equal(await page.textContent('#sync-conflicts'), '⚠ 2 sync conflicts');
  assert.equal(await page.getAttribute('#sync-conflicts', 'title'), 'Two versions of the same note: click to choose');
  await page.click('#sync-conflicts');
  await page.waitForSelector('.conflicts-modal .conflict-row');
  assert.equal(await page.textContent('.conflicts-modal .modal-title'), 'Sync conflicts');
  const shown = await rows(page);
  assert.equal(shown.length, 2);
  assert.deepEqual(shown.map((r) => r.from[0]), ['This device', 'This device']);
  assert.match(shown[0].from[1], /^From MacBook Air, \S.+\d/);
  assert.match(shown[1].from[1], /^From iPhone, \S.+\d/);
  for (const row of shown) assert.equal(row.note, "The other version stays in the note's history and can be restored there.");
  await session.screenshot('sync-conflicts-dialog');

  await pressIn(page, 0, 'Take the other version');
  await page.waitForFunction(() => document.querySelectorAll('.conflicts-modal .conflict-row').length === 1);
  await pressIn(page, 0, 'Take the other version');
  await toastIs(page, '✓ No sync conflicts left');
  await page.waitForFunction(() => !document.querySelector('.conflicts-modal') && document.getElementById('sync-conflicts').hidden);
});

test('?conflictpw: the password window; Cancel enables the row; a password resolves it', { skip }, async (t) => {
  const session = await openPreview(t, 'conflictpw');
  const { page } = session;
  await page.click('#sync-conflicts');
  await page.waitForSelector('.conflicts-modal .conflict-row');
  await pressIn(page, 0, 'Take the other version');
  await page.waitForFunction(() => document.querySelector('.modal-overlay:last-child .modal-title')?.textContent === 'Password of the other version');
  assert.equal(await page.getAttribute('.modal-overlay:last-child input[type="password"]', 'placeholder'), 'Password');
  await page.click('.modal-overlay:last-child button.secondary');
  await page.waitForFunction(() => document.querySelectorAll('.modal-overlay').length === 1);
  assert.deepEqual((await rows(page))[0].enabled, [true, true]);
  assert.equal(await page.evaluate(() => document.getElementById('toast')?.classList.contains('show') ?? false), false, 'nothing more was sent: no refusal shown');

  await pressIn(page, 0, 'Take the other version');
  await page.waitForSelector('.modal-overlay:last-child input[type="password"]');
  await page.fill('.modal-overlay:last-child input[type="password"]', 'x');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelectorAll('.conflicts-modal .conflict-row').length === 1);
});

test('?conflictfiles and ?conflictdamaged: the consent with its count; the damaged attachments toast', { skip }, async (t) => {
  await t.test('files', async (t) => {
    const session = await openPreview(t, 'conflictfiles');
    const { page } = session;
    await page.click('#sync-conflicts');
    await page.waitForSelector('.conflicts-modal .conflict-row');
    await pressIn(page, 0, "Keep this device's version");
    await page.waitForFunction(() => document.querySelector('.modal-overlay:last-child .modal-title')?.textContent === 'Resolve anyway?');
    assert.equal(await page.textContent('.modal-overlay:last-child .modal-text'),
      '2 attachments of the discarded version are not on this device. The copy in Trash will be kept without them.');
    await page.click('.modal-overlay:last-child button:text-is("Resolve anyway")');
    await page.waitForFunction(() => document.querySelectorAll('.conflicts-modal .conflict-row').length === 1);
  });
  await t.test('damaged', async (t) => {
    const session = await openPreview(t, 'conflictdamaged');
    const { page } = session;
    await page.click('#sync-conflicts');
    await page.waitForSelector('.conflicts-modal .conflict-row');
    await pressIn(page, 0, 'Take the other version');
    await toastIs(page, '1 attachments of the discarded version could not be read and were not kept');
    assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('err')), true);
  });
});

// ---- The fake shell ----

const META = { notebooks_list: [], tags_list: [], searches_list: [], favorites_list: [], search: { total: 0, items: [] } };
const PW_REFUSAL = 'this version of the note has its own password; enter it to keep a copy in Trash';
const CONFLICTS = [
  { path: 'notes/ab/n1/note.conflict-laptop-1.json', noteId: 'n1', device: 'laptop', at: 1700000000000,
    mine: { title: 'Plan', text: 'Text of plan.', locked: false }, other: { title: '<img src=x onerror="window.ran=1">', text: '', locked: true } },
  { path: 'notes/cd/n2/note.conflict-phone-2.json', noteId: 'n2', device: 'phone', at: 0,
    mine: { title: '', text: null, locked: false }, other: { title: 'B', text: 'other text', locked: false } },
];

async function openShell(t, answers, route) {
  const session = await harness.open(t, {
    path: '/fixtures/layoutProbe/',
    shell: { answers: { ...META, conflicts_tidy: 0, conflicts_list: CONFLICTS.map(({ path, noteId }) => ({ path, noteId })), conflicts_detail: CONFLICTS, ...answers } },
  });
  const { page } = session;
  await page.waitForSelector('#app[data-ready="yes"]');
  if (route) await page.evaluate(route);
  return session;
}
const resolveCalls = async (shell) => (await shell.calls()).filter((c) => c.cmd === 'conflict_resolve').map((c) => c.args);

test('the rows as text: hostile titles, locked and empty versions; one dialog for two presses; Escape closes and counts again', { skip }, async (t) => {
  const session = await openShell(t, {});
  const { page, shell } = session;
  await shell.emit('sync-changed', {});
  await page.waitForFunction(() => document.getElementById('sync-conflicts').textContent === '⚠ 2 sync conflicts');
  // A second press while the dialog loads opens no second one.
  await page.evaluate(() => {
    document.getElementById('sync-conflicts').click();
    document.getElementById('sync-conflicts').click();
  });
  await page.waitForSelector('.conflicts-modal .conflict-row');
  assert.equal(await page.evaluate(() => document.querySelectorAll('.conflicts-modal').length), 1);
  assert.equal((await shell.calls()).filter((c) => c.cmd === 'conflicts_detail').length, 1);
  const shown = await rows(page);
  assert.deepEqual(shown[0].titles, ['Plan', '<img src=x onerror="window.ran=1">']);
  assert.deepEqual(shown[0].from, ['This device', `From laptop, ${await page.evaluate(() => new Date(1700000000000).toLocaleString('en', { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' }))}`]);
  assert.equal(shown[0].note, 'The other version goes to Trash as a separate note.');
  assert.deepEqual(shown[1].titles, ['Untitled', 'B']);
  assert.deepEqual(shown[1].from, ['This device', 'From phone, ']);
  const texts = await page.$$eval('.conflict-text', (list) => list.map((el) => el.textContent));
  assert.deepEqual(texts, ['Text of plan.', '🔒 Encrypted note', '—', 'other text']);
  assert.equal(await page.evaluate(() => document.querySelectorAll('.conflicts-modal img').length + (window.ran ? 1 : 0)), 0, 'nothing became markup or ran');

  const listed = (await shell.calls()).filter((c) => c.cmd === 'conflicts_list').length;
  await page.evaluate(() => window.probe.heard());
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.conflicts-modal'));
  await page.waitForFunction((n) => window.__fakeShell.calls().filter((c) => c.cmd === 'conflicts_list').length > n, listed);
  await page.waitForFunction(() => window.probe.heard().includes('refresh'));
});

test('refusals: another one leaves the row usable with an error toast; a second password refusal is a toast, not a prompt', { skip }, async (t) => {
  const session = await openShell(t, {}, () => {
    window.__fakeShellRoute = (name, args) => {
      if (name !== 'conflict_resolve') return undefined;
      if (args.path.includes('n2')) return Promise.reject('the note file cannot be written');
      return Promise.reject('this version of the note has its own password; enter it to keep a copy in Trash');
    };
  });
  const { page, shell } = session;
  await shell.emit('sync-changed', {});
  await page.waitForFunction(() => !document.getElementById('sync-conflicts').hidden);
  await page.click('#sync-conflicts');
  await page.waitForSelector('.conflicts-modal .conflict-row');

  await pressIn(page, 1, 'Take the other version');
  await toastIs(page, 'the note file cannot be written');
  await page.waitForFunction(() => [...document.querySelectorAll('.conflict-row:nth-child(2) button')].every((b) => !b.disabled));
  assert.equal((await rows(page)).length, 2);

  await pressIn(page, 0, 'Take the other version');
  await page.waitForSelector('.modal-overlay:last-child input[type="password"]');
  await page.fill('.modal-overlay:last-child input[type="password"]', 'wrong');
  await page.keyboard.press('Enter');
  await toastIs(page, PW_REFUSAL);
  assert.equal(await page.evaluate(() => document.querySelectorAll('input[type="password"]').length), 0, 'no second prompt');
  const sent = (await resolveCalls(shell)).filter((args) => args.path.includes('n1'));
  assert.deepEqual(sent, [
    { path: CONFLICTS[0].path, take: true },
    { path: CONFLICTS[0].path, take: true, password: 'wrong' },
  ]);
  assert.deepEqual((await rows(page))[0].enabled, [true, true]);
});

test('the consent to lose attachments sends allowLost; the last row closes the dialog', { skip }, async (t) => {
  const session = await openShell(t, { conflicts_detail: [CONFLICTS[1]] }, () => {
    window.__fakeShellRoute = (name, args) => {
      if (name !== 'conflict_resolve') return undefined;
      return args.allowLost ? { damaged: 0 } : Promise.reject('attachments of the other version are not on this device: 3');
    };
  });
  const { page, shell } = session;
  await page.evaluate(() => window.probe.heard());
  await page.evaluate(() => document.getElementById('sync-conflicts').click());
  await page.waitForSelector('.conflicts-modal .conflict-row');
  await pressIn(page, 0, "Keep this device's version");
  await page.waitForFunction(() => document.querySelector('.modal-overlay:last-child .modal-text')?.textContent.startsWith('3 attachments'));
  await page.click('.modal-overlay:last-child button:text-is("Resolve anyway")');
  await toastIs(page, '✓ No sync conflicts left');
  await page.waitForFunction(() => !document.querySelector('.modal-overlay'));
  assert.deepEqual(await resolveCalls(shell), [
    { path: CONFLICTS[1].path, take: false },
    { path: CONFLICTS[1].path, take: false, allowLost: true },
  ]);
  await page.waitForFunction(() => window.probe.heard().includes('refresh'));
});

test('a failing tidy is the error toast without a dialog; copies without a note keep the button hidden', { skip }, async (t) => {
  const session = await openShell(t, { conflicts_list: [{ path: 'vault.json.conflict-x', noteId: null }, { path: 'notebooks/a.conflict', noteId: '' }] });
  const { page, shell } = session;
  await shell.emit('sync-changed', {});
  await page.waitForFunction(() => window.__fakeShell.calls().some((c) => c.cmd === 'conflicts_list'));
  assert.equal(await page.evaluate(() => document.getElementById('sync-conflicts').hidden), true);

  await shell.fail('conflicts_tidy', 'the vault folder cannot be read');
  await page.evaluate(() => document.getElementById('sync-conflicts').click());
  await toastIs(page, 'the vault folder cannot be read');
  assert.equal(await page.$('.conflicts-modal'), null);
  assert.equal((await shell.calls()).some((c) => c.cmd === 'conflicts_detail'), false);
});

test('nothing left to resolve when the dialog would open: the toast instead, and the button counts again', { skip }, async (t) => {
  const session = await openShell(t, {});
  const { page, shell } = session;
  await shell.emit('sync-changed', {});
  await page.waitForFunction(() => document.getElementById('sync-conflicts').textContent === '⚠ 2 sync conflicts');
  // Another device's resolution came first: the copies are gone by the press.
  await shell.answer('conflicts_detail', []);
  await shell.answer('conflicts_list', []);
  await page.click('#sync-conflicts');
  await toastIs(page, '✓ No sync conflicts left');
  await page.waitForFunction(() => document.getElementById('sync-conflicts').hidden);
  assert.equal(await page.$('.conflicts-modal'), null);
});
