// The shared state and topic bus, the metadata loader, the activity indicator, the window chrome
// and the switched-off phone bridge.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { MAC_UA, openWindow, useFakeTimers } from './support/dom.mjs';

// Answers that the test releases one by one, so overlapping calls can be ordered.
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A fake shell that answers the listed commands (a value, a function answering one, or an Error
// for a failure) and records the commands asked.
function fakeShell(answers) {
  const calls = [];
  return {
    calls,
    invoke(cmd, args) {
      calls.push({ cmd, args });
      const answer = typeof answers[cmd] === 'function' ? answers[cmd]() : answers[cmd];
      if (answer instanceof Error) return Promise.reject(answer.message);
      return Promise.resolve(answer === undefined ? null : answer);
    },
  };
}

// The modules of a fresh page; `shell` (a fake shell) is in place before any of them loads.
async function load(t, { shell, ...options } = {}) {
  const env = await openWindow(t, options);
  if (shell) window.__VESSA_INTERNALS__ = shell;
  const app = await env.importModule('core/appContext.js');
  return { env, app };
}

test('start values of the sort come from storage; "0" alone means ascending', async (t) => {
  const cases = [
    [{}, 'updated', true],
    [{ 't4vlen.sort': 'title', 't4vlen.desc': '0' }, 'title', false],
    [{ 't4vlen.desc': '1' }, 'updated', true],
    [{ 't4vlen.desc': 'false' }, 'updated', true],
  ];
  for (const [storage, sort, desc] of cases) {
    await t.test(JSON.stringify(storage), async (t) => {
      const { app } = await load(t, { localStorage: storage });
      assert.equal(app.uiState.sort, sort);
      assert.equal(app.uiState.desc, desc);
      assert.equal(app.uiState.metaLoaded, false);
    });
  }
});

test('the bus runs handlers synchronously in subscription order; unsubscribe stops one', async (t) => {
  const { app } = await load(t);
  const heard = [];
  const offFirst = app.subscribe('open', (id) => heard.push(`first ${id}`));
  app.subscribe('open', (id) => heard.push(`second ${id}`));
  app.subscribe('query', (q) => heard.push(`query ${q}`));
  app.publish('open', 'n1');
  heard.push('after publish');
  offFirst();
  app.publish('open', 'n2');
  assert.deepEqual(heard, ['first n1', 'second n1', 'after publish', 'second n2']);

  assert.equal(app.getDragPayload(), null);
  app.setDragPayload(['a', 'b']);
  assert.deepEqual(app.getDragPayload(), ['a', 'b']);
  assert.equal(app.NOTE_DRAG_TYPE, 'application/x-t4vlen-notes');
});

test('the note pane hooks: granted while none is installed, the pane answers once it is', async (t) => {
  const { app } = await load(t);
  const hold = await app.holdNotes(['a'], 'move');
  assert.equal(typeof hold.release, 'function');
  hold.release();
  assert.equal(await app.settleNote('a'), true);
  const asked = [];
  app.appHooks.holdNotes = async (ids, kind) => {
    asked.push([ids, kind]);
    return 'the note is being saved';
  };
  app.appHooks.settleNote = async () => false;
  assert.equal(await app.holdNotes(['b'], 'lock'), 'the note is being saved');
  assert.deepEqual(asked, [[['b'], 'lock']]);
  assert.equal(await app.settleNote('b'), false);
});

test('two overlapping reloads write once, with the second call data, and publish meta once', async (t) => {
  const first = deferred();
  let round = 0;
  const shell = fakeShell({
    notebooks_list: () => (++round === 1 ? first.promise : [{ id: 'nb2' }]),
    tags_list: () => [{ id: `t${round}` }],
    searches_list: [],
    favorites_list: [{ id: 'f1', kind: 'notebook', ref: 'nb2' }],
    sync_notebook_modes: { default: 'full', modes: { nb2: 'catalog' } },
    tag_redirects: { old: 'new' },
  });
  const { app } = await load(t, { shell });
  const metas = [];
  app.subscribe('meta', () => metas.push({ notebooks: app.uiState.notebooks, tags: app.uiState.tags }));
  const older = app.reloadMeta();
  const newer = app.reloadMeta();
  await newer;
  first.resolve([{ id: 'nb1' }]);
  await older;
  assert.deepEqual(metas, [{ notebooks: [{ id: 'nb2' }], tags: [{ id: 't2' }] }]);
  assert.equal(app.uiState.metaLoaded, true);
  assert.deepEqual(app.uiState.tagRedirects, { old: 'new' });
  assert.equal(app.syncModeOf('nb2'), 'catalog');
  assert.equal(app.syncModeOf('other'), 'full');
  assert.deepEqual(app.favoriteFor('notebook', 'nb2'), { id: 'f1', kind: 'notebook', ref: 'nb2' });
  assert.equal(app.favoriteFor('tag', 'nb2'), null);
});

test('a failing sync_notebook_modes still loads the lists; any other failure changes nothing', async (t) => {
  const answers = {
    notebooks_list: [{ id: 'nb' }],
    tags_list: [{ id: 't' }],
    searches_list: [{ id: 's' }],
    favorites_list: [],
    sync_notebook_modes: new Error('sync is off'),
    tag_redirects: new Error('no index'),
  };
  const shell = fakeShell(answers);
  const { app } = await load(t, { shell });
  await app.reloadMeta();
  assert.deepEqual(app.uiState.notebooks, [{ id: 'nb' }]);
  assert.equal(app.uiState.syncModes, null);
  assert.equal(app.syncModeOf('nb'), null);
  assert.deepEqual(app.uiState.tagRedirects, {}, 'failing redirects give an empty map');
  assert.equal(app.uiState.metaLoaded, true);

  answers.tags_list = new Error('index closed');
  answers.notebooks_list = [{ id: 'other' }];
  let metas = 0;
  app.subscribe('meta', () => metas++);
  await assert.rejects(app.reloadMeta(), (error) => String(error.message ?? error).includes('index closed'));
  assert.deepEqual(app.uiState.notebooks, [{ id: 'nb' }]);
  assert.deepEqual(app.uiState.tags, [{ id: 't' }]);
  assert.equal(metas, 0);
  assert.ok(shell.calls.every((c) => !/secure/.test(c.cmd)), 'the encrypted-notebook list asks nothing');
});

test('the encrypted-notebook list is empty and its source replaceable; secure is published on change', async (t) => {
  const { app } = await load(t, {
    shell: fakeShell({ notebooks_list: [], tags_list: [], searches_list: [], favorites_list: [], sync_notebook_modes: null, tag_redirects: {} }),
  });
  const topics = [];
  app.subscribe('secure', () => topics.push('secure'));
  app.subscribe('meta', () => topics.push('meta'));
  await app.reloadMeta();
  assert.deepEqual(app.uiState.secure, []);
  assert.deepEqual(topics, ['meta']);

  let list = [{ id: 's1', name: 'Vault', open: false }];
  app.setSecureListSource(() => list.map((e) => ({ ...e })));
  await app.refreshSecureList();
  await app.refreshSecureList();
  list = [{ id: 's1', name: 'Vault', open: true }];
  await app.refreshSecureList();
  assert.deepEqual(topics, ['meta', 'secure', 'secure']);
  assert.deepEqual(app.uiState.secure, [{ id: 's1', name: 'Vault', open: true }]);
});

test('the activity indicator: three tasks, and one that ends within the delay never shows', async (t) => {
  const env = await openWindow(t);
  const timers = useFakeTimers(t);
  const { activityElement, trackActivity } = await env.importModule('core/activityIndicator.js');
  const span = activityElement();
  assert.equal(span.getAttribute('role'), 'status');
  assert.equal(span.getAttribute('aria-live'), 'polite');
  assert.equal(span.hidden, true);

  const quick = deferred();
  const tasks = [deferred(), deferred(), deferred()];
  trackActivity('Quick', quick.promise);
  const answered = trackActivity('Loading', () => tasks[0].promise);
  timers.tick(100);
  quick.resolve();
  await Promise.resolve();
  await Promise.resolve();
  timers.tick(200);
  assert.equal(span.textContent, '⟳ Loading');
  trackActivity('Saving', tasks[1].promise);
  trackActivity('Indexing', tasks[2].promise, 0);
  assert.equal(span.textContent, '⟳ Indexing (+1)');
  timers.tick(300);
  assert.equal(span.textContent, '⟳ Saving (+2)');
  assert.equal(span.hidden, false);

  tasks[1].resolve();
  tasks[0].resolve('done');
  assert.equal(await answered, 'done', 'the tracked promise itself is answered');
  await Promise.resolve();
  assert.equal(span.textContent, '⟳ Indexing');
  tasks[2].reject(new Error('x'));
  await Promise.resolve();
  await Promise.resolve();
  assert.equal(span.textContent, '');
  assert.equal(span.hidden, true);
});

function installShell(answers) {
  const calls = [];
  window.__VESSA_INTERNALS__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args });
      const answer = answers[cmd];
      return answer instanceof Error ? Promise.reject(answer.message) : Promise.resolve(answer ?? null);
    },
  };
  return calls;
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

test('window chrome on a Mac inside the shell: drag regions follow new header content', async (t) => {
  const env = await openWindow(t, { userAgent: MAC_UA });
  const calls = installShell({ glass_active: true });
  const chrome = await env.importModule('core/windowChrome.js');
  const header = document.createElement('header');
  header.innerHTML = '<span class="title">Notes</span><button><span class="icon"></span></button><a href="#">x</a>';
  document.body.append(header);
  chrome.installWindowChrome(header);
  const marked = (el) => el.hasAttribute('data-vessa-drag-region');
  assert.ok(marked(header));
  assert.ok(marked(header.querySelector('.title')));
  assert.ok(!marked(header.querySelector('button')));
  assert.ok(!marked(header.querySelector('button .icon')));
  assert.ok(!marked(header.querySelector('a')));

  const button = document.createElement('button');
  const span = document.createElement('span');
  header.append(button, span);
  await flush();
  assert.ok(!marked(button), 'a button added later is no drag region');
  assert.ok(marked(span), 'a span added later is');
  assert.equal(document.documentElement.getAttribute('data-glass'), 'on');

  await chrome.setNativeTheme('dark');
  assert.deepEqual(calls.map((c) => c.cmd), ['glass_active', 'plugin:window|set_theme']);
  assert.deepEqual(calls[1].args, { theme: 'dark' });
});

test('window chrome: glass answering false or failing leaves the page opaque; Linux tells only the theme, the browser nothing', async (t) => {
  for (const answer of [false, new Error('no material')]) {
    await t.test(String(answer), async (t) => {
      const env = await openWindow(t, { userAgent: MAC_UA });
      installShell({ glass_active: answer, 'plugin:window|set_theme': new Error('refused') });
      const chrome = await env.importModule('core/windowChrome.js');
      chrome.installWindowChrome(document.body);
      await chrome.setNativeTheme('light');
      await flush();
      assert.equal(document.documentElement.hasAttribute('data-glass'), false);
    });
  }
  await t.test('Linux inside the shell', async (t) => {
    const env = await openWindow(t);
    const calls = installShell({ glass_active: true });
    const chrome = await env.importModule('core/windowChrome.js');
    const header = document.createElement('header');
    document.body.append(header);
    chrome.installWindowChrome(header);
    await chrome.setNativeTheme('dark');
    await flush();
    assert.equal(chrome.chromePlatform(), null);
    // No glass and no drag regions; only the theme, so that GTK's menu bar follows the page.
    assert.deepEqual(calls.map((c) => [c.cmd, c.args]), [['plugin:window|set_theme', { theme: 'dark' }]]);
    assert.equal(header.hasAttribute('data-vessa-drag-region'), false);
  });
  await t.test('a Mac outside the shell', async (t) => {
    const env = await openWindow(t, { userAgent: MAC_UA });
    const chrome = await env.importModule('core/windowChrome.js');
    chrome.installWindowChrome(document.body);
    assert.equal(chrome.chromePlatform(), null);
    assert.equal(document.body.hasAttribute('data-vessa-drag-region'), false);
  });
});

test('the phone bridge is off: operations do nothing or answer their fallbacks', async (t) => {
  const env = await openWindow(t);
  const calls = installShell({});
  const bridge = await env.importModule('core/nativeBridge.js');
  bridge.initNative();
  bridge.haptic();
  bridge.nativeTheme(true);
  assert.equal(await bridge.shareSheet({ text: 'x' }), false);
  assert.equal(await bridge.printHtml('<p>x</p>', 'x'), false);
  assert.equal(await bridge.screenBrightness(0.5), null);
  assert.deepEqual(calls, []);
});
