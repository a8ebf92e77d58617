// Button icons, symbols and menu row symbols in jsdom: the decoration cases, translated labels
// with a fixture table, the observer, symbol masks and the menu symbol patterns.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow } from './support/dom.mjs';

async function load(t, { lang, tables, html } = {}) {
  const env = await openWindow(t, { html, localStorage: lang ? { 'orvik.lang': lang } : undefined });
  if (tables) Object.assign((await env.importModule('i18n/uiTranslations.js')).uiTranslations, tables);
  const icons = await env.importModule('core/buttonIcons.js');
  return { env, ...icons, document: env.window.document };
}

const button = (document, text, attrs = {}) => {
  const b = document.createElement('button');
  b.textContent = text;
  for (const [k, v] of Object.entries(attrs)) b.setAttribute(k, v);
  document.body.append(b);
  return b;
};

test('the tables: 65 icons, every labelled icon drawn, unknown names empty', async (t) => {
  const { ICONS, ICON_LABELS, iconElement } = await load(t);
  assert.equal(Object.keys(ICONS).length, 65);
  for (const name of Object.keys(ICON_LABELS)) assert.ok(ICONS[name], name);
  const svg = iconElement('save');
  assert.equal(svg.getAttribute('class'), 'btn-icon');
  assert.equal(svg.getAttribute('aria-hidden'), 'true');
  assert.ok(svg.innerHTML.includes('<path'));
  assert.equal(iconElement('no-such').innerHTML, '');
});

test('decorateButton: labels, marks, icon-only labels, titles and opt-outs', async (t) => {
  const { decorateButton, document } = await load(t);
  const save = button(document, ' Save ');
  decorateButton(save);
  assert.ok(save.classList.contains('has-icon'));
  assert.equal(save.querySelector('.btn-label').textContent, 'Save');
  assert.equal(save.dataset.iconFor, 'Save');
  assert.deepEqual([save.getAttribute('aria-label'), save.title], ['Save', 'Save']);
  const saveIcon = save.querySelector('svg').innerHTML;
  save.textContent = 'Done';
  decorateButton(save);
  assert.equal(save.querySelector('.btn-label').textContent, 'Done');
  assert.notEqual(save.querySelector('svg').innerHTML, saveIcon);
  assert.equal(save.title, 'Done', 'a title set here follows the label');

  const sync = button(document, '⟳ Sync', { title: 'Receive and send changes now' });
  decorateButton(sync);
  assert.equal(sync.querySelector('.btn-label').textContent, 'Sync');
  assert.equal(sync.getAttribute('aria-label'), '⟳ Sync');
  assert.equal(sync.title, 'Receive and send changes now', "the caller's own title stays");

  const bullets = button(document, '•');
  decorateButton(bullets);
  assert.equal(bullets.children.length, 1);
  assert.equal(bullets.firstChild.nodeName.toLowerCase(), 'svg');
  decorateButton(bullets); // unchanged: left alone
  assert.equal(bullets.childNodes.length, 1);

  const mixed = button(document, 'Save');
  mixed.prepend(document.createElement('b'));
  decorateButton(mixed);
  assert.equal(mixed.classList.contains('has-icon'), false);

  const opted = button(document, 'Cancel', { 'data-noicon': '' });
  decorateButton(opted);
  assert.equal(opted.innerHTML, 'Cancel');

  const unknown = button(document, 'Frobnicate');
  decorateButton(unknown);
  assert.equal(unknown.innerHTML, 'Frobnicate');

  // A decorated button relabelled to an unknown text loses its decoration and keeps the text.
  save.textContent = 'Whatever';
  decorateButton(save);
  assert.equal(save.classList.contains('has-icon'), false);
  assert.equal(save.dataset.iconFor, undefined);
  assert.equal(save.textContent, 'Whatever');
});

test('iconForLabel: English and translated labels, marks ignored', async (t) => {
  const { iconForLabel } = await load(t, { lang: 'ro', tables: { ro: { Cancel: 'Renunță la asta' } } });
  assert.equal(iconForLabel('Renunță la asta'), 'x');
  assert.equal(iconForLabel('Cancel'), 'x');
  assert.equal(iconForLabel('✓ Done'), 'check');
  assert.equal(iconForLabel('✓'), 'checklist');
  assert.equal(iconForLabel('Nothing'), null);
});

test('startButtonIcons: the page, added buttons and relabelled ones, never the editor', async (t) => {
  const { startButtonIcons, document } = await load(t, {
    html: '<!doctype html><body><button>Save</button><div class="ProseMirror"><button>Save</button></div></body>',
  });
  startButtonIcons();
  const [outside, inside] = document.querySelectorAll('button');
  assert.ok(outside.classList.contains('has-icon'));
  assert.equal(inside.classList.contains('has-icon'), false);
  const box = document.createElement('div');
  box.innerHTML = '<button>Search</button>';
  document.body.append(box);
  document.querySelector('.ProseMirror').append(Object.assign(document.createElement('button'), { textContent: 'Undo' }));
  outside.textContent = 'Close';
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(box.querySelector('button').dataset.iconFor, 'Search');
  assert.equal(outside.dataset.iconFor, 'Close');
  assert.equal(document.querySelector('.ProseMirror button:last-child').classList.contains('has-icon'), false);
});

test('symbols: element, cached masks, unknown names, host images', async (t) => {
  const env = await openWindow(t);
  const { SYMBOLS, symbol, symbolMask, setNativeSymbols, registerNativeSymbolSource } = await env.importModule('core/symbols.js');
  assert.equal(Object.keys(SYMBOLS).length, 38);
  const el = symbol('trash', 'big');
  assert.equal(el.className, 'sf big');
  assert.equal(el.getAttribute('aria-hidden'), 'true');
  assert.equal(el.dataset.sf, 'trash');
  const mask = el.style.getPropertyValue('--sf');
  assert.match(mask, /^url\("data:image\/svg\+xml,/);
  assert.ok(decodeURIComponent(mask).includes('stroke-width="1.9"'));
  assert.equal(symbolMask('trash'), mask);
  assert.ok(decodeURIComponent(symbolMask('no.such.symbol')).includes('stroke-linejoin="round"></svg>'));

  env.window.document.body.append(el);
  const batches = [];
  registerNativeSymbolSource((names) => batches.push(names));
  symbol('lock');
  symbol('made.up');
  await Promise.resolve();
  assert.equal(batches.length, 1);
  assert.ok(batches[0].includes('trash') && batches[0].includes('made.up') && batches[0].includes('chevron.down'));
  setNativeSymbols({ trash: 'asset://symbols/trash.png' });
  assert.equal(el.style.getPropertyValue('--sf'), 'url("asset://symbols/trash.png")');
});

test('menuSymbol: plain rows, placeholders, checked rows, submenu parents, translations', async (t) => {
  const env = await openWindow(t, { localStorage: { 'orvik.lang': 'ro' } });
  Object.assign((await env.importModule('i18n/uiTranslations.js')).uiTranslations, {
    ro: { 'Move {0} to Trash': 'Mută {0} în Coș (acum)', Sort: 'Sortare' },
  });
  const { menuSymbol, MENU_SYMBOLS, SUBMENU_SYMBOLS } = await env.importModule('core/menuIcons.js');
  assert.equal(MENU_SYMBOLS.length, 163);
  assert.equal(SUBMENU_SYMBOLS.length, 10);
  const cases = [
    ['Mută 3 în Coș (acum)', undefined, 'trash'],
    ['Mută 3 în Coș acum', undefined, null],
    ['Mută 3 în Coș (acum) x', undefined, null],
    ['✓ Sortare', undefined, 'arrow.up.arrow.down'],
    ['  Delete  ', undefined, 'trash'],
    ['Work notes', 'Move to notebook', 'book.closed'],
    ['Work notes', 'Move 4 to notebook', 'book.closed'],
    ['Work notes', undefined, null],
    ['Copy', 'Open with…', 'app'],
    ['Full notes on this device', undefined, 'arrow.down.circle'],
  ];
  for (const [label, parent, want] of cases) assert.equal(menuSymbol(label, parent), want, `${label} / ${parent}`);
});
