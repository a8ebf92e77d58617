// The manual viewer: the user manual of the interface language (English when there is none),
// rendered from our own Markdown shipped with the page, with its screenshots, links and find.
//
// The build copies web/src/manual/ to manual/ beside the pages and lists the screenshots of each
// language in manual/img/index.json ({lang: [file names]}); a picture is taken from the interface
// language's folder, else from the English one, and never from anywhere else.
//
// Exports:
//   openManual()                 opens the window (one at a time); resolves once the text is shown
//   editionFilter(text, store)   the text of one distribution (the website one when store is off)
//   manualImageSource(src, lang, images)   the page's own address of a picture, or null
//   MANUAL_ROOT, FIND_DELAY_MS
import { marked } from 'marked';
import { openUrl } from '../core/api.js';
import { currentLang, tr } from '../core/i18n.js';
import { h, openModal } from '../core/uiHelpers.js';

export const MANUAL_ROOT = '/manual/';
export const FIND_DELAY_MS = 200;
const LANGS = ['en', 'ro', 'ru'];

const BLOCK_WEB = /<!--web-->\n([\s\S]*?)<!--\/web-->\n?/g;
const BLOCK_STORE = /<!--store-->\n([\s\S]*?)<!--\/store-->\n?/g;
const INLINE_WEB = /( ?)<!--w-->([\s\S]*?)<!--\/w-->/g;
const INLINE_STORE = /<!--s-->([\s\S]*?)<!--\/s-->/g;

export function editionFilter(text, store = false) {
  return String(text ?? '')
    .replace(BLOCK_WEB, (_, body) => (store ? '' : body))
    .replace(BLOCK_STORE, (_, body) => (store ? body : ''))
    .replace(INLINE_WEB, (_, space, body) => (store ? '' : space + body))
    .replace(INLINE_STORE, (_, body) => (store ? body : ''));
}

export function manualImageSource(src, lang, images) {
  const name = String(src ?? '').replace(/^(\.\/|\/|img\/)+/, '');
  if (!name || name.includes('/') || name.includes('\\')) return null;
  for (const folder of [lang, 'en']) {
    if ((images?.[folder] || []).includes(name)) return `${MANUAL_ROOT}img/${folder}/${encodeURIComponent(name)}`;
  }
  return null;
}

async function fetchText(url) {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`${url}: ${response.status}`);
  return response.text();
}

async function loadManual(lang) {
  const images = await fetchText(`${MANUAL_ROOT}img/index.json`).then(JSON.parse).catch(() => ({}));
  try {
    return { lang, images, markdown: await fetchText(`${MANUAL_ROOT}${lang}.md`) };
  } catch (error) {
    if (lang === 'en') throw error;
    return { lang: 'en', images, markdown: await fetchText(`${MANUAL_ROOT}en.md`) };
  }
}

// GitHub's anchors for headings, so that the text's "#…" links find them.
function slug(text) {
  return text.trim().toLowerCase().replace(/[^\p{L}\p{N}\s_-]/gu, '').replace(/\s/g, '-');
}

function render(content, { lang, images, markdown }, zoom) {
  // Parsed into an inert template first: no picture starts loading before its source is ours.
  const template = document.createElement('template');
  template.innerHTML = marked.parse(editionFilter(markdown, false), { gfm: true, async: false });
  const body = template.content;
  const used = new Set();
  for (const heading of body.querySelectorAll('h1, h2, h3, h4, h5, h6')) {
    let id = slug(heading.textContent);
    for (let n = 1; used.has(id); n++) id = `${slug(heading.textContent)}-${n}`;
    used.add(id);
    heading.id = id;
  }
  for (const img of body.querySelectorAll('img')) {
    const source = manualImageSource(img.getAttribute('src'), lang, images);
    if (source) img.setAttribute('src', source);
    else img.removeAttribute('src');
    img.loading = 'lazy';
    img.classList.add('manual-zoomable');
    img.title = tr('Click to enlarge');
    img.addEventListener('click', () => zoom(img));
  }
  content.replaceChildren(body);
}

function followLink(event, content) {
  const anchor = event.target instanceof Element ? event.target.closest('a[href]') : null;
  if (!anchor) return;
  event.preventDefault();
  const href = anchor.getAttribute('href') || '';
  if (/^https?:/i.test(href)) {
    openUrl(href).catch(() => {});
  } else if (href.startsWith('#') && href.length > 1) {
    let id = href.slice(1);
    try {
      id = decodeURIComponent(id);
    } catch {
      // An address that is not encoded is looked up as written.
    }
    const target = [...content.querySelectorAll('[id]')].find((el) => el.id === id);
    if (target && typeof target.scrollIntoView === 'function') target.scrollIntoView({ block: 'start' });
  }
}

// Find: marks every occurrence in the text nodes of `content`; the counter shows the current hit.
function finder(content, counter) {
  let hits = [];
  let current = -1;

  const clear = () => {
    for (const mark of content.querySelectorAll('mark.manual-hit')) {
      const parent = mark.parentNode;
      mark.replaceWith(mark.ownerDocument.createTextNode(mark.textContent));
      parent.normalize();
    }
    hits = [];
    current = -1;
  };

  const show = (index) => {
    if (!hits.length) return;
    if (hits[current]) hits[current].classList.remove('current');
    current = (index + hits.length) % hits.length;
    const hit = hits[current];
    hit.classList.add('current');
    counter.textContent = `${current + 1} / ${hits.length}`;
    if (typeof hit.scrollIntoView === 'function') hit.scrollIntoView({ block: 'center' });
  };

  const search = (raw) => {
    clear();
    const query = String(raw ?? '').trim().toLowerCase();
    if (query.length < 2) {
      counter.textContent = '';
      return;
    }
    const doc = content.ownerDocument;
    const walker = doc.createTreeWalker(content, 4 /* NodeFilter.SHOW_TEXT */);
    const nodes = [];
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.nodeValue.toLowerCase().includes(query)) nodes.push(node);
    }
    for (const node of nodes) {
      const text = node.nodeValue;
      const lower = text.toLowerCase();
      const parts = [];
      let from = 0;
      for (let at = lower.indexOf(query); at >= 0; at = lower.indexOf(query, at + query.length)) {
        if (at > from) parts.push(doc.createTextNode(text.slice(from, at)));
        const mark = doc.createElement('mark');
        mark.className = 'manual-hit';
        mark.textContent = text.slice(at, at + query.length);
        parts.push(mark);
        hits.push(mark);
        from = at + query.length;
      }
      if (from < text.length) parts.push(doc.createTextNode(text.slice(from)));
      node.replaceWith(...parts);
    }
    if (hits.length) show(0);
    else counter.textContent = tr('nothing found');
  };

  return { search, clear, step: (delta) => show(current + delta), hasHits: () => hits.length > 0 };
}

let openWindow = null;

export async function openManual() {
  if (openWindow) return openWindow.ready;
  const lang = LANGS.includes(currentLang) ? currentLang : 'en';
  const content = h('div', { class: 'manual-content' });
  const counter = h('span', { class: 'manual-count', 'aria-live': 'polite' });
  const field = h('input', { type: 'search', class: 'field manual-find', placeholder: tr('Find in the manual'), 'aria-label': tr('Find in the manual') });
  const find = finder(content, counter);
  let timer = null;
  let zoomed = null;

  const unzoom = () => {
    if (!zoomed) return;
    zoomed.remove();
    zoomed = null;
    window.removeEventListener('keydown', zoomKey, true);
  };
  // Escape closes the enlarged picture before anything else sees it, so the window stays.
  function zoomKey(event) {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    event.stopImmediatePropagation();
    unzoom();
  }
  const zoom = (img) => {
    if (zoomed || !img.getAttribute('src')) return;
    zoomed = h('div', { class: 'manual-zoom', role: 'dialog', 'aria-label': img.alt || '' },
      h('img', { src: img.getAttribute('src'), alt: img.alt || '' }));
    zoomed.addEventListener('click', unzoom);
    window.addEventListener('keydown', zoomKey, true);
    document.body.append(zoomed);
  };

  let dialog = null;
  const close = () => {
    if (!dialog) return;
    clearTimeout(timer);
    unzoom();
    dialog.close();
    dialog = null;
    openWindow = null;
  };
  const closeButton = h('button', { type: 'button', class: 'btn', onclick: close }, tr('Close'));
  dialog = openModal({
    title: tr('Manual'),
    body: [h('div', { class: 'manual-bar' }, field, counter), content],
    actions: [closeButton],
    cancel: close,
  });
  dialog.modal.classList.add('manual');
  closeButton.focus();

  field.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(() => find.search(field.value), FIND_DELAY_MS);
  });
  field.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    if (!find.hasHits()) {
      clearTimeout(timer);
      find.search(field.value);
      return;
    }
    find.step(event.shiftKey ? -1 : 1);
  });
  content.addEventListener('click', (event) => followLink(event, content));

  const ready = loadManual(lang).then(
    (manual) => {
      if (dialog) render(content, manual, zoom);
    },
    () => {
      if (dialog) content.replaceChildren(h('p', { class: 'manual-msg err' }, tr('The manual could not be loaded.')));
    },
  );
  openWindow = { ready };
  return ready;
}
