// The interface in Russian and in Romanian, in Chromium under the production policy, with the real
// tables: the whole page walked from the setup screen through the layout, the note pane, the
// context menus, a dialog and a toast shows no English text where the table has a translation;
// plural words agree with their counts; refusals of the real back end (their texts taken from
// orvik-cmd) read in the chosen language with their ids and paths kept, at both levels when one
// message embeds another, and a message that matches no key stays English.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { REPO_ROOT } from '../../build.mjs';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';
import { closeWelcome } from './support/demoNote.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness({ fixtures: { uiKit: 'fixtures/uiKit.js' } });

const TABLES = Object.fromEntries(
  ['ro', 'ru'].map((lang) => [lang, JSON.parse(fs.readFileSync(path.join(REPO_ROOT, 'web/src/i18n', `${lang}.json`), 'utf8'))]),
);
const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36';

// Every text the page shows (text of visible elements, tooltips, placeholders and accessible
// names), outside the note's own editable text.
function shownTexts() {
  const visible = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
  const ownText = (el) => el.closest('[contenteditable="true"], .ProseMirror, input, textarea');
  const texts = new Set();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    const text = node.textContent.trim();
    if (text && el && visible(el) && !ownText(el)) texts.add(text);
  }
  for (const el of document.querySelectorAll('[title], [placeholder], [aria-label]')) {
    if (!visible(el) && !el.closest('.ctx-menu')) continue;
    for (const name of ['title', 'placeholder', 'aria-label']) {
      const value = el.getAttribute(name)?.trim();
      if (value) texts.add(value);
    }
  }
  return [...texts];
}

// The shown texts that are English keys of the table with a translation of their own.
async function englishLeft(page, lang) {
  const table = TABLES[lang];
  const texts = await page.evaluate(shownTexts);
  assert.ok(texts.length > 0, 'the page shows texts');
  return texts.filter((text) => Object.hasOwn(table, text) && table[text] !== text);
}

// Names, key names, file kinds and query words that stay as they are in every language.
const KEPT_WORDS = new Set(
  ('ORVIK Archive Sync PDF ENEX Markdown Evernote HTML OCR URL API JSON MIME ZIP RTF Word Excel PowerPoint OpenDocument '
    + 'iCloud WebDAV Google Drive YouTube Groq Anthropic OpenAI Ollama ECMAScript Windows Mac iPhone iPad English '
    + 'Ctrl Shift Alt Super Esc Enter Backspace Tab macOS tag travel created month todo true false')
    .split(' '),
);

// In Russian every word of the interface is Cyrillic but for the names above: a Latin word in a
// shown text (outside paths, addresses and file names) is English that never reached the table.
function latinWords(texts) {
  const found = [];
  for (const text of texts) {
    const words = text.split(/\s+/).filter((w) => !/[./\\@]/.test(w)).join(' ').match(/\p{L}+/gu) || [];
    const latin = words.filter((w) => /^[A-Za-z]{3,}$/.test(w) && !KEPT_WORDS.has(w));
    if (latin.length) found.push(text);
  }
  return found;
}

async function expectTranslated(page, lang, where) {
  assert.deepEqual(await englishLeft(page, lang), [], `${lang}, ${where}: English texts that have a translation`);
  if (lang === 'ru') assert.deepEqual(latinWords(await page.evaluate(shownTexts)), [], `ru, ${where}: English texts without a key`);
}

const t$ = (lang, key) => TABLES[lang][key];
const menuItem = (page, lang, key) => page.locator('.ctx-menu .ctx-item', { has: page.locator(`.ctx-label:text-is("${t$(lang, key)}")`) });

async function closeMenus(page) {
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.ctx-menu'));
}

for (const lang of ['ru', 'ro']) {
  test(`the page in ${lang}: setup screen, header, list, note, menus, a dialog and a toast`, { skip }, async (t) => {
    const session = await harness.open(t, {
      path: '/index.html?demo=manual&setup=1',
      userAgent: LINUX_UA,
      localStorage: { 'orvik.lang': lang },
      viewport: { width: 1400, height: 900 },
    });
    const { page } = session;
    await page.waitForSelector('.setup .setup-choose');
    assert.equal(await page.getAttribute('html', 'lang'), lang);
    await expectTranslated(page, lang, 'setup screen');
    await session.screenshot(`translations-${lang}-setup`);

    await page.click('.setup-choose');
    await page.waitForSelector('.vrow[data-index="0"] .note-card');
    await page.waitForSelector('.modal.welcome');
    await expectTranslated(page, lang, 'the welcome window');
    await closeWelcome(page);
    await expectTranslated(page, lang, 'the layout');
    assert.equal(await page.textContent('.menu-btn'), t$(lang, 'Menu'));
    assert.equal(await page.getAttribute('.settings-btn', 'title'), `${t$(lang, 'Settings ({0})').replace('{0}', 'Ctrl+,')}`);

    await page.click('.vrow[data-index="0"] .note-card');
    await page.waitForSelector('.note-col .ProseMirror');
    await expectTranslated(page, lang, 'the note pane');
    await session.screenshot(`translations-${lang}-layout`);

    await page.click('.vrow[data-index="0"] .note-card', { button: 'right' });
    await page.waitForSelector('.ctx-menu');
    await expectTranslated(page, lang, "the note's context menu");
    await closeMenus(page);

    await page.locator('.sidebar-list .vrow:not(.fav-item) .label').first().click({ button: 'right' });
    await page.waitForSelector('.ctx-menu');
    await expectTranslated(page, lang, "a sidebar row's context menu");
    await closeMenus(page);

    await page.click('.np-more');
    await page.waitForSelector('.ctx-menu');
    await expectTranslated(page, lang, "the note's More actions menu");
    await closeMenus(page);

    // The new-notebook dialogs; a taken name is refused in a toast that keeps the name.
    await page.click(`.side-section .side-action[title="${t$(lang, 'New notebook')}"]`);
    await page.waitForSelector('.nb-kind-modal');
    await expectTranslated(page, lang, 'the notebook kind dialog');
    await session.screenshot(`translations-${lang}-dialog`);
    await page.click('.nb-kind[data-kind="regular"]');
    await page.waitForSelector('.modal-overlay input');
    await expectTranslated(page, lang, 'the notebook name dialog');
    const taken = await page.$eval('.np-notebook', (select) => select.selectedOptions[0].textContent);
    await page.fill('.modal-overlay input', taken.trim().toUpperCase());
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('#toast.show')?.textContent);
    assert.equal(await page.textContent('#toast'), t$(lang, 'Notebook "{0}" already exists').replace('{0}', taken.trim().toUpperCase()));
    await page.waitForFunction(() => !document.querySelector('.modal-overlay'));

    await page.click('.vrow[data-index="0"] .note-card', { button: 'right' });
    await menuItem(page, lang, 'Move to Trash').click();
    const one = t$(lang, 'note|notes').split('|')[0];
    const moved = `${t$(lang, '{0} {1} in Trash{2}').replace('{0}', '1').replace('{1}', one).replace('{2}', '')}${t$(lang, 'Undo')}`;
    // The toast of the notebook refused above may still show: wait for the one of this move.
    await page.waitForFunction((want) => document.querySelector('#toast.show')?.textContent === want, moved);
    assert.equal(await page.textContent('#toast'), moved);
    await expectTranslated(page, lang, 'the toast after Move to Trash');
    assert.deepEqual(session.takeProblems(), []);
  });
}

test('plural words agree with their counts', { skip }, async (t) => {
  const cases = {
    ru: { counts: [21, 22, 25, 111], notes: ['21 заметка', '22 заметки', '25 заметок', '111 заметок'] },
    ro: { counts: [1, 19, 20, 101], notes: ['1 notă', '19 note', '20 de note', '101 note'] },
  };
  for (const [lang, { counts, notes }] of Object.entries(cases)) {
    const session = await harness.open(t, { path: '/fixtures/uiKit/', userAgent: LINUX_UA, localStorage: { 'orvik.lang': lang } });
    const got = await session.page.evaluate((list) => list.map((n) => ({
      count: kit.tr(kit.plural(n, '{0} note', '{0} notes'), n),
      created: kit.tr('✓ {0} {1} created', n, kit.plural(n, 'note', 'notes')),
      lines: kit.plural(n, 'line', 'lines'),
    })), counts);
    assert.deepEqual(got.map((g) => g.count), notes, lang);
    got.forEach((g, i) => {
      const [number, word] = notes[i].split(/ (.+)/);
      assert.equal(g.created, t$(lang, '✓ {0} {1} created').replace('{0}', number).replace('{1}', word), `${lang} ${counts[i]}`);
    });
    const lineForms = t$(lang, 'line|lines').split('|');
    const want = lang === 'ru' ? [lineForms[0], lineForms[1], lineForms[2], lineForms[2]] : [lineForms[0], lineForms[1], lineForms[2], lineForms[1]];
    assert.deepEqual(got.map((g) => g.lines), want, `${lang} line|lines`);
  }
});

// ---- Refusals of the real back end ----

const ORVIK_CMD = path.join(REPO_ROOT, process.env.ORVIK_BUILD_DIR || 'build', 'tests', 'tools', 'orvik-cmd');

function orvikCmdMissing() {
  if (fs.existsSync(ORVIK_CMD)) return null;
  const why = `${ORVIK_CMD} is not built (cmake --build build)`;
  if (process.env.CI === 'true') throw new Error(why);
  return why;
}

// The error texts of the commands, run by orvik-cmd in a HOME of their own.
async function backEndErrors(home, commands) {
  const env = {
    PATH: '/usr/bin:/bin',
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    LANG: 'C.UTF-8',
  };
  const child = promisify(execFile)(ORVIK_CMD, [], { env, timeout: 60000 });
  child.child.stdin.end(commands.map((c) => JSON.stringify(c)).join('\n') + '\n');
  const { stdout } = await child;
  const answers = stdout.split('\n').filter((line) => line.startsWith('{')).map((line) => JSON.parse(line)).filter((a) => 'ok' in a || 'err' in a);
  assert.equal(answers.length, commands.length, stdout);
  return answers.map((a) => a.err ?? null);
}

const fill = (text, ...args) => args.reduce((out, arg, i) => out.replaceAll(`{${i}}`, arg), text);

test('refusals of the real back end read in the chosen language, ids and paths kept', { skip: skip || orvikCmdMissing() || false }, async (t) => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'orvik-i18n-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  const notVault = path.join(home, 'Old notes (copy)');
  fs.mkdirSync(notVault, { recursive: true });
  fs.writeFileSync(path.join(notVault, 'list.txt'), 'x');
  const vault = path.join(home, 'Notes');
  const id = '20240101-abcdef';
  const errors = await backEndErrors(home, [
    { cmd: 'notebooks_list', args: {} },
    { cmd: 'vault_open', args: { path: notVault } },
    { cmd: 'vault_open', args: { path: vault } },
    { cmd: 'notebook_delete', args: { id: 'nb-missing-1' } },
    { cmd: 'note_purge', args: { id } },
    { cmd: 'no_such_command', args: {} },
  ]);
  const noteFile = path.join(vault, 'notes', id.slice(0, 2), id, 'note.json');
  const osText = 'No such file or directory (os error 2)';
  // The English texts as the back end gives them: each matches a key of the tables, the nested one
  // at both levels; the last one matches none.
  assert.deepEqual(errors, [
    'no vault is open',
    `${notVault} is not empty and has no vault.json, so it is not a ORVIK Archive vault`,
    null,
    'notebook nb-missing-1 not found',
    `note ${id} not found: reading ${noteFile}: ${osText}`,
    'Command no_such_command not found',
  ]);
  const refusals = errors.filter(Boolean);
  const expected = (lang) => {
    const tb = TABLES[lang];
    return [
      tb['no vault is open'],
      fill(tb['{0} is not empty and has no vault.json, so it is not a ORVIK Archive vault'], notVault),
      fill(tb['notebook {0} not found'], 'nb-missing-1'),
      fill(tb['note {0} not found: {1}'], id, fill(tb['reading {0}: {1}'], noteFile, osText)),
      'Command no_such_command not found',
    ];
  };
  assert.equal(expected('ru')[3], `заметка ${id} не найдена: чтение ${noteFile}: ${osText}`);
  for (const lang of ['ru', 'ro']) {
    const { page } = await harness.open(t, { path: '/fixtures/uiKit/', userAgent: LINUX_UA, localStorage: { 'orvik.lang': lang } });
    const shown = [];
    for (const text of refusals) {
      // Shown the way the interface shows a refused command: its error text in the toast line.
      shown.push(await page.evaluate((error) => {
        kit.toast(kit.errText(error), 'err');
        return document.getElementById('toast').textContent;
      }, text));
    }
    assert.deepEqual(shown, expected(lang), lang);
    assert.notEqual(shown[0], refusals[0], `${lang}: translated`);
  }
});
