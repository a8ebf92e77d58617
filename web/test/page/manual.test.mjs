// The manual in the preview's manual vault under the production policy: opened from Settings →
// About in each interface language with the pictures of that language, find over the whole text,
// and a picture enlarged and closed by Escape while the window stays.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness();

const LANGS = {
  en: { title: 'Manual', heading: 'ORVIK Archive manual' },
  ro: { title: 'Manual', heading: 'Manualul ORVIK Archive' },
  ru: { title: 'Справка', heading: 'Руководство ORVIK Archive' },
};

async function openManualIn(t, lang) {
  const session = await harness.open(t, { path: '/index.html?demo=manual', localStorage: { 'orvik.lang': lang } });
  const { page } = session;
  session.pictures = [];
  page.on('request', (request) => {
    if (request.resourceType() === 'image') session.pictures.push(new URL(request.url()).pathname);
  });
  await page.click('.settings-btn');
  await page.click('.set-nav-item[data-section="about"]');
  await page.click('.set-manual');
  await page.waitForSelector('.manual-content h1');
  return session;
}

for (const [lang, want] of Object.entries(LANGS)) {
  test(`the manual in "${lang}": its own text and pictures, and find`, { skip }, async (t) => {
    const session = await openManualIn(t, lang);
    const { page } = session;
    assert.equal(await page.textContent('.manual .modal-title'), want.title);
    assert.equal(await page.textContent('.manual-content h1'), want.heading);
    // Every picture of the text comes from this language's folder and has loaded there.
    const pictures = await page.$$eval('.manual-content img', (list) => list.map((img) => img.getAttribute('src')));
    assert.ok(pictures.length >= 4, pictures.join(' '));
    for (const src of pictures) assert.match(src, new RegExp(`^/manual/img/${lang}/[a-z-]+\\.webp$`));
    await page.$eval('.manual-content img[src$="telegram.webp"]', (img) => img.scrollIntoView());
    await page.waitForFunction(() => {
      const img = document.querySelector('.manual-content img[src$="telegram.webp"]');
      return img.complete && img.naturalWidth > 0;
    });

    const inText = await page.$eval('.manual-content', (el) => el.textContent.toLowerCase().split('orvik').length - 1);
    const asked = session.pictures.filter((p) => p.endsWith('.webp'));
    assert.ok(asked.length > 0);
    for (const p of asked) assert.match(p, new RegExp(`^/manual/img/${lang}/`), 'no picture is asked for by its bare name');
    await page.fill('.manual-find', 'ORVIK');
    await page.waitForFunction(() => /^1 \/ \d+$/.test(document.querySelector('.manual-count').textContent));
    const count = Number((await page.textContent('.manual-count')).split(' / ')[1]);
    assert.equal(await page.$$eval('mark.manual-hit', (list) => list.length), count);
    assert.equal(count, inText);
    await page.press('.manual-find', 'Enter');
    assert.equal(await page.textContent('.manual-count'), `2 / ${count}`);
    await session.screenshot(`manual-${lang}`);
  });
}

test('a picture opens over the window and Escape closes it, then the manual', { skip }, async (t) => {
  const session = await openManualIn(t, 'en');
  const { page } = session;
  await page.click('.manual-content img[src$="setup.webp"]');
  await page.waitForFunction(() => {
    const img = document.querySelector('.manual-zoom img');
    return img && img.complete && img.naturalWidth > 0;
  });
  await session.screenshot('manual-picture-zoomed');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.manual-zoom', { state: 'detached' });
  assert.ok(await page.$('.modal.manual'), 'the manual stays');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.modal.manual', { state: 'detached' });
});
