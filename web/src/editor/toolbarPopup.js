// The toolbar's pop-ups (palettes, the Insert and More menus): one open at a time, placed under
// its button (or above it when there is more room there), closed by a press outside or a second
// click on its button; in a narrow window a menu can open as a sheet from the bottom.
//
// Exports:
//   popupPlacement(button, popupHeight, view)  {left, top, maxHeight, above} for a button's rect
//                                  in a view {width, height}
//   createPopups()  -> {open(button, content, {sheet}), close(), isOpen(), openFor(button), el()}
import { h } from '../core/uiHelpers.js';

const GAP = 4;
const EDGE = 8;
const RESERVED_WIDTH = 260;
const MIN_HEIGHT = 120;
const REOPEN_GUARD = 350;
const SHEET_GUARD = 400;

export function popupPlacement(rect, popupHeight, view) {
  const left = Math.max(EDGE, Math.min(rect.left, view.width - RESERVED_WIDTH));
  const below = view.height - rect.bottom - GAP - EDGE;
  const above = rect.top - GAP - EDGE;
  const up = popupHeight > below && above > below;
  const room = Math.max(MIN_HEIGHT, up ? above : below);
  const height = Math.min(popupHeight, room);
  return { left, top: up ? rect.top - GAP - height : rect.bottom + GAP, maxHeight: room, above: up };
}

export function createPopups() {
  let current = null; // {el, button, at, backdrop}

  function close() {
    if (!current) return;
    const { el, backdrop } = current;
    current = null;
    el.remove();
    if (backdrop) backdrop.remove();
    document.removeEventListener('pointerdown', outside, true);
  }

  function outside(event) {
    if (!current) return;
    const target = event.target;
    if (current.el.contains(target) || (current.button && current.button.contains(target))) return;
    if (current.backdrop && target === current.backdrop) return;
    close();
  }

  function openSheet(button, content) {
    const el = h('div', { class: 'tb-pop tb-sheet', role: 'menu' }, content);
    const backdrop = h('div', { class: 'tb-sheet-backdrop' });
    const at = Date.now();
    backdrop.addEventListener('click', () => {
      if (Date.now() - at >= SHEET_GUARD) close();
    });
    document.body.append(backdrop, el);
    current = { el, button, at, backdrop };
  }

  function open(button, content, { sheet = false } = {}) {
    close();
    if (sheet) openSheet(button, content);
    else {
      const el = h('div', { class: 'tb-pop', role: 'menu' }, content);
      document.body.append(el);
      const rect = button.getBoundingClientRect();
      const place = popupPlacement(rect, el.scrollHeight || el.getBoundingClientRect().height, { width: window.innerWidth, height: window.innerHeight });
      el.style.left = `${Math.round(place.left)}px`;
      el.style.top = `${Math.round(place.top)}px`;
      el.style.maxHeight = `${Math.round(place.maxHeight)}px`;
      current = { el, button, at: Date.now(), backdrop: null };
    }
    document.addEventListener('pointerdown', outside, true);
    return current.el;
  }

  // A click on the button of the open pop-up: true when it closed it (after the guard time), so
  // the click that opened it is not taken as a second one.
  function toggleFrom(button) {
    if (!current || current.button !== button) return false;
    if (Date.now() - current.at > REOPEN_GUARD) close();
    return true;
  }

  return {
    open,
    close,
    toggleFrom,
    isOpen: () => !!current,
    openFor: () => current && current.button,
    el: () => current && current.el,
  };
}
