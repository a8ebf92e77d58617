// Context-menu row symbols, chosen by the row's label in the current language.
//
// Exports:
//   MENU_SYMBOLS          [[English label, symbol name]] in lookup order
//   SUBMENU_SYMBOLS       [[parent item's English label, symbol name]] for rows of a submenu
//   menuSymbol(label, parentLabel)  the symbol name for a row, or null
//   installMenuIcons()    gives every context-menu row its symbol (contextMenu's decorator hook)
//
// Labels with placeholders ({0}) match any text in place of each placeholder; the literal parts
// must match exactly. A leading "✓" (a checked row) is not part of the label.
import { setMenuDecorator } from './contextMenu.js';
import { tr, trKey } from './i18n.js';
import { symbol } from './symbols.js';

const BY_SYMBOL = [
  ['doc.text', [trKey('Open'), trKey('Open note')]],
  ['arrow.up.forward.app', [trKey('Open in external app'), trKey('Open with…')]],
  ['folder', [trKey('Move to notebook'), trKey('Move {0} to notebook'), trKey('Other notebook…')]],
  ['trash', [trKey('Move to Trash'), trKey('Move {0} to Trash'), trKey('Delete'), trKey('Delete notebook'), trKey('Delete tag'), trKey('Empty Trash'), trKey('Empty Trash…'), trKey('Trash'), trKey('Delete image'), trKey('Delete attachment'), trKey('Delete table')]],
  ['arrow.uturn.backward', [trKey('Restore'), trKey('Restore {0}'), trKey('Undo'), trKey('Undo {0}')]],
  ['trash.slash', [trKey('Delete permanently'), trKey('Delete {0} permanently')]],
  ['eye', [trKey('View only')]],
  ['pencil', [trKey('Edit mode'), trKey('Rename…'), trKey('Rename stack…'), trKey('Edit link…')]],
  ['lock.fill', [trKey('Lock now')]],
  ['lock.open', [trKey('Remove encryption')]],
  ['lock.rectangle.stack', [trKey('Move to an encrypted notebook')]],
  ['link', [trKey('Copy link'), trKey('Copy internal link'), trKey('Copy {0} internal links'), trKey('Copy source URL'), trKey('Link'), trKey('Links'), trKey('Link…')]],
  ['textformat', [trKey('Copy title'), trKey('Copy {0} titles'), trKey('Title'), trKey('Titles')]],
  ['pin', [trKey('Pin to the top')]],
  ['pin.slash', [trKey('Unpin from the top')]],
  ['clock.arrow.circlepath', [trKey('Versions…')]],
  ['rectangle.on.rectangle', [trKey('Similar notes…')]],
  ['sparkles', [trKey('Suggest tags…'), trKey('Tags from the text…')]],
  ['square.and.arrow.up', [trKey('Export note'), trKey('Export note…'), trKey('Export results'), trKey('Share'), trKey('Send to another app')]],
  ['printer', [trKey('Print… (PDF here too)'), trKey('Print…')]],
  ['plus.app', [trKey('Add to home screen')]],
  ['iphone.slash', [trKey('Remove from this device')]],
  ['star', [trKey('Add to Favorites'), trKey('Add {0} notes to Favorites')]],
  ['star.slash', [trKey('Remove from Favorites')]],
  ['tag', [trKey('Add tag'), trKey('Add tag to {0}'), trKey('Other tag…'), trKey('Another tag…'), trKey('Tag cleanup…')]],
  ['tag.slash', [trKey('Remove tag'), trKey('Remove tag from {0}')]],
  ['list.bullet.rectangle', [trKey('Create table of contents note')]],
  ['arrow.triangle.merge', [trKey('Merge notes'), trKey('Merge {0} notes'), trKey('Merge {0} notes…'), trKey('Merge with…')]],
  ['arrow.uturn.forward', [trKey('Redo'), trKey('Redo {0}')]],
  ['xmark.circle', [trKey('Clear')]],
  ['pencil.line', [trKey('Edit text…')]],
  ['text.line.3.summary', [trKey('Summary')]],
  ['underline', [trKey('Underline')]],
  ['list.number', [trKey('Numbered list')]],
  ['delete.left', [trKey('Delete the selected text')]],
  ['checkmark.circle', [trKey('Select all'), trKey('Select')]],
  ['sun.max', [trKey('Light page'), trKey('Light')]],
  ['moon', [trKey('Dark page'), trKey('Dark')]],
  ['textformat.size', [trKey('Text and theme…')]],
  ['doc.plaintext', [trKey('Kraft'), trKey('Markdown (.md)'), trKey('Markdown file (.md)'), trKey('Text')]],
  ['circle.lefthalf.filled', [trKey('Match system')]],
  ['globe', [trKey('Web page (.html)'), trKey('Web clips')]],
  ['book', [trKey('Book (.epub)')]],
  ['paperclip', [trKey('Attachments and images')]],
  ['folder.badge.plus', [trKey('New notebook…'), trKey('New notebook in this stack…')]],
  ['square.stack', [trKey('Move to stack…'), trKey('No stack')]],
  ['arrow.up', [trKey('Move up'), trKey('Oldest first')]],
  ['arrow.down', [trKey('Move down'), trKey('Newest first')]],
  ['doc.on.doc', [trKey('Find duplicate notes…'), trKey('Copy image'), trKey('Copy file name')]],
  ['tray.full', [trKey('All notes')]],
  ['bookmark', [trKey('Save search')]],
  ['slider.horizontal.3', [trKey('Search builder')]],
  ['line.3.horizontal.decrease', [trKey('Filter')]],
  ['arrow.up.arrow.down', [trKey('Sort')]],
  ['calendar', [trKey('Date updated'), trKey('Updated this week')]],
  ['calendar.badge.plus', [trKey('Date created'), trKey('Created this month')]],
  ['text.magnifyingglass', [trKey('Relevance')]],
  ['photo', [trKey('With images')]],
  ['doc.richtext', [trKey('With PDFs')]],
  ['checklist.unchecked', [trKey('Open checkboxes')]],
  ['lock', [trKey('Encrypted fragments')]],
  ['arrow.down.circle', [trKey('{0}Full notes on this device')]],
  ['list.bullet', [trKey('{0}Titles only on this device')]],
  ['square.and.arrow.down', [trKey('Save image as…')]],
  ['highlighter', [trKey('Highlight in PDF…')]],
  ['arrow.clockwise', [trKey('Insert the document contents again (tables, pictures)')]],
  ['safari', [trKey('Open link')]],
  ['xmark', [trKey('Remove link')]],
  ['paintbrush', [trKey('Copy Style')]],
  ['paintbrush.pointed', [trKey('Paste Style')]],
  ['eraser', [trKey('Clear formatting')]],
  ['strikethrough', [trKey('Strikethrough')]],
  ['textformat.subscript', [trKey('Subscript')]],
  ['textformat.superscript', [trKey('Superscript')]],
  ['text.quote', [trKey('Quote')]],
  ['chevron.left.forwardslash.chevron.right', [trKey('Code block')]],
  ['text.alignleft', [trKey('Align left')]],
  ['text.aligncenter', [trKey('Align center')]],
  ['text.alignright', [trKey('Align right')]],
  ['text.justify', [trKey('Justify')]],
  ['tablecells', [trKey('Table 3 × 3')]],
  ['checklist', [trKey('Checklist')]],
  ['minus', [trKey('Divider')]],
  ['arrow.down.to.line', [trKey('Add row below'), trKey('Insert row below')]],
  ['arrow.up.to.line', [trKey('Add row above'), trKey('Insert row above')]],
  ['arrow.right.to.line', [trKey('Add column right'), trKey('Insert column right')]],
  ['arrow.left.to.line', [trKey('Add column left'), trKey('Insert column left')]],
  ['minus.square', [trKey('Delete row'), trKey('Delete column')]],
  ['arrow.down.right.and.arrow.up.left', [trKey('Merge cells')]],
  ['arrow.up.left.and.arrow.down.right', [trKey('Split cell')]],
  ['rectangle.topthird.inset.filled', [trKey('Toggle header row')]],
  ['photo.on.rectangle', [trKey('Photo or video…')]],
  ['camera', [trKey('Take photo')]],
  ['doc.viewfinder', [trKey('Scan document')]],
  ['doc', [trKey('File (PDF, audio, any)…')]],
  ['mic', [trKey('Record audio')]],
  ['doc.on.clipboard', [trKey('Image from clipboard')]],
];

export const MENU_SYMBOLS = Object.freeze(BY_SYMBOL.flatMap(([name, labels]) => labels.map((label) => Object.freeze([label, name]))));

export const SUBMENU_SYMBOLS = Object.freeze([
  [trKey('Move to notebook'), 'book.closed'],
  [trKey('Move {0} to notebook'), 'book.closed'],
  [trKey('Merge with…'), 'book.closed'],
  [trKey('Move to stack…'), 'square.stack'],
  [trKey('Add tag'), 'tag'],
  [trKey('Add tag to {0}'), 'tag'],
  [trKey('Remove tag'), 'tag.slash'],
  [trKey('Remove tag from {0}'), 'tag.slash'],
  [trKey('Export note'), 'doc'],
  [trKey('Open with…'), 'app'],
].map((entry) => Object.freeze(entry)));

const PLACEHOLDER = /\{\d+\}/;
const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// A translated label as a matcher: plain text compares exactly, placeholders take any text.
function matcher(label) {
  const text = tr(label);
  if (!PLACEHOLDER.test(text)) return (row) => row === text;
  const pattern = new RegExp(`^${text.split(/\{\d+\}/).map(escapeRegExp).join('[\\s\\S]*')}$`, 'u');
  return (row) => pattern.test(row);
}

let prepared = null;

function prepare() {
  const build = (table) => table.map(([label, name]) => ({ test: matcher(label), name }));
  prepared = { rows: build(MENU_SYMBOLS), parents: build(SUBMENU_SYMBOLS) };
}

const find = (entries, text) => entries.find((entry) => entry.test(text))?.name ?? null;

export function menuSymbol(label, parentLabel) {
  if (!prepared) prepare();
  const row = String(label ?? '').trim().replace(/^✓\s*/u, '');
  const own = find(prepared.rows, row);
  if (own || parentLabel == null) return own;
  return find(prepared.parents, String(parentLabel).trim().replace(/^✓\s*/u, ''));
}

export function installMenuIcons() {
  setMenuDecorator((row, label, parentLabel) => {
    const name = menuSymbol(label, parentLabel);
    if (name) row.prepend(symbol(name, 'ctx-sf'));
  });
}
