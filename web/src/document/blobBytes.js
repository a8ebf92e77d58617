// The bytes of an attachment from its page address. Addresses of the data: kind (the preview's
// files) are decoded here: the page policy admits no data: fetches.
//
// Exports:
//   blobBytes(sha256) -> Promise<Uint8Array>
//   dataUrlBytes(url) -> Uint8Array
import { blobUrl } from '../core/api.js';

export function dataUrlBytes(url) {
  const comma = url.indexOf(',');
  if (comma < 0) throw new Error('bad data address');
  const head = url.slice(5, comma);
  const body = url.slice(comma + 1);
  if (/;base64$/i.test(head)) {
    const text = atob(decodeURIComponent(body));
    return Uint8Array.from(text, (c) => c.charCodeAt(0));
  }
  const text = decodeURIComponent(body);
  // Percent-escapes stand for bytes: the text above holds them as UTF-8 characters again.
  return new TextEncoder().encode(text);
}

export async function blobBytes(sha256) {
  const url = String(await blobUrl(sha256));
  if (/^data:/i.test(url)) return dataUrlBytes(url);
  const response = await fetch(url);
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  return new Uint8Array(await response.arrayBuffer());
}
