// The settings model: loading and merging, applying to the page, the shortcuts and the registry
// of open editors.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { MAC_UA, openWindow } from './support/dom.mjs';

const HTML = '<!doctype html><html lang="en"><head><meta name="theme-color" content="#ffffff"></head><body></body></html>';

// A fake shell recording its calls and answering null.
function fakeShell() {
  const calls = [];
  return { calls, invoke: (cmd, args) => { calls.push({ cmd, args }); return Promise.resolve(null); } };
}

// The modules of a fresh page; `shell` (a fake shell) is in place before any of them loads.
async function load(t, { shell, ...options } = {}) {
  const env = await openWindow(t, { html: HTML, ...options });
  if (shell) window.__VESSA_INTERNALS__ = shell;
  const app = await env.importModule('core/appContext.js');
  const s = await env.importModule('core/settings.js');
  return { env, app, s };
}

function heard(app, topics) {
  const seen = [];
  for (const topic of topics) app.subscribe(topic, (detail) => seen.push(detail == null ? topic : `${topic} ${detail}`));
  return seen;
}

test('stored settings merge over the defaults one level deep', async (t) => {
  const { s } = await load(t);
  const cases = [
    ['absent', null, (v) => assert.deepEqual(v, s.defaults())],
    ['not JSON', '{oops', (v) => assert.deepEqual(v, s.defaults())],
    ['not an object', '[1,2]', (v) => assert.deepEqual(v, s.defaults())],
    ['one editor key', '{"editor":{"size":18}}', (v) => assert.deepEqual(v.editor, { ...s.defaults().editor, size: 18 })],
    ['one shortcut', '{"keys":{"search":"Ctrl+K"}}', (v) => {
      const keys = s.defaults().keys;
      assert.equal(Object.keys(v.keys).length, 14);
      assert.deepEqual(v.keys, { ...keys, search: 'Ctrl+K' });
    }],
    ['a group that is not an object, unknown keys, unchecked values', '{"list":5,"future":{"a":1},"uiSize":"huge"}', (v) => {
      assert.deepEqual(v.list, s.defaults().list);
      assert.deepEqual(v.future, { a: 1 });
      assert.equal(v.uiSize, 'huge');
    }],
    ['one paper colour', '{"paper":{"dark":{"bg":"#111111"}}}', (v) => {
      assert.deepEqual(v.paper, { light: { bg: '#ffffff', text: '#000000' }, dark: { bg: '#111111', text: '#ffffff' } });
    }],
  ];
  for (const [name, text, check] of cases) await t.test(name, () => check(s.loadSettings(text)));
  assert.notEqual(s.defaults(), s.defaults(), 'a fresh object on every call');
  assert.equal(s.defaults().keys.findInNote, 'Ctrl+F', 'Mod is Ctrl off Apple systems');
});

test('unparsable stored settings give the defaults and are overwritten at the next patch', async (t) => {
  const { s, app } = await load(t, { localStorage: { 't4vlen.settings': 'not json' } });
  assert.equal(s.settings.uiSize, 14);
  const seen = heard(app, ['settings']);
  s.patch((x) => { x.uiSize = 16; });
  assert.deepEqual(seen, ['settings']);
  assert.equal(JSON.parse(localStorage.getItem('t4vlen.settings')).uiSize, 16);
  assert.equal(document.documentElement.style.getPropertyValue('--font-size-ui'), '16px');
});

test('applying: attributes, variables, accent, paper and theme colour in light, dark and kraft', async (t) => {
  const cases = [
    ['light', {}, { theme: 'light', accent: '#2d6cdf', accent2: '#2251a7', soft: '#2d6cdf1f', bg: '#ffffff', text: '#000000', meta: '#ffffff', palette: '' }],
    ['dark', { theme: 'dark' }, { theme: 'dark', accent: '#2d6cdf', accent2: '#779fea', soft: '#2d6cdf26', bg: '#000000', text: '#ffffff', meta: '#000000', palette: '' }],
    ['kraft', { theme: 'kraft' }, { theme: 'light', accent: '#243a73', accent2: '#1b2c56', soft: '#243a731f', bg: '#f5f0e7', text: '#1d1d1b', meta: '#f5f0e7', palette: 'kraft' }],
    ['an accent that is not six hex digits', { theme: 'dark', accent: 'tomato' }, { theme: 'dark', accent: 'tomato', accent2: 'tomato', soft: 'tomato26', bg: '#000000', text: '#ffffff', meta: '#000000', palette: '' }],
  ];
  for (const [name, stored, want] of cases) {
    await t.test(name, async (t) => {
      const shell = fakeShell();
      const { s } = await load(t, { shell, localStorage: { 't4vlen.settings': JSON.stringify(stored) } });
      s.applySettings();
      const root = document.documentElement;
      const v = (n) => root.style.getPropertyValue(n);
      assert.equal(root.getAttribute('data-theme'), want.theme);
      assert.equal(root.getAttribute('data-palette'), want.palette);
      assert.equal(v('--accent'), want.accent);
      assert.equal(v('--accent-2'), want.accent2);
      assert.equal(v('--accent-soft'), want.soft);
      assert.equal(v('--paper-bg'), want.bg);
      assert.equal(v('--paper-text'), want.text);
      assert.equal(document.querySelector('meta[name="theme-color"]').getAttribute('content'), want.meta);
      // On Linux the native theme goes to GTK (its menu bar and dialogs follow the page).
      assert.deepEqual(shell.calls, [
        { cmd: 'plugin:window|set_theme', args: { theme: want.theme } },
        { cmd: 'plugin:window|set_background_color', args: { color: want.meta } },
      ]);
    });
  }
});

test('applying writes the layout and note variables', async (t) => {
  const stored = { density: 'compact', buttons: 'icons', uiFont: 'Inter', editor: { bold: true, justify: true, margin: 0, zoom: 0, overrideNoteFormatting: true, letterSpacing: 0.05 }, list: { snippetLines: 2 } };
  const { s } = await load(t, { localStorage: { 't4vlen.settings': JSON.stringify(stored) } });
  s.applySettings();
  const root = document.documentElement;
  const v = (n) => root.style.getPropertyValue(n);
  assert.deepEqual(
    ['data-density', 'data-buttons', 'data-note-override'].map((a) => root.getAttribute(a)),
    ['compact', 'icons', 'on'],
  );
  assert.deepEqual(
    ['--font-ui', '--font-size-ui', '--font-note', '--font-size-note', '--note-zoom', '--font-code', '--line-height-note',
      '--note-width', '--note-weight', '--note-letter', '--note-word', '--note-align', '--note-margin', '--snippet-lines'].map(v),
    ['Inter', '14px', 'var(--font-ui)', '15px', '1', 'Menlo, Consolas, monospace', '1.5', '860px', '600', '0.05em', '0em', 'justify', '0px', '2'],
  );
  s.patch((x) => { x.uiFont = ''; x.editor.margin = undefined; });
  assert.equal(v('--font-ui'), '-apple-system, BlinkMacSystemFont, "SF Pro Text", "Segoe UI", Roboto, sans-serif');
  assert.equal(v('--note-margin'), '20px');
});

test('initSettings follows the system while the theme is "system" and fills the sort only when not stored', async (t) => {
  await t.test('nothing stored', async (t) => {
    const { s, app, env } = await load(t, {
      colorScheme: 'dark',
      localStorage: { 't4vlen.settings': JSON.stringify({ theme: 'system', list: { sort: 'title', desc: false } }) },
    });
    s.initSettings();
    const root = document.documentElement;
    assert.equal(root.getAttribute('data-theme'), 'dark');
    assert.equal(app.uiState.sort, 'title');
    assert.equal(app.uiState.desc, false);
    env.media.setColorScheme('light');
    assert.equal(root.getAttribute('data-theme'), 'light');
    s.patch((x) => { x.theme = 'dark'; });
    env.media.setColorScheme('light');
    assert.equal(root.getAttribute('data-theme'), 'dark', 'an explicit theme no longer follows');
  });
  await t.test('sort and desc stored', async (t) => {
    const { s, app } = await load(t, {
      localStorage: { 't4vlen.sort': 'created', 't4vlen.desc': '1', 't4vlen.settings': JSON.stringify({ list: { sort: 'title', desc: false } }) },
    });
    s.initSettings();
    assert.equal(app.uiState.sort, 'created');
    assert.equal(app.uiState.desc, true);
  });
});

function key(init) {
  return new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
}

test('comboOf and comboLabel', async (t) => {
  await t.test('on Linux', async (t) => {
    const { s } = await load(t);
    const cases = [
      [{ key: 'f', ctrlKey: true }, 'Ctrl+F'],
      [{ key: ',', ctrlKey: true }, 'Ctrl+Comma'],
      [{ key: ' ', ctrlKey: true, shiftKey: true }, 'Ctrl+Shift+Space'],
      [{ key: 'ArrowDown', altKey: true }, 'Alt+ArrowDown'],
      [{ key: 'ArrowDown' }, 'ArrowDown'],
      [{ key: 'Shift', shiftKey: true, ctrlKey: true }, 'Ctrl+Shift'],
      [{ key: 'ƒ', code: 'KeyF', altKey: true, metaKey: true }, 'Meta+Alt+F'],
      [{ key: '¡', code: 'Digit1', altKey: true }, 'Alt+1'],
      [{ key: 'é', code: 'Digit2', ctrlKey: true }, 'Ctrl+É'],
    ];
    for (const [init, combo] of cases) assert.equal(s.comboOf(key(init)), combo, JSON.stringify(init));
    assert.equal(s.comboLabel('Meta+Ctrl+Alt+Shift+Comma'), 'Win+Ctrl+Alt+Shift+,');
    assert.equal(s.comboLabel('Ctrl+Slash'), 'Ctrl+/');
  });
  await t.test('on a Mac', async (t) => {
    const { s } = await load(t, { userAgent: MAC_UA });
    assert.equal(s.defaults().keys.newNote, 'Meta+N');
    assert.equal(s.comboLabel('Meta+Shift+L'), '⌘⇧L');
    assert.equal(s.comboLabel('Meta+Alt+Period'), '⌘⌥.');
  });
});

// A visible note pane holding an editable area, and a search field outside it.
function notePage() {
  document.body.innerHTML = '<input id="search"><div class="note-pane"><div id="text" contenteditable="true">x</div></div><div id="list"></div>';
  const pane = document.querySelector('.note-pane');
  // jsdom lays nothing out; a shown pane has client rects in a browser.
  pane.getClientRects = () => (pane.classList.contains('hidden') ? [] : [{ width: 100, height: 100 }]);
  return pane;
}

test('Mod+F finds in the note when the note has the attention, and focuses search otherwise', async (t) => {
  const { s, app } = await load(t);
  const pane = notePage();
  const seen = heard(app, ['findInNote', 'focusSearch']);
  const press = () => {
    const e = key({ key: 'f', ctrlKey: true });
    const handled = s.runHotkey(e);
    assert.equal(handled, true);
    assert.equal(e.defaultPrevented, true);
    return seen.splice(0).join();
  };
  document.getElementById('text').focus();
  assert.equal(press(), 'findInNote', 'caret in the note text');
  document.getElementById('search').focus();
  assert.equal(press(), 'focusSearch', 'focus in the search field');
  document.activeElement.blur();
  document.getElementById('list').dispatchEvent(new Event('pointerdown', { bubbles: true }));
  assert.equal(press(), 'focusSearch', 'nothing focused, last press outside the pane');
  document.getElementById('text').dispatchEvent(new Event('pointerdown', { bubbles: true }));
  document.activeElement.blur();
  assert.equal(press(), 'findInNote', 'nothing focused, last press inside the pane');
  pane.classList.add('hidden');
  assert.equal(press(), 'focusSearch', 'a hidden pane holds no attention');

  pane.classList.remove('hidden');
  document.getElementById('search').focus();
  s.patch((x) => { x.keys.search = 'Ctrl+K'; });
  assert.equal(press(), 'findInNote', 'with its own keys the pane needs only to be shown');
});

test('the shell owns the menu accelerators; the preview runs them', async (t) => {
  await t.test('preview', async (t) => {
    const { s, app } = await load(t);
    const seen = heard(app, ['newNote', 'moveInList', 'saveNow', 'syncNow', 'builder']);
    const cases = [
      [{ key: 'n', ctrlKey: true }, true, ['newNote']],
      [{ key: 's', ctrlKey: true }, true, ['saveNow']],
      [{ key: 'S', ctrlKey: true, shiftKey: true }, true, ['syncNow']],
      [{ key: 'f', ctrlKey: true, altKey: true }, true, ['builder']],
      [{ key: 'ArrowDown', altKey: true }, true, ['moveInList 1']],
      [{ key: 'ArrowUp', altKey: true }, true, ['moveInList -1']],
      [{ key: 'ArrowDown' }, false, []],
      [{ key: 's', ctrlKey: true, altKey: true }, true, []],
      [{ key: 'q', ctrlKey: true }, false, []],
    ];
    for (const [init, handled, topics] of cases) {
      const e = key(init);
      assert.equal(s.runHotkey(e), handled, JSON.stringify(init));
      assert.equal(e.defaultPrevented, handled);
      assert.deepEqual(seen.splice(0), topics, JSON.stringify(init));
    }
    assert.equal(s.menuOwns('newNote'), false);
  });
  await t.test('inside the shell', async (t) => {
    const { s, app } = await load(t, { shell: fakeShell() });
    const seen = heard(app, ['newNote', 'syncNow', 'settings']);
    for (const init of [{ key: 'n', ctrlKey: true }, { key: 'L', ctrlKey: true, shiftKey: true }, { key: ',', ctrlKey: true }, { key: 's', ctrlKey: true, altKey: true }]) {
      const e = key(init);
      assert.equal(s.runHotkey(e), false, JSON.stringify(init));
      assert.equal(e.defaultPrevented, false);
    }
    assert.equal(s.settings.theme, 'light');
    assert.equal(s.runHotkey(key({ key: 'S', ctrlKey: true, shiftKey: true })), true);
    assert.deepEqual(seen, ['syncNow']);
    assert.deepEqual(['newNote', 'save', 'toggleTheme', 'settings', 'toggleSidebar', 'search'].map(s.menuOwns), [true, true, true, true, true, false]);
  });
});

test('the theme cycle: light, dark, kraft; "system" in a dark system becomes kraft', async (t) => {
  const { s, app, env } = await load(t, { colorScheme: 'dark', localStorage: { 't4vlen.settings': '{"theme":"system"}' } });
  const seen = heard(app, ['settings']);
  const toggle = () => s.runHotkey(key({ key: 'L', ctrlKey: true, shiftKey: true }));
  toggle();
  assert.equal(s.settings.theme, 'kraft');
  assert.equal(document.documentElement.getAttribute('data-palette'), 'kraft');
  toggle();
  assert.equal(s.settings.theme, 'light');
  toggle();
  assert.equal(s.settings.theme, 'dark');
  assert.equal(JSON.parse(localStorage.getItem('t4vlen.settings')).theme, 'dark');
  assert.equal(seen.length, 3);
  env.media.setColorScheme('light');
  assert.equal(s.effectiveTheme(), 'dark');
});

test('row heights of the list and the sidebar', async (t) => {
  const cases = [
    // [uiSize, density, phone, thumbnails, snippetLines] -> [card, sidebar row]
    [14, 'normal', false, true, 3, 153, 30],
    [14, 'compact', false, true, 3, 142, 26],
    [14, 'normal', false, false, 1, 115, 30],
    [14, 'normal', true, true, 3, 159, 40],
    [11, 'normal', false, true, 1, 112, 24],
    [11, 'compact', false, true, 1, 88, 22],
  ];
  for (const [uiSize, density, phone, thumbnails, snippetLines, card, row] of cases) {
    await t.test(JSON.stringify({ uiSize, density, phone, thumbnails, snippetLines }), async (t) => {
      const stored = { uiSize, density, list: { thumbnails, snippetLines } };
      const { s } = await load(t, { width: phone ? 400 : 1200, localStorage: { 't4vlen.settings': JSON.stringify(stored) } });
      assert.equal(s.cardHeight(), card);
      assert.equal(s.sidebarRowHeight(), row);
    });
  }
});

test('settling the editors: one answering "disk full" unfreezes every editor', async (t) => {
  const { s } = await load(t);
  const log = [];
  const editor = (name, answer) => ({
    freeze: (on) => log.push(`${name} freeze ${on}`),
    settle: async () => {
      log.push(`${name} settle`);
      if (answer instanceof Error) throw answer;
      return answer;
    },
  });
  document.body.innerHTML = '<input id="field">';
  const field = document.getElementById('field');
  field.focus();
  field.addEventListener('blur', () => log.push('blur'));
  s.registerEditor(editor('a', null));
  s.registerEditor(editor('b', 'disk full'));
  s.registerEditor(editor('c', null));
  assert.equal(await s.settleEditors(), 'disk full');
  assert.deepEqual(log.splice(0), [
    'a freeze true', 'b freeze true', 'c freeze true', 'blur', 'a settle', 'b settle',
    'a freeze false', 'b freeze false', 'c freeze false',
  ]);
  s.unfreezeEditors();
  assert.deepEqual(log.splice(0), [], 'nothing frozen, nothing to unfreeze');
});

test('settling that succeeds keeps the editors frozen until they are let go; a throw is an error text', async (t) => {
  const { s } = await load(t);
  const log = [];
  let fail = false;
  s.registerEditor({ freeze: () => { throw new Error('gone'); }, settle: () => null });
  s.registerEditor({
    freeze: (on) => log.push(`freeze ${on}`),
    settle: () => {
      if (fail) throw new Error('no space');
      log.push('settle');
      return undefined;
    },
  });
  assert.equal(await s.settleEditors(), null);
  assert.deepEqual(log.splice(0), ['freeze true', 'settle']);
  assert.equal(await s.flushEditors(), null);
  assert.deepEqual(log.splice(0), ['settle'], 'flushing does not freeze');
  s.unfreezeEditors();
  s.unfreezeEditors();
  assert.deepEqual(log.splice(0), ['freeze false']);
  fail = true;
  assert.equal(await s.settleEditors(), 'no space');
  assert.deepEqual(log.splice(0), ['freeze true', 'freeze false']);
});
