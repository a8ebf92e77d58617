// The main window's look in every language, size and theme, in Chromium under the production
// policy with the preview back end: the list title, the sidebar's buttons and the note header fit
// their columns in Russian and Romanian; every time follows the interface language; destructive
// buttons are red in both themes; in the tablet shape nothing covers the note's tags or save state.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness();
const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36';

async function openNote(t, { lang, width, height, settings }) {
  const localStorage = { 'orvik.lang': lang };
  if (settings) localStorage['t4vlen.settings'] = JSON.stringify(settings);
  const session = await harness.open(t, { path: '/index.html?demo=manual', userAgent: LINUX_UA, localStorage, viewport: { width, height } });
  const { page } = session;
  await page.waitForSelector('.vrow[data-index="0"] .note-card');
  await page.click('.vrow[data-index="0"] .note-card');
  await page.waitForSelector('.note-col .ProseMirror');
  return session;
}

function measure() {
  const title = document.querySelector('.list-title');
  // The rows a group of visible elements takes: how many different middles their boxes have.
  const rows = (selector) => {
    const tops = new Set();
    for (const el of document.querySelectorAll(selector)) {
      const box = el.getBoundingClientRect();
      if (box.width && box.height) tops.add(Math.round(box.top + box.height / 2));
    }
    return tops.size;
  };
  return {
    titleWhole: title.scrollWidth <= title.clientWidth,
    title: title.textContent,
    searchRows: rows('.search-box.docked button.btn'),
    sideTopRows: rows('.sidebar > * button.btn:not(.search-box *)'),
    headerLines: rows('.np-header > :not([hidden])'),
    toolbarRows: rows('.editor-toolbar > :not([hidden])'),
  };
}

const AM_PM = /\b(AM|PM)\b/;

for (const lang of ['ru', 'ro', 'en']) {
  test(`${lang} at 1200×800: the list title whole, the sidebar's buttons in two rows, the note header in two lines, times in the language`, { skip }, async (t) => {
    const session = await openNote(t, { lang, width: 1200, height: 800 });
    const { page } = session;
    const got = await page.evaluate(measure);
    assert.equal(got.titleWhole, true, `"${got.title}" is cut`);
    assert.ok(got.searchRows <= 2, `the search buttons take ${got.searchRows} rows`);
    assert.ok(got.sideTopRows <= 2, `the sidebar's top buttons take ${got.sideTopRows} rows`);
    assert.ok(got.headerLines <= 2, `the note header takes ${got.headerLines} lines`);
    assert.ok(got.toolbarRows <= 2, `the toolbar takes ${got.toolbarRows} rows`);

    // An edit makes the note today's: the header then shows a time, in the interface language.
    await page.click('.np-title');
    await page.keyboard.press('End');
    await page.keyboard.type(' 2');
    await page.waitForFunction(() => /\d:\d\d/.test(document.querySelector('.np-dates').textContent));
    const header = await page.textContent('.np-dates');
    const cards = await page.evaluate(() => [...document.querySelectorAll('.note-card')].map((c) => c.textContent).join('\n'));
    if (lang === 'en') assert.match(header, AM_PM);
    else {
      assert.doesNotMatch(header, AM_PM);
      assert.doesNotMatch(cards, AM_PM);
    }
    await session.screenshot(`look-${lang}-1200x800`);
    assert.deepEqual(session.takeProblems(), []);
  });
}

test('every destructive button is red, in the light and the dark theme', { skip }, async (t) => {
  for (const theme of ['light', 'dark']) {
    await t.test(theme, async (t) => {
      const session = await openNote(t, { lang: 'en', width: 1200, height: 800, settings: { theme } });
      const { page } = session;
      const colours = await page.evaluate(() => {
        const places = [document.body, Object.assign(document.createElement('div'), { className: 'modal-actions' })];
        document.body.append(places[1]);
        return places.map((place) => {
          const button = Object.assign(document.createElement('button'), { className: 'btn danger', textContent: 'Delete' });
          place.append(button);
          const { backgroundColor, color } = getComputedStyle(button);
          button.remove();
          return { backgroundColor, color };
        });
      });
      for (const { backgroundColor, color } of colours) {
        const [r, g, b] = backgroundColor.match(/\d+/g).map(Number);
        assert.ok(r > 150 && g < 80 && b < 80, `${theme}: background ${backgroundColor}`);
        assert.equal(color, 'rgb(255, 255, 255)');
      }
      assert.deepEqual(session.takeProblems(), []);
    });
  }
});

test('the tablet shape: nothing covers the note\'s tags or save state, no Back beside the list; the list title stays whole at 640×560', { skip }, async (t) => {
  for (const [width, height] of [[800, 600], [640, 560]]) {
    await t.test(`${width}×${height}`, async (t) => {
      const session = await openNote(t, { lang: 'ro', width, height });
      const { page } = session;
      await page.waitForSelector('.fab-new', { state: 'visible' });
      await page.click('.np-title');
      await page.keyboard.type(' 2');
      await page.waitForFunction(() => document.querySelector('.np-status').textContent.trim() !== '');
      const covered = await page.evaluate(() => ['.np-tags', '.np-status'].map((selector) => {
        const el = document.querySelector(selector);
        const box = el.getBoundingClientRect();
        const points = [[box.left + 4, box.top + box.height / 2], [box.right - 4, box.top + box.height / 2]];
        return points.some(([x, y]) => !el.contains(document.elementFromPoint(x, y))) ? selector : null;
      }).filter(Boolean));
      assert.deepEqual(covered, []);
      assert.equal(await page.isVisible('.np-back'), false);
      const got = await page.evaluate(measure);
      assert.equal(got.titleWhole, true, `"${got.title}" is cut`);
      await session.screenshot(`look-ro-${width}x${height}`);
      assert.deepEqual(session.takeProblems(), []);
    });
  }
});
