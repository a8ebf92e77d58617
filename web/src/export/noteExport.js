// One note out of the vault: a Markdown file, a standalone web page, an EPUB book (built by our own
// ZIP writer), or the printer through a hidden frame (the print dialog also saves PDF).
//
// Exports:
//   exportFileName(title, ext)        the file name of an exported note ("note.<ext>" when nothing is left)
//   metaLine(note)                    notebook · created … · updated … · tags
//   docToMarkdown(doc)                the note body as Markdown (no head)
//   noteMarkdown(note, meta)          the whole Markdown file: title, meta line, source address, body
//   crc32(bytes)                      the CRC-32 of ZIP and PNG, unsigned
//   zipStored(entries, mime)          a Blob of a ZIP archive of stored entries [{name, data}]
//   renderNote(note, mode, options)   {page, body, addresses}: the standalone page in a reference mode
//   PAGE_CSS                          the standalone page's style sheet
//   exportNote(id, format)            "md" | "html" | "epub": read, build, save, toast
//   printNote(id)                     print through a hidden `print-frame`
//   safeSourceUrl(url)                the note's source address, or null when its scheme may run code
//   noteHtmlExport(id)                the library's "Export note…": the standalone page, saved
//   saveExport(name, blob, format, after)   saves an export and says so (format: md, html, epub, zip)
import { generateHTML } from '@tiptap/core';
import * as api from '../core/api.js';
import { uiState } from '../core/appContext.js';
import { localeTag, tr } from '../core/i18n.js';
import { errText, fmtDateTime, h, toast } from '../core/uiHelpers.js';
import { blobBytes } from '../document/blobBytes.js';
import { docExtensions, isUnsafeLinkTarget } from '../document/schema.js';

const NAME_RUN = /[^\p{L}\p{N} .,_-]+/gu;

export function exportFileName(title, ext) {
  const base = String(title || tr('Untitled')).replace(NAME_RUN, '_').trim().slice(0, 80);
  // A title of symbols alone leaves only the stand-in characters: no name worth keeping.
  return `${/[\p{L}\p{N}]/u.test(base) ? base : 'note'}.${ext}`;
}

function attachmentFileName(name) {
  return String(name || '').replace(NAME_RUN, '_').trim().slice(0, 100) || 'file';
}

function pictureExt(mime) {
  const sub = String(mime || '').split('/')[1] || '';
  if (!sub) return 'png';
  if (sub === 'jpeg') return 'jpg';
  if (sub === 'svg+xml') return 'svg';
  return sub;
}

export function safeSourceUrl(url) {
  if (!url || isUnsafeLinkTarget(url)) return null;
  return String(url);
}

export function metaLine(note) {
  const nb = uiState.notebooks.find((n) => n.id === note.notebook);
  const tagNames = (Array.isArray(note.tags) ? note.tags : []).map((id) => {
    const tag = uiState.tags.find((t) => t.id === id);
    return tag ? tag.name : String(id);
  });
  const parts = [
    nb ? nb.name : '',
    note.created != null ? tr('created {0}', fmtDateTime(note.created)) : '',
    note.updated != null ? tr('updated {0}', fmtDateTime(note.updated)) : '',
    tagNames.join(', '),
  ];
  return parts.filter(Boolean).join(' · ');
}

// ---- Markdown ----

const blobRef = (blob) => `blobs/${String(blob || '').slice(0, 12)}`;

function inlineMd(nodes) {
  return (nodes || []).map((node) => {
    if (node.type === 'text') {
      let text = node.text || '';
      for (const mark of node.marks || []) {
        if (mark.type === 'bold') text = `**${text}**`;
        else if (mark.type === 'italic') text = `*${text}*`;
        else if (mark.type === 'strike') text = `~~${text}~~`;
        else if (mark.type === 'code') text = `\`${text}\``;
        else if (mark.type === 'link') text = `[${text}](${mark.attrs?.href ?? ''})`;
      }
      return text;
    }
    if (node.type === 'hardBreak') return '  \n';
    if (node.type === 'image') return `![${node.attrs?.alt || 'image'}](${blobRef(node.attrs?.blob)})`;
    if (node.type === 'attachment') return `[${node.attrs?.name || 'file'}](${blobRef(node.attrs?.blob)})`;
    return node.content ? inlineMd(node.content) : node.text || '';
  }).join('');
}

const indentLines = (text, indent) => text.split('\n').map((line) => indent + line).join('\n');

function blocksMd(nodes, depth) {
  return (nodes || []).map((node) => blockMd(node, depth)).filter((text) => text !== '').join('\n\n');
}

function listItemsMd(node, depth, marker) {
  const indent = '  '.repeat(depth);
  return (node.content || []).map((item, i) => indent + marker(item, i) + blocksMd(item.content, depth + 1).trim()).join('\n');
}

function blockMd(node, depth) {
  const indent = '  '.repeat(depth);
  switch (node.type) {
    case 'heading':
      return `${'#'.repeat(node.attrs?.level || 1)} ${inlineMd(node.content)}`;
    case 'paragraph':
      return indentLines(inlineMd(node.content), indent);
    case 'codeBlock':
      return indentLines(`\`\`\`${node.attrs?.language || ''}\n${inlineMd(node.content)}\n\`\`\``, indent);
    case 'blockquote':
      return blocksMd(node.content, depth).split('\n').map((line) => `> ${line}`).join('\n');
    case 'horizontalRule':
      return '---';
    case 'bulletList':
      return listItemsMd(node, depth, () => '- ');
    case 'orderedList': {
      const start = Number(node.attrs?.start ?? 1);
      return listItemsMd(node, depth, (_, i) => `${start + i}. `);
    }
    case 'taskList':
      return listItemsMd(node, depth, (item) => (item.attrs?.checked ? '- [x] ' : '- [ ] '));
    case 'table': {
      const rows = (node.content || []).map((row) => (row.content || []).map((cell) => blocksMd(cell.content, 0).replace(/\n/g, ' ').trim()));
      if (!rows.length) return '';
      const line = (cells) => `| ${cells.join(' | ')} |`;
      return [line(rows[0]), `|${rows[0].map(() => '---').join('|')}|`, ...rows.slice(1).map(line)].join('\n');
    }
    default:
      if (node.type === 'text' || !node.content) return node.text || '';
      return node.content.some((child) => child.type === 'text') ? inlineMd(node.content) : blocksMd(node.content, depth);
  }
}

export function docToMarkdown(doc) {
  return blocksMd(doc?.content, 0);
}

export function noteMarkdown(note, meta) {
  const lines = [`# ${note.title || tr('Untitled')}`, '', `*${meta}*`];
  const source = safeSourceUrl(note.source?.url);
  if (source) lines.push('', `<${source}>`);
  lines.push('', docToMarkdown(note.doc));
  return `${lines.join('\n')}\n`;
}

// ---- ZIP ----

let crcTable = null;

export function crc32(bytes) {
  if (!crcTable) {
    crcTable = new Uint32Array(256);
    for (let n = 0; n < 256; n += 1) {
      let c = n;
      for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      crcTable[n] = c >>> 0;
    }
  }
  let crc = 0xffffffff;
  for (let i = 0; i < bytes.length; i += 1) crc = crcTable[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

const asBytes = (data) => (typeof data === 'string' ? new TextEncoder().encode(data) : data instanceof Uint8Array ? data : new Uint8Array(data));

// Stored entries only: books and exports hold text and already packed pictures, and a plain
// layout keeps `mimetype` readable at its fixed place as EPUB readers expect.
export function zipStored(entries, mime = 'application/epub+zip') {
  const parts = [];
  const central = [];
  let offset = 0;
  for (const entry of entries) {
    const name = new TextEncoder().encode(entry.name);
    const data = asBytes(entry.data);
    const crc = crc32(data);
    const local = new DataView(new ArrayBuffer(30));
    local.setUint32(0, 0x04034b50, true);
    local.setUint16(4, 20, true);
    local.setUint16(6, 0x0800, true);
    local.setUint32(14, crc, true);
    local.setUint32(18, data.length, true);
    local.setUint32(22, data.length, true);
    local.setUint16(26, name.length, true);
    const dir = new DataView(new ArrayBuffer(46));
    dir.setUint32(0, 0x02014b50, true);
    dir.setUint16(4, 20, true);
    dir.setUint16(6, 20, true);
    dir.setUint16(8, 0x0800, true);
    dir.setUint32(16, crc, true);
    dir.setUint32(20, data.length, true);
    dir.setUint32(24, data.length, true);
    dir.setUint16(28, name.length, true);
    dir.setUint32(42, offset, true);
    parts.push(new Uint8Array(local.buffer), name, data);
    central.push(new Uint8Array(dir.buffer), name);
    offset += 30 + name.length + data.length;
  }
  const dirSize = central.reduce((sum, part) => sum + part.length, 0);
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(8, entries.length, true);
  end.setUint16(10, entries.length, true);
  end.setUint32(12, dirSize, true);
  end.setUint32(16, offset, true);
  return new Blob([...parts, ...central, new Uint8Array(end.buffer)], { type: mime });
}

// ---- The standalone page ----

export const PAGE_CSS = [
  'body{font:15px/1.6 -apple-system,system-ui,"Segoe UI",Roboto,sans-serif;max-width:760px;margin:40px auto;padding:0 16px;color:#111}',
  'h1{font-size:24px;margin:0 0 4px}',
  '.meta{color:#666;font-size:13px;margin:0 0 24px}',
  'img{max-width:100%;height:auto}',
  'table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:4px 8px}',
  'blockquote{border-left:3px solid #ddd;margin:0;padding-left:12px;color:#444}',
  'pre{background:#f4f5f7;padding:10px;border-radius:6px;overflow:auto}',
  '.attachment{display:inline-block;padding:2px 8px;border:1px solid #ccd;border-radius:6px;background:#f6f7fa;color:#123;text-decoration:none}',
  'article+article{border-top:2px solid #e3e6eb;margin-top:40px;padding-top:32px}',
  '@media print{body{margin:0;max-width:none}.meta{color:#444}article+article{break-before:page}}',
].join('\n');

export const escText = (text) => String(text ?? '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
export const escAttr = (text) => escText(text).replace(/"/g, '&quot;');

async function fileAddress(sha) {
  const path = String(await api.blobPath(sha));
  return `file://${path.startsWith('notelock:') ? path.slice(9) : path}`;
}

async function dataAddress(sha, mime) {
  const bytes = await blobBytes(sha);
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return `data:${mime || 'application/octet-stream'};base64,${btoa(text)}`;
}

// The address of a picture or an attachment in a reference mode; null when there is none.
//   name:  inside the book (`images/…`, `files/…`)
//   file:  the vault file in the shell; elsewhere the page address (pictures only)
//   print: pictures by their page address (the print frame's policy admits no file: pictures),
//          attachments as in "file"
//   data:  pictures inline as data URLs
async function addressOf(mode, kind, sha, resource, name) {
  if (mode === 'name') {
    return kind === 'picture' ? `images/${sha}.${pictureExt(resource?.mime)}` : `files/${sha.slice(0, 16)}/${attachmentFileName(name || resource?.name)}`;
  }
  if (kind === 'picture' && (mode === 'print' || (mode === 'file' && !api.inShell))) return api.blobUrl(sha);
  if (mode === 'data') return kind === 'picture' ? dataAddress(sha, resource?.mime) : null;
  return api.inShell ? fileAddress(sha) : null;
}

// Built in a document of its own: pictures given their addresses here must not load into the page.
function documentBody(doc) {
  const box = document.implementation.createHTMLDocument('').createElement('div');
  box.innerHTML = generateHTML(doc && doc.type === 'doc' ? doc : { type: 'doc', content: [] }, docExtensions());
  return box;
}

// The line under the meta text: the source address as a link, or as plain text when its scheme
// could run code.
function sourceHtml(note) {
  const url = note.source?.url;
  if (!url) return '';
  const safe = safeSourceUrl(url);
  return safe ? `<br><a href="${escAttr(safe)}">${escText(safe)}</a>` : `<br>${escText(url)}`;
}

export async function renderNote(note, mode) {
  const resources = Array.isArray(note.resources) ? note.resources : [];
  const resourceOf = (sha) => resources.find((r) => r && r.sha256 === sha) || null;
  const addresses = new Map();
  const resolve = async (kind, sha, name) => {
    if (!sha || String(sha).startsWith('md5:')) return null;
    try {
      const address = await addressOf(mode, kind, sha, resourceOf(sha), name);
      if (address && mode === 'name') addresses.set(sha, { address, mime: resourceOf(sha)?.mime || 'image/png', kind });
      return address || null;
    } catch {
      return null;
    }
  };
  const box = documentBody(note.doc);
  for (const img of [...box.querySelectorAll('img[data-blob]')]) {
    const sha = img.getAttribute('data-blob');
    img.removeAttribute('data-blob');
    const address = await resolve('picture', sha);
    if (address) img.setAttribute('src', address);
    else img.setAttribute('alt', 'image file missing');
  }
  for (const span of [...box.querySelectorAll('span[data-attachment]')]) {
    const sha = span.getAttribute('data-blob');
    const name = span.getAttribute('data-name');
    const address = await resolve('attachment', sha, name);
    const el = box.ownerDocument.createElement(address ? 'a' : 'span');
    el.className = 'attachment';
    if (address) el.setAttribute('href', address);
    el.textContent = `📎 ${name || 'attachment'}`;
    span.replaceWith(el);
  }
  const title = note.title || tr('Untitled');
  const metaHtml = escText(metaLine(note)) + sourceHtml(note);
  const body = `<h1>${escText(title)}</h1>\n<p class="meta">${metaHtml}</p>\n${box.innerHTML}`;
  const page = `<!doctype html>\n<html lang="${localeTag}"><head><meta charset="utf-8"><title>${escText(title)}</title><style>\n${PAGE_CSS}\n</style></head><body>\n${body}\n</body></html>\n`;
  return { page, body, addresses, title };
}

// ---- EPUB ----

const XML_HEAD = '<?xml version="1.0" encoding="UTF-8"?>\n';

function xhtmlOf(html) {
  const doc = document.implementation.createHTMLDocument('');
  doc.body.innerHTML = html;
  const serializer = new XMLSerializer();
  return [...doc.body.childNodes].map((node) => serializer.serializeToString(node)).join('');
}

export async function buildEpub(note) {
  const { body, addresses, title } = await renderNote(note, 'name');
  const pictures = [];
  for (const [sha, entry] of addresses) {
    if (entry.kind !== 'picture') continue;
    try {
      pictures.push({ ...entry, data: await blobBytes(sha) });
    } catch {
      // A picture that cannot be read stays out of the book.
    }
  }
  const t = escText(title);
  const modified = new Date(note.updated ?? Date.now()).toISOString().replace(/\.\d+Z$/, 'Z');
  const chapter = `${XML_HEAD}<html xmlns="http://www.w3.org/1999/xhtml"><head><title>${t}</title><meta charset="utf-8"/></head><body>${xhtmlOf(body)}</body></html>\n`;
  const nav = `${XML_HEAD}<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops"><head><title>${t}</title></head><body><nav epub:type="toc"><ol><li><a href="chapter.xhtml">${t}</a></li></ol></nav></body></html>\n`;
  const items = pictures.map((p, i) => `<item id="img${i}" href="${escAttr(p.address)}" media-type="${escAttr(p.mime)}"/>`).join('');
  const opf = `${XML_HEAD}<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="pub-id"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/">`
    + `<dc:identifier id="pub-id">t4vlen-${escText(note.id)}</dc:identifier><dc:title>${t}</dc:title><dc:language>en</dc:language>`
    + `<meta property="dcterms:modified">${modified}</meta></metadata><manifest>`
    + '<item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>'
    + `<item id="chapter" href="chapter.xhtml" media-type="application/xhtml+xml"/>${items}</manifest>`
    + '<spine><itemref idref="chapter"/></spine></package>\n';
  const container = `${XML_HEAD}<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>`
    + '<rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>\n';
  return zipStored([
    { name: 'mimetype', data: 'application/epub+zip' },
    { name: 'META-INF/container.xml', data: container },
    ...pictures.map((p) => ({ name: `OEBPS/${p.address}`, data: p.data })),
    { name: 'OEBPS/chapter.xhtml', data: chapter },
    { name: 'OEBPS/nav.xhtml', data: nav },
    { name: 'OEBPS/content.opf', data: opf },
  ]);
}

// ---- Saving and printing ----

const FILTERS = {
  md: { name: 'Markdown', extensions: ['md'] }, html: { name: 'HTML', extensions: ['html'] }, epub: { name: 'EPUB', extensions: ['epub'] }, zip: { name: 'ZIP', extensions: ['zip'] },
};

// Saves through the save dialog (the browser's download outside the program); answers the path
// or name saved, or null when the dialog was cancelled. `after` follows the saved line in the toast.
export async function saveExport(name, blob, format, after = '') {
  const saved = api.inShell && !api.isAndroid ? await api.saveBytesAs(name, blob, FILTERS[format]) : await api.saveFileAs(name, blob);
  if (saved) toast(tr('✓ Saved: {0}', saved) + after);
  return saved;
}

export async function exportNote(id, format) {
  try {
    const note = await api.noteGet(id);
    let blob;
    if (format === 'md') blob = new Blob([noteMarkdown(note, metaLine(note))], { type: 'text/markdown' });
    else if (format === 'html') blob = new Blob([(await renderNote(note, 'file')).page], { type: 'text/html' });
    else blob = await buildEpub(note);
    await saveExport(exportFileName(note.title, format), blob, format);
  } catch (error) {
    toast(tr('Export failed: {0}', errText(error)), 'err');
  }
}

export async function printNote(id) {
  let frame = null;
  try {
    const note = await api.noteGet(id);
    const { page } = await renderNote(note, 'print');
    frame = h('iframe', { class: 'print-frame', 'aria-hidden': 'true', tabindex: '-1' });
    const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
    frame.srcdoc = page;
    document.body.append(frame);
    await loaded;
    frame.contentWindow.focus();
    frame.contentWindow.print();
  } catch (error) {
    toast(tr('Print failed: {0}', errText(error)), 'err');
  } finally {
    const done = frame;
    if (done) setTimeout(() => done.remove(), 1000);
  }
}

// The library's "Export note…": the standalone page straight from the document, with the short
// style sheet and the list's own meta line.
const SHORT_CSS = PAGE_CSS.split('\n').slice(0, 6).join('\n').replace('"Segoe UI",Roboto,', '');

export async function noteHtmlPage(note) {
  const box = documentBody(note.doc);
  const addresses = new Map();
  for (const img of [...box.querySelectorAll('img[data-blob]')]) {
    const sha = img.getAttribute('data-blob');
    img.removeAttribute('data-blob');
    if (/^[0-9a-f]{64}$/.test(sha) && !addresses.has(sha)) addresses.set(sha, await addressOf('file', 'picture', sha).catch(() => null));
    const address = addresses.get(sha);
    if (address) img.setAttribute('src', address);
    else img.setAttribute('alt', 'image file missing');
  }
  const nb = uiState.notebooks.find((n) => n.id === note.notebook);
  const tags = (Array.isArray(note.tags) ? note.tags : []).map((id) => uiState.tags.find((tag) => tag.id === id)?.name ?? String(id));
  let meta = `${nb ? nb.name : ''} ·\ncreated ${fmtDateTime(note.created)} · updated ${fmtDateTime(note.updated)}`;
  if (tags.length) meta += ` · ${tags.join(', ')}`;
  const metaHtml = escText(meta) + sourceHtml(note);
  const title = escText(note.title || tr('Untitled'));
  return `<!doctype html>\n<html><head><meta charset="utf-8"><title>${title}</title><style>\n${SHORT_CSS}\n</style></head><body>\n<h1>${title}</h1>\n<p class="meta">${metaHtml}</p>\n${box.innerHTML}\n</body></html>\n`;
}

export async function noteHtmlExport(id) {
  try {
    const note = await api.noteGet(id);
    const saved = await api.saveFileAs(exportFileName(note.title, 'html'), new Blob([await noteHtmlPage(note)], { type: 'text/html' }));
    if (saved) toast(tr('✓ Saved: {0}', saved));
  } catch (error) {
    toast(tr('Export failed: {0}', errText(error)), 'err');
  }
}
