// The toolbar's data and the two style operations that need no buttons: the colour and font
// tables, the three stored highlight slots, and Copy Style / Paste Style on an editor.
//
// Exports:
//   TEXT_COLORS, HIGHLIGHTS ([{name, color}]), FONT_FAMILIES ([{value, label}]), FONT_SIZES,
//   PARAGRAPH_STYLES ([{value, label}]), DEFAULT_SLOTS, SLOTS_KEY
//   highlightColor(name)          the colour value of a palette name (undefined when unknown)
//   readSlots(stored)             three palette names from the stored JSON text (defaults per slot)
//   loadSlots() / saveSlots(names)   the same through the page store
//   copyStyleOf(editor, lookOf)   the style at the caret: {marks, block: {type, attrs}, look}
//   pasteStyleOn(editor, style)   lays a copied style over the selection; true when it ran
//   headingLook(element)          {size, bold} of a drawn heading, read from its computed style
import { store } from '../core/uiHelpers.js';
import { trKey } from '../core/i18n.js';

export const TEXT_COLORS = Object.freeze(['#000000', '#ffffff', '#c5221f', '#e8710a', '#b8860b', '#137333', '#2d6cdf', '#5a32a3', '#2bff55', '#ffd400']);

export const HIGHLIGHTS = Object.freeze([
  { name: trKey('yellow'), color: '#ffef9e' },
  { name: trKey('orange'), color: '#ffe8cc' },
  { name: trKey('red'), color: '#ffc9c4' },
  { name: trKey('pink'), color: '#ffd1e8' },
  { name: trKey('purple'), color: '#cbcaff' },
  { name: trKey('blue'), color: '#adf4ff' },
  { name: trKey('sky'), color: '#cfe3ff' },
  { name: trKey('green'), color: '#b7f7d1' },
  { name: trKey('lime'), color: '#e2f5a6' },
  { name: trKey('gray'), color: '#e4e6ea' },
]);

export const FONT_FAMILIES = Object.freeze([
  { value: '', label: trKey('Font') },
  { value: '-apple-system, system-ui, sans-serif', label: trKey('Sans') },
  { value: 'Georgia, serif', label: trKey('Serif') },
  { value: 'Menlo, Consolas, monospace', label: trKey('Mono') },
  { value: 'Helvetica, Arial, sans-serif', label: 'Helvetica' },
  { value: "'Times New Roman', serif", label: 'Times' },
  { value: "'Courier New', monospace", label: 'Courier' },
]);

export const FONT_SIZES = Object.freeze(['', '10px', '12px', '14px', '16px', '18px', '20px', '24px', '28px', '32px', '40px']);

export const PARAGRAPH_STYLES = Object.freeze([
  { value: '0', label: trKey('Normal') },
  { value: '1', label: trKey('Heading 1') },
  { value: '2', label: trKey('Heading 2') },
  { value: '3', label: trKey('Heading 3') },
]);

export const DEFAULT_SLOTS = Object.freeze(['yellow', 'green', 'red']);
export const SLOTS_KEY = 'toolbar.highlights';

export function highlightColor(name) {
  return HIGHLIGHTS.find((entry) => entry.name === name)?.color;
}

export function readSlots(stored) {
  let names = null;
  try {
    names = stored ? JSON.parse(stored) : null;
  } catch {
    names = null;
  }
  if (!Array.isArray(names) || names.length !== 3) return [...DEFAULT_SLOTS];
  return names.map((name, i) => (highlightColor(name) ? name : DEFAULT_SLOTS[i]));
}

export const loadSlots = () => readSlots(store.get(SLOTS_KEY));

export function saveSlots(names) {
  store.set(SLOTS_KEY, JSON.stringify(names));
}

export function headingLook(element) {
  if (!element || typeof getComputedStyle !== 'function') return null;
  const style = getComputedStyle(element);
  const size = Math.round(parseFloat(style.fontSize));
  const weight = style.fontWeight === 'bold' ? 700 : Number(style.fontWeight);
  return { size: Number.isFinite(size) && size > 0 ? size : null, bold: weight >= 600 };
}

const markJSON = (mark) => ({ type: mark.type.name, attrs: { ...mark.attrs } });

function blockElement(view, $from) {
  try {
    let dom = view.domAtPos($from.start()).node;
    if (dom && dom.nodeType !== 1) dom = dom.parentElement;
    return dom ? dom.closest('h1, h2, h3, h4, h5, h6') || dom : null;
  } catch {
    return null;
  }
}

export function copyStyleOf(editor, lookOf = headingLook) {
  const { state, view } = editor;
  const { selection } = state;
  const { $from } = selection;
  let marks = selection.empty ? state.storedMarks || $from.marks() : $from.nodeAfter?.marks || [];
  if (!marks.length) marks = $from.nodeAfter?.marks || [];
  const block = $from.parent;
  const style = {
    marks: marks.filter((mark) => mark.type.name !== 'link').map(markJSON),
    block: { type: block.type.name, attrs: { ...block.attrs } },
    look: null,
  };
  if (block.type.name === 'heading') {
    const look = lookOf(blockElement(view, $from));
    if (look && look.size) style.look = look;
  }
  return style;
}

function marksWithLook(style, partial) {
  const marks = style.marks.map((mark) => ({ type: mark.type, attrs: { ...mark.attrs } }));
  if (!style.look || !partial) return marks;
  const size = `${style.look.size}px`;
  const textStyle = marks.find((mark) => mark.type === 'textStyle');
  if (!textStyle) marks.push({ type: 'textStyle', attrs: { fontSize: size } });
  else if (!textStyle.attrs.fontSize) textStyle.attrs.fontSize = size;
  if (style.look.bold && !marks.some((mark) => mark.type === 'bold')) marks.push({ type: 'bold', attrs: {} });
  return marks;
}

export function pasteStyleOn(editor, style) {
  if (!style || !editor || !editor.isEditable) return false;
  const { state } = editor;
  const { schema, selection } = state;
  const { from, to, $from, $to, empty } = selection;
  const wholeBlocks = empty || (from === $from.start() && to === $to.end());
  const marks = marksWithLook(style, !wholeBlocks)
    .filter((mark) => schema.marks[mark.type])
    .map((mark) => schema.marks[mark.type].create(mark.attrs));
  const tr = state.tr;
  if (empty) tr.setStoredMarks(marks);
  else {
    for (const type of Object.values(schema.marks)) if (type.name !== 'link') tr.removeMark(from, to, type);
    for (const mark of marks) tr.addMark(from, to, mark);
  }
  const blockType = schema.nodes[style.block?.type];
  if (wholeBlocks && blockType && blockType.isTextblock) {
    const changeable = new Set(['paragraph', 'heading']);
    state.doc.nodesBetween(from, Math.max(to, from), (node, pos) => {
      if (!changeable.has(node.type.name)) return true;
      tr.setNodeMarkup(pos, blockType, { ...node.attrs, ...style.block.attrs }, node.marks);
      return false;
    });
    if (empty) tr.setStoredMarks(marks);
  }
  editor.view.dispatch(tr);
  return true;
}
