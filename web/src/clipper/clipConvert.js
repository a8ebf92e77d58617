// The clip converter: a clip's HTML becomes a note document through the note schema's own parser,
// as everything the editor takes in does. The HTML is parsed into a document that is never shown
// (DOMParser), so nothing in a clip loads or runs while it is converted. The hidden converter page
// (app/clipConvertInit.js) answers the back end's requests with it; the share inbox of the main
// window converts with it where that window does the converting itself.
//
// Exports:
//   convertClip({html, images}, parser?)   -> {doc, tied}: the document, and how many images were tied
//                                            to their attachments through `images` (address -> blob)
//   TAKEN_IDS_LIMIT                         200: the request ids the page remembers
//   converterPage({invoke, log, now?})      -> handle(payload): answers one `clipper-convert` request
//                                            through invoke('clipper_convert_done', …) and writes
//                                            the status line into `log`; a repeated id is ignored
import { DOMParser as DocParser } from '@tiptap/pm/model';
import { docSchema } from '../document/schema.js';

const REMOVED = [
  'script', 'style', 'noscript', 'template', 'svg', 'canvas', 'iframe', 'object', 'embed', 'video', 'audio',
  'map', 'area', 'link', 'meta', 'base', 'input', 'button', 'select', 'textarea', 'nav', 'aside',
].join(', ');
const UNWRAPPED = 'form, label, fieldset';
const HIDDEN_STYLE = /display\s*:\s*none|visibility\s*:\s*hidden/i;

export const TAKEN_IDS_LIMIT = 200;

function isHidden(el) {
  if (el.getAttribute('aria-hidden') === 'true') return true;
  return el.hasAttribute('hidden') && el.getAttribute('hidden') !== 'until-found';
}

function clean(body) {
  for (const el of [...body.querySelectorAll(REMOVED)]) el.remove();
  for (const el of [...body.querySelectorAll(UNWRAPPED)]) el.replaceWith(...el.childNodes);
  for (const el of [...body.querySelectorAll('*')]) if (isHidden(el)) el.remove();
  for (const el of [...body.querySelectorAll('[style]')]) if (HIDDEN_STYLE.test(el.getAttribute('style') || '')) el.remove();
}

function cleanMarks(node) {
  if (!Array.isArray(node.marks)) return;
  node.marks = node.marks.filter((mark) => {
    if (!mark || mark.type !== 'textStyle') return true;
    const attrs = mark.attrs || {};
    for (const key of Object.keys(attrs)) if (attrs[key] === '') attrs[key] = null;
    return Object.values(attrs).some((value) => value != null);
  });
  if (!node.marks.length) delete node.marks;
}

// Depth first: pictures of the map get their blob; empty text styles go.
function tie(node, images, counter) {
  if (!node || typeof node !== 'object') return;
  if (node.type === 'image') {
    node.attrs = node.attrs || {};
    const src = node.attrs.src == null ? '' : String(node.attrs.src);
    if (Object.prototype.hasOwnProperty.call(images, src)) {
      node.attrs.blob = images[src];
      counter.tied += 1;
    }
  }
  cleanMarks(node);
  if (Array.isArray(node.content)) for (const child of node.content) tie(child, images, counter);
}

export function convertClip(payload, parser = new window.DOMParser()) {
  const html = payload && typeof payload.html === 'string' ? payload.html : '';
  const given = payload && payload.images;
  const images = given && typeof given === 'object' && !Array.isArray(given) ? given : {};
  const page = parser.parseFromString(`<!DOCTYPE html><html><body>${html}</body></html>`, 'text/html');
  clean(page.body);
  const doc = JSON.parse(JSON.stringify(DocParser.fromSchema(docSchema()).parse(page.body).toJSON()));
  if (!Array.isArray(doc.content) || !doc.content.length) doc.content = [{ type: 'paragraph' }];
  const counter = { tied: 0 };
  tie(doc, images, counter);
  return { doc, tied: counter.tied };
}

const errorText = (e) => (e instanceof Error ? e.message : typeof e === 'string' ? e : JSON.stringify(e));

export function converterPage({ invoke, log, now = () => performance.now() }) {
  const taken = new Set();
  let converted = 0;
  return async function handle(payload) {
    const id = payload ? payload.id : undefined;
    if (taken.has(id)) return;
    taken.add(id);
    if (taken.size > TAKEN_IDS_LIMIT) taken.delete(taken.values().next().value);
    const started = now();
    try {
      const { doc, tied } = convertClip(payload);
      await invoke('clipper_convert_done', { id, doc });
      converted += 1;
      const length = typeof payload.html === 'string' ? payload.html.length : 0;
      log.textContent = `клипов: ${converted}, последний ${length} байт HTML, ${tied} картинок, ${Math.round(now() - started)} мс`;
    } catch (e) {
      const text = errorText(e);
      taken.delete(id);
      log.textContent = `ошибка: ${text}`;
      await invoke('clipper_convert_done', { id, error: text });
    }
  };
}
