// The picture copy: sizes from made-up headers, the PNG's scaled size, the supersede and deadline
// rules with mock timers and a fake clipboard, the pane's messages; the viewer's zoom arithmetic.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow, useFakeTimers } from './support/dom.mjs';

const bytes = (...parts) => {
  const out = [];
  for (const part of parts) {
    if (typeof part === 'string') out.push(...[...part].map((c) => c.charCodeAt(0)));
    else if (Array.isArray(part)) out.push(...part);
    else out.push(part);
  }
  return new Uint8Array(out);
};
const be32 = (n) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
const be16 = (n) => [(n >> 8) & 255, n & 255];
const le16 = (n) => [n & 255, (n >> 8) & 255];
const le24 = (n) => [n & 255, (n >> 8) & 255, (n >> 16) & 255];
const le32 = (n) => [n & 255, (n >>> 8) & 255, (n >>> 16) & 255, (n >>> 24) & 255];
const zeros = (n) => new Array(n).fill(0);

const PNG_SIG = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
const png = (w, h) => bytes(PNG_SIG, be32(13), 'IHDR', be32(w), be32(h), [8, 6, 0, 0, 0]);
const box = (type, ...content) => {
  const body = bytes(...content);
  return bytes(be32(body.length + 8), type, [...body]);
};
const ispe = (w, h) => box('ispe', zeros(4), be32(w), be32(h));
const ftyp = box('ftyp', 'heic', zeros(4));
const heif = (...boxes) => bytes([...ftyp], ...boxes.map((b) => [...b]));
const meta = (...inner) => box('meta', zeros(4), ...inner.map((b) => [...b]));
const iprp = (...inner) => box('iprp', ...inner.map((b) => [...b]));
const ipco = (...inner) => box('ipco', ...inner.map((b) => [...b]));
const sof = (marker, w, h) => [0xff, marker, ...be16(17), 8, ...be16(h), ...be16(w), 3];

test('sizes from headers', async (t) => {
  const env = await openWindow(t);
  const { headerSize } = await env.importModule('editor/copyImage.js');
  const big = bytes(be32(1), 'ispe', be32(0), be32(20), zeros(4), be32(300), be32(200));
  const cases = [
    ['png', png(640, 480), [640, 480]],
    ['png, zero width', png(0, 480), null],
    ['png without IHDR', bytes(PNG_SIG, be32(13), 'IDAT', zeros(12)), null],
    ['jpeg: fill bytes, length-less markers, an APP0 and a DHT before SOF2', bytes([0xff, 0xd8, 0xff, 0xff, 0xd0, 0xff, 0x01, 0xff, 0xe0], be16(4), [0, 0], [0xff, 0xc4], be16(2), sof(0xc2, 800, 600)), [800, 600]],
    ['jpeg: C8 and CC are no frames', bytes([0xff, 0xd8], [0xff, 0xc8], be16(7), zeros(5), [0xff, 0xcc], be16(7), zeros(5), sof(0xc0, 10, 20)), [10, 20]],
    ['jpeg: an end before any frame', bytes([0xff, 0xd8, 0xff, 0xd9], sof(0xc0, 10, 20)), null],
    ['jpeg: a scan before any frame', bytes([0xff, 0xd8, 0xff, 0xda], sof(0xc0, 10, 20)), null],
    ['jpeg cut short', bytes([0xff, 0xd8, 0xff, 0xc0, 0, 17, 8]), null],
    ['gif', bytes('GIF89a', le16(300), le16(200), zeros(4)), [300, 200]],
    ['webp VP8X', bytes('RIFF', zeros(4), 'WEBPVP8X', zeros(8), le24(4999), le24(2999), zeros(3)), [5000, 3000]],
    ['webp VP8L', bytes('RIFF', zeros(4), 'WEBPVP8L', zeros(4), 0x2f, le32((99) | (49 << 14)), zeros(5)), [100, 50]],
    ['webp VP8L without its signature byte', bytes('RIFF', zeros(4), 'WEBPVP8L', zeros(4), 0x2e, le32(99), zeros(5)), null],
    ['webp VP8', bytes('RIFF', zeros(4), 'WEBPVP8 ', zeros(4), zeros(3), [0x9d, 0x01, 0x2a], le16(0xc000 | 320), le16(240), zeros(2)), [320, 240]],
    ['webp too short', bytes('RIFF', zeros(4), 'WEBPVP8X', zeros(8)), null],
    ['heif: nested boxes, the largest ispe wins', heif(meta(box('hdlr', zeros(8)), iprp(ipco(ispe(100, 100), ispe(4000, 3000), ispe(64, 64))))), [4000, 3000]],
    ['heif: a 64-bit box size', heif(meta(iprp(bytes(be32(1), 'ipco', be32(0), be32(8 + 8 + 20), [...ispe(7, 9)])))), [7, 9]],
    ['heif: a box running past its parent', heif(meta(iprp(bytes(be32(200), 'ipco', [...ispe(7, 9)])))), null],
    ['heif: ispe outside any ipco', heif(meta(ispe(7, 9))), null],
    ['heif: a zero-sized box in ipco is a fault', heif(meta(iprp(ipco(ispe(7, 9), bytes(be32(0), 'free'))))), null],
    ['heif: a zero-sized box after a whole ipco', heif(meta(iprp(ipco(ispe(7, 9)), bytes(be32(0), 'free')))), [7, 9]],
    ['heif: a 64-bit size at the top', heif(big), null],
    ['nothing known', bytes('hello world, this is text'), null],
  ];
  for (const [name, input, want] of cases) {
    const got = headerSize(input);
    assert.deepEqual(got && [got.width, got.height], want, name);
  }
});

test('the PNG size: at most 16 megapixels, same proportions', async (t) => {
  const env = await openWindow(t);
  const { pngSize } = await env.importModule('editor/copyImage.js');
  assert.deepEqual(pngSize(4000, 4000), { width: 4000, height: 4000 });
  const scaled = pngSize(8000, 6000);
  assert.ok(scaled.width * scaled.height <= 16000000);
  assert.deepEqual(scaled, { width: 4618, height: 3464 });
  assert.deepEqual(pngSize(100000, 1), { width: 100000, height: 1 });
  assert.equal(pngSize(40000000, 1).height, 1);
});

// A clipboard that takes the item and waits for its PNG, and a fetch answering from a table.
function fakes(env, answers) {
  const written = [];
  const clipboard = {
    write: async ([item]) => {
      const blob = await item.getType('image/png');
      written.push(blob);
      if (clipboard.hang) await new Promise(() => {});
    },
  };
  env.window.ClipboardItem = class {
    constructor(items) {
      this.items = items;
    }

    getType(type) {
      return Promise.resolve(this.items[type]);
    }
  };
  globalThis.ClipboardItem = env.window.ClipboardItem;
  const fetch = (src) => answers[src]();
  return { written, clipboard, fetch };
}

const okResponse = (data, headers = {}) => ({
  ok: true, status: 200, headers: { get: (name) => headers[name] ?? null }, body: null, arrayBuffer: async () => data.buffer,
});
const picture = (src) => ({ src, currentSrc: src, complete: false, naturalWidth: 0, naturalHeight: 0 });

test('copy: a PNG passes unchanged; limits, supersede and deadline', async (t) => {
  const env = await openWindow(t);
  const copy = await env.importModule('editor/copyImage.js');
  const small = png(2, 3);
  const never = () => new Promise(() => {});
  const { written, clipboard, fetch } = fakes(env, {
    'x:small': async () => okResponse(small),
    'x:huge': async () => okResponse(png(7000, 7000)),
    'x:long': async () => okResponse(small, { 'content-length': String(60 * 1024 * 1024) }),
    'x:stuck': never,
    'x:gone': async () => ({ ok: false, status: 404, headers: { get: () => null } }),
    'x:text': async () => okResponse(bytes('plain text')),
  });
  const opts = { clipboard, fetch };
  await copy.copyImage(picture('x:small'), opts);
  assert.deepEqual(new Uint8Array(await written[0].arrayBuffer()), small);
  assert.equal(written[0].type, 'image/png');

  const kindOf = (promise) => promise.then(() => 'ok', (e) => e.kind || e.message);
  assert.equal(await kindOf(copy.copyImage(picture('x:huge'), opts)), 'too-big-pixels');
  assert.equal(await kindOf(copy.copyImage(picture('x:long'), opts)), 'too-big-bytes');
  assert.equal(await kindOf(copy.copyImage(picture('x:gone'), opts)), 'the image cannot be read (404)');
  assert.equal(await kindOf(copy.copyImage(picture('x:text'), opts)), 'no-size');

  // Bytes read past the limit, without a content-length.
  let reads = 0;
  const chunk = new Uint8Array(10 * 1024 * 1024);
  const streaming = { ...okResponse(chunk), body: { getReader: () => ({ read: async () => ({ done: false, value: chunk, n: (reads += 1) }), cancel: async () => {} }) } };
  assert.equal(await kindOf(copy.copyImage(picture('x:s'), { clipboard, fetch: async () => streaming })), 'too-big-bytes');
  assert.equal(reads, 6);

  const timers = useFakeTimers(t);
  const first = kindOf(copy.copyImage(picture('x:stuck'), opts));
  const second = kindOf(copy.copyImage(picture('x:stuck'), opts));
  assert.equal(await first, 'superseded');
  timers.tick(15000);
  const late = await second;
  assert.equal(late, 'cancelled');

  // Handed over, but the clipboard never confirms: the kind is "unknown".
  clipboard.hang = true;
  const unconfirmed = copy.copyImage(picture('x:small'), opts).catch((e) => e);
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
  await new Promise((resolve) => setImmediate(resolve));
  timers.tick(15000);
  const error = await unconfirmed;
  assert.equal(error.kind, 'unknown');
  assert.equal(error.message, 'the system did not confirm the copy in 15 s');
});

test('one conversion at a time: a newer one replaces a waiting one; a step that throws at once frees the turn', async (t) => {
  const env = await openWindow(t);
  const { queueConversion } = await env.importModule('editor/copyImage.js');
  const order = [];
  let finishFirst;
  const first = queueConversion(() => new Promise((resolve) => {
    order.push('first');
    finishFirst = () => resolve('one');
  }));
  const waiting = queueConversion(async () => order.push('replaced')).catch((e) => e.kind);
  const throwing = queueConversion(() => {
    order.push('throwing');
    throw new Error('at once');
  }).catch((e) => e.message);
  assert.equal(await waiting, 'superseded');
  await Promise.resolve();
  assert.deepEqual(order, ['first']);
  finishFirst();
  assert.equal(await first, 'one');
  assert.equal(await throwing, 'at once');
  assert.equal(await queueConversion(async () => 'next'), 'next');
  assert.deepEqual(order, ['first', 'throwing']);
});

test('the pane messages', async (t) => {
  const env = await openWindow(t);
  const { CopyImageError, copyMessage } = await env.importModule('editor/copyImage.js');
  const cases = [
    [null, '✓ Image copied', 'ok'],
    [new CopyImageError('cancelled'), 'Copying cancelled: the image was not ready in 15 s', 'err'],
    [new CopyImageError('unknown'), 'The system did not confirm the copy in 15 s, the result is unknown', 'notice'],
    [new CopyImageError('too-big-bytes'), 'Cannot copy the image: the file is larger than 50 MB', 'err'],
    [new CopyImageError('too-big-pixels'), 'Cannot copy the image: it is larger than 40 megapixels', 'err'],
    [new CopyImageError('no-size'), 'Cannot copy the image: its size cannot be determined', 'err'],
    [new Error('boom'), 'Cannot copy the image: boom', 'err'],
  ];
  for (const [error, text, kind] of cases) assert.deepEqual(copyMessage(error), { text, kind });
  assert.equal(copyMessage(new CopyImageError('superseded')), null);
});

test('the viewer arithmetic: zoom around a point, the overshoot limit', async (t) => {
  const env = await openWindow(t);
  const { clampOffset, clampScale, zoomAround } = await env.importModule('editor/imageViewer.js');
  assert.deepEqual(zoomAround({ x: 0, y: 0 }, { x: 100, y: 50 }, 1, 2), { x: -100, y: -50 });
  assert.deepEqual(zoomAround({ x: -100, y: -50 }, { x: 100, y: 50 }, 2, 1), { x: 0, y: 0 });
  assert.deepEqual(zoomAround({ x: 10, y: 0 }, { x: 0, y: 0 }, 2, 4), { x: 20, y: 0 });
  assert.equal(clampScale(9), 8);
  assert.equal(clampScale(0.5), 1);
  const base = { width: 800, height: 600 };
  const win = { width: 1000, height: 800 };
  assert.deepEqual(clampOffset({ x: 50, y: 50 }, 1.001, base, win), { x: 0, y: 0 });
  // At scale 2: (1600 - 1000) / 2 + 60 = 360 across, (1200 - 800) / 2 + 60 = 260 down.
  assert.deepEqual(clampOffset({ x: 1000, y: -1000 }, 2, base, win), { x: 360, y: -260 });
  // A picture still smaller than the window moves at most 60 past the edge... never below 0.
  assert.deepEqual(clampOffset({ x: 500, y: 500 }, 1.1, { width: 100, height: 100 }, win), { x: 0, y: 0 });
});
