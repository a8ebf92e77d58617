// "Tags from the text" in Chromium under the production policy: the shell's refusal of the scan
// commands, the model tab's name by engine in the preview, and applying proposals through a
// fake shell that answers the commands.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness({ fixtures: { sidebarProbe: 'fixtures/sidebarProbe.js' } });
// The layout mounts the note list, which asks for its first page (and again after a refresh).
const META = { notebooks_list: [], tags_list: [], searches_list: [], favorites_list: [], sync_notebook_modes: null, search: { total: 0, items: [] } };

async function openDialog(page) {
  await page.locator('.sidebar-list [data-key="all"]').click({ button: 'right' });
  await page.click('.ctx-menu .ctx-item:has(.ctx-label:text-is("Tags from the text…"))');
  await page.waitForSelector('.auto-modal');
}

test('in the shell the scan has no handler: its text in the body, nothing to apply, no model tab', { skip }, async (t) => {
  const session = await harness.open(t, { path: '/fixtures/sidebarProbe/', shell: { answers: META } });
  const { page } = session;
  await page.waitForSelector('#app[data-ready="yes"]');
  await openDialog(page);
  await page.waitForSelector('.auto-body .auto-err');
  assert.equal(await page.textContent('.auto-body .auto-err'), 'Command tags_auto_scan not found');
  assert.equal(await page.locator('.auto-tab[data-tab="model"]').isHidden(), true);
  assert.equal(await page.locator('.auto-modal .modal-actions .btn:not(.secondary)').isDisabled(), true);
  assert.equal(await page.locator('.progress-track').count(), 0);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.auto-modal'));
});

test('the preview names the third tab by engine and hides it without one', { skip }, async (t) => {
  for (const [path, want] of [['/fixtures/sidebarProbe/?ai=api', "Provider's model"], ['/fixtures/sidebarProbe/', null]]) {
    const { page } = await harness.open(t, { path });
    await page.waitForSelector('#app[data-ready="yes"]');
    await openDialog(page);
    await page.waitForSelector('.auto-row, .auto-none, .auto-err');
    const tab = page.locator('.auto-tab[data-tab="model"]');
    if (want) await page.waitForFunction(() => !document.querySelector('.auto-tab[data-tab="model"]').hidden);
    assert.equal(await tab.isHidden(), want == null, path);
    if (want) assert.equal(await tab.textContent(), want);
  }
});

test('applying chosen proposals: confirmation, the command, the applied ones leave the list', { skip }, async (t) => {
  const scan = { scanned: 40, pairs: 5, tags: [
    { id: 't1', name: 'travel', count: 3, inTitle: 1, sample: [{ id: 'n1', title: 'Rome', inTitle: true }] },
    { id: 't2', name: 'food', count: 2, inTitle: 0, sample: [] },
  ] };
  const session = await harness.open(t, {
    path: '/fixtures/sidebarProbe/',
    shell: { answers: { ...META, tags_auto_scan: scan, tags_auto_apply: { tagsAdded: 1, notesChanged: 3 } } },
  });
  const { page, shell } = session;
  await page.waitForSelector('#app[data-ready="yes"]');
  await openDialog(page);
  await page.waitForSelector('.auto-row');
  assert.equal(await page.textContent('.auto-stats'), '40 notes read. 2 tags fit 5 notes they are not on yet.');
  await page.click('.auto-row:has(.auto-name:text-is("travel")) .auto-head');
  const apply = page.locator('.auto-modal .modal-actions .btn:not(.secondary)');
  assert.equal(await apply.textContent(), 'Apply 1 tags');
  await apply.click();
  await page.waitForSelector('.modal-title:text-is("Put these tags on the notes")');
  await page.locator('.modal-overlay').last().locator('button[type="submit"]').click();
  await page.waitForFunction(() => /tags put on/.test(document.getElementById('toast')?.textContent || ''));
  assert.deepEqual((await shell.calls()).filter((c) => c.cmd === 'tags_auto_apply').map((c) => c.args), [{ ids: ['t1'] }]);
  assert.deepEqual(await page.$$eval('.auto-name', (els) => els.map((e) => e.textContent)), ['food']);
  assert.equal(await apply.isDisabled(), true);
});
