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
  ['doc.text', ['Open', 'Open note']],
  ['arrow.up.forward.app', ['Open in external app', 'Open with…']],
  ['folder', ['Move to notebook', 'Move {0} to notebook', 'Other notebook…']],
  ['trash', ['Move to Trash', 'Move {0} to Trash', 'Delete', 'Delete notebook', 'Delete tag', 'Empty Trash', 'Empty Trash…', 'Trash', 'Delete image', 'Delete attachment', 'Delete table']],
  ['arrow.uturn.backward', ['Restore', 'Restore {0}', 'Undo', 'Undo {0}']],
  ['trash.slash', ['Delete permanently', 'Delete {0} permanently']],
  ['eye', ['View only']],
  ['pencil', ['Edit mode', 'Rename…', 'Rename stack…', 'Edit link…']],
  ['lock.fill', ['Lock now']],
  ['lock.open', ['Remove encryption']],
  ['lock.rectangle.stack', ['Move to an encrypted notebook']],
  ['link', ['Copy link', 'Copy internal link', 'Copy {0} internal links', 'Copy source URL', 'Link', 'Links', 'Link…']],
  ['textformat', ['Copy title', 'Copy {0} titles', 'Title', 'Titles']],
  ['pin', ['Pin to the top']],
  ['pin.slash', ['Unpin from the top']],
  ['clock.arrow.circlepath', ['Versions…']],
  ['rectangle.on.rectangle', ['Similar notes…']],
  ['sparkles', ['Suggest tags…', 'Tags from the text…']],
  ['square.and.arrow.up', ['Export note', 'Export note…', 'Export results', 'Share', 'Send to another app']],
  ['printer', ['Print… (PDF here too)', 'Print…']],
  ['plus.app', ['Add to home screen']],
  ['iphone.slash', ['Remove from this device']],
  ['star', ['Add to Favorites', 'Add {0} notes to Favorites']],
  ['star.slash', ['Remove from Favorites']],
  ['tag', ['Add tag', 'Add tag to {0}', 'Other tag…', 'Another tag…', 'Tag cleanup…']],
  ['tag.slash', ['Remove tag', 'Remove tag from {0}']],
  ['list.bullet.rectangle', ['Create table of contents note']],
  ['arrow.triangle.merge', ['Merge notes', 'Merge {0} notes', 'Merge {0} notes…', 'Merge with…']],
  ['arrow.uturn.forward', ['Redo', 'Redo {0}']],
  ['xmark.circle', ['Clear']],
  ['pencil.line', ['Edit text…']],
  ['text.line.3.summary', ['Summary']],
  ['underline', ['Underline']],
  ['list.number', ['Numbered list']],
  ['delete.left', ['Delete the selected text']],
  ['checkmark.circle', ['Select all', 'Select']],
  ['sun.max', ['Light page', 'Light']],
  ['moon', ['Dark page', 'Dark']],
  ['textformat.size', ['Text and theme…']],
  ['doc.plaintext', ['Kraft', 'Markdown (.md)', 'Markdown file (.md)', 'Text']],
  ['circle.lefthalf.filled', ['Match system']],
  ['globe', ['Web page (.html)', 'Web clips']],
  ['book', ['Book (.epub)']],
  ['paperclip', ['Attachments and images']],
  ['folder.badge.plus', ['New notebook…', 'New notebook in this stack…']],
  ['square.stack', ['Move to stack…', 'No stack']],
  ['arrow.up', ['Move up', 'Oldest first']],
  ['arrow.down', ['Move down', 'Newest first']],
  ['doc.on.doc', ['Find duplicate notes…', 'Copy image', 'Copy file name']],
  ['tray.full', ['All notes']],
  ['bookmark', ['Save search']],
  ['slider.horizontal.3', ['Search builder']],
  ['line.3.horizontal.decrease', ['Filter']],
  ['arrow.up.arrow.down', ['Sort']],
  ['calendar', ['Date updated', 'Updated this week']],
  ['calendar.badge.plus', ['Date created', 'Created this month']],
  ['text.magnifyingglass', ['Relevance']],
  ['photo', ['With images']],
  ['doc.richtext', ['With PDFs']],
  ['checklist.unchecked', ['Open checkboxes']],
  ['lock', ['Encrypted fragments']],
  ['arrow.down.circle', ['{0}Full notes on this device']],
  ['list.bullet', ['{0}Titles only on this device']],
  ['square.and.arrow.down', ['Save image as…']],
  ['highlighter', ['Highlight in PDF…']],
  ['arrow.clockwise', ['Insert the document contents again (tables, pictures)']],
  ['safari', ['Open link']],
  ['xmark', ['Remove link']],
  ['paintbrush', ['Copy Style']],
  ['paintbrush.pointed', ['Paste Style']],
  ['eraser', ['Clear formatting']],
  ['strikethrough', ['Strikethrough']],
  ['textformat.subscript', ['Subscript']],
  ['textformat.superscript', ['Superscript']],
  ['text.quote', ['Quote']],
  ['chevron.left.forwardslash.chevron.right', ['Code block']],
  ['text.alignleft', ['Align left']],
  ['text.aligncenter', ['Align center']],
  ['text.alignright', ['Align right']],
  ['text.justify', ['Justify']],
  ['tablecells', ['Table 3 × 3']],
  ['checklist', ['Checklist']],
  ['minus', ['Divider']],
  ['arrow.down.to.line', ['Add row below', 'Insert row below']],
  ['arrow.up.to.line', ['Add row above', 'Insert row above']],
  ['arrow.right.to.line', ['Add column right', 'Insert column right']],
  ['arrow.left.to.line', ['Add column left', 'Insert column left']],
  ['minus.square', ['Delete row', 'Delete column']],
  ['arrow.down.right.and.arrow.up.left', ['Merge cells']],
  ['arrow.up.left.and.arrow.down.right', ['Split cell']],
  ['rectangle.topthird.inset.filled', ['Toggle header row']],
  ['photo.on.rectangle', ['Photo or video…']],
  ['camera', ['Take photo']],
  ['doc.viewfinder', ['Scan document']],
  ['doc', ['File (PDF, audio, any)…']],
  ['mic', ['Record audio']],
  ['doc.on.clipboard', ['Image from clipboard']],
];

export const MENU_SYMBOLS = Object.freeze(BY_SYMBOL.flatMap(([name, labels]) => labels.map((label) => Object.freeze([trKey(label), name]))));

export const SUBMENU_SYMBOLS = Object.freeze([
  ['Move to notebook', 'book.closed'],
  ['Move {0} to notebook', 'book.closed'],
  ['Merge with…', 'book.closed'],
  ['Move to stack…', 'square.stack'],
  ['Add tag', 'tag'],
  ['Add tag to {0}', 'tag'],
  ['Remove tag', 'tag.slash'],
  ['Remove tag from {0}', 'tag.slash'],
  ['Export note', 'doc'],
  ['Open with…', 'app'],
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
