// Note export and print in the preview program, in Chromium under the production policy: the three
// downloads of a demo note with a picture, and the hidden print frame with `print` stubbed.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';
import { openDemoNote } from './support/demoNote.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness();
const TITLE = 'Weekly review: inbox zero';

async function openWithPicture(t) {
  const session = await openDemoNote(harness, t, TITLE);
  const { page } = session;
  await page.waitForFunction(() => [...document.querySelectorAll('.note-content img')].some((img) => img.complete && img.naturalWidth > 0));
  return session;
}

async function menuPath(page, ...labels) {
  await page.click('.np-more');
  for (const label of labels) await page.click(`.ctx-menu .ctx-item:has(.ctx-label:text-is("${label}"))`);
}

async function download(page, format) {
  const waiting = page.waitForEvent('download');
  await menuPath(page, 'Export note', format);
  const file = await waiting;
  const saved = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'export-')), file.suggestedFilename());
  await file.saveAs(saved);
  return { name: file.suggestedFilename(), saved, text: () => fs.readFileSync(saved, 'utf8') };
}

test('Export note: Markdown, web page and EPUB downloads of a demo note with a picture', { skip }, async (t) => {
  const { page } = await openWithPicture(t);

  const md = await download(page, 'Markdown (.md)');
  assert.equal(md.name, 'Weekly review_ inbox zero.md');
  const lines = md.text().split('\n');
  assert.equal(lines[0], `# ${TITLE}`);
  assert.match(lines[2], /^\*.* · created .* · updated .*\*$/);
  assert.match(md.text(), /!\[[^\]]*\]\(blobs\/[0-9a-f]{12}\)/);
  assert.ok(md.text().endsWith('\n'));

  const html = await download(page, 'Web page (.html)');
  assert.equal(html.name, 'Weekly review_ inbox zero.html');
  assert.match(html.text(), /^<!doctype html>\n<html lang="en-US">/);
  // The saved page shows its picture when opened on its own.
  const view = await page.context().newPage();
  await view.goto(`file://${html.saved}`);
  assert.ok(await view.evaluate(async () => {
    const img = document.querySelector('img');
    if (!img.complete) await new Promise((resolve) => img.addEventListener('load', resolve, { once: true }));
    return img.naturalWidth > 0;
  }));
  assert.equal(await view.textContent('h1'), TITLE);
  await view.close();

  const epub = await download(page, 'Book (.epub)');
  assert.equal(epub.name, 'Weekly review_ inbox zero.epub');
  execFileSync('unzip', ['-tq', epub.saved]);
  const names = execFileSync('unzip', ['-Z1', epub.saved], { encoding: 'utf8' }).trim().split('\n');
  assert.deepEqual(names.filter((n) => !n.startsWith('OEBPS/images/')), ['mimetype', 'META-INF/container.xml', 'OEBPS/chapter.xhtml', 'OEBPS/nav.xhtml', 'OEBPS/content.opf']);
  const pictures = names.filter((n) => n.startsWith('OEBPS/images/'));
  assert.ok(pictures.length >= 1);
  assert.deepEqual(names.slice(2, 2 + pictures.length), pictures);
  const chapter = execFileSync('unzip', ['-p', epub.saved, 'OEBPS/chapter.xhtml'], { encoding: 'utf8' });
  assert.ok(chapter.includes(`src="${pictures[0].slice('OEBPS/'.length)}"`));
});

test('Print: the hidden frame holds the note with its pictures and goes about a second after the dialog', { skip }, async (t) => {
  const { page, takeProblems } = await openWithPicture(t);
  await page.evaluate(() => {
    window.printed = [];
    // The frame's print is replaced as soon as the frame is added; it records what it would print.
    new MutationObserver((changes) => {
      for (const change of changes) {
        for (const node of change.removedNodes) {
          if (node instanceof HTMLIFrameElement && node.classList.contains('print-frame')) window.frameRemovedAt = performance.now();
        }
        for (const node of change.addedNodes) {
          if (!(node instanceof HTMLIFrameElement) || !node.classList.contains('print-frame')) continue;
          node.addEventListener('load', () => {
            node.contentWindow.print = () => {
              const imgs = [...node.contentDocument.querySelectorAll('img')];
              window.printed.push({ at: performance.now(), title: node.contentDocument.querySelector('h1').textContent, hidden: node.getAttribute('aria-hidden'), pictures: imgs.map((img) => img.complete && img.naturalWidth > 0) });
            };
          }, { capture: true });
        }
      }
    }).observe(document.body, { childList: true });
  });
  await menuPath(page, 'Print… (PDF here too)');
  await page.waitForFunction(() => window.printed.length === 1);
  const printed = await page.evaluate(() => window.printed[0]);
  assert.equal(printed.title, TITLE);
  assert.equal(printed.hidden, 'true');
  assert.ok(printed.pictures.length >= 1 && printed.pictures.every(Boolean), JSON.stringify(printed.pictures));
  // The frame goes when the page's own timer says so, not before; the times are the page's.
  const gone = await (await page.waitForFunction(() => window.frameRemovedAt)).jsonValue();
  assert.ok(gone - printed.at >= 900, `removed after ${gone - printed.at} ms`);
  assert.deepEqual(takeProblems(), []);
});
