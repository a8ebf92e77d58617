// The styles of outside markup as the note schema keeps them: inline style attributes and the old
// presentational attributes read into one computed style per element, inherited down the tree the
// way a browser would, with the values the editor cannot show (or that would hide text) left out.
//
// Exports:
//   BLOCK                        the elements that are blocks whatever their style says
//   INITIAL_STYLE                the style above the root
//   stylesOf(el)                 the element's own declarations, a Map of property → value
//   styleValue(el, name)         one declaration, or undefined
//   deriveStyle(el, parent)      the element's computed style from its parent's (an unsafe link
//                                address is dropped)
import { isUnsafeLinkTarget } from '../document/schema.js';

const tagOf = (el) => el.localName.toLowerCase();

export const BLOCK = new Set([
  'en-note', 'div', 'p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'ul', 'ol', 'li', 'table', 'thead', 'tbody',
  'tfoot', 'tr', 'td', 'th', 'caption', 'colgroup', 'blockquote', 'pre', 'hr', 'dl', 'dt', 'dd', 'center',
  'address', 'section', 'article', 'header', 'footer', 'nav', 'aside', 'figure', 'figcaption', 'form',
  'fieldset', 'details', 'summary', 'main', 'hgroup', 'menu', 'dir', 'legend',
]);
const HIGHLIGHTS = {
  yellow: '#ffef9e', green: '#b7f7d1', blue: '#adf4ff', purple: '#cbcaff', red: '#ffd1e8', pink: '#ffd1e8', orange: '#ffe8cc',
};
const FONT_SIZES = { 1: '10px', 2: '13px', 3: '16px', 4: '18px', 5: '24px', 6: '32px', 7: '48px' };
const IGNORED_VALUES = new Set(['inherit', 'initial', 'unset', 'revert', 'currentcolor', 'auto', 'normal']);
const BACKGROUND_NAMES = new Set([
  'white', 'yellow', 'red', 'green', 'blue', 'orange', 'pink', 'purple', 'gray', 'grey', 'black',
  'lightyellow', 'lightgreen', 'lightblue', 'transparent',
]);
const ALIGNMENTS = new Set(['left', 'center', 'right', 'justify']);

const styleCache = new WeakMap();

function parseStyle(text) {
  const declarations = new Map();
  if (!text) return declarations;
  const parts = [];
  let depth = 0;
  let quote = null;
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quote) {
      if (c === quote) quote = null;
    } else if (c === '"' || c === "'") {
      quote = c;
    } else if (c === '(') {
      depth++;
    } else if (c === ')') {
      depth = Math.max(0, depth - 1);
    } else if (c === ';' && depth === 0) {
      parts.push(text.slice(start, i));
      start = i + 1;
    }
  }
  parts.push(text.slice(start));
  for (const part of parts) {
    const colon = part.indexOf(':');
    if (colon < 0) continue;
    const name = part.slice(0, colon).trim().toLowerCase();
    if (!name) continue;
    declarations.set(name, part.slice(colon + 1).trim().replace(/\s*!important\s*$/i, '').trim());
  }
  return declarations;
}

export function stylesOf(el) {
  let declarations = styleCache.get(el);
  if (!declarations) {
    declarations = parseStyle(el.getAttribute('style'));
    styleCache.set(el, declarations);
  }
  return declarations;
}

function usable(value) {
  if (value == null || value === '') return null;
  if (IGNORED_VALUES.has(value.toLowerCase()) || value.includes('var(')) return null;
  return value;
}

export function styleValue(el, name) {
  return usable(stylesOf(el).get(name));
}

function visibleBackground(value) {
  if (!value) return null;
  const v = value.trim().toLowerCase().replace(/\s+/g, '');
  if (['transparent', 'none', 'white', '#fff', '#ffffff'].includes(v)) return null;
  const rgb = /^rgba?\(([^)]*)\)$/.exec(v);
  if (rgb) {
    const parts = rgb[1].split(/[,/]/);
    const alpha = parts.length > 3 ? parseFloat(parts[3]) : 1;
    if (parts.length > 3 && alpha === 0) return null;
    if (parts.slice(0, 3).every((p) => parseFloat(p) === 255) && alpha === 1) return null;
  }
  return value.trim();
}

// The colour of a `background` shorthand: its first hex, rgb(a) or named colour.
function backgroundColour(value) {
  const found = /#[0-9a-f]{3,8}\b|rgba?\([^)]*\)|\b[a-z]+\b/gi;
  for (const match of value.matchAll(found)) {
    const token = match[0];
    if (token.startsWith('#') || /^rgba?\(/i.test(token)) return token;
    if (BACKGROUND_NAMES.has(token.toLowerCase())) return token;
  }
  return null;
}

function weightIsBold(value) {
  const v = value.toLowerCase();
  if (v === 'bold' || v === 'bolder') return true;
  if (/^\d+$/.test(v)) return Number(v) >= 600 ? true : false;
  if (v === 'normal' || v === 'lighter') return false;
  return null;
}

// `font: [style] [weight] size[/line-height] family`.
function applyFontShorthand(style, value) {
  const words = value.trim().split(/\s+/);
  let i = 0;
  for (; i < words.length; i++) {
    const w = words[i].toLowerCase();
    if (w === 'italic' || w === 'oblique') style.italic = true;
    else if (w === 'bold' || w === 'bolder' || (/^\d+$/.test(w) && Number(w) >= 600 && Number(w) <= 900)) style.bold = true;
    else if (/^\d/.test(w) || /^(xx?-)?(small|large)$|^medium$|^larger$|^smaller$/.test(w)) break;
  }
  if (i >= words.length) return;
  const size = words[i].split('/')[0];
  if (usable(size)) style.fontSize = size;
  let rest = words.slice(i + 1);
  if (rest[0] === '/') rest = rest.slice(2);
  else if (rest[0] && rest[0].startsWith('/')) rest = rest.slice(1);
  const family = rest.join(' ').trim();
  if (usable(family)) style.fontFamily = family;
}

export const INITIAL_STYLE = Object.freeze({
  bold: false, italic: false, underline: false, strike: false, sup: false, sub: false, code: false,
  highlight: null, align: null, fontSize: null, fontFamily: null, color: null, background: null,
  href: null, checklist: false,
});

export function deriveStyle(el, parent) {
  const s = { ...parent };
  const name = tagOf(el);
  const listed = BLOCK.has(name);
  switch (name) {
    case 'b': case 'strong': s.bold = true; break;
    case 'i': case 'em': case 'cite': case 'var': case 'dfn': s.italic = true; break;
    case 'u': case 'ins': s.underline = true; break;
    case 's': case 'strike': case 'del': s.strike = true; break;
    case 'sup': s.sup = true; s.sub = false; break;
    case 'sub': s.sub = true; s.sup = false; break;
    case 'code': case 'kbd': case 'tt': case 'samp': s.code = true; break;
    case 'mark': s.highlight = HIGHLIGHTS.yellow; break;
    case 'center': s.align = 'center'; break;
    case 'big': s.fontSize = 'larger'; break;
    case 'small': s.fontSize = 'smaller'; break;
    case 'font': {
      const face = el.getAttribute('face');
      if (face && face.trim()) s.fontFamily = face.trim();
      const color = el.getAttribute('color');
      if (color && color.trim()) s.color = color.trim();
      const size = (el.getAttribute('size') || '').trim();
      if (FONT_SIZES[size]) s.fontSize = FONT_SIZES[size];
      break;
    }
    case 'a': {
      const href = el.getAttribute('href');
      if (href != null) s.href = isUnsafeLinkTarget(href) ? null : href.trim() || null;
      break;
    }
    default:
  }
  const align = (el.getAttribute('align') || '').trim().toLowerCase();
  if (listed && ALIGNMENTS.has(align)) s.align = align;
  const bgcolor = el.getAttribute('bgcolor');
  if (!listed && visibleBackground(bgcolor)) s.background = bgcolor.trim();

  const value = (key) => styleValue(el, key);
  if (value('color')) s.color = value('color');
  if (value('font-family')) s.fontFamily = value('font-family');
  if (value('font-size')) s.fontSize = value('font-size');
  if (value('font')) applyFontShorthand(s, value('font'));
  // "normal" is an ignored value elsewhere, but here it says "not bold" / "not italic".
  const weight = stylesOf(el).get('font-weight');
  if (weight) {
    const bold = weightIsBold(weight);
    if (bold != null) s.bold = bold;
  }
  const fontStyle = (stylesOf(el).get('font-style') || '').toLowerCase();
  if (fontStyle === 'italic' || fontStyle === 'oblique') s.italic = true;
  else if (fontStyle === 'normal') s.italic = false;
  for (const key of ['text-decoration', 'text-decoration-line']) {
    const decoration = (value(key) || '').toLowerCase();
    if (decoration.includes('underline')) s.underline = true;
    if (decoration.includes('line-through')) s.strike = true;
  }
  const vertical = (value('vertical-align') || '').toLowerCase();
  if (vertical === 'super') { s.sup = true; s.sub = false; }
  if (vertical === 'sub') { s.sub = true; s.sup = false; }
  if (!listed) {
    const background = visibleBackground(value('background-color'));
    if (background) s.background = background;
    const shorthand = value('background');
    const colour = shorthand ? visibleBackground(backgroundColour(shorthand)) : null;
    if (colour) s.background = colour;
  } else {
    const textAlign = (value('text-align') || '').toLowerCase();
    if (ALIGNMENTS.has(textAlign)) s.align = textAlign;
    else if (textAlign === 'start') s.align = 'left';
    else if (textAlign === 'end') s.align = 'right';
  }
  const highlight = value('--en-highlight');
  if (highlight) {
    s.highlight = HIGHLIGHTS[highlight.toLowerCase()] || highlight.toLowerCase();
    s.background = parent.background;
  }
  if (name === 'ul' && (value('--en-todo') || '').toLowerCase() === 'true') s.checklist = true;
  return s;
}
