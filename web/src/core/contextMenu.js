// Right-click and "⋯" menus: a floating list of rows with nested submenus, placed inside the
// visible area and closed by a press outside, Escape, leaving the window or resizing it.
//
// Exports:
//   showContextMenu(x, y, items)   closes what is open and opens a menu with its top left corner
//                                  at (x, y) in window coordinates; separators alone open nothing
//   closeContextMenu()             removes every open menu
//   setMenuDecorator(fn)           fn(row, label, parentLabel) runs for every row built (icons)
//   SEP                            the separator item
// An item: {label, run, submenu: () => items, disabled, hint, shortcut}. Labels come translated;
// shortcuts are shown through keyLabel. Submenus are built afresh each time they open.
import { keyLabel } from './i18n.js';
import { h, visibleHeight } from './uiHelpers.js';

export const SEP = Object.freeze({ sep: true });

const MARGIN = 8;
const MIN_HEIGHT = 120;

// Level 0 first, then each deeper submenu.
let openMenus = [];
let decorator = null;

export function setMenuDecorator(fn) {
  decorator = typeof fn === 'function' ? fn : null;
}

export function closeContextMenu() {
  closeFrom(0);
}

function closeFrom(level) {
  for (const menu of openMenus.splice(level)) menu.remove();
}

function topLimit() {
  const inset = parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--inset-top'));
  return MARGIN + (Number.isFinite(inset) ? inset : 0);
}

// Puts the menu at (x, y), then moves it inside the visible area: a submenu that does not fit on
// the right opens left of its anchor row, a level-0 menu slides left; then up, never above the
// top limit.
function place(menu, x, y, anchor) {
  menu.style.left = `${Math.round(x)}px`;
  menu.style.top = `${Math.round(y)}px`;
  document.body.append(menu);
  const limit = topLimit();
  const visible = visibleHeight();
  menu.style.maxHeight = `${Math.max(MIN_HEIGHT, visible - limit - MARGIN)}px`;
  const { width, height } = menu.getBoundingClientRect();
  let left = x;
  let top = y;
  if (left + width > window.innerWidth - MARGIN) {
    left = anchor
      ? Math.max(MARGIN, anchor.getBoundingClientRect().left - width)
      : Math.max(MARGIN, window.innerWidth - width - MARGIN);
  }
  if (top + height > visible - MARGIN) top = Math.max(limit, visible - height - MARGIN);
  if (top < limit) top = limit;
  menu.style.left = `${Math.round(left)}px`;
  menu.style.top = `${Math.round(top)}px`;
}

function openSubmenu(item, row, level) {
  closeFrom(level + 1);
  const menu = buildMenu(item.submenu() || [], level + 1, item.label || '');
  openMenus.push(menu);
  const rect = row.getBoundingClientRect();
  place(menu, rect.right - 2, rect.top - 4, row);
}

function buildRow(item, level, parentLabel) {
  const label = item.label || '';
  const hasSub = typeof item.submenu === 'function';
  const classes = ['ctx-item', hasSub && 'has-sub', item.disabled && 'disabled'].filter(Boolean).join(' ');
  const row = h('div', { class: classes, role: 'menuitem', title: item.hint || null }, h('span', { class: 'ctx-label' }, label));
  if (item.disabled) row.setAttribute('aria-disabled', 'true');
  if (hasSub) {
    row.append(h('span', { class: 'ctx-arrow' }, '▸'));
    const open = (e) => {
      if (e.type === 'click') e.stopPropagation();
      if (!item.disabled) openSubmenu(item, row, level);
    };
    row.addEventListener('mouseenter', open);
    row.addEventListener('click', open);
  } else {
    if (item.shortcut) row.append(h('span', { class: 'ctx-key' }, keyLabel(item.shortcut)));
    row.addEventListener('mouseenter', () => closeFrom(level + 1));
    row.addEventListener('click', (e) => {
      e.stopPropagation();
      if (item.disabled) return;
      closeContextMenu();
      item.run?.();
    });
  }
  if (decorator) decorator(row, label, parentLabel);
  return row;
}

function buildMenu(items, level, parentLabel) {
  const menu = h('div', { class: 'ctx-menu', role: 'menu', oncontextmenu: (e) => e.preventDefault() });
  for (const item of items) {
    if (!item) continue;
    menu.append(item.sep ? h('div', { class: 'ctx-sep' }) : buildRow(item, level, level === 0 ? undefined : parentLabel));
  }
  return menu;
}

export function showContextMenu(x, y, items) {
  closeContextMenu();
  if (!Array.isArray(items) || !items.some((item) => item && !item.sep)) return;
  const menu = buildMenu(items, 0, undefined);
  openMenus.push(menu);
  place(menu, x, y, null);
}

if (typeof window !== 'undefined') {
  // Capture phase: the menu closes before any other handler sees the press.
  document.addEventListener('mousedown', (e) => {
    if (!openMenus.length) return;
    const target = e.target;
    if (target && typeof target.closest === 'function' && target.closest('.ctx-menu')) return;
    closeContextMenu();
  }, true);
  // On the window in the capture phase, so an open menu takes the Escape before a dialog does.
  window.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || !openMenus.length) return;
    closeContextMenu();
    e.preventDefault();
    e.stopImmediatePropagation();
  }, true);
  window.addEventListener('blur', closeContextMenu);
  window.addEventListener('resize', closeContextMenu);
}
