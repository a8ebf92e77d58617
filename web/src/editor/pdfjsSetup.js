// PDF.js prepared once per page: the worker from our own compiled-in asset, the viewer's style sheet
// scoped to `.pdfi` (its rules must not reach the rest of the page), and the library object on the
// page's global object where the viewer component looks for it.
//
// PDF.js reads files from outside inside the page that holds the command bridge, so it runs with
// eval off, XFA off and no scripting manager: a PDF's own JavaScript never runs.
//
// Exports:
//   scopeCss(text) -> {css, root}   the rewritten style sheet, and the custom properties of its
//                                   `:root` rule ({name: value})
//   pdfjsSetup() -> Promise<{pdfjsLib, viewer}>   once; the library and the viewer component
//   PDFJS_DOCUMENT_OPTIONS          the options every document is opened with
export const PDFJS_BASE = '/pdfjs/';
export const PDFJS_WORKER = '/assets/pdf.worker.min.mjs';

export const PDFJS_DOCUMENT_OPTIONS = Object.freeze({
  cMapUrl: `${PDFJS_BASE}cmaps/`,
  cMapPacked: true,
  standardFontDataUrl: `${PDFJS_BASE}standard_fonts/`,
  wasmUrl: `${PDFJS_BASE}wasm/`,
  iccUrl: `${PDFJS_BASE}iccs/`,
  enableXfa: false,
  isEvalSupported: false,
});

// ---- The scoped style sheet ----

// A tree of the style sheet: {prelude, body: [items]} for blocks, {text} for declarations and
// statements. Comments go; strings keep their braces.
function parseBlocks(text) {
  let i = 0;
  function block() {
    const items = [];
    let buffer = '';
    while (i < text.length) {
      const c = text[i];
      if (c === '/' && text[i + 1] === '*') {
        const end = text.indexOf('*/', i + 2);
        i = end < 0 ? text.length : end + 2;
      } else if (c === '"' || c === "'") {
        let j = i + 1;
        while (j < text.length && text[j] !== c) j += text[j] === '\\' ? 2 : 1;
        buffer += text.slice(i, j + 1);
        i = j + 1;
      } else if (c === '{') {
        i += 1;
        const prelude = buffer.trim();
        buffer = '';
        items.push({ prelude, body: block() });
      } else if (c === '}') {
        i += 1;
        if (buffer.trim()) items.push({ text: buffer.trim() });
        return items;
      } else if (c === ';') {
        i += 1;
        if (buffer.trim()) items.push({ text: buffer.trim() });
        buffer = '';
      } else {
        buffer += c;
        i += 1;
      }
    }
    if (buffer.trim()) items.push({ text: buffer.trim() });
    return items;
  }
  return block();
}

// Splits a selector list at commas outside parentheses and brackets.
export function splitSelectors(text) {
  const parts = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (c === '(' || c === '[') depth += 1;
    else if (c === ')' || c === ']') depth -= 1;
    else if (c === ',' && depth === 0) {
      parts.push(text.slice(start, i).trim());
      start = i + 1;
    }
  }
  parts.push(text.slice(start).trim());
  return parts.filter(Boolean);
}

function scopeSelector(selector) {
  if (selector.startsWith(':root')) return `.pdfi${selector.slice(5)}`;
  const top = /^(html|body)(?=$|[\s>+~.:#[])/.exec(selector);
  if (top) return `.pdfi${selector.slice(top[1].length)}`;
  return `.pdfi ${selector}`;
}

function nestSelectors(parents, selector) {
  const parent = parents.length > 1 ? `:is(${parents.join(', ')})` : parents[0];
  return selector.includes('&') ? selector.split('&').join(parent) : `${parent} ${selector}`;
}

const GROUPING = /^@(media|supports|layer|container|document|scope)\b/i;

function emit(items, parents, out, root) {
  const decls = items.filter((item) => item.text != null && !item.text.startsWith('@')).map((item) => `${item.text};`);
  if (parents && decls.length) out.push(`${parents.join(', ')} { ${decls.join(' ')} }`);
  for (const item of items) {
    if (item.text != null) {
      if (item.text.startsWith('@') && !parents) out.push(`${item.text};`);
      continue;
    }
    const { prelude, body } = item;
    if (prelude.startsWith('@')) {
      if (GROUPING.test(prelude)) {
        const inner = [];
        emit(body, parents, inner, root);
        out.push(`${prelude} {\n${inner.join('\n')}\n}`);
      } else {
        out.push(`${prelude} {${serialise(body)}}`);
      }
      continue;
    }
    const selectors = splitSelectors(prelude);
    if (!parents && selectors.includes(':root')) {
      for (const decl of body) {
        const match = decl.text != null && /^(--[\w-]+)\s*:\s*([\s\S]*)$/.exec(decl.text);
        if (match) root[match[1]] = match[2].trim();
      }
    }
    const scoped = parents ? selectors.map((s) => nestSelectors(parents, s)) : selectors.map(scopeSelector);
    emit(body, scoped, out, root);
  }
}

function serialise(items) {
  return items.map((item) => (item.text != null ? `${item.text};` : `${item.prelude} {${serialise(item.body)}}`)).join(' ');
}

export function scopeCss(text) {
  const out = [];
  const root = {};
  emit(parseBlocks(String(text)), null, out, root);
  return { css: out.join('\n'), root };
}

// ---- Once per page ----

const COPIED_PROPERTIES = ['--freetext-padding', '--outline-width'];

function installCss({ css, root }) {
  try {
    const sheet = new CSSStyleSheet();
    sheet.replaceSync(css);
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
  } catch {
    const inert = document.implementation.createHTMLDocument('');
    const probe = inert.createElement('style');
    probe.textContent = css;
    inert.head.append(probe);
    const style = document.createElement('style');
    style.dataset.pdfi = '';
    style.textContent = [...probe.sheet.cssRules].map((rule) => rule.cssText).join('\n');
    document.head.append(style);
  }
  const page = document.documentElement;
  for (const name of COPIED_PROPERTIES) {
    if (root[name] && !page.style.getPropertyValue(name) && !getComputedStyle(page).getPropertyValue(name).trim()) {
      page.style.setProperty(name, root[name]);
    }
  }
}

let ready = null;

export function pdfjsSetup() {
  if (!ready) {
    ready = (async () => {
      const pdfjsLib = await import('pdfjs-dist');
      pdfjsLib.GlobalWorkerOptions.workerSrc = PDFJS_WORKER;
      globalThis.pdfjsLib = pdfjsLib;
      const cssText = await fetch(`${PDFJS_BASE}pdf_viewer.css`).then((r) => (r.ok ? r.text() : ''));
      // The sheet's pictures are addressed relative to its own folder.
      installCss(scopeCss(cssText.replace(/url\((['"]?)images\//g, `url($1${PDFJS_BASE}images/`)));
      const viewer = await import('pdfjs-dist/web/pdf_viewer.mjs');
      return { pdfjsLib, viewer };
    })();
    ready.catch(() => {
      ready = null;
    });
  }
  return ready;
}
