// The main page's boot in Chromium under the production policy: the vault search with each of its
// setup-screen messages, the setup screen's folder choice, the layout that follows, a metadata
// failure that leaves the window usable, the accessible names and the test hooks that stay quiet.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { closeWelcome } from './support/demoNote.mjs';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness();

const VAULT = '/home/user/Notes';
const OPENED = { path: VAULT, notes: 3, notebooks: 1, tags: 0 };
const A_VAULT = { exists: true, isVault: true, notes: 3, writable: true, error: null };
const META = { notebooks_list: [], tags_list: [], searches_list: [], favorites_list: [] };
// The note list's first page, which it asks for once the layout is built.
const LIST = { search: { total: 0, items: [] } };
const SETTLED = { ...META, ...LIST, vault_get: { path: VAULT }, vault_probe: A_VAULT, vault_open: OPENED, index_sync: { scanned: 3, updated: 0, removed: 0, conflicts: 0, ms: 1, errors: 0 } };

async function layoutShape(page) {
  return page.evaluate(() => {
    const app = document.getElementById('app');
    const header = app.querySelector(':scope > header.header');
    const main = app.querySelector(':scope > .main');
    return {
      top: [...app.children].map((el) => `${el.tagName.toLowerCase()}.${el.className}`),
      header: header && [...header.children].map((el) => el.className || el.tagName.toLowerCase()),
      actions: header && [...header.querySelector('.hdr-actions').children].map((el) => el.className.split(' ')[0]),
      columns: main && [...main.children].map((el) => `${el.tagName.toLowerCase()}.${el.className}`),
      screen: document.body.dataset.screen,
    };
  });
}

// The back end's commands, without the window plumbing the settings send at load.
const commands = (calls) => calls.filter((c) => !c.cmd.startsWith('plugin:window|'));

const EXPECTED_TOP = ['header.header', 'div.main', 'div.drawer-backdrop', 'div.drawer-grip'];
const EXPECTED_COLUMNS = ['aside.sidebar', 'div.splitter', 'section.list-col', 'div.splitter', 'section.note-col'];

// A held command has been called and waits for the test.
const waitUntilHeld = (page, cmd) => page.waitForFunction((name) => window.__fakeShell.waiting(name) > 0, cmd);

function setupMessage(page) {
  return page.evaluate(() => {
    const msg = document.querySelector('.setup .setup-msg');
    return msg && !msg.hidden ? msg.textContent : null;
  });
}

test('preview with cleared storage: the setup screen, the demo vault chosen into the layout, a reload straight into it', { skip }, async (t) => {
  const session = await harness.open(t);
  const { page } = session;
  await page.waitForSelector('.setup .logo.big');
  assert.equal(await setupMessage(page), null);
  assert.deepEqual(await page.$$eval('.setup .logo.big > *', (els) => els.map((el) => el.className || el.tagName.toLowerCase())), ['span', 'version', 'logo-mascot']);
  await session.screenshot('boot-preview-setup');

  await page.click('.setup-choose');
  await page.waitForSelector('header.header');
  await closeWelcome(page);
  const shape = await layoutShape(page);
  assert.deepEqual(shape.top, EXPECTED_TOP);
  assert.deepEqual(shape.columns, EXPECTED_COLUMNS);
  assert.deepEqual(shape.header, ['logo', 'grow', 'conflicts backup-warn', 'conflicts', 'server-sync', 'activity', 'btn secondary small sync-btn has-icon', 'sync-status', 'hdr-actions']);
  assert.deepEqual(shape.actions, ['menu-btn', 'hdr-search', 'settings-btn']);
  assert.equal(shape.screen, 'list');
  const widths = await page.evaluate(() => ['.sidebar', '.list-col'].map((s) => Math.round(document.querySelector(s).getBoundingClientRect().width)));
  assert.deepEqual(widths, [260, 380]);
  assert.equal(await page.getAttribute('.settings-btn', 'title'), 'Settings (Ctrl+,)');
  await session.screenshot('boot-preview-layout');

  await page.reload();
  await page.waitForSelector('header.header');
  assert.equal(await page.$('.setup'), null, 'no setup screen after the reload');
  assert.deepEqual((await layoutShape(page)).columns, EXPECTED_COLUMNS);
});

test('every way the vault search ends on the setup screen, and the folder choice from there', { skip }, async (t) => {
  const cases = [
    { name: 'vault_get fails', errors: { vault_get: 'settings unreadable' }, message: '⚠ settings unreadable' },
    { name: 'no path yet', answers: { vault_get: { path: null } }, message: null },
    { name: 'the probe fails', answers: { vault_get: { path: VAULT } }, errors: { vault_probe: 'io' }, message: `⚠ ${VAULT} cannot be checked` },
    { name: 'the probe answers nothing', answers: { vault_get: { path: VAULT }, vault_probe: null }, message: `⚠ ${VAULT} cannot be checked` },
    {
      name: 'a folder without a vault',
      answers: { vault_get: { path: VAULT }, vault_probe: { exists: true, isVault: false, notes: null, writable: true, error: null } },
      message: `⚠ ${VAULT} holds no vault yet (if a sync service is still bringing the files, wait and reopen)`,
    },
    {
      name: 'a missing folder',
      answers: { vault_get: { path: VAULT }, vault_probe: { exists: false, isVault: false, notes: null, writable: false, error: 'no such folder' } },
      message: `⚠ ${VAULT} does not exist`,
    },
    {
      name: 'vault_open fails',
      answers: { vault_get: { path: VAULT }, vault_probe: A_VAULT },
      errors: { vault_open: 'index is damaged' },
      message: `⚠ Cannot open ${VAULT}: index is damaged`,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const session = await harness.open(t, { shell: { answers: { ...META, ...c.answers }, errors: c.errors } });
      const { page } = session;
      await page.waitForSelector('.setup');
      assert.equal(await setupMessage(page), c.message);
      const sent = commands(await session.shell.calls()).map((call) => call.cmd);
      assert.equal(sent[0], 'menu_set_lang');
      assert.ok(!sent.includes('notebooks_list'), 'nothing of the layout before a vault is open');
    });
  }

  await t.test('a failed open keeps the screen; the next choice opens the vault into the layout', async (t) => {
    const session = await harness.open(t, { shell: { answers: { ...META, vault_get: { path: null } }, errors: { vault_open: 'no room left' } } });
    const { page, shell } = session;
    await page.waitForSelector('.setup');
    await shell.queueDialog('/home/user/Other');
    await page.click('.setup-choose');
    await page.waitForFunction(() => document.querySelector('.setup-msg')?.textContent === '⚠ Cannot open /home/user/Other: no room left');
    assert.ok(await page.$('.setup'));
    assert.equal(await page.isHidden('.setup-progress'), true);

    await shell.answer('vault_open', { ...OPENED, path: '/home/user/Other' });
    await shell.answer('index_sync', { scanned: 3, updated: 3, removed: 0, conflicts: 0, ms: 10, errors: 0 });
    await shell.queueDialog('/home/user/Other');
    await page.click('.setup-choose');
    await page.waitForSelector('header.header');
    await closeWelcome(page);
    const calls = await shell.calls();
    const opens = calls.filter((c) => c.cmd === 'vault_open').map((c) => c.args);
    assert.deepEqual(opens, [{ path: '/home/user/Other' }, { path: '/home/user/Other' }]);
    const dialog = calls.find((c) => c.cmd === 'plugin:dialog|open');
    assert.equal(dialog.args.options.title, 'Choose vault folder');
    // Opened through the setup screen: indexed there, before the layout, and no catch-up after.
    const sent = calls.map((c) => c.cmd);
    assert.deepEqual(calls.filter((c) => c.cmd === 'index_sync').map((c) => c.args), [{ full: true }]);
    assert.ok(sent.lastIndexOf('vault_open') < sent.indexOf('index_sync') && sent.indexOf('index_sync') < sent.indexOf('notebooks_list'));
  });

  await t.test('a vault without an index here: its progress while it is indexed, then the library with its notes', async (t) => {
    const session = await harness.open(t, {
      shell: {
        answers: { ...META, vault_get: { path: null }, vault_open: { ...OPENED, notes: 0 }, search: { total: 2, items: [] }, index_sync: { scanned: 2400, updated: 2400, removed: 0, conflicts: 0, ms: 4200, errors: 0 } },
        held: ['index_sync'],
      },
    });
    const { page, shell } = session;
    await page.waitForSelector('.setup');
    await shell.queueDialog(VAULT);
    await page.click('.setup-choose');
    await waitUntilHeld(page, 'index_sync');
    assert.equal(await page.textContent('.setup-progress-text'), 'Indexing 0 notes');
    assert.equal(await page.isDisabled('.setup-choose'), true);
    await shell.emit('index-progress', { done: 600, total: 2400, rebuild: false });
    await page.waitForFunction(() => document.querySelector('.setup-progress-text').textContent === 'Indexing 600 / 2,400');
    assert.equal(await page.evaluate(() => document.querySelector('.setup-progress .progress-fill').style.width), '25%');
    await session.screenshot('boot-setup-indexing');
    assert.ok(!(await shell.calls()).some((c) => c.cmd === 'notebooks_list'), 'no library before the index is built');
    await shell.release('index_sync');
    await page.waitForSelector('header.header');
    await closeWelcome(page);
    await page.waitForFunction(() => document.querySelector('.list-count')?.textContent === '2');
    assert.equal(await page.evaluate(() => window.__fakeShell.listenerCount('index-progress')), 0, 'the progress listener is gone');
  });
});

test('a vault opened by the boot: the steps in order, the catch-up, and the quiet test hooks', { skip }, async (t) => {
  const session = await harness.open(t, { clock: true, shell: { answers: { ...SETTLED, debug_open_note: null, enex_autotest: [] } } });
  const { page, shell } = session;
  await page.waitForSelector('header.header');
  await page.clock.runFor(31000);
  const calls = commands(await shell.calls());
  const sent = calls.map((c) => c.cmd);
  assert.deepEqual(calls[0], { cmd: 'menu_set_lang', args: { lang: 'en' } });
  const order = ['vault_get', 'vault_probe', 'vault_open', 'notebooks_list', 'index_sync'].map((cmd) => sent.indexOf(cmd));
  assert.deepEqual([...order].sort((a, b) => a - b), order, sent.join(' '));
  assert.ok(order.every((at) => at >= 0));
  assert.deepEqual(calls.find((c) => c.cmd === 'index_sync').args, { full: false });
  assert.ok(sent.includes('enex_autotest') && sent.includes('debug_open_note'));
  assert.ok(!sent.includes('log_ui'), 'no test line');
  assert.ok(!sent.includes('enex_autotest_done'));
  assert.ok(!sent.includes('debug_insert_file'));
  // The catch-up's result shows in the header and clears 5 s later.
  assert.equal(await page.textContent('#sync-status'), '');
});

test('a catch-up that changed notes: the sidebar counts and the list follow without a click; one that changed none asks nothing again', { skip }, async (t) => {
  const cases = [
    { name: 'notes brought in', summary: { scanned: 4, updated: 4, removed: 0, conflicts: 0, ms: 50, errors: 0 }, after: 4, reread: true },
    { name: 'nothing changed', summary: { scanned: 4, updated: 0, removed: 0, conflicts: 0, ms: 50, errors: 0 }, after: 0, reread: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const session = await harness.open(t, { shell: { answers: { ...SETTLED, notebooks_list: [{ id: 'nb1', name: 'Field', count: 0 }] }, held: ['index_sync'] } });
      const { page, shell } = session;
      await page.waitForSelector('header.header');
      await page.waitForFunction(() => document.querySelector('.list-count')?.textContent === '0');
      await waitUntilHeld(page, 'index_sync');
      const before = (await shell.calls()).filter((call) => call.cmd === 'search' || call.cmd === 'notebooks_list').length;
      // The index now holds the notes it was behind on.
      const items = Array.from({ length: c.after }, (_, i) => ({ id: `n${i}`, title: `Note ${i}`, notebook: 'nb1', notebookName: 'Field', tags: [], created: 1, updated: 1, snippet: '' }));
      await shell.answer('search', { total: c.after, items });
      await shell.answer('notebooks_list', [{ id: 'nb1', name: 'Field', count: c.after }]);
      await shell.answer('index_sync', c.summary);
      await shell.release('index_sync');
      await page.waitForFunction(() => document.getElementById('sync-status').textContent === '✓ Index up to date');
      if (c.reread) {
        await page.waitForFunction((n) => document.querySelector('.list-count')?.textContent === String(n), c.after);
        await page.waitForFunction((n) => [...document.querySelectorAll('.sidebar .count')].some((el) => el.textContent === String(n)), c.after);
        await session.screenshot('boot-catch-up-refreshed');
      } else {
        await page.waitForFunction(() => document.getElementById('sync-status').dataset.run === 'over');
        const after = (await shell.calls()).filter((call) => call.cmd === 'search' || call.cmd === 'notebooks_list').length;
        assert.equal(after, before);
      }
    });
  }
});

test('the catch-up line: its result, then cleared after 5 s', { skip }, async (t) => {
  const session = await harness.open(t, { clock: true, shell: { answers: SETTLED } });
  const { page } = session;
  await page.waitForSelector('header.header');
  await page.waitForFunction(() => document.getElementById('sync-status').textContent === '✓ Index up to date');
  await page.clock.runFor(5100);
  assert.equal(await page.textContent('#sync-status'), '');
});

test('failing metadata: the error toast, and the window stays usable', { skip }, async (t) => {
  const session = await harness.open(t, { shell: { answers: SETTLED, errors: { notebooks_list: 'database is locked' } } });
  const { page, shell } = session;
  await page.waitForSelector('header.header');
  await page.waitForFunction(() => document.getElementById('toast')?.textContent === 'Cannot load notebooks and tags: database is locked');
  assert.deepEqual((await layoutShape(page)).columns, EXPECTED_COLUMNS);
  // The Sync button still works: without a sync engine it re-reads the vault folder.
  await shell.answer('notebooks_list', []);
  await page.click('.sync-btn');
  await page.waitForFunction(() => document.querySelector('.server-sync').hidden);
  const syncs = (await shell.calls()).filter((c) => c.cmd === 'index_sync');
  assert.equal(syncs.length, 2, 'the catch-up and the re-read');
});

test('accessible names come 400 ms after the last change, outside editable content', { skip }, async (t) => {
  const session = await harness.open(t, { clock: true, shell: { answers: SETTLED } });
  const { page } = session;
  await page.waitForSelector('header.header');
  await page.evaluate(() => {
    const box = document.createElement('div');
    box.id = 'probe';
    box.innerHTML = `
      <button id="b-title" title="Close the panel"><svg></svg></button>
      <span id="b-text" role="button">  Open  </span>
      <a id="link" href="#x">Read more</a>
      <input id="i-place" placeholder="Find">
      <input id="i-hidden" type="hidden" title="x">
      <label for="i-labelled">Name</label><input id="i-labelled" title="Your name">
      <textarea id="t-title" title="Comment"></textarea>
      <button id="b-empty"></button>
      <img id="pic" src="data:,">
      <div contenteditable="true"><button id="b-edit">Inside</button><img id="pic-edit" src="data:,"></div>`;
    document.body.append(box);
  });
  const labels = () => page.evaluate(() => Object.fromEntries(
    ['b-title', 'b-text', 'link', 'i-place', 'i-hidden', 'i-labelled', 't-title', 'b-empty', 'b-edit'].map((id) => [id, document.getElementById(id).getAttribute('aria-label')])
      .concat([['pic', document.getElementById('pic').getAttribute('alt')], ['pic-edit', document.getElementById('pic-edit').getAttribute('alt')]]),
  ));
  await page.clock.runFor(300);
  assert.equal((await labels())['b-title'], null, 'not before 400 ms');
  await page.clock.runFor(150);
  assert.deepEqual(await labels(), {
    'b-title': 'Close the panel', 'b-text': 'Open', link: 'Read more', 'i-place': 'Find', 'i-hidden': null, 'i-labelled': null,
    't-title': 'Comment', 'b-empty': null, 'b-edit': null, pic: '', 'pic-edit': null,
  });
});
