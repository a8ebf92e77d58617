// The sample notes in Chromium under the production policy, with the fake shell: "Choose another folder…" on
// a folder without a vault seeds it with the built notes (the picture read from the page's own
// asset) before indexing and opens the first one; a folder with a vault is not seeded; at start a
// vault seeded in another language is relocalised and its index brought up to date.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { DEFAULT_OUT_DIR } from '../../build.mjs';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';
import { closeWelcome } from './support/demoNote.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness();

const FOLDER = '/home/user/New notes';
const META = { notebooks_list: [], tags_list: [], searches_list: [], favorites_list: [], search: { total: 0, items: [] } };
const INDEXED = { scanned: 3, updated: 3, removed: 0, conflicts: 0, ms: 12, errors: 0 };
const NEW_FOLDER = { exists: true, isVault: false, writable: true, notes: null, error: null };
const A_VAULT = { exists: true, isVault: true, writable: true, notes: 3, error: null };
const START_NOTE = {
  id: 'orvik-start-note', title: 'First steps', tags: [], notebook: 'orvik-start-notebook', created: 1, updated: 1,
  doc: { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'Your own note.' }] }] },
};

const pictureBase64 = () => fs.readFileSync(path.join(DEFAULT_OUT_DIR, 'assets', 'sea-illustration.png')).toString('base64');

// The console's warnings, as the page logs them from now on.
function warnings(page) {
  const seen = [];
  page.on('console', (message) => {
    if (message.type() === 'warning') seen.push(message.text());
  });
  return seen;
}

async function chooseFolder(t, { probe, answers = {}, errors = {} }) {
  const session = await harness.open(t, {
    shell: {
      answers: { ...META, vault_get: { path: null }, vault_probe: probe, vault_open: { path: FOLDER, notes: 0 }, index_sync: INDEXED, vault_seed_start: true, vault_seed_lang: 'en', note_get: START_NOTE, ...answers },
      errors,
    },
  });
  const { page, shell } = session;
  const warned = warnings(page);
  await page.waitForSelector('.setup');
  await shell.queueDialog(FOLDER);
  await page.click('.setup-choose');
  await page.waitForSelector('header.header');
  await closeWelcome(page);
  return { session, page, shell, warned };
}

const sentCommands = async (shell) => (await shell.calls()).map((c) => c.cmd);

test('"Choose another folder…" on a folder without a vault seeds the built sample notes before indexing and opens "First steps"', { skip }, async (t) => {
  const { page, shell } = await chooseFolder(t, { probe: NEW_FOLDER });
  await page.waitForFunction(() => document.querySelector('.np-title')?.value === 'First steps');
  const calls = await shell.calls();
  const sent = calls.map((c) => c.cmd);
  const order = ['vault_probe', 'vault_open', 'vault_seed_start', 'index_sync', 'notebooks_list'].map((cmd) => sent.indexOf(cmd));
  assert.ok(order.every((at) => at >= 0), sent.join(' '));
  assert.deepEqual([...order].sort((a, b) => a - b), order, sent.join(' '));
  assert.deepEqual(calls.find((c) => c.cmd === 'vault_probe').args, { path: FOLDER });
  assert.deepEqual(calls.filter((c) => c.cmd === 'note_get').map((c) => c.args.id), ['orvik-start-note']);

  const seeds = calls.filter((c) => c.cmd === 'vault_seed_start');
  assert.equal(seeds.length, 1);
  const { text } = seeds[0].args;
  assert.deepEqual(Object.keys(seeds[0].args), ['text']);
  assert.equal(text.lang, 'en');
  assert.equal(text.notebook, 'My notebook');
  assert.deepEqual(text.notes.map((n) => [n.key, n.title, n.tags]), [
    ['first', 'First steps', ['quick guide', 'ORVIK']],
    ['guide', 'ORVIK Archive: guide', ['guide', 'ORVIK']],
    ['sea', 'Why does the sea change colour?', ['sea', 'image']],
  ]);
  assert.equal(text.notes[1].sourceUrl, 'https://orvik.invalid/guide/');
  // The picture is the page's own asset, byte for byte.
  assert.deepEqual(text.notes[2].images, [{ name: 'sea.png', mime: 'image/png', data: pictureBase64() }]);
  assert.deepEqual(text.notes[2].doc.content[0].content[0].attrs, { blob: 'seed-image:0', alt: 'Turquoise sea near the shore, turning deep blue farther out' });
  // Seeded: no relocalising of what was just written in this language.
  assert.ok(!sent.includes('vault_seed_relocalize'));
});

test('"Choose another folder…" on a vault sends no seed and opens no sample note', { skip }, async (t) => {
  const { shell } = await chooseFolder(t, { probe: A_VAULT });
  const sent = await sentCommands(shell);
  assert.ok(sent.includes('vault_open') && sent.includes('notebooks_list'));
  assert.ok(!sent.includes('vault_seed_start'), sent.join(' '));
  assert.ok(!sent.includes('note_get'));
});

test('a seed that fails or is refused is logged or left, and the vault opens all the same', { skip }, async (t) => {
  const cases = [
    { name: 'the command fails', errors: { vault_seed_start: 'seed text is empty' }, warned: true },
    { name: 'the back end seeds nothing', answers: { vault_seed_start: false }, warned: false },
    // A failed probe cannot tell: the back end seeds only a vault it has just created.
    { name: 'the probe failed', errors: { vault_probe: 'io' }, answers: { vault_seed_start: false }, warned: false, seeded: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const { page, shell, warned } = await chooseFolder(t, { probe: NEW_FOLDER, answers: c.answers, errors: c.errors });
      await page.waitForFunction(() => document.querySelector('.list-count')?.textContent === '0');
      const sent = await sentCommands(shell);
      assert.equal(sent.filter((cmd) => cmd === 'vault_seed_start').length, 1);
      assert.ok(sent.indexOf('vault_seed_start') < sent.indexOf('index_sync'));
      assert.ok(!sent.includes('note_get'), 'no sample note to open');
      assert.equal(warned.some((text) => text.startsWith('[setup] seed')), c.warned, warned.join('\n'));
    });
  }
});

test('at start, sample notes written in another language are relocalised and the index follows', { skip }, async (t) => {
  const cases = [
    { name: 'seeded in Romanian', recorded: 'ro', relocalized: true, answer: true, indexed: true },
    { name: 'seeded in English', recorded: 'en', relocalized: false },
    { name: 'never seeded', recorded: null, relocalized: false },
    { name: 'nothing was left to rewrite', recorded: 'ru', relocalized: true, answer: false, indexed: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const session = await harness.open(t, {
        shell: {
          answers: {
            ...META, vault_get: { path: FOLDER }, vault_probe: A_VAULT, vault_open: { path: FOLDER, notes: 3 }, index_sync: INDEXED,
            vault_seed_lang: c.recorded, vault_seed_relocalize: c.answer ?? false,
          },
        },
      });
      const { page, shell } = session;
      await page.waitForSelector('header.header');
      await page.waitForFunction(() => window.__fakeShell.calls().some((call) => call.cmd === 'notebooks_list'));
      const calls = await shell.calls();
      const sent = calls.map((call) => call.cmd);
      const beforeLayout = calls.slice(0, sent.indexOf('notebooks_list'));
      assert.deepEqual(beforeLayout.filter((call) => call.cmd.startsWith('vault_seed')).map((call) => call.cmd), c.relocalized ? ['vault_seed_lang', 'vault_seed_relocalize'] : ['vault_seed_lang']);
      if (c.relocalized) {
        const { text } = calls.find((call) => call.cmd === 'vault_seed_relocalize').args;
        assert.equal(text.lang, 'en');
        assert.deepEqual(text.notes.map((n) => n.title), ['First steps', 'ORVIK Archive: guide', 'Why does the sea change colour?']);
        assert.equal(text.notes[2].images[0].data, pictureBase64());
      }
      const indexed = beforeLayout.filter((call) => call.cmd === 'index_sync').map((call) => call.args);
      assert.deepEqual(indexed, c.indexed ? [{ full: false }] : []);
      if (c.indexed) assert.ok(sent.indexOf('vault_seed_relocalize') < sent.indexOf('index_sync'));
    });
  }
});
