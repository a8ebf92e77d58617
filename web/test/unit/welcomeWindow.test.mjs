// The welcome window after a first run, against a fake shell: the capture offer only with an
// answer, the checkbox sending both default shortcuts only when checked, the shortcut forms of
// Apple systems and of Linux, and the ENEX import started from it.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { MAC_UA, until } from './support/dom.mjs';
import { settingsPage } from './support/settingsShell.mjs';

const CAPTURE = { defaultHotkey: 'Ctrl+Cmd+C', defaultAreaHotkey: 'Cmd+Shift+6' };

async function open(t, answers, options) {
  const s = await settingsPage(t, answers, options);
  const { showWelcomeWindow, shortcutLabel } = await s.env.importModule('settings/welcomeWindow.js');
  const imports = [];
  const shown = showWelcomeWindow({ importEnex: async () => { imports.push('enex'); } });
  await until(() => s.dialog()?.title === 'Your vault is ready', 'the window');
  const line = () => s.document.querySelector('.welcome-capture-line')?.textContent ?? null;
  const tick = () => s.document.querySelector('.welcome-capture').click();
  const button = (label) => [...s.dialog().element.querySelectorAll('button')].find((b) => b.textContent === label);
  return { ...s, shown, imports, line, tick, button, shortcutLabel };
}

test('shortcut forms', async (t) => {
  const s = await open(t, {});
  const cases = [
    ['Ctrl+Cmd+C', true, '⌃⌘C'], ['Cmd+Shift+6', true, '⌘⇧6'], ['control+option+command+x', true, '⌃⌥⌘x'],
    ['Ctrl+Cmd+C', false, 'Ctrl+Super+C'], ['Cmd+Shift+6', false, 'Super+Shift+6'], ['Alt+Q', false, 'Alt+Q'],
  ];
  for (const [text, apple, want] of cases) assert.equal(s.shortcutLabel(text, apple), want, `${text} ${apple}`);
  s.button('Start with an empty vault').click();
  await s.shown;
});

test('without a capture answer: no capture part; Import ENEX files… runs the import', async (t) => {
  const s = await open(t, {});
  assert.equal(s.line(), null);
  assert.ok(s.button('Import ENEX files…'));
  s.button('Import ENEX files…').click();
  await s.shown;
  assert.deepEqual(s.imports, ['enex']);
  assert.equal(s.shell.count('capture_config_set'), 0);
  assert.deepEqual(s.shell.args('capture_status'), [{ permissions: false }]);
});

test('the capture checkbox: unchecked sends nothing; checked sends both defaults and tells them', async (t) => {
  const cases = [
    ['unchecked', {}, false, null],
    ['checked on Linux', {}, true, '✓ Capture on Ctrl+Super+C, screenshot on Super+Shift+6. Permissions: Settings → Clipper'],
    ['checked on a Mac', { userAgent: MAC_UA }, true, '✓ Capture on ⌃⌘C, screenshot on ⌘⇧6. Permissions: Settings → Clipper'],
  ];
  for (const [name, options, checked, toastText] of cases) {
    await t.test(name, async (tt) => {
      const s = await open(tt, { capture_status: CAPTURE, capture_config_set: {} }, options);
      assert.match(s.line(), options.userAgent ? /⌃⌘C saves the selection/ : /Ctrl\+Super\+C saves the selection/);
      if (checked) s.tick();
      s.button('Start with an empty vault').click();
      await s.shown;
      assert.deepEqual(s.shell.args('capture_config_set'), checked ? [{ hotkey: 'Ctrl+Cmd+C', areaHotkey: 'Cmd+Shift+6' }] : []);
      assert.equal(s.toastText(), toastText);
      assert.deepEqual(s.imports, []);
    });
  }
});
