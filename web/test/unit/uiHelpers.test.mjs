// Element and dialog helpers (core/uiHelpers.js) in jsdom: the element builder, storage,
// formatting under a fake clock, the layout flags, the toast line's timers, the clipboard fallback
// and the dialogs' answers. Enter and focus in a real browser: web/test/page/uiHelpers.test.mjs.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow, useFakeTimers } from './support/dom.mjs';

async function helpers(t, options = {}) {
  const env = await openWindow(t, options);
  if (options.tables) Object.assign((await env.importModule('i18n/uiTranslations.js')).uiTranslations, options.tables);
  return { env, ...(await env.importModule('core/uiHelpers.js')) };
}

test('h: attribute rules and children', async (t) => {
  const { h } = await helpers(t);
  let clicked = 0;
  const el = h('input', {
    class: 'field wide', value: 'abc', spellcheck: false, hidden: false, title: null, 'data-x': 5,
    required: true, list: 'choices', style: 'color: red', onClick: () => clicked++,
  });
  assert.equal(el.className, 'field wide');
  assert.equal(el.value, 'abc');
  assert.deepEqual(['spellcheck', 'autocorrect', 'autocapitalize'].map((a) => el.getAttribute(a)), ['false', 'off', 'off']);
  assert.equal(el.hasAttribute('hidden'), false);
  assert.equal(el.hasAttribute('title'), false);
  assert.equal(el.getAttribute('data-x'), '5');
  assert.equal(el.required, true);
  assert.equal(el.getAttribute('list'), 'choices');
  assert.equal(el.getAttribute('style'), 'color: red');
  el.click();
  assert.equal(clicked, 1);
  const div = h('div', null, 'a', null, false, undefined, h('b', {}, 'c'), 0);
  assert.equal(div.outerHTML, '<div>a<b>c</b>0</div>');
  assert.equal(h('div', { 'aria-busy': true }).getAttribute('aria-busy'), '');
});

test('store: prefixed, never throws, and unreadable storage reads as absent', async (t) => {
  const { store } = await helpers(t, { localStorage: { 't4vlen.sort': 'title', sort: 'other' } });
  assert.equal(store.get('sort'), 'title');
  assert.equal(store.get('missing'), null);
  store.set('desc', '1');
  assert.equal(localStorage.getItem('t4vlen.desc'), '1');
  assert.equal(store.remove, undefined);
  const broken = { getItem() { throw new Error('denied'); }, setItem() { throw new Error('quota'); } };
  Object.defineProperty(globalThis, 'localStorage', { value: broken, configurable: true, writable: true });
  assert.equal(store.get('sort'), null);
  assert.doesNotThrow(() => store.set('sort', 'x'));
});

test('sizes, storage amounts and counts', async (t) => {
  await t.test('English', async (t) => {
    const { fmtSize, fmtStorage, fmtCount } = await helpers(t);
    const sizes = [[1023, '1023 B'], [0, '0 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [1048575, '1024.0 KB'], [1048576, '1.0 MB'], [NaN, ''], [Infinity, ''], ['12', '']];
    for (const [n, want] of sizes) assert.equal(fmtSize(n), want, String(n));
    const storage = [[100, '1 MB'], [0, '1 MB'], [5 * 2 ** 20, '5 MB'], [2 ** 30, '1.0 GB'], [1.5 * 2 ** 30, '1.5 GB'], [-1, ''], [NaN, '']];
    for (const [n, want] of storage) assert.equal(fmtStorage(n), want, String(n));
    assert.equal(fmtCount(1234567), '1,234,567');
  });
  await t.test('Russian: translated units, "B" untranslated, Russian grouping', async (t) => {
    const { fmtSize, fmtCount } = await helpers(t, { localStorage: { 'orvik.lang': 'ru' }, tables: { ru: { '{0} KB': '{0} КБ', '{0} B': '{0} Б' } } });
    assert.deepEqual([fmtSize(10), fmtSize(2048)], ['10 B', '2.0 КБ']);
    assert.equal(fmtCount(1234567), '1\u00a0234\u00a0567');
  });
});

test('groupKey and groupLabel under a fake clock', async (t) => {
  const now = new Date(2026, 2, 18, 15, 30).getTime(); // Wednesday, 18 March 2026, 15:30 local time
  const { groupKey, groupLabel, fmtDate } = await helpers(t);
  const timers = useFakeTimers(t, { now });
  const at = (...parts) => new Date(...parts).getTime();
  const cases = [
    [now - 30 * 60000, 'now', 'Just now'],
    [now + 5 * 60000, 'now', 'Just now'],
    [now - 5 * 3600000, 'h5', '5 hr ago'],
    [at(2026, 2, 18, 0, 5), 'h15', '15 hr ago'],
    [at(2026, 2, 17, 23, 59), 'yesterday', 'Yesterday'],
    [at(2026, 2, 12, 9, 0), 'd6', 'Thursday'],
    [at(2026, 2, 11, 23, 0), 'm2026-2', 'March 2026'],
    [at(2025, 11, 31, 12, 0), 'm2025-11', 'December 2025'],
  ];
  for (const [time, key, label] of cases) {
    assert.equal(groupKey(time), key, new Date(time).toString());
    assert.equal(groupLabel(time), label, key);
  }
  assert.equal(fmtDate(at(2026, 2, 18, 9, 5)), '09:05 AM');
  assert.equal(fmtDate(at(2026, 0, 2, 9, 5)), 'Jan 2');
  assert.equal(fmtDate(at(2025, 0, 2, 9, 5)), 'Jan 2, 2025');

  // A day later the memo is stale: the same key names another weekday.
  const dSix = groupLabel(at(2026, 2, 12, 9, 0));
  timers.tick(86400000);
  assert.equal(groupKey(at(2026, 2, 13, 9, 0)), 'd6');
  assert.notEqual(groupLabel(at(2026, 2, 13, 9, 0)), dSix);
  assert.equal(groupLabel(at(2026, 2, 13, 9, 0)), 'Friday');
});

test('groupLabel in Russian is capitalised in the locale', async (t) => {
  const now = new Date(2026, 2, 18, 15, 30).getTime();
  const { groupLabel } = await helpers(t, { localStorage: { 'orvik.lang': 'ru' }, tables: { ru: { Yesterday: 'Вчера' } } });
  useFakeTimers(t, { now });
  assert.equal(groupLabel(new Date(2026, 2, 17, 10).getTime()), 'Вчера');
  assert.equal(groupLabel(new Date(2026, 2, 14, 10).getTime()), 'Суббота');
  assert.match(groupLabel(new Date(2025, 10, 14, 10).getTime()), /^Ноябрь 2025/);
});

test('quoteValue, sameJSON, errText and rawErrorText', async (t) => {
  const { quoteValue, sameJSON, errText, rawErrorText } = await helpers(t, { localStorage: { 'orvik.lang': 'ru' }, tables: { ru: { 'note {0} not found': 'заметка {0} не найдена' } } });
  assert.deepEqual(['plain', 'two words', 'say "hi"', 'tab\there', ''].map(quoteValue), ['plain', '"two words"', '"say ""hi"""', '"tab\there"', '']);
  const same = [
    [{ a: 1, b: undefined }, { a: 1 }, true],
    [[1, 2], [2, 1], false],
    [[1, 2], [1, 2, 3], false],
    [{ a: [1, { b: null }] }, { a: [1, { b: null }] }, true],
    [{ a: null }, { a: undefined }, false],
    [{}, [], false],
    [{ a: 1 }, { b: 1 }, false],
    ['1', 1, false],
    [null, null, true],
  ];
  for (const [a, b, want] of same) assert.equal(sameJSON(a, b), want, JSON.stringify([a, b]));
  const circular = {};
  circular.self = circular;
  const thrown = [
    ['note x not found', 'заметка x не найдена'],
    [new Error('note y not found'), 'заметка y не найдена'],
    [{ code: 3 }, '{"code":3}'],
    [undefined, 'undefined'],
    [null, 'null'],
    [circular, '[object Object]'],
    [42, '42'],
  ];
  for (const [value, want] of thrown) assert.equal(errText(value), want);
  // The raw text is what a page compares with a back end's refusal: never translated.
  const raw = [
    ['note x not found', 'note x not found'],
    [new Error('note y not found'), 'note y not found'],
    [{ message: 'from a bridge' }, 'from a bridge'],
    [42, '42'],
    [null, 'null'],
  ];
  for (const [value, want] of raw) assert.equal(rawErrorText(value), want);
});

test('layout flags and the visible area', async (t) => {
  const { env, isMobile, isTablet, onMobileChange, setImeState, visibleBottom, visibleHeight } = await helpers(t, { width: 1200, height: 800 });
  const seen = [];
  onMobileChange((value) => seen.push(value));
  assert.deepEqual([isMobile(), isTablet(), document.body.dataset.layout], [false, false, 'desktop']);
  env.resizeWindow(700, 800);
  assert.deepEqual([isMobile(), isTablet(), document.body.dataset.layout], [true, true, 'tablet']);
  env.resizeWindow(700, 400);
  assert.deepEqual([isMobile(), isTablet(), document.body.dataset.layout], [true, false, 'phone']);
  env.resizeWindow(1000, 400);
  assert.deepEqual(seen, [true, false]);
  assert.equal(document.body.dataset.layout, 'desktop');

  env.resizeWindow(1000, 800);
  assert.equal(visibleBottom(), 800);
  setImeState(300, 800);
  assert.equal(visibleBottom(), 500, 'the window has not shrunk: the keyboard covers it');
  env.resizeWindow(1000, 500);
  assert.equal(visibleBottom(), 500, 'the window already shrank');
  env.setViewport({ height: 420 });
  assert.equal(visibleHeight(), 420);

  await t.test('an iPhone is always a phone', async (t) => {
    const phone = await helpers(t, { userAgent: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', width: 1200 });
    assert.equal(phone.isMobile(), true);
    assert.equal(document.body.dataset.layout, 'phone');
  });
});

test('onWidthChange: once a frame, only for a new width above 0', async (t) => {
  const { env, h, onWidthChange } = await helpers(t);
  const timers = useFakeTimers(t);
  const el = h('div');
  document.body.append(el);
  let width = 300;
  Object.defineProperty(el, 'clientWidth', { get: () => width });
  const seen = [];
  onWidthChange(el, (w) => seen.push(w));
  env.resizeObserved(el, { width: 300, height: 10 });
  env.resizeObserved(el, { width: 300, height: 10 });
  timers.tick(16);
  width = 0;
  env.resizeObserved(el, { width: 0, height: 10 });
  timers.tick(16);
  width = 300;
  env.resizeObserved(el, { width: 300, height: 10 });
  timers.tick(16);
  width = 420;
  env.resizeObserved(el, { width: 420, height: 10 });
  timers.tick(16);
  assert.deepEqual(seen, [300, 420]);
});

test('toast and toastAction share one line and one timer', async (t) => {
  const { toast, toastAction } = await helpers(t);
  const timers = useFakeTimers(t);
  toast('Could not save', 'err');
  const el = document.getElementById('toast');
  assert.deepEqual([el.className, el.getAttribute('role'), el.textContent], ['toast show err', 'status', 'Could not save']);
  timers.tick(5999);
  assert.equal(el.classList.contains('show'), true, 'an error stays 6 s');
  toast('Saved');
  assert.deepEqual([el.className, el.textContent], ['toast show ok', 'Saved']);
  timers.tick(2499);
  assert.equal(el.classList.contains('show'), true);
  timers.tick(1);
  assert.equal(el.classList.contains('show'), false);

  let undone = 0;
  toastAction('Moved 3 notes', 'Undo', () => undone++, 15000);
  assert.equal(document.querySelectorAll('#toast').length, 1);
  assert.equal(el.className, 'toast show with-action');
  timers.tick(14999);
  assert.equal(el.classList.contains('show'), true);
  el.querySelector('.toast-action').click();
  assert.deepEqual([undone, el.classList.contains('show')], [1, false]);

  toastAction('Moved', 'Undo', () => undone++);
  toast('Copied');
  assert.equal(el.querySelector('.toast-action'), null, 'a newer toast owns the line');
  timers.tick(2500);
  assert.equal(el.classList.contains('show'), false);
  toastAction('Moved', 'Undo', () => undone++);
  timers.tick(10000);
  assert.equal(el.classList.contains('show'), false, 'an action toast hides after 10 s by default');
});

test('copyText: the clipboard, then the hidden text area, then an error toast', async (t) => {
  const cases = [
    { clipboard: 'ok', execCommand: false, want: ['✓ Link copied', 'toast show ok'], written: ['https://x'] },
    { clipboard: 'fails', execCommand: true, want: ['✓ Link copied', 'toast show ok'], written: [] },
    { clipboard: 'fails', execCommand: false, want: ['Clipboard is not available', 'toast show err'], written: [] },
    { clipboard: 'absent', execCommand: true, want: ['✓ Link copied', 'toast show ok'], written: [] },
  ];
  for (const c of cases) {
    await t.test(`clipboard ${c.clipboard}, fallback ${c.execCommand}`, async (t) => {
      const { copyText } = await helpers(t);
      const written = [];
      const clipboard = c.clipboard === 'absent' ? undefined : {
        writeText: async (text) => {
          if (c.clipboard === 'fails') throw new Error('NotAllowedError');
          written.push(text);
        },
      };
      Object.defineProperty(navigator, 'clipboard', { value: clipboard, configurable: true });
      let area = null;
      document.execCommand = (command) => {
        area = document.querySelector('textarea');
        return command === 'copy' && c.execCommand;
      };
      await copyText('https://x', 'Link');
      const el = document.getElementById('toast');
      assert.deepEqual([el.textContent, el.className], c.want);
      assert.deepEqual(written, c.written);
      if (c.clipboard !== 'ok') {
        assert.equal(area.value, 'https://x');
        assert.match(area.getAttribute('style'), /position:\s*fixed;\s*left:\s*-9999px/);
      }
      assert.equal(document.querySelector('textarea'), null, 'the text area is removed');
    });
  }
});

test('saveFile: a hidden download link removed after 10 s; false when it throws', async (t) => {
  const { saveFile } = await helpers(t);
  const timers = useFakeTimers(t);
  const revoked = [];
  URL.createObjectURL = () => 'blob:http://localhost/1';
  URL.revokeObjectURL = (url) => revoked.push(url);
  t.after(() => { delete URL.createObjectURL; delete URL.revokeObjectURL; });
  let clicked = null;
  document.addEventListener('click', (e) => { clicked = e.target; e.preventDefault(); });
  assert.equal(saveFile('notes.md', new window.Blob(['x'])), true);
  assert.deepEqual([clicked.download, clicked.getAttribute('href')], ['notes.md', 'blob:http://localhost/1']);
  timers.tick(9999);
  assert.equal(clicked.isConnected, true);
  timers.tick(1);
  assert.deepEqual([clicked.isConnected, revoked], [false, ['blob:http://localhost/1']]);
  URL.createObjectURL = () => { throw new Error('no blobs'); };
  assert.equal(saveFile('x', null), false);
});

const overlay = () => document.querySelector('.modal-overlay');
const press = (target) => target.dispatchEvent(new window.MouseEvent('mousedown', { bubbles: true }));
const escape = (target = document.activeElement) => target.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
const submit = () => document.querySelector('form.modal').requestSubmit();

test('dialogs: markup, answers on their buttons, Escape and an overlay press', async (t) => {
  const { askText, confirmDialog, choiceDialog, noticeDialog } = await helpers(t);
  const cases = [
    { name: 'askText OK', open: () => askText('Name', '  draft  ', 'Title'), act: () => { document.querySelector('.field').value = ' New name '; submit(); }, want: 'New name' },
    { name: 'askText spaces only', open: () => askText('Name', ''), act: () => { document.querySelector('.field').value = '   '; submit(); }, want: null },
    { name: 'askText Cancel', open: () => askText('Name', 'x'), act: () => document.querySelector('.btn.secondary').click(), want: null },
    { name: 'askText Escape in the field', open: () => askText('Name', 'x'), act: () => escape(document.querySelector('.field')), want: null },
    { name: 'askText overlay press', open: () => askText('Name', 'x'), act: () => press(overlay()), want: null },
    { name: 'confirm OK', open: () => confirmDialog('Delete?', ['a', 'b'], 'Delete'), act: submit, want: true },
    { name: 'confirm Cancel', open: () => confirmDialog('Delete?', 'a'), act: () => document.querySelector('.btn.secondary').click(), want: false },
    { name: 'confirm Escape', open: () => confirmDialog('Delete?', 'a'), act: () => escape(document.body), want: false },
    { name: 'confirm overlay press', open: () => confirmDialog('Delete?', 'a'), act: () => press(overlay()), want: false },
    { name: 'confirm press inside the dialog', open: () => confirmDialog('Delete?', 'a'), act: () => { press(document.querySelector('.modal-text')); submit(); }, want: true },
    { name: 'choice second', open: () => choiceDialog('Pick', [], [{ label: 'A', enabled: true }, { label: 'B', enabled: true }]), act: () => document.querySelectorAll('.modal-actions .btn')[2].click(), want: 1 },
    { name: 'choice Cancel', open: () => choiceDialog('Pick', [], [{ label: 'A', enabled: true }]), act: () => document.querySelector('.btn.secondary').click(), want: -1 },
    { name: 'choice Escape', open: () => choiceDialog('Pick', [], [{ label: 'A', enabled: true }]), act: () => escape(), want: -1 },
    { name: 'choice overlay press', open: () => choiceDialog('Pick', [], [{ label: 'A', enabled: true }]), act: () => press(overlay()), want: -1 },
    { name: 'notice OK', open: () => noticeDialog('Done', ['x']), act: submit, want: undefined },
    { name: 'notice Escape', open: () => noticeDialog('Done', ['x']), act: () => escape(), want: undefined },
  ];
  for (const c of cases) {
    const answer = c.open();
    assert.equal(document.querySelectorAll('.modal-overlay > .modal > .modal-title').length, 1, c.name);
    c.act();
    assert.equal(await answer, c.want, c.name);
    assert.equal(overlay(), null, `${c.name}: closed`);
  }
});

test('dialog markup, labels and first focus', async (t) => {
  const { askText, confirmDialog, choiceDialog } = await helpers(t, { localStorage: { 'orvik.lang': 'ro' }, tables: { ro: { Cancel: 'Anulează' } } });
  const ask = askText('Rename', 'old', 'New name');
  const field = document.querySelector('.modal .field');
  assert.deepEqual([field.value, field.placeholder, document.activeElement === field, field.selectionStart, field.selectionEnd], ['old', 'New name', true, 0, 3]);
  assert.deepEqual([...document.querySelectorAll('.modal-actions button')].map((b) => [b.className, b.type, b.textContent]), [['btn secondary', 'button', 'Anulează'], ['btn', 'submit', 'OK']]);
  escape();
  await ask;

  const confirm = confirmDialog('Empty Trash?', ['12 notes', 'cannot be undone'], 'Empty', 'Keep', true);
  assert.deepEqual([...document.querySelectorAll('.modal-text')].map((e) => e.textContent), ['12 notes', 'cannot be undone']);
  assert.equal(document.activeElement.textContent, 'Keep');
  escape();
  assert.equal(await confirm, false);

  const choice = choiceDialog('Which?', ['line'], [{ label: 'A', enabled: false }, { label: 'B', enabled: true }]);
  const buttons = [...document.querySelectorAll('.modal-actions button')];
  assert.deepEqual(buttons.map((b) => [b.textContent, b.disabled]), [['Anulează', false], ['A', true], ['B', false]]);
  assert.equal(document.activeElement, buttons[2]);
  escape();
  await choice;
  const none = choiceDialog('Which?', [], [{ label: 'A', enabled: false }]);
  assert.equal(document.activeElement.textContent, 'Anulează');
  escape();
  assert.equal(await none, -1);
});

test('progressDialog: bar, text, Stop, and no close gesture', async (t) => {
  const { progressDialog } = await helpers(t);
  let stops = 0;
  const progress = progressDialog('Importing', () => stops++);
  const fill = document.querySelector('.progress-track > .progress-fill');
  const text = document.querySelector('.progress-text');
  progress.set(250, 1000);
  assert.deepEqual([fill.style.width, text.textContent], ['25%', '250 / 1,000']);
  progress.set(3, 0, 'a.enex');
  assert.deepEqual([fill.style.width, text.textContent], ['0%', '3 / 0   a.enex']);
  progress.set(1, 2, null, 'Reading files');
  assert.equal(text.textContent, 'Reading files');
  escape(document.body);
  press(overlay());
  assert.notEqual(overlay(), null, 'neither Escape nor an overlay press closes it');
  const stop = document.querySelector('.modal-actions .btn.secondary');
  stop.click();
  stop.click();
  assert.deepEqual([stops, stop.disabled], [1, true]);
  progress.close();
  assert.equal(overlay(), null);
  progressDialog('Counting');
  assert.equal(document.querySelectorAll('.modal-actions button').length, 0, 'no Stop without onStop');
});
