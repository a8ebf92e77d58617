// Symbols: small glyphs named like the system's symbol names, painted in the current text colour
// through a CSS mask (the stylesheet's `.sf` rule reads the mask from `--sf`).
//
// Exports:
//   SYMBOLS                          {name: inner SVG markup} on a 24 × 24 view box
//   symbol(name, extraClass)         a new `span.sf` (aria-hidden, data-sf = name, --sf = mask)
//   symbolMask(name)                 the mask value: a host's image when one was supplied, else
//                                    our drawing as a data address; an unknown name draws nothing
//   setNativeSymbols(map)            {name: image address} from a host; refreshes the page's symbols
//   registerNativeSymbolSource(fn)   a host callback asked for names' images, one batch per task
//                                    (no host registers one in this build: our drawings are used)
import { ICONS } from './buttonIcons.js';

// Glyphs that are also button icons share the drawing.
const P = (d) => `<path d="${d}"/>`;
export const SYMBOLS = Object.freeze({
  'chevron.backward': ICONS.back,
  'chevron.forward': ICONS.next,
  'chevron.down': P('M5 9l7 7 7-7'),
  ellipsis: '<circle cx="5" cy="12" r="1.2"/><circle cx="12" cy="12" r="1.2"/><circle cx="19" cy="12" r="1.2"/>',
  gearshape: ICONS.gear,
  'square.and.pencil': P('M11 4H5a1 1 0 0 0-1 1v14a1 1 0 0 0 1 1h14a1 1 0 0 0 1-1v-6M10 14l1-4 8-8 3 3-8 8z'),
  magnifyingglass: ICONS.search,
  icloud: ICONS.cloud,
  iphone: '<rect x="7" y="2.5" width="10" height="19" rx="2"/>' + P('M11 5h2'),
  ipad: '<rect x="4" y="3" width="16" height="18" rx="2"/>' + P('M11 18.5h2'),
  checkmark: ICONS.check,
  xmark: ICONS.x,
  plus: ICONS.plus,
  'square.and.arrow.up': P('M12 15V3M8 7l4-4 4 4M8 10H5v11h14V10h-3'),
  folder: ICONS.folder,
  'folder.badge.plus': P('M3 6h6l2 2h10v11H3zM12 11v6M9 14h6'),
  'tray.full': P('M3 13l3-8h12l3 8v6H3zM3 13h5l1 2h6l1-2h5M8 8h8M7 11h10'),
  'ellipsis.circle': '<circle cx="12" cy="12" r="9"/><circle cx="8" cy="12" r=".8"/><circle cx="12" cy="12" r=".8"/><circle cx="16" cy="12" r=".8"/>',
  trash: ICONS.trash,
  tag: ICONS.tag,
  number: P('M9 4L7 20M17 4l-2 16M4 9h16M3 15h16'),
  star: ICONS.star,
  book: P('M12 6C10 4.5 7 4 3 4v15c4 0 7 .5 9 2 2-1.5 5-2 9-2V4c-4 0-7 .5-9 2zM12 6v15'),
  'books.vertical': '<rect x="3" y="4" width="5" height="16"/><rect x="8" y="4" width="5" height="16"/>' + P('M14 5.5l4.5-1.5 3 15.5-4.5 1.5z'),
  'magnifyingglass.circle': '<circle cx="12" cy="12" r="9.5"/><circle cx="11" cy="11" r="3.5"/>' + P('M13.5 13.5l3 3'),
  'line.3.horizontal.decrease': P('M4 7h16M7 12h10M10 17h4'),
  'arrow.up.arrow.down': P('M8 20V4M4 8l4-4 4 4M16 4v16M12 16l4 4 4-4'),
  'checkmark.circle': '<circle cx="12" cy="12" r="9"/>' + P('M8 12.5l3 3 5-6'),
  'arrow.uturn.backward': ICONS.undo,
  'arrow.uturn.forward': ICONS.redo,
  textformat: P('M3 19l5-14 5 14M5 14h6M15 13a3 3 0 1 1 0 6h-.5a2.5 2.5 0 0 1 0-5H20M20 11v8'),
  paperclip: P('M20 11l-8 8a5 5 0 0 1-7-7l8.5-8.5a3.3 3.3 0 0 1 4.7 4.7L9.7 16.7a1.7 1.7 0 0 1-2.4-2.4L15 6.6'),
  checklist: ICONS.checklist,
  'keyboard.chevron.compact.down': '<rect x="2.5" y="3" width="19" height="12" rx="2"/>' + P('M6 7h.01M10 7h.01M14 7h.01M18 7h.01M7 11h10M9 18.5l3 2 3-2'),
  'sidebar.left': '<rect x="3" y="4" width="18" height="16" rx="2"/>' + P('M9 4v16M5 8h2M5 11h2'),
  lock: ICONS.lock,
  'arrow.triangle.2.circlepath': ICONS.sync,
  'arrow.clockwise': ICONS.refresh,
});

const SVG_HEAD = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="black" stroke-width="1.9" stroke-linecap="round" stroke-linejoin="round">';

const masks = new Map();
let native = new Map();
const requested = new Set();
const handedOver = new Set();
let source = null;
let batchQueued = false;

function svgAddress(name) {
  const inner = Object.hasOwn(SYMBOLS, name) ? SYMBOLS[name] : '';
  return `url("data:image/svg+xml,${encodeURIComponent(SVG_HEAD + inner + '</svg>')}")`;
}

export function symbolMask(name) {
  let mask = masks.get(name);
  if (mask === undefined) {
    mask = native.has(name) ? `url(${JSON.stringify(String(native.get(name)))})` : svgAddress(name);
    masks.set(name, mask);
  }
  return mask;
}

function queueBatch() {
  if (!source || batchQueued) return;
  batchQueued = true;
  queueMicrotask(() => {
    batchQueued = false;
    const names = [...requested].filter((name) => !handedOver.has(name));
    if (!names.length || !source) return;
    names.forEach((name) => handedOver.add(name));
    source(names);
  });
}

export function symbol(name, extraClass) {
  const el = document.createElement('span');
  el.className = extraClass ? `sf ${extraClass}` : 'sf';
  el.setAttribute('aria-hidden', 'true');
  el.dataset.sf = name;
  el.style.setProperty('--sf', symbolMask(name));
  if (!requested.has(name)) {
    requested.add(name);
    queueBatch();
  }
  return el;
}

export function setNativeSymbols(map) {
  native = new Map([...native, ...Object.entries(map || {})]);
  masks.clear();
  for (const el of document.querySelectorAll('.sf[data-sf]')) el.style.setProperty('--sf', symbolMask(el.dataset.sf));
}

export function registerNativeSymbolSource(fn) {
  source = typeof fn === 'function' ? fn : null;
  if (!source) return;
  // The first registration learns every drawn name and those asked for so far.
  for (const name of Object.keys(SYMBOLS)) requested.add(name);
  queueBatch();
}
