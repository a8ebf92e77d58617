// The picture viewer, "Copy image" and "Edit text" in Chromium under the production policy, on
// the note pane with the preview back end: the clipboard gets the PNG's own bytes, a large JPEG
// as a PNG of at most 16 megapixels, a 49-megapixel picture is refused before any decoding, two
// quick copies report once; the viewer's double click, double tap and closing tap; a phrase
// replaced through the Batch button and brought back by one Ctrl+Z.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness({ fixtures: { notePane: 'fixtures/notePane.js' } });

const para = (text) => ({ type: 'paragraph', content: [{ type: 'text', text }] });

async function openNote(t, doc = { type: 'doc', content: [para('Start')] }) {
  const session = await harness.open(t, { path: '/fixtures/notePane/' });
  const { page, context } = session;
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.evaluate(() => window.notePage.ready);
  await page.evaluate((d) => window.notePage.seed([{ id: 'n1', title: 'Pictures', doc: d }]), doc);
  await page.click('nav button[data-id="n1"]');
  await page.waitForFunction(() => document.querySelector('.np-status')?.textContent === 'All changes saved' && window.notePage.pane.state.settled);
  // Every clipboard write and every toast is recorded; decoding is counted.
  await page.evaluate(() => {
    window.copied = [];
    const write = navigator.clipboard.write.bind(navigator.clipboard);
    navigator.clipboard.write = async (items) => {
      window.copied.push(await items[0].getType('image/png'));
      return write(items);
    };
    window.toasts = [];
    new MutationObserver(() => {
      const el = document.querySelector('.toast.show');
      if (el) window.toasts.push(el.textContent);
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['class'] });
    window.decodes = 0;
    const decode = window.createImageBitmap;
    window.createImageBitmap = (...args) => {
      window.decodes += 1;
      return decode(...args);
    };
  });
  return { session, page };
}

// A picture drawn in the page, as a data address of its type.
const drawPicture = (page, width, height, type = 'image/png') => page.evaluate(async ([w, hgt, mime]) => {
  const canvas = document.createElement('canvas');
  canvas.width = w;
  canvas.height = hgt;
  const g = canvas.getContext('2d');
  g.fillStyle = '#36c';
  g.fillRect(0, 0, w, hgt);
  g.fillStyle = '#fc3';
  g.fillRect(0, 0, w / 2, hgt / 2);
  const blob = await new Promise((resolve) => canvas.toBlob(resolve, mime, 0.5));
  return new Promise((resolve) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.readAsDataURL(blob);
  });
}, [width, height, type]);

// A picture placed straight into the text by its data address.
const placePicture = (page, src) => page.evaluate((address) => {
  const editor = window.notePage.pane.editor();
  editor.chain().focus('end').insertContent({ type: 'image', attrs: { src: address, alt: 'pic' } }).run();
}, src);

const copyFromMenu = async (page) => {
  await page.click('.note-content .np-image img', { button: 'right' });
  await page.click('.ctx-menu >> text=Copy image');
};

const waitToast = async (page, pattern) => {
  try {
    await page.waitForFunction((source) => window.toasts.some((text) => new RegExp(source).test(text)), pattern.source);
  } catch (error) {
    throw new Error(`${error.message}; toasts: ${JSON.stringify(await page.evaluate(() => window.toasts))}`);
  }
};

test('preview: "Copy image" writes a PNG\'s own bytes, and the clipboard holds a PNG', { skip }, async (t) => {
  const { page } = await openNote(t);
  const png = await drawPicture(page, 240, 160);
  await placePicture(page, png);
  await page.waitForSelector('.note-content .np-image img');
  await copyFromMenu(page);
  await waitToast(page, /✓ Image copied/);
  const written = await page.evaluate(async () => btoa(String.fromCharCode(...new Uint8Array(await window.copied[0].arrayBuffer()))));
  assert.equal(`data:image/png;base64,${written}`, png);
  const types = await page.evaluate(async () => (await navigator.clipboard.read()).flatMap((item) => item.types));
  assert.ok(types.includes('image/png'), types.join());
  assert.equal(await page.evaluate(() => window.decodes), 0);
});

test('preview: a large JPEG becomes a PNG of at most 16 megapixels; two quick copies report once', { skip }, async (t) => {
  const { session, page } = await openNote(t);
  const jpeg = await drawPicture(page, 6000, 4500, 'image/jpeg');
  await placePicture(page, jpeg);
  await page.waitForFunction(() => document.querySelector('.note-content .np-image img')?.complete);
  // Converting 27 megapixels can take a loaded machine longer than the copy's 15 s deadline. The
  // page's clock is the test's from here (the conversion runs on no timer), so the deadline stays
  // the page's rule and not a speed goal for the machine.
  await session.holdClock();
  // Both copies have answered (and said what they had to) when the evaluation returns.
  await page.evaluate(() => {
    let at = -1;
    window.notePage.pane.editor().state.doc.descendants((node, pos) => {
      if (node.type.name === 'image') at = pos;
    });
    return Promise.all([window.notePage.pane.copyImage(at), window.notePage.pane.copyImage(at)]);
  });
  await waitToast(page, /✓ Image copied/);
  assert.deepEqual(await page.evaluate(() => window.toasts.filter((text, i, all) => all.indexOf(text) === i)), ['✓ Image copied']);
  const size = await page.evaluate(async () => {
    const blob = window.copied[window.copied.length - 1];
    const bitmap = await createImageBitmap(blob);
    return { type: blob.type, width: bitmap.width, height: bitmap.height };
  });
  assert.equal(size.type, 'image/png');
  assert.ok(size.width * size.height <= 16000000, JSON.stringify(size));
  assert.ok(Math.abs(size.width / size.height - 6000 / 4500) < 0.001, JSON.stringify(size));
});

test('preview: a 7000 × 7000 picture is refused before any decoding', { skip }, async (t) => {
  const { page } = await openNote(t);
  // A header that claims 7000 × 7000; the picture itself never loads.
  const header = await page.evaluate(() => {
    const b = new Uint8Array(33);
    b.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 73, 72, 68, 82]);
    new DataView(b.buffer).setUint32(16, 7000);
    new DataView(b.buffer).setUint32(20, 7000);
    return `data:image/png;base64,${btoa(String.fromCharCode(...b))}`;
  });
  await placePicture(page, header);
  await copyFromMenu(page);
  await waitToast(page, /Cannot copy the image: it is larger than 40 megapixels/);
  assert.equal(await page.evaluate(() => window.decodes), 0);
  assert.equal(await page.evaluate(() => window.copied.length), 0);
});

test('preview: the viewer opens on a double click, zooms to 2.5 on a double tap, closes on a tap outside', { skip }, async (t) => {
  const { page, session } = await openNote(t);
  await placePicture(page, await drawPicture(page, 480, 320));
  await page.dblclick('.note-content .np-image img');
  await page.waitForSelector('.iv .iv-img');
  assert.equal(await page.getAttribute('.iv .iv-img', 'draggable'), 'false');
  const scale = () => page.evaluate(() => Number(/scale\(([\d.]+)\)/.exec(document.querySelector('.iv-img').style.transform)[1]));
  const tap = (x, y) => page.evaluate(([cx, cy]) => {
    const layer = document.querySelector('.iv');
    const options = { pointerId: 7, pointerType: 'touch', isPrimary: true, clientX: cx, clientY: cy, bubbles: true };
    const target = document.elementFromPoint(cx, cy) || layer;
    target.dispatchEvent(new PointerEvent('pointerdown', options));
    target.dispatchEvent(new PointerEvent('pointerup', options));
  }, [x, y]);
  await tap(600, 400);
  await tap(600, 400);
  assert.equal(await scale(), 2.5);
  // One finger drags above scale 1; two fingers pinch around their midpoint.
  const offset = () => page.evaluate(() => /translate\(([-\d.]+)px, ([-\d.]+)px\)/.exec(document.querySelector('.iv-img').style.transform).slice(1).map(Number));
  const before = await offset();
  await page.evaluate(() => {
    const layer = document.querySelector('.iv');
    const at = (type, id, x, y) => layer.dispatchEvent(new PointerEvent(type, { pointerId: id, pointerType: 'touch', clientX: x, clientY: y, bubbles: true }));
    at('pointerdown', 1, 600, 400);
    at('pointermove', 1, 620, 410);
    at('pointerup', 1, 620, 410);
    at('pointerdown', 2, 500, 400);
    at('pointerdown', 3, 700, 400);
    at('pointermove', 3, 800, 400);
    at('pointerup', 3, 800, 400);
    at('pointerup', 2, 500, 400);
  });
  const after = await offset();
  assert.ok(after[0] !== before[0] && after[1] !== before[1], `${before} -> ${after}`);
  assert.equal(await scale(), 2.5 * 1.5);
  await page.keyboard.press('0');
  assert.equal(await scale(), 1);
  await tap(600, 400);
  await tap(600, 400);
  // Keys and the buttons zoom around the centre; 8 is the most.
  for (let i = 0; i < 10; i += 1) await page.keyboard.press('+');
  assert.equal(await scale(), 8);
  await page.mouse.move(600, 400);
  await page.mouse.wheel(0, -100);
  assert.equal(await scale(), 8);
  await page.click('.iv-btn[title="Fit to screen"]');
  assert.equal(await scale(), 1);
  await session.screenshot('picture-viewer');
  // A single tap outside the picture closes it once no second tap came.
  await tap(20, 780);
  assert.ok(await page.$('.iv'));
  await page.waitForSelector('.iv', { state: 'detached' });
  // Escape closes too; only one viewer at a time.
  await page.dblclick('.note-content .np-image img');
  await page.dblclick('.note-content .np-image img', { force: true }).catch(() => {});
  assert.equal(await page.locator('.iv').count(), 1);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.iv').count(), 0);
});

test('preview: "Edit text" replaces a phrase in the open note and Ctrl+Z undoes it all', { skip }, async (t) => {
  const { page, session } = await openNote(t, { type: 'doc', content: [para('red fox'), para('a red car'), para('blue')] });
  await page.click('.tb-batch');
  await page.waitForSelector('.modal.ai-modal');
  await page.fill('.ai-modal .et-first', 'red');
  await page.fill('.ai-modal .et-second', 'green');
  await page.waitForFunction(() => document.querySelector('.ai-modal button[type=submit]').textContent === 'Apply to 2 places');
  assert.equal(await page.textContent('.ai-modal .ai-count'), '2 places will change');
  await session.screenshot('edit-text-dialog');
  await page.click('.ai-modal button[type=submit]');
  await page.waitForSelector('.modal.ai-modal', { state: 'detached' });
  const texts = () => page.evaluate(() => [...document.querySelectorAll('.note-content p')].map((p) => p.textContent));
  assert.deepEqual(await texts(), ['green fox', 'a green car', 'blue']);
  await page.waitForFunction(() => /2 places changed, Ctrl\+Z undoes it/.test(document.querySelector('.toast')?.textContent || ''));
  await page.keyboard.press('Control+z');
  assert.deepEqual(await texts(), ['red fox', 'a red car', 'blue']);
});

test('preview: a picture pasted as markup on a page-local address is stored as a PNG', { skip }, async (t) => {
  const { page } = await openNote(t);
  const png = await drawPicture(page, 60, 40);
  await page.evaluate(async (address) => {
    const bytes = Uint8Array.from(atob(address.split(',')[1]), (c) => c.charCodeAt(0));
    const local = URL.createObjectURL(new Blob([bytes], { type: 'image/png' }));
    const data = new DataTransfer();
    data.setData('text/html', `<p>before <img src="${local}"> after</p>`);
    document.querySelector('.note-content').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, png);
  await page.waitForFunction(() => [...document.querySelectorAll('.note-content .np-image img')].some((img) => img.src.startsWith('data:image/png') && img.naturalWidth === 60));
  assert.equal(await page.locator('.note-content .img-missing').count(), 0);
  assert.match(await page.textContent('.note-content'), /before\s+after/);
});
