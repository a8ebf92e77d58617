// Copying a picture to the clipboard as PNG. The clipboard gets its item at once, with the PNG
// as a promise, so the system still sees the user's action; the PNG is then fetched, checked
// against the byte and pixel limits and, unless it already is a PNG, converted in the page (one
// conversion at a time, scaled down to 16 megapixels). A deadline ends a stuck copy, and a newer
// copy supersedes an older one.
//
// Exports:
//   CopyImageError(kind, message)   kind: "too-big-bytes" | "too-big-pixels" | "no-size" |
//                                   "cancelled" | "unknown" | "superseded"
//   COPY_LIMITS                     {bytes, pixels, pngPixels, ms, header}
//   headerSize(bytes) -> {width, height} | null   the size written in a picture file's header
//   pngSize(width, height) -> {width, height}      the size of the PNG written
//   copyImage(img, {timeoutMs, clipboard, fetch}) -> Promise   resolves when the clipboard took it
//   copyMessage(error) -> {text, kind}             the pane's message ("ok" | "notice" | "err")
//   queueConversion(run) -> Promise                run() when the conversion before it is done
import { tr } from '../core/i18n.js';

export const COPY_LIMITS = Object.freeze({ bytes: 52428800, pixels: 40000000, pngPixels: 16000000, ms: 15000, header: 1048576 });

export class CopyImageError extends Error {
  constructor(kind, message) {
    super(message || kind);
    this.name = 'CopyImageError';
    this.kind = kind;
  }
}

// ---- Sizes from headers ----

const ascii = (b, at, text) => [...text].every((c, i) => b[at + i] === c.charCodeAt(0));
const be16 = (b, at) => (b[at] << 8) | b[at + 1];
const be32 = (b, at) => ((b[at] << 24) >>> 0) + ((b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]);
const le16 = (b, at) => b[at] | (b[at + 1] << 8);
const le24 = (b, at) => b[at] | (b[at + 1] << 8) | (b[at + 2] << 16);
const le32 = (b, at) => (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) >>> 0;
const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

export const isPng = (b) => b.length >= 8 && PNG_SIGNATURE.every((v, i) => b[i] === v);

function pngHeader(b) {
  if (b.length < 24 || !ascii(b, 12, 'IHDR')) return null;
  return { width: be32(b, 16), height: be32(b, 20) };
}

function jpegHeader(b) {
  let at = 2;
  while (at < b.length) {
    if (b[at] !== 0xff) return null;
    while (at < b.length && b[at] === 0xff) at += 1; // fill bytes
    if (at >= b.length) return null;
    const marker = b[at];
    const ff = at - 1;
    if (marker === 0xd9 || marker === 0xda) return null;
    if (marker === 0xd8 || marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      at += 1;
      continue;
    }
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      if (ff + 9 > b.length) return null;
      return { width: be16(b, ff + 7), height: be16(b, ff + 5) };
    }
    if (at + 2 >= b.length) return null;
    at += 1 + be16(b, at + 1);
  }
  return null;
}

function webpHeader(b) {
  if (b.length < 30) return null;
  if (ascii(b, 12, 'VP8X')) return { width: le24(b, 24) + 1, height: le24(b, 27) + 1 };
  if (ascii(b, 12, 'VP8L')) {
    if (b[20] !== 0x2f) return null;
    const word = le32(b, 21);
    return { width: (word & 0x3fff) + 1, height: ((word >>> 14) & 0x3fff) + 1 };
  }
  if (ascii(b, 12, 'VP8 ')) {
    if (b[23] !== 0x9d || b[24] !== 0x01 || b[25] !== 0x2a) return null;
    return { width: le16(b, 26) & 0x3fff, height: le16(b, 28) & 0x3fff };
  }
  return null;
}

// Walks the boxes from `start` to `end`; answers whether the walk met no fault.
function walkBoxes(b, start, end, depth, found) {
  let at = start;
  while (at + 8 <= end) {
    let size = be32(b, at);
    const type = String.fromCharCode(b[at + 4], b[at + 5], b[at + 6], b[at + 7]);
    let head = 8;
    if (size === 1) {
      if (at + 16 > end) return false;
      size = be32(b, at + 8) * 4294967296 + be32(b, at + 12);
      head = 16;
    }
    if (size === 0 || size < head || at + size > end) return false;
    const content = at + head;
    const boxEnd = at + size;
    if (type === 'ispe' && content + 12 <= boxEnd) {
      found.sizes.push({ width: be32(b, content + 4), height: be32(b, content + 8) });
    } else if (depth < 4 && (type === 'meta' || type === 'iprp' || type === 'ipco')) {
      const ok = walkBoxes(b, type === 'meta' ? content + 4 : content, boxEnd, depth + 1, found);
      if (type === 'ipco' && ok) found.ipco = true;
      if (!ok) return false;
    }
    at = boxEnd;
  }
  return true;
}

function heifHeader(b) {
  const found = { sizes: [], ipco: false };
  walkBoxes(b, 0, b.length, 0, found);
  if (!found.ipco || !found.sizes.length) return null;
  return found.sizes.reduce((best, s) => (s.width * s.height > best.width * best.height ? s : best));
}

export function headerSize(bytes) {
  const b = bytes.length > COPY_LIMITS.header ? bytes.subarray(0, COPY_LIMITS.header) : bytes;
  let size = null;
  if (isPng(b)) size = pngHeader(b);
  else if (b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) size = jpegHeader(b);
  else if (b.length >= 10 && ascii(b, 0, 'GIF8')) size = { width: le16(b, 6), height: le16(b, 8) };
  else if (ascii(b, 0, 'RIFF') && ascii(b, 8, 'WEBP')) size = webpHeader(b);
  else if (b.length >= 8 && ascii(b, 4, 'ftyp')) size = heifHeader(b);
  return size && size.width > 0 && size.height > 0 ? size : null;
}

export function pngSize(width, height, max = COPY_LIMITS.pngPixels) {
  if (width * height <= max) return { width, height };
  const f = Math.sqrt(max / (width * height));
  return { width: Math.max(1, Math.floor(width * f)), height: Math.max(1, Math.floor(height * f)) };
}

// ---- One conversion at a time ----

let converting = false;
let waiting = null; // {run, reject}

export function queueConversion(run) {
  return new Promise((resolve, reject) => {
    // A step that throws at once still ends its turn, so the next conversion can start.
    const entry = { run: () => Promise.resolve().then(run).then(resolve, reject), reject };
    if (!converting) {
      start(entry);
      return;
    }
    if (waiting) waiting.reject(new CopyImageError('superseded'));
    waiting = entry;
  });
}

function start(entry) {
  converting = true;
  entry.run().finally(() => {
    converting = false;
    const next = waiting;
    waiting = null;
    if (next) start(next);
  });
}

async function decode(blob) {
  if (typeof createImageBitmap === 'function') {
    try {
      const bitmap = await createImageBitmap(blob);
      return { source: bitmap, width: bitmap.width, height: bitmap.height, release: () => bitmap.close() };
    } catch {
      // Some formats only decode through an image element.
    }
  }
  const url = URL.createObjectURL(blob);
  const img = new Image();
  try {
    img.src = url;
    await img.decode();
  } catch {
    URL.revokeObjectURL(url);
    img.removeAttribute('src');
    throw new Error(tr('the image format cannot be decoded'));
  }
  return {
    source: img, width: img.naturalWidth, height: img.naturalHeight,
    release: () => {
      URL.revokeObjectURL(url);
      img.removeAttribute('src');
    },
  };
}

async function toPng(bytes, type, check) {
  const decoded = await decode(new Blob([bytes], { type: type || '' }));
  let canvas = null;
  try {
    check();
    if (!(decoded.width > 0 && decoded.height > 0)) throw new CopyImageError('no-size', tr('Cannot copy the image: its size cannot be determined'));
    if (decoded.width * decoded.height > COPY_LIMITS.pixels) throw new CopyImageError('too-big-pixels');
    const size = pngSize(decoded.width, decoded.height);
    canvas = document.createElement('canvas');
    canvas.width = size.width;
    canvas.height = size.height;
    canvas.getContext('2d').drawImage(decoded.source, 0, 0, size.width, size.height);
    const png = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    check();
    if (!png) throw new Error(tr('the image cannot be converted to PNG'));
    return png;
  } finally {
    decoded.release();
    if (canvas) {
      canvas.width = 0;
      canvas.height = 0;
    }
  }
}

// ---- The copy ----

// A picture held in the text as a data address is read here: the page's policy lets it show
// such addresses but not fetch them.
function dataResponse(src) {
  const comma = src.indexOf(',');
  const head = src.slice(5, comma < 0 ? src.length : comma);
  const body = comma < 0 ? '' : src.slice(comma + 1);
  let data;
  if (/;base64$/i.test(head)) {
    const text = atob(body.replace(/\s+/g, ''));
    data = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i += 1) data[i] = text.charCodeAt(i);
  } else {
    data = new TextEncoder().encode(decodeURIComponent(body));
  }
  const type = head.split(';')[0] || '';
  return { ok: true, status: 200, headers: { get: (name) => (name === 'content-type' ? type : null) }, body: null, arrayBuffer: async () => data.buffer };
}

async function fetchBytes(src, fetchImpl, signal, check) {
  const response = /^data:/i.test(src) ? dataResponse(src) : await fetchImpl(src, { signal });
  check();
  if (!response.ok) throw new Error(tr('the image cannot be read ({0})', response.status));
  const length = Number(response.headers?.get?.('content-length'));
  if (length > COPY_LIMITS.bytes) throw new CopyImageError('too-big-bytes');
  if (!response.body || typeof response.body.getReader !== 'function') {
    const all = new Uint8Array(await response.arrayBuffer());
    check();
    if (all.length > COPY_LIMITS.bytes) throw new CopyImageError('too-big-bytes');
    return { bytes: all, type: response.headers?.get?.('content-type') || '' };
  }
  const reader = response.body.getReader();
  const parts = [];
  let total = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      check();
      if (done) break;
      total += value.length;
      if (total > COPY_LIMITS.bytes) throw new CopyImageError('too-big-bytes');
      parts.push(value);
    }
  } catch (error) {
    reader.cancel().catch(() => {});
    throw error;
  }
  const bytes = new Uint8Array(total);
  let at = 0;
  for (const part of parts) {
    bytes.set(part, at);
    at += part.length;
  }
  return { bytes, type: response.headers?.get?.('content-type') || '' };
}

function naturalSize(img, src) {
  if (!img || !img.complete || !(img.naturalWidth > 0)) return null;
  if ((img.currentSrc || img.src) !== src) return null;
  return { width: img.naturalWidth, height: img.naturalHeight };
}

async function producePng(img, src, fetchImpl, signal, check) {
  const { bytes, type } = await fetchBytes(src, fetchImpl, signal, check);
  const sizes = [naturalSize(img, src), headerSize(bytes)].filter(Boolean);
  if (sizes.some((s) => s.width * s.height > COPY_LIMITS.pixels)) throw new CopyImageError('too-big-pixels');
  if (!sizes.length) throw new CopyImageError('no-size');
  if (isPng(bytes)) return new Blob([bytes], { type: 'image/png' });
  return queueConversion(() => {
    check();
    return toPng(bytes, type, check);
  });
}

let live = null;

export function copyImage(img, { timeoutMs = COPY_LIMITS.ms, clipboard = globalThis.navigator?.clipboard, fetch: fetchImpl = globalThis.fetch } = {}) {
  if (live) live.fail(new CopyImageError('superseded'));
  const src = img.currentSrc || img.src || img.getAttribute?.('src') || '';
  const controller = new AbortController();
  const seconds = Math.round(timeoutMs / 1000);
  let handed = false;
  let failure = null;
  let settle;
  const result = new Promise((resolve, reject) => {
    settle = (error) => {
      if (failure !== null) return;
      failure = error || false;
      clearTimeout(timer);
      if (live === job) live = null;
      controller.abort();
      if (error) reject(error);
      else resolve();
    };
  });
  const job = { fail: (error) => settle(error) };
  live = job;
  const timer = setTimeout(() => {
    settle(handed
      ? new CopyImageError('unknown', tr('the system did not confirm the copy in {0} s', seconds))
      : new CopyImageError('cancelled', tr('the image was not ready in {0} s', seconds)));
  }, timeoutMs);
  const check = () => {
    if (failure !== null || controller.signal.aborted) throw failure || new CopyImageError('cancelled');
  };
  const png = producePng(img, src, fetchImpl, controller.signal, check).then((blob) => {
    check();
    handed = true;
    return blob;
  });
  png.catch((error) => settle(error));
  try {
    // The item is made before any waiting so that the clipboard still accepts the write.
    const item = new ClipboardItem({ 'image/png': png });
    clipboard.write([item]).then(() => settle(), (error) => settle(error));
  } catch (error) {
    settle(error);
  }
  return result;
}

export function copyMessage(error) {
  if (!error) return { text: tr('✓ Image copied'), kind: 'ok' };
  const kind = error instanceof CopyImageError ? error.kind : null;
  const seconds = Math.round(COPY_LIMITS.ms / 1000);
  switch (kind) {
    case 'superseded': return null;
    case 'cancelled': return { text: tr('Copying cancelled: the image was not ready in {0} s', seconds), kind: 'err' };
    case 'unknown': return { text: tr('The system did not confirm the copy in {0} s, the result is unknown', seconds), kind: 'notice' };
    case 'too-big-bytes': return { text: tr('Cannot copy the image: the file is larger than {0} MB', 50), kind: 'err' };
    case 'too-big-pixels': return { text: tr('Cannot copy the image: it is larger than {0} megapixels', 40), kind: 'err' };
    case 'no-size': return { text: tr('Cannot copy the image: its size cannot be determined'), kind: 'err' };
    default: return { text: tr('Cannot copy the image: {0}', error?.message || String(error)), kind: 'err' };
  }
}
