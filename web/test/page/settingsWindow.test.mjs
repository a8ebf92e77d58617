// The settings window in the preview (no shell) under the production policy: opened by the header's
// button and by the shortcut, every section drawn without a page error, the Telegram demo through
// its steps, and the narrow layout with its back button.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';
import { closeWelcome } from './support/demoNote.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness();

const SECTIONS = ['Appearance', 'Editor', 'Notes list', 'Storage', 'Search', 'Clipper', 'Telegram', 'Shortcuts', 'About'];

async function openPreview(t, options = {}) {
  const session = await harness.open(t, options);
  // The preview starts at the setup screen; its choice opens the demo vault.
  await session.page.click('.setup-choose');
  await session.page.waitForSelector('header.header .settings-btn', { state: 'attached' });
  await closeWelcome(session.page);
  return session;
}

const toastIs = (page, text) => page.waitForFunction((want) => document.getElementById('toast')?.textContent === want, text);

test('the header button and Ctrl+, open it; every section draws its rows', { skip }, async (t) => {
  const session = await openPreview(t);
  const { page } = session;
  await page.click('.settings-btn');
  await page.waitForSelector('.modal.settings');
  assert.equal(await page.textContent('.set-title'), 'Settings');
  assert.deepEqual(await page.$$eval('.set-nav-item', (items) => items.map((i) => i.textContent)), SECTIONS);
  assert.equal(await page.textContent('.set-nav-item.active'), 'Appearance');

  for (const [index, title] of SECTIONS.entries()) {
    await page.click(`.set-nav-item:nth-child(${index + 1})`);
    await page.waitForFunction((want) => document.querySelector('.set-nav-item.active')?.textContent === want, title);
    // The pane holds the section's rows once drawn (the Storage section draws its own kind).
    await page.waitForFunction(() => document.querySelector('.set-pane').textContent.trim().length > 0);
  }
  await page.waitForFunction(() => document.querySelector('.set-vault')?.textContent.startsWith('/'));
  assert.match(await page.textContent('.set-version'), /^ORVIK Archive \d+\.\d+\.\d+$/);
  await session.screenshot('settings-about-preview');

  await page.keyboard.press('Escape');
  await page.waitForSelector('.modal.settings', { state: 'detached' });
  await page.keyboard.press('Control+Comma');
  await page.waitForSelector('.modal.settings');
  // Only one window at a time.
  await page.keyboard.press('Control+Comma');
  await page.waitForFunction(() => document.querySelectorAll('.modal.settings').length === 1);
  await page.click('.set-done');
  await page.waitForSelector('.modal.settings', { state: 'detached' });
});

test('a theme chosen in Appearance applies at once and is kept', { skip }, async (t) => {
  const session = await openPreview(t);
  const { page } = session;
  await page.click('.settings-btn');
  await page.waitForSelector('.modal.settings');
  const theme = page.locator('.set-row', { hasText: 'Theme' }).locator('select');
  await theme.selectOption('dark');
  await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('t4vlen.settings')).theme), 'dark');
  await session.screenshot('settings-appearance-dark-preview');
});

test('the Telegram demo: save a token, then open the bot', { skip }, async (t) => {
  const session = await openPreview(t);
  const { page } = session;
  await page.click('.settings-btn');
  await page.click('.set-nav-item[data-section="telegram"]');
  await page.waitForFunction(() => document.querySelector('.tg-status')?.textContent === 'Not connected yet: follow the steps above.');
  assert.equal(await page.getAttribute('.tg-token', 'placeholder'), '123456789:AA…');
  assert.equal(await page.isDisabled('.tg-pair'), true);
  assert.equal(await page.getAttribute('.tg-link', 'href'), 'https://t.me/BotFather');

  await page.fill('.tg-token', '123456789:AAdemo');
  await page.click('.tg-save');
  await toastIs(page, '✓ Bot connected');
  assert.equal(await page.textContent('.tg-status'), 'Bot @my_notes_bot is saved. Step 4: press Open my bot and then Start in Telegram.');
  assert.equal(await page.inputValue('.tg-token'), '');
  assert.equal(await page.getAttribute('.tg-token', 'placeholder'), 'Token saved; paste a new one to replace it');
  await session.screenshot('settings-telegram-preview');

  await page.click('.tg-pair');
  await page.waitForFunction(() => document.querySelector('.tg-status')?.textContent === 'Telegram opened: press Start in the chat with your bot, then come back.');
});

test('the Clipper demo: the queue, the log and sending the queue', { skip }, async (t) => {
  const session = await openPreview(t);
  const { page } = session;
  await page.click('.settings-btn');
  await page.click('.set-nav-item[data-section="clipper"]');
  await page.waitForFunction(() => document.querySelector('.clip-queue')?.textContent === '2 clips waiting in the queue');
  assert.equal(await page.$$eval('.clip-log-row', (rows) => rows.length), 3);
  await page.click('.clip-send');
  await toastIs(page, '✓ 2 clips processed, 0 left');
});

test('narrow: a section fills the window and the back button returns to the list', { skip }, async (t) => {
  const session = await openPreview(t, { viewport: { width: 390, height: 780 } });
  const { page } = session;
  await page.evaluate(() => document.querySelector('.settings-btn').click());
  await page.waitForSelector('.modal.settings');
  assert.equal(await page.isVisible('.set-back'), true);
  assert.equal(await page.isVisible('.set-nav'), false);
  assert.equal(await page.isVisible('.set-pane'), true);
  const box = await page.locator('.modal.settings').boundingBox();
  assert.equal(Math.round(box.width), 390);
  await page.click('.set-back');
  assert.equal(await page.isVisible('.set-nav'), true);
  assert.equal(await page.isVisible('.set-pane'), false);
  await session.screenshot('settings-narrow-list-preview');
  await page.click('.set-nav-item[data-section="search"]');
  assert.equal(await page.isVisible('.set-index-attachments'), true);
});
