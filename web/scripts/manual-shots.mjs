#!/usr/bin/env node
// Makes the manual's screenshots: the browser preview's manual vault (?demo=manual) in each
// language, photographed in Debian's Chromium and written as WebP to web/src/manual/img/<lang>/.
// The pictures are committed; run this again when the windows they show change.
//
//   node web/build.mjs && node web/scripts/manual-shots.mjs [--lang en,ro,ru] [--out DIR]
//
// Pictures: setup.webp (the first start's card), main.webp (the main window), settings.webp and
// telegram.webp (the settings window at Appearance and at Telegram).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startPageServer } from '../serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const DIST = path.resolve(here, '..', 'dist');
const CHROMIUM = process.env.ORVIK_CHROMIUM || '/usr/bin/chromium';
const VIEWPORT = { width: 1100, height: 720 };
const WAIT_LIMIT = 120000;

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 && process.argv[at + 1] ? process.argv[at + 1] : fallback;
}

// WebP through the browser's own encoder: PNG screenshot in, WebP bytes out.
async function toWebp(page, png) {
  const data = await page.evaluate(async (base64) => {
    const image = new Image();
    image.src = `data:image/png;base64,${base64}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    canvas.getContext('2d').drawImage(image, 0, 0);
    return canvas.toDataURL('image/webp', 0.82).split(',')[1];
  }, png.toString('base64'));
  return Buffer.from(data, 'base64');
}

async function open(browser, server, lang, query) {
  const context = await browser.newContext({ viewport: VIEWPORT, deviceScaleFactor: 1 });
  await context.addInitScript((value) => {
    if (!sessionStorage.getItem('__lang')) {
      localStorage.setItem('orvik.lang', value);
      // What's new belongs to an update, not to the manual's pictures.
      localStorage.setItem('orvik.whatsNewSeen', '999.0.0');
      localStorage.setItem('orvik.whatsNewSummary307', '1');
      sessionStorage.setItem('__lang', '1');
    }
  }, lang);
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_LIMIT);
  await page.goto(new URL(`index.html${query}`, server.url).href);
  return { context, page };
}

// `around`: the picture shows only the elements it selects, with a margin (the setup card sits
// in the middle of an otherwise empty window).
async function shoot(page, file, around = null) {
  let clip;
  if (around) {
    clip = await page.$$eval(around, (list) => {
      const boxes = list.map((el) => el.getBoundingClientRect()).filter((r) => r.width && r.height);
      const left = Math.max(0, Math.min(...boxes.map((r) => r.left)) - 24);
      const top = Math.max(0, Math.min(...boxes.map((r) => r.top)) - 24);
      const right = Math.min(innerWidth, Math.max(...boxes.map((r) => r.right)) + 24);
      const bottom = Math.min(innerHeight, Math.max(...boxes.map((r) => r.bottom)) + 24);
      return { x: left, y: top, width: right - left, height: bottom - top };
    });
  }
  const png = await page.screenshot({ type: 'png', clip });
  fs.writeFileSync(file, await toWebp(page, png));
  console.log(path.relative(process.cwd(), file));
}

async function main() {
  const langs = option('--lang', 'en,ro,ru').split(',');
  const outRoot = path.resolve(option('--out', path.resolve(here, '..', 'src', 'manual', 'img')));
  if (!fs.existsSync(path.join(DIST, 'index.html'))) throw new Error('web/dist is not built: run node web/build.mjs first');
  const server = await startPageServer({ root: DIST });
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
  try {
    for (const lang of langs) {
      const out = path.join(outRoot, lang);
      fs.mkdirSync(out, { recursive: true });

      const setup = await open(browser, server, lang, '?demo=manual&setup=1');
      await setup.page.waitForSelector('.setup .setup-actions button');
      await shoot(setup.page, path.join(out, 'setup.webp'), '.setup > *');
      await setup.context.close();

      const main = await open(browser, server, lang, '?demo=manual');
      const { page } = main;
      await page.waitForSelector('.note-card-title');
      await page.click('.note-card-title');
      await page.waitForSelector('.note-content');
      await shoot(page, path.join(out, 'main.webp'));
      await page.click('.settings-btn');
      await page.waitForSelector('.set-nav-item');
      await shoot(page, path.join(out, 'settings.webp'));
      await page.click('.set-nav-item[data-section="telegram"]');
      await page.waitForSelector('.tg-steps');
      await shoot(page, path.join(out, 'telegram.webp'));
      await main.context.close();
    }
  } finally {
    await browser.close();
    await server.close();
  }
}

main().catch((error) => {
  console.error(error && error.stack ? error.stack : String(error));
  process.exit(1);
});
