// Outside markup into note documents.
//
// Exports:
//   htmlToJSON(html)                 HTML in the editor's dialect → document JSON (the note schema
//                                    decides what survives; unsafe link addresses are dropped)
//   convertEnml(enml, {media})       an Evernote note body → {html, stats}: the body in the
//                                    editor's dialect and {warnings, referencedMd5, unknownMedia}
//                                    (unknownMedia: a Map of MD5 → MIME type named by the body)
//   tidyDocJson(doc)                 empty textStyle values to null, empty textStyle marks gone,
//                                    adjacent task lists merged (in place; answers doc)
//   docPlainText(doc)                the document's text, a line feed after each text block
//   flattenDeepNesting(doc, limit)   containers nested `limit` (30) deep or more flattened
//   attachmentHtml(record, attrs)    the HTML of one attachment (picture or file card)
//   withoutEventHandlers(html)       the text with every "on…" attribute of its tags left out
//   enmlConverter                    {htmlToJSON, convertEnml}: the converter object callers pass on
//
// Media record: {kind: "image" | "file", blob (sha256, "md5:<md5>" or null), name, mime, size}.
//
// All parsing goes through DOMParser into documents that are never shown: an imported body cannot
// load a picture, reach the network or run a handler while it is converted. The HTML this module
// writes is only ever parsed the same way (htmlToJSON), never put into the page.
import { DOMParser as DocParser } from '@tiptap/pm/model';
import { docSchema } from '../document/schema.js';
import { BLOCK, INITIAL_STYLE, deriveStyle, stylesOf, styleValue } from './enmlStyles.js';

// ---- Fixed tables ----

const SKIPPED = new Set(['colgroup', 'col', 'script', 'style', 'title', 'meta', 'link', 'head', 'area', 'param', 'source', 'track']);
const VOID = new Set(['area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'param', 'source', 'track', 'wbr']);
const NEVER_BLOCK = new Set(['en-media', 'img', 'br', 'en-todo', 'en-crypt']);
const BLOCK_DISPLAYS = new Set(['block', 'flex', 'grid', 'list-item', 'table', 'table-row', 'table-cell', 'flow-root']);
const SPACED_DISPLAYS = new Set(['inline-block', 'inline-flex', 'inline-grid', 'inline-table']);
const LEAF_ELEMENTS = new Set(['en-todo', 'en-media', 'img', 'en-crypt']);

export const NO_HASH_WARNING = 'en-media без hash';

// ---- Small helpers ----

const tagOf = (el) => el.localName.toLowerCase();
const isElement = (node) => node.nodeType === 1;
const isText = (node) => node.nodeType === 3 || node.nodeType === 4;
// ASCII white space only: a no-break space is content.
const isBlank = (text) => !/[^ \t\n\r\f]/.test(text);

function childrenOf(node) {
  return Array.from(node.childNodes).filter((c) => isElement(c) || isText(c));
}

function escapeText(text) {
  return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

function escapeAttr(text) {
  return escapeText(text).replace(/"/g, '&quot;');
}

// Event-handler attributes ("on…") of every start tag, dropped from the text before it is parsed.
// A parsed document never runs them, but the browser weighs each one against the page's content
// policy while it parses and reports a violation; no importer needs them. The scan follows the
// HTML tokenizer's attribute rules (names end at white space, "/", ">" or "="; values quoted or
// up to white space or ">").
const START_TAG = /<[A-Za-z][^\s/>]*/g;
const ATTRIBUTE = /[\s/]*([^\s/>][^\s/>=]*)(?:\s*=\s*(?:"[^"]*"?|'[^']*'?|[^\s>]*))?/y;

export function withoutEventHandlers(html) {
  const text = String(html ?? '');
  let out = '';
  let copied = 0;
  START_TAG.lastIndex = 0;
  for (let tag = START_TAG.exec(text); tag; tag = START_TAG.exec(text)) {
    let at = START_TAG.lastIndex;
    for (;;) {
      ATTRIBUTE.lastIndex = at;
      const attribute = ATTRIBUTE.exec(text);
      if (!attribute || attribute[0] === '') break;
      if (/^on/i.test(attribute[1])) {
        out += text.slice(copied, at);
        copied = ATTRIBUTE.lastIndex;
      }
      at = ATTRIBUTE.lastIndex;
    }
    START_TAG.lastIndex = at;
  }
  return out + text.slice(copied);
}

function parseInert(html) {
  const page = `<!DOCTYPE html><html><head></head><body>${withoutEventHandlers(html)}</body></html>`;
  return new window.DOMParser().parseFromString(page, 'text/html');
}

// ---- Attachments ----

function positiveWhole(value) {
  if (value == null) return null;
  const text = String(value).trim().replace(/px$/i, '');
  return /^\d+$/.test(text) && Number(text) > 0 ? String(Number(text)) : null;
}

export function attachmentHtml(record, attrs = {}) {
  const a = attrs || {};
  if (record.kind === 'image') {
    let out = '<img src=""';
    if (record.blob) out += ` data-blob="${escapeAttr(record.blob)}"`;
    for (const key of ['width', 'height']) {
      const v = positiveWhole(a[key]);
      if (v) out += ` ${key}="${v}"`;
    }
    for (const key of ['alt', 'title']) {
      if (a[key] != null && a[key] !== '') out += ` ${key}="${escapeAttr(a[key])}"`;
    }
    return `${out}>`;
  }
  const name = record.name || 'attachment';
  let out = '<span data-attachment=""';
  if (record.blob) out += ` data-blob="${escapeAttr(record.blob)}"`;
  out += ` data-name="${escapeAttr(name)}"`;
  if (record.mime) out += ` data-mime="${escapeAttr(record.mime)}"`;
  if (record.size != null) out += ` data-size="${escapeAttr(record.size)}"`;
  return `${out}>${escapeText(name)}</span>`;
}

// ---- ENML ----

function prepareEnml(enml) {
  return String(enml ?? '')
    .replace(/^\uFEFF/, '')
    .replace(/<\?xml[\s\S]*?\?>/gi, '')
    .replace(/<!DOCTYPE(?:[^>[]|\[[\s\S]*?\])*>/gi, '')
    .replace(/<([A-Za-z][\w:.-]*)((?:\s+[^\s/>"'=]+(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s"'>]+))?)*)\s*\/>/g, (whole, name, attrs) =>
      (VOID.has(name.toLowerCase()) ? whole : `<${name}${attrs}></${name}>`));
}

class EnmlConversion {
  constructor(media) {
    this.media = media;
    this.blockMemo = new WeakMap();
    this.warnings = [];
    this.referenced = new Set();
    this.unknownMedia = new Map();
  }

  mediaRecord(hash) {
    const m = this.media;
    if (!m) return null;
    if (m instanceof Map) return m.get(hash) || null;
    return Object.hasOwn(m, hash) ? m[hash] : null;
  }

  isBlock(el) {
    if (this.blockMemo.has(el)) return this.blockMemo.get(el);
    const name = tagOf(el);
    let block;
    if (NEVER_BLOCK.has(name)) block = false;
    else if (BLOCK.has(name)) block = true;
    else {
      const display = (styleValue(el, 'display') || '').toLowerCase();
      block = BLOCK_DISPLAYS.has(display) || childrenOf(el).some((c) => isElement(c) && this.isBlock(c));
    }
    this.blockMemo.set(el, block);
    return block;
  }

  // The body's children walked with the block tag; inline members gather into runs.
  walk(children, style, blockTag) {
    const out = [];
    let run = [];
    const endRun = () => {
      if (run.length) out.push(this.inlineRun(run, style, blockTag));
      run = [];
    };
    for (const child of children) {
      if (isElement(child)) {
        if (SKIPPED.has(tagOf(child))) continue;
        if (this.isBlock(child)) {
          endRun();
          out.push(this.block(child, style, blockTag));
          continue;
        }
      }
      run.push(child);
    }
    endRun();
    return out.join('');
  }

  block(el, parentStyle, blockTag) {
    const name = tagOf(el);
    const heading = /^h[1-6]$/.test(name);
    const s = deriveStyle(el, heading ? { ...parentStyle, fontSize: null } : parentStyle);
    if (name === 'pre' || (styleValue(el, '--en-codeblock') || '').toLowerCase() === 'true') {
      return `<pre><code>${escapeText(this.plainText(el).replace(/\n$/, ''))}</code></pre>`;
    }
    if (heading) return this.walk(childrenOf(el), s, name);
    switch (name) {
      case 'hr': return '<hr>';
      case 'blockquote': return `<blockquote>${this.walk(childrenOf(el), s, 'p')}</blockquote>`;
      case 'ul': case 'menu': case 'dir': return this.list(el, childrenOf(el), s, false);
      case 'ol': return this.list(el, childrenOf(el), s, true);
      case 'li': return this.list(null, [el], s, false);
      case 'table': return this.table(el, s);
      case 'thead': case 'tbody': case 'tfoot': case 'tr': case 'td': case 'th': case 'caption':
        return this.walk(childrenOf(el), s, 'p');
      default: return this.walk(childrenOf(el), s, blockTag);
    }
  }

  // Text of a code block: no formatting; en-media still counts as referred to.
  plainText(el) {
    let out = '';
    for (const child of childrenOf(el)) {
      if (isText(child)) {
        out += child.data;
        continue;
      }
      const name = tagOf(child);
      if (SKIPPED.has(name)) continue;
      if (name === 'br') out += '\n';
      else if (name === 'en-media') this.mediaOf(child);
      else {
        out += this.plainText(child);
        if (BLOCK.has(name) && name !== 'pre') out += '\n';
      }
    }
    return out;
  }

  list(listEl, children, s, ordered) {
    const items = [];
    for (const child of children) {
      if (isText(child)) {
        if (isBlank(child.data)) continue;
        items.push({ node: child, joined: [] });
        continue;
      }
      const name = tagOf(child);
      if (SKIPPED.has(name)) continue;
      if ((name === 'ul' || name === 'ol') && items.length) items[items.length - 1].joined.push(child);
      else items.push({ node: child, joined: [] });
    }
    if (!items.length) return '';
    const checklist = s.checklist || items.some((item) => isElement(item.node) && tagOf(item.node) === 'li' && stylesOf(item.node).has('--en-checked'));
    const parts = items.map((item) => {
      const { node } = item;
      let body;
      const isLi = isElement(node) && tagOf(node) === 'li';
      if (isLi) {
        const itemStyle = { ...deriveStyle(node, { ...s, checklist: false }), checklist: false };
        body = this.walk(childrenOf(node), itemStyle, 'p');
      } else {
        body = this.walk([node], { ...s, checklist: false }, 'p');
      }
      for (const joined of item.joined) {
        if (checklist && tagOf(joined) === 'ul') {
          body += this.list(joined, childrenOf(joined), { ...deriveStyle(joined, s), checklist: true }, false);
        } else {
          body += this.block(joined, { ...s, checklist: false }, 'p');
        }
      }
      if (!checklist) return `<li>${body}</li>`;
      const checked = isLi && (styleValue(node, '--en-checked') || '').toLowerCase() === 'true';
      return `<li data-type="taskItem" data-checked="${checked}"><div>${body}</div></li>`;
    });
    if (checklist) return `<ul data-type="taskList">${parts.join('')}</ul>`;
    if (!ordered) return `<ul>${parts.join('')}</ul>`;
    const start = listEl ? (listEl.getAttribute('start') || '').trim() : '';
    return `<ol${/^\d+$/.test(start) ? ` start="${start}"` : ''}>${parts.join('')}</ol>`;
  }

  table(el, s) {
    const meaningful = (node) => (isText(node) ? !isBlank(node.data) : !SKIPPED.has(tagOf(node)));
    const rows = [];
    const captions = [];
    const other = [];
    for (const child of childrenOf(el)) {
      if (!meaningful(child)) continue;
      const name = isElement(child) ? tagOf(child) : '';
      if (name === 'tr') rows.push(child);
      else if (name === 'caption') captions.push(child);
      else if (name === 'thead' || name === 'tbody' || name === 'tfoot') {
        for (const inner of childrenOf(child)) {
          if (!meaningful(inner)) continue;
          if (isElement(inner) && tagOf(inner) === 'tr') rows.push(inner);
          else other.push(inner);
        }
      } else other.push(child);
    }
    const inRows = [];
    const cellStyle = { ...s, align: null };
    const rowHtml = [];
    for (const row of rows) {
      const cells = [];
      for (const cell of childrenOf(row)) {
        if (!meaningful(cell)) continue;
        const name = isElement(cell) ? tagOf(cell) : '';
        if (name !== 'td' && name !== 'th') {
          inRows.push(cell);
          continue;
        }
        let attrs = '';
        for (const key of ['colspan', 'rowspan']) {
          const v = (cell.getAttribute(key) || '').trim();
          if (/^\d+$/.test(v) && Number(v) > 1) attrs += ` ${key}="${Number(v)}"`;
        }
        cells.push(`<${name}${attrs}>${this.walk(childrenOf(cell), deriveStyle(cell, cellStyle), 'p')}</${name}>`);
      }
      if (cells.length) rowHtml.push(`<tr>${cells.join('')}</tr>`);
    }
    const before = [...captions, ...other, ...inRows].map((node) => this.walk([node], s, 'p')).join('');
    return before + (rowHtml.length ? `<table><tbody>${rowHtml.join('')}</tbody></table>` : '');
  }

  // ---- Inline runs ----

  // The first leaf of a member: non-blank text or an en-todo / en-media / img / en-crypt; a br
  // ends the search with none. Answers {leaf} or {stop: true} or null (keep looking).
  firstLeaf(node) {
    if (isText(node)) return isBlank(node.data) ? null : { leaf: node };
    const name = tagOf(node);
    if (SKIPPED.has(name)) return null;
    if (name === 'br') return { stop: true };
    if (LEAF_ELEMENTS.has(name)) return { leaf: node };
    for (const child of childrenOf(node)) {
      const found = this.firstLeaf(child);
      if (found) return found;
    }
    return null;
  }

  hasContent(node) {
    if (isText(node)) return !isBlank(node.data);
    const name = tagOf(node);
    if (SKIPPED.has(name)) return false;
    if (LEAF_ELEMENTS.has(name)) return true;
    return childrenOf(node).some((c) => this.hasContent(c));
  }

  // Every node of the members in document order (skipped elements left out, not entered).
  flatten(members, out = []) {
    for (const node of members) {
      if (isElement(node) && SKIPPED.has(tagOf(node))) continue;
      out.push(node);
      if (isElement(node) && !LEAF_ELEMENTS.has(tagOf(node))) this.flatten(childrenOf(node), out);
    }
    return out;
  }

  inlineRun(run, style, blockTag) {
    const segments = [];
    let current = { todo: null, members: [] };
    for (const node of run) {
      if (isElement(node) && tagOf(node) === 'en-todo') {
        if (current.todo || current.members.length) segments.push(current);
        current = { todo: node, members: [] };
      } else current.members.push(node);
    }
    if (current.todo || current.members.length) segments.push(current);
    return segments.map((segment) => this.segment(segment, style, blockTag)).join('');
  }

  segment({ todo: start, members }, style, blockTag) {
    let todo = start;
    const omit = new Set();
    if (!todo) {
      for (const node of members) {
        const found = this.firstLeaf(node);
        if (!found) continue;
        if (found.leaf && isElement(found.leaf) && tagOf(found.leaf) === 'en-todo') {
          todo = found.leaf;
          omit.add(found.leaf);
        }
        break;
      }
    }
    const all = this.flatten(members);
    const content = members.some((node) => this.hasContent(node));
    if (!content && !todo) {
      return all.some((n) => isElement(n) && tagOf(n) === 'br') ? `<${blockTag}></${blockTag}>` : '';
    }
    if (content) {
      const lastBreak = all.findLastIndex((n) => isElement(n) && tagOf(n) === 'br');
      if (lastBreak >= 0 && !all.slice(lastBreak + 1).some((n) => (isText(n) ? !isBlank(n.data) : LEAF_ELEMENTS.has(tagOf(n))))) {
        omit.add(all[lastBreak]);
      }
    }
    const inline = members.map((node) => this.inline(node, style, omit)).join('');
    if (todo) {
      const checked = (todo.getAttribute('checked') || '').trim().toLowerCase() === 'true';
      return `<ul data-type="taskList"><li data-type="taskItem" data-checked="${checked}"><div><p>${inline}</p></div></li></ul>`;
    }
    const align = style.align && style.align !== 'left' ? ` style="text-align:${style.align}"` : '';
    return `<${blockTag}${align}>${inline}</${blockTag}>`;
  }

  mediaOf(el) {
    const type = (el.getAttribute('type') || '').trim() || 'application/octet-stream';
    const hash = (el.getAttribute('hash') || '').trim().toLowerCase();
    if (!hash) {
      this.warnings.push(NO_HASH_WARNING);
      return null;
    }
    this.referenced.add(hash);
    const known = this.mediaRecord(hash);
    if (known) return known;
    if (!this.unknownMedia.has(hash)) this.unknownMedia.set(hash, type);
    return {
      kind: type.toLowerCase().startsWith('image/') ? 'image' : 'file',
      blob: /^[0-9a-f]{32}$/.test(hash) ? `md5:${hash}` : null,
      name: null,
      mime: type,
      size: null,
    };
  }

  inline(node, style, omit) {
    if (isText(node)) return node.data ? wrapMarks(escapeText(node.data), style) : '';
    if (omit.has(node)) return '';
    const name = tagOf(node);
    if (SKIPPED.has(name)) return '';
    switch (name) {
      case 'br': return '<br>';
      case 'en-media': {
        const record = this.mediaOf(node);
        if (!record) return '';
        const attrs = {};
        for (const key of ['width', 'height', 'alt', 'title']) attrs[key] = node.getAttribute(key);
        return wrapLink(attachmentHtml(record, attrs), style.href);
      }
      case 'img': {
        const src = node.getAttribute('src');
        if (!src || !src.trim()) return '';
        let out = `<img src="${escapeAttr(src.trim())}"`;
        for (const key of ['width', 'height']) {
          const v = (node.getAttribute(key) || '').trim();
          if (/^\d+$/.test(v)) out += ` ${key}="${v}"`;
        }
        for (const key of ['alt', 'title']) {
          const v = node.getAttribute(key);
          if (v != null) out += ` ${key}="${escapeAttr(v)}"`;
        }
        return wrapLink(`${out}>`, style.href);
      }
      case 'en-crypt': {
        const cipher = node.getAttribute('cipher') ?? 'AES';
        const hint = node.getAttribute('hint') ?? '';
        return wrapLink(`<span data-encrypted="" data-cipher="${escapeAttr(cipher)}" data-hint="${escapeAttr(hint)}">${escapeText(node.textContent || '')}</span>`, style.href);
      }
      case 'en-todo': {
        const checked = (node.getAttribute('checked') || '').trim().toLowerCase() === 'true';
        return wrapMarks(checked ? '☑ ' : '☐ ', style);
      }
      default: {
        const s = deriveStyle(node, style);
        const out = childrenOf(node).map((child) => this.inline(child, s, omit)).join('');
        if (!out) return '';
        const display = (styleValue(node, 'display') || '').toLowerCase();
        const position = (styleValue(node, 'position') || '').toLowerCase();
        const float = (styleValue(node, 'float') || '').toLowerCase();
        const boxed = SPACED_DISPLAYS.has(display) || position === 'absolute' || position === 'fixed' || float === 'left' || float === 'right';
        return boxed ? `${out} ` : out;
      }
    }
  }
}

function wrapLink(html, href) {
  return href ? `<a href="${escapeAttr(href)}">${html}</a>` : html;
}

function wrapMarks(html, s) {
  let out = html;
  const css = [];
  if (s.fontFamily) css.push(`font-family: ${s.fontFamily}`);
  if (s.fontSize) css.push(`font-size: ${s.fontSize}`);
  if (s.color) css.push(`color: ${s.color}`);
  if (s.background) css.push(`background-color: ${s.background}`);
  if (css.length) out = `<span style="${escapeAttr(css.join('; '))}">${out}</span>`;
  if (s.highlight) out = `<mark data-color="${escapeAttr(s.highlight)}">${out}</mark>`;
  if (s.code) out = `<code>${out}</code>`;
  if (s.sup) out = `<sup>${out}</sup>`;
  if (s.sub) out = `<sub>${out}</sub>`;
  if (s.strike) out = `<s>${out}</s>`;
  if (s.underline) out = `<u>${out}</u>`;
  if (s.italic) out = `<em>${out}</em>`;
  if (s.bold) out = `<strong>${out}</strong>`;
  return wrapLink(out, s.href);
}

export function convertEnml(enml, environment = {}) {
  const page = parseInert(prepareEnml(enml));
  const conversion = new EnmlConversion(environment.media);
  const html = conversion.walk(childrenOf(page.body), INITIAL_STYLE, 'p');
  return {
    html,
    stats: { warnings: conversion.warnings, referencedMd5: [...conversion.referenced], unknownMedia: conversion.unknownMedia },
  };
}

// ---- HTML into documents ----

export function htmlToJSON(html) {
  const page = parseInert(String(html ?? ''));
  // Plain JSON values: ProseMirror's attribute objects have no prototype.
  return JSON.parse(JSON.stringify(DocParser.fromSchema(docSchema()).parse(page.body).toJSON()));
}

export const enmlConverter = Object.freeze({ htmlToJSON, convertEnml });

// ---- Document JSON ----

export function tidyDocJson(doc) {
  const visit = (node) => {
    if (!node || typeof node !== 'object') return;
    if (Array.isArray(node.marks)) {
      node.marks = node.marks.filter((mark) => {
        if (!mark || mark.type !== 'textStyle') return true;
        const attrs = mark.attrs || {};
        for (const key of Object.keys(attrs)) if (attrs[key] === '') attrs[key] = null;
        return Object.values(attrs).some((v) => v != null);
      });
      if (!node.marks.length) delete node.marks;
    }
    if (Array.isArray(node.content)) {
      const merged = [];
      for (const child of node.content) {
        const last = merged[merged.length - 1];
        if (child && last && child.type === 'taskList' && last.type === 'taskList') {
          last.content = [...(last.content || []), ...(child.content || [])];
        } else merged.push(child);
      }
      node.content = merged;
      merged.forEach(visit);
    }
  };
  visit(doc);
  return doc;
}

const TEXT_BLOCKS = new Set(['paragraph', 'heading', 'codeBlock']);

export function docPlainText(node) {
  if (!node || typeof node !== 'object') return '';
  if (node.type === 'text') return node.text || '';
  if (node.type === 'hardBreak') return '\n';
  if (node.type === 'encrypted') return (node.attrs && node.attrs.text) || '';
  let out = '';
  for (const child of node.content || []) out += docPlainText(child);
  return TEXT_BLOCKS.has(node.type) ? `${out}\n` : out;
}

const CONTAINERS = new Set(['doc', 'blockquote', 'listItem', 'taskItem', 'tableCell', 'tableHeader']);
const INLINE_LEAVES = new Set(['text', 'hardBreak', 'image', 'attachment', 'encrypted']);

const hasChildren = (node) => Array.isArray(node.content) && node.content.length > 0;
const isLeafBlock = (node) => hasChildren(node) && node.content.every((c) => INLINE_LEAVES.has(c.type));
const isInnerContainer = (node) => hasChildren(node) && !INLINE_LEAVES.has(node.type) && !isLeafBlock(node);

function flatList(content) {
  const out = [];
  let inline = [];
  const endInline = () => {
    if (inline.length) out.push({ type: 'paragraph', attrs: { textAlign: null }, content: inline });
    inline = [];
  };
  const take = (node) => {
    if (INLINE_LEAVES.has(node.type)) {
      inline.push(node);
      return;
    }
    endInline();
    if (!hasChildren(node) || isLeafBlock(node)) {
      out.push(node);
      return;
    }
    node.content.forEach(take);
    endInline();
  };
  content.forEach(take);
  endInline();
  return out.length ? out : [{ type: 'paragraph', attrs: { textAlign: null } }];
}

export function flattenDeepNesting(doc, limit = 30) {
  const visit = (node, depth) => {
    if (!node || !Array.isArray(node.content)) return;
    if (CONTAINERS.has(node.type) && depth >= limit && node.content.some(isInnerContainer)) {
      node.content = flatList(node.content);
      return;
    }
    for (const child of node.content) visit(child, depth + 1);
  };
  visit(doc, 0);
  return doc;
}
