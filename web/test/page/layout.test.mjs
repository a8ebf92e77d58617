// The main window's layout in Chromium under the production policy, on a fixture page that builds
// it at once under the fake shell: column widths and their splitters, the collapsed sidebar, the
// Sync button, the debounced background events, native menu items and window errors, and dialogs
// dragged by their title.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness({ fixtures: { layoutProbe: 'fixtures/layoutProbe.js' } });

// The metadata, and the note list's first page, which it asks for once the layout is built.
const META = { notebooks_list: [], tags_list: [], searches_list: [], favorites_list: [], search: { total: 0, items: [] } };
const SYNCED = { scanned: 1, updated: 0, removed: 0, conflicts: 0, ms: 1, errors: 0 };

async function open(t, { answers = {}, errors, localStorage, clock, viewport } = {}) {
  const session = await harness.open(t, {
    path: '/fixtures/layoutProbe/',
    shell: { answers: { ...META, ...answers }, errors },
    localStorage,
    clock,
    viewport,
  });
  await session.page.waitForSelector('#app[data-ready="yes"]');
  return session;
}

const count = async (shell, cmd) => (await shell.calls()).filter((c) => c.cmd === cmd).length;
const toastText = (page) => page.evaluate(() => document.getElementById('toast')?.textContent ?? null);
const columnWidths = (page) =>
  page.evaluate(() => ['.sidebar', '.list-col'].map((s) => Math.round(document.querySelector(s).getBoundingClientRect().width)));

async function drag(page, selector, dx, dy = 0) {
  const box = await page.locator(selector).boundingBox();
  const x = box.x + Math.min(box.width / 2, 20);
  const y = box.y + Math.min(box.height / 2, 10);
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx / 2, y + dy / 2, { steps: 3 });
  await page.mouse.move(x + dx, y + dy, { steps: 3 });
  await page.mouse.up();
}

test('splitters clamp the column widths and store them; stored widths apply at the next load', { skip }, async (t) => {
  await t.test('dragging', async (t) => {
    const session = await open(t);
    const { page } = session;
    assert.deepEqual(await columnWidths(page), [260, 380]);
    await drag(page, '.main > .splitter >> nth=0', -400);
    await drag(page, '.main > .splitter >> nth=1', 900);
    assert.deepEqual(await columnWidths(page), [160, 800]);
    const stored = await page.evaluate(() => [localStorage.getItem('t4vlen.w.side'), localStorage.getItem('t4vlen.w.list')]);
    assert.deepEqual(stored, ['160', '800']);
    await drag(page, '.main > .splitter >> nth=0', 37);
    assert.deepEqual(await columnWidths(page), [197, 800]);
    assert.equal(await page.evaluate(() => document.querySelector('.splitter.dragging')), null);
  });
  const stored = [
    { name: 'numbers', side: '300', list: '420', want: [300, 420] },
    { name: 'a list width of "abc" and an empty sidebar width', side: '', list: 'abc', want: [260, 380] },
  ];
  for (const c of stored) {
    await t.test(`stored ${c.name}`, async (t) => {
      const session = await open(t, { localStorage: { 't4vlen.w.side': c.side, 't4vlen.w.list': c.list } });
      assert.deepEqual(await columnWidths(session.page), c.want);
    });
  }
});

test('a collapsed sidebar opens hidden; the menu toggle shows it and stores "0"', { skip }, async (t) => {
  const session = await open(t, { localStorage: { 't4vlen.sidebar.collapsed': '1' } });
  const { page, shell } = session;
  const sidebarShown = () => page.evaluate(() => getComputedStyle(document.querySelector('.sidebar')).display !== 'none');
  assert.equal(await sidebarShown(), false);
  assert.equal((await columnWidths(page))[0], 0);
  await shell.emit('menu-toggle-sidebar', null);
  await page.waitForFunction(() => !document.body.classList.contains('sidebar-collapsed'));
  assert.equal(await sidebarShown(), true);
  assert.equal(await page.evaluate(() => localStorage.getItem('t4vlen.sidebar.collapsed')), '0');
  assert.deepEqual(await page.evaluate(() => window.probe.heard()), ['layout']);
  await shell.emit('menu-toggle-sidebar', null);
  await page.waitForFunction(() => document.body.classList.contains('sidebar-collapsed'));
  assert.equal(await page.evaluate(() => localStorage.getItem('t4vlen.sidebar.collapsed')), '1');
});

test('on a narrow window the toggle opens the drawer, and the backdrop closes it', { skip }, async (t) => {
  const session = await open(t, { viewport: { width: 500, height: 800 } });
  const { page, shell } = session;
  await shell.emit('menu-toggle-sidebar', null);
  await page.waitForFunction(() => document.body.classList.contains('drawer-open'));
  assert.equal(await page.evaluate(() => localStorage.getItem('t4vlen.sidebar.collapsed')), null);
  await drag(page, '.drawer-grip', 5000);
  assert.equal(await page.evaluate(() => localStorage.getItem('t4vlen.w.drawer')), String(500 - 24));
  await page.click('.drawer-backdrop', { position: { x: 490, y: 400 } });
  assert.equal(await page.evaluate(() => document.body.classList.contains('drawer-open')), false);
});

test('the Sync button: a re-read of the vault folder without a sync engine, one run at a time with one', { skip }, async (t) => {
  await t.test('without a sync engine', async (t) => {
    const session = await open(t, { answers: { index_sync: SYNCED } });
    const { page, shell } = session;
    await page.evaluate(() => {
      const button = document.querySelector('.sync-btn');
      button.click();
      button.click();
    });
    await page.waitForFunction(() => window.probe.heard().includes('refresh'));
    assert.equal(await count(shell, 'index_sync'), 1);
    assert.deepEqual((await shell.calls()).find((c) => c.cmd === 'index_sync').args, { full: false });
    assert.equal(await page.evaluate(() => document.querySelector('.server-sync').hidden), true);

    await shell.fail('index_sync', 'no vault is open');
    await page.click('.sync-btn');
    await page.waitForFunction(() => document.querySelector('.server-sync').textContent === '⚠ no vault is open');
    assert.equal(await page.evaluate(() => document.querySelector('.server-sync').className), 'server-sync err');
  });

  await t.test('with a sync engine', async (t) => {
    const session = await open(t, { answers: { sync_status: { state: 'idle', pending: 0, stage: null }, sync_now: null } });
    const { page, shell } = session;
    await page.waitForFunction(() => document.querySelector('.server-sync').textContent === '✓ Synced');
    await page.evaluate(() => {
      const button = document.querySelector('.sync-btn');
      button.click();
      button.click();
    });
    assert.equal(await count(shell, 'sync_now'), 1);
    assert.equal(await page.evaluate(() => document.querySelector('.sync-btn').disabled), true);
    assert.equal(await page.textContent('.server-sync'), '⟳ Syncing…');
    await shell.emit('sync-status', { state: 'pulling', pending: 3, stage: null });
    assert.equal(await page.textContent('.server-sync'), '⟳ Syncing…');
    await shell.emit('sync-status', { state: 'idle', pending: 0, stage: null });
    assert.equal(await page.evaluate(() => document.querySelector('.sync-btn').disabled), false);
    assert.equal(await page.textContent('.server-sync'), '✓ Synced');
    // The syncNow topic presses the button.
    await page.evaluate(() => window.probe.publish('syncNow'));
    assert.equal(await count(shell, 'sync_now'), 2);
  });

  await t.test('a locked engine only asks for the crypto status', async (t) => {
    const session = await open(t, { answers: { sync_status: { state: 'locked', pending: 0, stage: null } } });
    const { page, shell } = session;
    await page.waitForFunction(() => document.querySelector('.server-sync').textContent === '⚠ Vault locked');
    await page.click('.sync-btn');
    await page.waitForFunction(() => document.querySelector('.sync-btn') && true);
    assert.equal(await count(shell, 'sync_now'), 0);
    assert.equal(await count(shell, 'sync_crypto_status'), 1);
    assert.equal(await page.evaluate(() => document.querySelector('.sync-btn').disabled), false);
  });
});

test('background events: ten sync-changed 100 ms apart reload once, 700 ms after the last', { skip }, async (t) => {
  const session = await open(t, { clock: true });
  const { page, shell } = session;
  const before = await count(shell, 'notebooks_list');
  for (let i = 0; i < 10; i++) {
    await shell.emit('sync-changed', { notes: ['n1'], meta: false });
    await page.clock.runFor(100);
  }
  await page.clock.runFor(590);
  assert.equal(await count(shell, 'notebooks_list'), before, 'nothing before 700 ms');
  await page.clock.runFor(20);
  await page.waitForFunction((n) => window.__fakeShell.calls().filter((c) => c.cmd === 'notebooks_list').length > n, before);
  await page.clock.runFor(2000);
  assert.equal(await count(shell, 'notebooks_list'), before + 1);
  assert.deepEqual(await page.evaluate(() => window.probe.heard()), ['refresh', 'synced']);
});

test('attach-queue refreshes only while searching, at least 10 s apart', { skip }, async (t) => {
  const session = await open(t, { clock: true });
  const { page, shell } = session;
  const heard = () => page.evaluate(() => window.probe.heard().filter((x) => x === 'refresh').length);
  await page.clock.runFor(1000);
  await heard();
  await shell.emit('attach-queue', { left: 3, changed: 1 });
  await page.clock.runFor(1000);
  assert.equal(await heard(), 0, 'no query, no refresh');

  await page.evaluate(() => window.probe.setQuery('invoice'));
  await shell.emit('attach-queue', { left: 2, changed: 0 });
  await page.clock.runFor(1000);
  assert.equal(await heard(), 0, 'no texts changed, no refresh');

  await shell.emit('attach-queue', { left: 2, changed: 1 });
  await page.clock.runFor(699);
  assert.equal(await heard(), 0);
  await page.clock.runFor(1);
  assert.equal(await heard(), 1, 'the first after 700 ms');

  // The next one waits until 10 s after that refresh; a later event re-arms the timer.
  await page.clock.runFor(1000);
  await shell.emit('attach-queue', { left: 1, changed: 1 });
  await page.clock.runFor(5000);
  await shell.emit('attach-queue', { left: 0, changed: 1 });
  await page.clock.runFor(3999);
  assert.equal(await heard(), 0);
  await page.clock.runFor(1);
  assert.equal(await heard(), 1, '10 s after the previous refresh');
  await page.clock.runFor(20000);
  assert.equal(await heard(), 0);
});

test('clip-saved and telegram-received reload the metadata and refresh the list', { skip }, async (t) => {
  const session = await open(t);
  const { page, shell } = session;
  const before = await count(shell, 'notebooks_list');
  await shell.emit('clip-saved', { note: 'n9', title: 'A page', queued: 2 });
  assert.equal(await toastText(page), 'Clipped: A page   2 more in the queue');
  await shell.emit('clip-saved', { note: 'n9', title: '', queued: 0 });
  assert.equal(await toastText(page), 'Clipped: untitled');
  await shell.emit('telegram-received', { count: 1 });
  assert.equal(await count(shell, 'notebooks_list'), before + 3);
  assert.deepEqual(await page.evaluate(() => window.probe.heard()), ['refresh', 'refresh', 'refresh']);
});

test('native menu items: zoom, undo and redo, topics, theme', { skip }, async (t) => {
  await t.test('zoom stays within 50% and 300%, to one decimal', async (t) => {
    const session = await open(t, { localStorage: { 't4vlen.settings': JSON.stringify({ editor: { zoom: 2.95 } }) } });
    const { page, shell } = session;
    const steps = [
      ['menu-note-zoom-in', 'Note text 300%', 3],
      ['menu-note-zoom-in', 'Note text 300%', 3],
      ['menu-note-zoom-out', 'Note text 290%', 2.9],
      ['menu-note-zoom-reset', 'Note text 100%', 1],
    ];
    for (const [event, text, zoom] of steps) {
      await shell.emit(event, null);
      await page.waitForFunction((want) => document.getElementById('toast')?.textContent === want, text);
      assert.equal(await page.evaluate(() => window.probe.zoom()), zoom);
    }
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('t4vlen.settings')).editor.zoom);
    assert.equal(stored, 1);
    assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--note-zoom')), '1');
    for (let i = 0; i < 7; i++) await shell.emit('menu-note-zoom-out', null);
    await page.waitForFunction(() => window.probe.zoom() === 0.5);
    assert.equal(await toastText(page), 'Note text 50%');
  });

  await t.test('undo and redo with their problems', async (t) => {
    const session = await open(t);
    const { page, shell } = session;
    const toastIs = (text) => page.waitForFunction((want) => document.getElementById('toast')?.textContent === want, text);
    await shell.emit('menu-undo-action', null);
    await toastIs('Nothing to undo');
    await shell.emit('menu-redo-action', null);
    await toastIs('Nothing to redo');

    await page.evaluate(() => window.probe.pushUndo('Move', { fail: 'the note changed' }));
    await shell.emit('menu-undo-action', null);
    await toastIs('⚠ nothing changed: the note changed');

    await page.evaluate(() => window.probe.pushUndo('Tag', { hold: true }));
    await shell.emit('menu-undo-action', null);
    await shell.emit('menu-undo-action', null);
    await toastIs('Another Undo or Redo is still running');
    assert.equal(await page.evaluate(() => document.getElementById('toast').className), 'toast show err');
  });

  await t.test('topics, the theme and Settings', async (t) => {
    const session = await open(t);
    const { page, shell } = session;
    for (const event of ['menu-new-note', 'menu-print', 'menu-copy-style']) await shell.emit(event, null);
    assert.deepEqual(await page.evaluate(() => window.probe.heard()), ['newNote', 'printNote', 'copyStyle']);
    const themes = [];
    for (let i = 0; i < 3; i++) {
      await shell.emit('menu-toggle-theme', null);
      themes.push(await page.evaluate(() => JSON.parse(localStorage.getItem('t4vlen.settings')).theme));
    }
    assert.deepEqual(themes, ['dark', 'kraft', 'light']);
    // Flows that are not built yet do nothing and raise nothing.
    for (const event of ['menu-empty-trash', 'menu-import-enex', 'menu-import-folder', 'menu-export-archive', 'menu-help', 'menu-settings', 'menu-check-updates']) {
      await shell.emit(event, null);
    }
    assert.equal(await page.getAttribute('.settings-btn', 'title'), 'Settings (Ctrl+,)');
  });
});

test('a window error sends one log_ui line, and a failing log_ui adds nothing', { skip }, async (t) => {
  for (const logAnswers of [true, false]) {
    await t.test(logAnswers ? 'log_ui answers' : 'log_ui fails', async (t) => {
      const session = await open(t, { answers: logAnswers ? { log_ui: null } : {} });
      const { page, shell } = session;
      const throwLater = (text) => page.evaluate((message) => {
        setTimeout(() => {
          throw new Error(message);
        }, 0);
      }, text);
      const logged = (text) => page.waitForFunction((part) => window.__fakeShell.calls().some((c) => c.cmd === 'log_ui' && c.args.line.includes(part)), text);
      await throwLater('the list lost its place');
      await logged('the list lost its place');
      // A second error, thrown once the first was logged: by the time its line comes, whatever the
      // first error or its failing log call set off has come too.
      await throwLater('a later error');
      await logged('a later error');
      const lines = (await shell.calls()).filter((c) => c.cmd === 'log_ui').map((c) => c.args.line);
      assert.equal(lines.length, 2, lines.join('\n'));
      assert.match(lines[0], /^error: Uncaught Error: the list lost its place \| Error: the list lost its place ← +at /);
      await session.problemsCame((problems) => problems.length === 2);
      const problems = session.takeProblems();
      assert.deepEqual(problems, ['page error: the list lost its place', 'page error: a later error']);
    });
  }
  await t.test('an unhandled rejection', async (t) => {
    const session = await open(t, { answers: { log_ui: null } });
    const { page, shell } = session;
    await page.evaluate(() => {
      Promise.reject(new Error('late answer'));
    });
    await page.waitForFunction(() => window.__fakeShell.calls().some((c) => c.cmd === 'log_ui'));
    const lines = (await shell.calls()).filter((c) => c.cmd === 'log_ui').map((c) => c.args.line);
    assert.match(lines[0], /^promise: late answer \| Error: late answer ← /);
    session.takeProblems();
  });
});

test('a dialog dragged far keeps a reachable part inside the window', { skip }, async (t) => {
  const session = await open(t);
  const { page } = session;
  await page.evaluate(() => window.probe.openDialog());
  await page.waitForSelector('.modal[data-drag="on"] .modal-title.drag-handle');
  // Synthetic mouse events, so the pointer can leave the window as a real one can.
  const dragBy = (selector, dx, dy) => page.evaluate(([sel, x, y]) => {
    const target = document.querySelector(sel);
    const r = target.getBoundingClientRect();
    const at = (type, el, cx, cy) => el.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, button: 0, clientX: cx, clientY: cy }));
    const x0 = r.left + 5;
    const y0 = r.top + 5;
    at('mousedown', target, x0, y0);
    at('mousemove', window, x0 + x / 2, y0 + y / 2);
    at('mousemove', window, x0 + x, y0 + y);
    const dragging = document.querySelector('.modal').classList.contains('dragging');
    at('mouseup', window, x0 + x, y0 + y);
    const m = document.querySelector('.modal').getBoundingClientRect();
    return { dragging, left: Math.round(m.left), top: Math.round(m.top), right: Math.round(m.right), bottom: Math.round(m.bottom) };
  }, [selector, dx, dy]);

  const before = await dragBy('.modal .btn', 300, 300);
  assert.equal(before.dragging, false, 'a press on a button starts no drag');
  const far = await dragBy('.modal-title', 5000, 5000);
  assert.equal(far.dragging, true);
  assert.deepEqual([far.left, far.top], [1200 - 24, 800 - 24]);
  const near = await dragBy('.modal-title', -9000, -9000);
  assert.deepEqual([near.right, near.bottom], [48, 48]);
  assert.equal(await page.evaluate(() => document.querySelector('.modal.dragging')), null);
  // The dialog keeps its place after the drag ends.
  const again = await dragBy('.modal-title', 0, 0);
  assert.deepEqual([again.right, again.bottom], [48, 48]);
});

test('opening another vault from the menu', { skip }, async (t) => {
  await t.test('chosen, opened and reindexed', async (t) => {
    const session = await open(t, {
      answers: { vault_open: { path: '/home/user/Other', notes: 1234, notebooks: 2, tags: 0 }, index_sync: SYNCED },
      errors: { sync_config_set: 'sync with the server is off' },
    });
    const { page, shell } = session;
    // Every toast of the flow, in order: the opened vault's, then the reindex's.
    await page.evaluate(() => {
      window.toasts = [];
      const seen = () => {
        const text = document.getElementById('toast')?.textContent;
        if (text && text !== window.toasts.at(-1)) window.toasts.push(text);
      };
      new MutationObserver(seen).observe(document.body, { childList: true, subtree: true, characterData: true });
    });
    await shell.queueDialog('/home/user/Other');
    await shell.emit('menu-open-vault', null);
    await page.waitForFunction(() => window.__fakeShell.calls().some((c) => c.cmd === 'index_sync'));
    await page.waitForFunction(() => document.getElementById('sync-status').textContent === '✓ Index up to date');
    const calls = (await shell.calls()).filter((c) => !c.cmd.startsWith('plugin:window|'));
    const flow = calls.map((c) => c.cmd).filter((cmd) => ['plugin:dialog|open', 'sync_config_set', 'vault_open', 'index_sync'].includes(cmd));
    assert.deepEqual(flow, ['plugin:dialog|open', 'sync_config_set', 'vault_open', 'index_sync']);
    assert.deepEqual(calls.find((c) => c.cmd === 'sync_config_set').args, { mode: 'local' });
    assert.deepEqual(calls.find((c) => c.cmd === 'index_sync').args, { full: true });
    await page.waitForFunction(() => window.probe.heard().includes('query '));
    await page.waitForFunction(() => window.toasts.length === 2);
    assert.deepEqual(await page.evaluate(() => window.toasts), ['✓ 1,234 notes in /home/user/Other', '✓ 1 notes scanned in 0.0 s']);
  });
  await t.test('a failed open, and a cancelled choice', async (t) => {
    const session = await open(t, { errors: { vault_open: 'permission denied' } });
    const { page, shell } = session;
    await shell.queueDialog('/home/user/Other');
    await shell.emit('menu-open-vault', null);
    await page.waitForFunction(() => document.getElementById('toast')?.textContent === 'Cannot open vault: permission denied');
    await shell.emit('menu-open-vault', null);
    await page.waitForFunction(() => window.__fakeShell.calls().filter((c) => c.cmd === 'plugin:dialog|open').length === 2);
    assert.equal(await count(shell, 'vault_open'), 1, 'a cancelled choice opens nothing');
  });
});

test('screens on a narrow window: the note screen has a history entry, Back returns to the list', { skip }, async (t) => {
  const session = await open(t, { viewport: { width: 500, height: 800 } });
  const { page } = session;
  const state = () => page.evaluate(() => ({ screen: document.body.dataset.screen, entry: history.state && history.state.screen, drawer: document.body.classList.contains('drawer-open') }));
  await page.evaluate(() => window.probe.publish('sidebar', true));
  await page.evaluate(() => window.probe.publish('screen', 'note'));
  assert.deepEqual(await state(), { screen: 'note', entry: 'note', drawer: false });
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.list-col')).display), 'none');
  await page.goBack({ waitUntil: 'commit' }).catch(() => {});
  await page.waitForFunction(() => document.body.dataset.screen === 'list');
  assert.deepEqual(await state(), { screen: 'list', entry: null, drawer: false });

  // Back with the drawer open closes the drawer and keeps the note screen.
  await page.evaluate(() => window.probe.publish('screen', 'note'));
  await page.evaluate(() => window.probe.publish('sidebar', true));
  await page.goBack({ waitUntil: 'commit' }).catch(() => {});
  await page.waitForFunction(() => !document.body.classList.contains('drawer-open'));
  assert.equal((await state()).screen, 'note');
  // A query returns to the list.
  await page.evaluate(() => window.probe.publish('query', 'tag:x'));
  assert.equal((await state()).screen, 'list');
});

test('a finger held on an icon-only button shows its label, and the click that follows is swallowed', { skip }, async (t) => {
  const session = await open(t, { clock: true });
  const { page } = session;
  await page.evaluate(() => {
    const box = document.createElement('div');
    box.style.cssText = 'position:fixed;left:300px;top:300px';
    box.innerHTML = '<button id="icon" aria-label="Delete note: now"><svg width="16" height="16"></svg></button><button id="text">Delete</button>';
    document.body.append(box);
    window.clicks = 0;
    document.getElementById('icon').addEventListener('click', () => window.clicks++);
  });
  const touch = (id, type) => page.evaluate(([el, kind]) => {
    const target = document.getElementById(el);
    const r = target.getBoundingClientRect();
    const t = new Touch({ identifier: 1, target, clientX: r.left + 2, clientY: r.top + 2 });
    target.dispatchEvent(new TouchEvent(kind, { bubbles: true, cancelable: true, touches: kind === 'touchend' ? [] : [t], changedTouches: [t] }));
  }, [id, type]);
  const tip = () => page.evaluate(() => document.querySelector('.touch-tip')?.textContent ?? null);

  await touch('text', 'touchstart');
  await page.clock.runFor(500);
  assert.equal(await tip(), null, 'a button with a text label has no tip');
  await touch('text', 'touchend');

  await touch('icon', 'touchstart');
  await page.clock.runFor(449);
  assert.equal(await tip(), null);
  await page.clock.runFor(1);
  assert.equal(await tip(), 'Delete note');
  assert.equal(await page.evaluate(() => document.querySelector('.touch-tip').getAttribute('role')), 'tooltip');
  await touch('icon', 'touchend');
  await page.evaluate(() => document.getElementById('icon').click());
  assert.equal(await page.evaluate(() => window.clicks), 0, 'the click after the tip is swallowed');
  await page.clock.runFor(1600);
  assert.equal(await tip(), null);
  await page.evaluate(() => document.getElementById('icon').click());
  assert.equal(await page.evaluate(() => window.clicks), 1);
});

test('the embedding loop inside the program: 60 s after the layout, then 5 s while it makes progress, else 600 s', { skip }, async (t) => {
  await t.test('without a handler it settles on 600 s', async (t) => {
    // The loop's first timer is set while the page loads: the clock stands still from the start.
    const session = await open(t, { clock: 'still' });
    const { page, shell } = session;
    await page.clock.runFor(59000);
    assert.equal(await count(shell, 'semantic_status'), 0);
    await page.clock.runFor(1000);
    assert.equal(await count(shell, 'semantic_status'), 1);
    await page.clock.runFor(599000);
    assert.equal(await count(shell, 'semantic_status'), 1);
    await page.clock.runFor(1000);
    assert.equal(await count(shell, 'semantic_status'), 2);
    assert.equal(await count(shell, 'embed_pending'), 0);
  });
  await t.test('progress brings the next run after 5 s; embed-now runs at once', async (t) => {
    const session = await open(t, {
      clock: 'still',
      answers: { semantic_status: { available: true, withVectors: 10, notes: 500 }, embed_pending: { pending: 290, done: 200 } },
    });
    const { page, shell } = session;
    await page.clock.runFor(60000);
    assert.equal(await count(shell, 'embed_pending'), 1);
    assert.deepEqual((await shell.calls()).find((c) => c.cmd === 'embed_pending').args, { limit: 200 });
    await page.clock.runFor(5000);
    assert.equal(await count(shell, 'embed_pending'), 2);
    await shell.answer('embed_pending', { pending: 0, done: 90 });
    await page.clock.runFor(5000);
    assert.equal(await count(shell, 'embed_pending'), 3);
    await page.clock.runFor(60000);
    assert.equal(await count(shell, 'embed_pending'), 3, 'nothing pending: the long pause');
    await page.evaluate(() => window.dispatchEvent(new Event('embed-now')));
    await page.waitForFunction(() => window.__fakeShell.calls().filter((c) => c.cmd === 'embed_pending').length === 4);
  });
});

test('a folder among the paths of a `files` request asks the folder import dialog; cancelling it makes no note', { skip }, async (t) => {
  const session = await open(t, {
    answers: { folder_scan: { folders: ['/home/u/Docs'], files: ['/home/u/Docs/a.md', '/home/u/Docs/b.docx'], skipped: [], subdirs: 0, capped: false } },
  });
  const { page, shell } = session;
  // The metadata is read first, as the boot does (new notes wait for the notebooks).
  await page.evaluate(() => window.probe.reloadMeta());
  await page.evaluate(() => window.probe.publish('files', ['/home/u/Docs']));
  await page.waitForSelector('.modal-title:has-text("Import documents from “Docs”")');
  assert.equal(await page.textContent('.folder-import-count'), '2 documents of supported formats');
  await page.click('.modal button:text-is("Cancel")');
  await page.waitForFunction(() => !document.querySelector('.modal-title'));
  assert.deepEqual((await shell.calls()).find((c) => c.cmd === 'folder_scan').args, { paths: ['/home/u/Docs'], deep: false });
  assert.equal(await count(shell, 'note_create'), 0);
});
