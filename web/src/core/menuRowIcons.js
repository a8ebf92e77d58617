// Icons in front of context-menu rows on Android, where the rows carry no symbol of their own: the
// row's menu symbol (menuIcons.js) mapped to a button icon (buttonIcons.js).
//
// Exports:
//   ROW_ICONS                 {symbol name: button icon name}
//   rowIconName(label, parentLabel)   the icon for a row, or null
//   installMenuRowIcons()     the context menu's row decorator
import { setMenuDecorator } from './contextMenu.js';
import { iconElement } from './buttonIcons.js';
import { menuSymbol } from './menuIcons.js';

export const ROW_ICONS = Object.freeze({
  trash: 'trash', 'trash.slash': 'trash',
  folder: 'folder', 'book.closed': 'folder',
  tag: 'tag', 'tag.slash': 'tagMinus',
  'arrow.triangle.merge': 'merge',
  'arrow.uturn.backward': 'undo', 'arrow.uturn.forward': 'redo',
  star: 'star', 'star.slash': 'star',
  link: 'copy', 'doc.on.doc': 'copy',
  'square.and.arrow.up': 'upload', 'square.and.arrow.down': 'download',
  'checkmark.circle': 'check',
  pencil: 'pencil', 'pencil.line': 'pencil',
  'list.bullet.rectangle': 'list',
  'xmark.circle': 'x',
  'text.line.3.summary': 'summary',
  'line.3.horizontal.decrease': 'filter',
  'arrow.up.arrow.down': 'sort',
  pin: 'pin',
  'doc.text': 'page',
  printer: 'print',
  'slider.horizontal.3': 'builder',
  bookmark: 'save',
  sparkles: 'sparkles',
  'list.bullet': 'bullets', 'list.number': 'numbered', checklist: 'checklist',
  'clock.arrow.circlepath': 'clock',
  lock: 'lock',
});

export function rowIconName(label, parentLabel) {
  const name = menuSymbol(label, parentLabel);
  return (name && ROW_ICONS[name]) || null;
}

export function installMenuRowIcons() {
  setMenuDecorator((row, label, parentLabel) => {
    if (row.querySelector('.menu-ic, .ctx-sf, .btn-icon')) return;
    const icon = rowIconName(label, parentLabel);
    if (!icon) return;
    const svg = iconElement(icon);
    svg.classList.add('menu-ic');
    row.prepend(svg);
  });
}
