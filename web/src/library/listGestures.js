// How the note list's cards answer the hand: the check column, Cmd/Ctrl-click, Shift-click ranges,
// clicks in selection mode, double click, the long press, dragging cards onto drop targets, the
// context menu, the keys that select and delete, and drag-selecting with a finger on narrow
// layouts (with the list scrolling by itself near its edges). Every gesture first checks that its
// row still shows the note it began on.
//
// Exports:
//   attachGestures(list, controls) -> {bind(row), click(row, id, event) -> handled, toggle(id,
//                                     includeCurrent), rangeTo(target), dispose()}
//     sets list.gestures and list.noteMenu(item, x, y, extra)
//   edgeScrollStep(y, top, bottom) -> pixels to scroll (negative up, 0 outside the edge bands)
//   LONG_PRESS_MS, TOUCH_PRESS_MS, EDGE_BAND, EDGE_MAX_STEP
import { NOTE_DRAG_TYPE, setDragPayload, uiState } from '../core/appContext.js';
import { SECURE_NOTES_TYPE, currentSecureView } from '../locks/secureViews.js';
import { closeContextMenu } from '../core/contextMenu.js';
import { tr } from '../core/i18n.js';
import { isMac } from '../core/api.js';
import { isEditableTarget } from '../core/undoStack.js';
import { deletePermanently, moveToTrash } from './bulkNoteActions.js';
import { showNoteMenu } from './noteMenu.js';

export const LONG_PRESS_MS = 700;
export const TOUCH_PRESS_MS = 450;
const MOVE_SLOP = 8;
const SCROLL_SLOP = 2;
const AFTER_TOUCH_MS = 400;
const SWALLOW_MS = 350;
export const EDGE_BAND = 56;
export const EDGE_MAX_STEP = 60;
const EDGE_TICK_MS = 16;

// Within EDGE_BAND pixels of an edge the list moves by a quarter of the depth into the band.
export function edgeScrollStep(y, top, bottom) {
  const intoTop = top + EDGE_BAND - y;
  if (intoTop > 0) return -Math.min(EDGE_MAX_STEP, Math.ceil(intoTop / 4));
  const intoBottom = y - (bottom - EDGE_BAND);
  if (intoBottom > 0) return Math.min(EDGE_MAX_STEP, Math.ceil(intoBottom / 4));
  return 0;
}

const layout = () => document.body.dataset.layout || 'desktop';
const vibrate = () => {
  try {
    if (navigator.vibrate) navigator.vibrate(15);
  } catch {
    // No vibration on this device.
  }
};

export function attachGestures(list, controls) {
  const engine = list.engine;
  let swallowClick = false;
  let touchEnded = 0;
  let swallowUntil = 0;
  let press = null;
  let touch = null;

  const itemOf = (id) => {
    const index = list.indexOfId(id);
    return index >= 0 ? list.itemAt(index) : null;
  };

  // ---- Toggle and range ----

  function toggle(id, includeCurrent) {
    engine.gesture();
    if (includeCurrent && engine.sel.size === 0 && !list.selecting && list.currentIndex >= 0) {
      const current = list.idAt(list.currentIndex);
      if (current != null && current !== id) engine.sel.add(current);
    }
    engine.sel.toggle(id);
    if (layout() === 'phone' && engine.sel.size === 0) list.selecting = false;
    const index = list.indexOfId(id);
    if (index >= 0) engine.anchorHint = index;
    engine.changed();
  }

  function rangeTo(target) {
    if (engine.sel.anchor == null && list.currentIndex >= 0) {
      const current = list.idAt(list.currentIndex);
      if (current != null) {
        engine.sel.setAnchor(current);
        engine.anchorHint = list.currentIndex;
      }
    }
    return engine.chooseRange(target);
  }

  function extendRange(delta) {
    if (!(list.total > 0)) return;
    const from = list.currentIndex >= 0 ? list.currentIndex : 0;
    const next = Math.max(0, Math.min(list.total - 1, from + delta));
    if (engine.sel.anchor == null) {
      const anchorId = list.idAt(list.currentIndex >= 0 ? list.currentIndex : next);
      if (anchorId != null) {
        engine.sel.setAnchor(anchorId);
        engine.anchorHint = list.indexOfId(anchorId);
      }
    }
    list.openAtIndex(next, false, false);
    const id = list.idAt(next);
    engine.chooseRange(id != null ? id : next);
  }

  // ---- Clicks ----

  const afterTouch = () => Date.now() - touchEnded < AFTER_TOUCH_MS;

  // What each row showed when the button went down: a click on a row redrawn for another note
  // between press and release does nothing.
  const pressedOn = new WeakMap();

  function click(row, id, event) {
    const down = pressedOn.get(row);
    pressedOn.delete(row);
    if (down && (down.id !== id || down.gen !== list.rowGen(row))) {
      event.preventDefault();
      return true;
    }
    if (Date.now() < swallowUntil) {
      event.preventDefault();
      return true;
    }
    if (event.target.closest && event.target.closest('.card-check-col')) {
      event.stopPropagation();
      if (afterTouch()) return true;
      if (event.shiftKey) rangeTo(id);
      else toggle(id, true);
      return true;
    }
    if (swallowClick) {
      swallowClick = false;
      return true;
    }
    if (event.metaKey || event.ctrlKey) {
      toggle(id, true);
      return true;
    }
    if (event.shiftKey) {
      rangeTo(id);
      return true;
    }
    if (list.inSelection()) {
      if (!afterTouch()) toggle(id, false);
      return true;
    }
    return false;
  }

  // ---- Long press (mouse, and touch on the desktop layout) ----

  function endPress() {
    if (!press) return;
    clearTimeout(press.timer);
    press = null;
  }

  function startPress(row, event) {
    if (event.button !== 0 || event.metaKey || event.ctrlKey) return;
    if (event.target.closest && event.target.closest('.card-check-col')) return;
    if (event.shiftKey) {
      event.preventDefault();
      return;
    }
    if (event.pointerType === 'touch' && layout() !== 'desktop') return;
    const id = list.rowNoteId(row);
    if (id == null) return;
    endPress();
    const gen = list.rowGen(row);
    press = {
      row, id, gen, x: event.clientX, y: event.clientY, scroll: list.el.scrollTop,
      timer: setTimeout(() => {
        const still = press && press.row === row && list.rowNoteId(row) === id && list.rowGen(row) === gen;
        const scrolled = Math.abs(list.el.scrollTop - (press ? press.scroll : 0)) > SCROLL_SLOP;
        press = null;
        if (!still || scrolled) return;
        toggle(id, false);
        swallowClick = true;
        vibrate();
      }, LONG_PRESS_MS),
    };
  }

  function movePress(event) {
    if (!press) return;
    if (Math.hypot(event.clientX - press.x, event.clientY - press.y) > MOVE_SLOP) endPress();
  }

  function onListScroll() {
    if (press && Math.abs(list.el.scrollTop - press.scroll) > SCROLL_SLOP) endPress();
  }

  // ---- Binding a row ----

  function bind(row) {
    row.addEventListener('pointerdown', (event) => {
      pressedOn.set(row, { id: list.rowNoteId(row), gen: list.rowGen(row) });
      startPress(row, event);
    });
    row.addEventListener('pointermove', movePress);
    row.addEventListener('pointerup', endPress);
    row.addEventListener('pointerleave', endPress);
    row.addEventListener('pointercancel', endPress);
    row.addEventListener('dblclick', () => {
      const id = list.rowNoteId(row);
      if (id == null || !list.inSelection() || layout() === 'phone') return;
      list.openNote(id);
    });
    row.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      const id = list.rowNoteId(row);
      if (id == null || layout() === 'phone') return;
      const item = itemOf(id);
      if (item) showNoteMenu(list, controls, item, event.clientX, event.clientY);
    });
    row.addEventListener('dragstart', (event) => {
      const id = list.rowNoteId(row);
      if (id == null || (touch && touch.dragging)) {
        event.preventDefault();
        return;
      }
      let ids = [id];
      let ticket = null;
      if (engine.sel.has(id)) {
        ticket = engine.ready ? engine.ticket() : null;
        if (!ticket) {
          event.preventDefault();
          return;
        }
        ids = ticket.ids;
      }
      endPress();
      setDragPayload({ ids, ticket });
      const secure = !!currentSecureView();
      event.dataTransfer.setData(secure ? SECURE_NOTES_TYPE : NOTE_DRAG_TYPE, JSON.stringify(ids));
      event.dataTransfer.setData('text/plain', tr('{0} ORVIK notes', ids.length));
      event.dataTransfer.effectAllowed = secure ? 'move' : 'copyMove';
    });
    row.addEventListener('dragend', () => setDragPayload(null));
  }

  // ---- Keys ----

  const focusInList = (target) => target === document.body || target === document.documentElement || list.el.contains(target);
  const modalOpen = () => !!document.querySelector('.modal-overlay');

  function deleteKey() {
    let ids;
    let ticket = null;
    if (engine.sel.size) {
      ticket = controls.actionTicket();
      if (!ticket) return;
      ids = ticket.ids;
    } else if (list.currentIndex >= 0 && list.idAt(list.currentIndex) != null) {
      ids = [list.idAt(list.currentIndex)];
    } else {
      return;
    }
    const trashView = String(uiState.query ?? '').trim() === 'trash:true' || !!currentSecureView()?.trash;
    const currentInTrash = !ticket && itemOf(ids[0])?.deletedAt != null;
    if (trashView || currentInTrash) deletePermanently(ids, ticket);
    else moveToTrash(ids, ticket);
  }

  const onKey = (event) => {
    if (event.defaultPrevented || event.altKey) return;
    const target = event.target;
    if (isEditableTarget(target) || modalOpen()) return;
    const mod = event.metaKey || event.ctrlKey;
    const phone = layout() === 'phone';
    // Elsewhere than on a Mac, plain Delete trashes as a file manager or a mail program does.
    const plainDelete = !isMac && !mod && !event.shiftKey && event.key === 'Delete';
    if ((mod && (event.key === 'Backspace' || event.key === 'Delete')) || plainDelete) {
      if (!focusInList(target)) return;
      event.preventDefault();
      deleteKey();
      return;
    }
    if (mod && !event.shiftKey && (event.key === 'a' || event.key === 'A')) {
      if (phone) return;
      event.preventDefault();
      controls.selectAll();
      return;
    }
    if (mod) return;
    if (event.shiftKey && (event.key === 'ArrowDown' || event.key === 'ArrowUp')) {
      if (phone) return;
      event.preventDefault();
      extendRange(event.key === 'ArrowDown' ? 1 : -1);
      return;
    }
    if (event.key === ' ' && !event.shiftKey && !phone && focusInList(target) && list.currentIndex >= 0) {
      const id = list.idAt(list.currentIndex);
      if (id == null) return;
      event.preventDefault();
      toggle(id, false);
      return;
    }
    if (event.key === 'Escape' && list.inSelection() && !document.querySelector('.ctx-menu')) {
      event.preventDefault();
      controls.leave();
    }
  };
  document.addEventListener('keydown', onKey);

  // ---- Drag-select with a finger ----

  const onTouchLayouts = () => layout() !== 'desktop';

  function rowAt(x, y) {
    const el = document.elementFromPoint(x, y);
    const row = el && el.closest ? el.closest('.vrow') : null;
    if (!row || !list.el.contains(row)) return -1;
    const index = Number(row.dataset.index);
    return Number.isInteger(index) ? index : -1;
  }

  function stopAutoScroll() {
    if (touch && touch.scrollTimer) clearInterval(touch.scrollTimer);
    if (touch) touch.scrollTimer = null;
  }

  function dragTo(x, y) {
    const index = rowAt(x, y);
    if (index >= 0 && index !== touch.last) {
      touch.last = index;
      touch.drag.move(index);
    }
  }

  function autoScroll() {
    const rect = list.el.getBoundingClientRect();
    const step = edgeScrollStep(touch.y, rect.top, rect.bottom);
    if (!step) {
      stopAutoScroll();
      return;
    }
    if (touch.scrollTimer) return;
    touch.scrollTimer = setInterval(() => {
      if (!touch || !touch.dragging) return;
      const box = list.el.getBoundingClientRect();
      const now = edgeScrollStep(touch.y, box.top, box.bottom);
      if (!now) {
        stopAutoScroll();
        return;
      }
      list.el.scrollTop += now;
      dragTo(touch.x, touch.y);
    }, EDGE_TICK_MS);
  }

  function startDragSelect(adding) {
    touch.dragging = true;
    touch.drag = engine.startDrag(touch.id, touch.index, adding);
    touch.last = touch.index;
    touch.drag.move(touch.index);
  }

  function endTouch() {
    if (!touch) return;
    clearTimeout(touch.timer);
    stopAutoScroll();
    const acted = touch.pressed || touch.dragging;
    touch = null;
    if (!acted) return;
    touchEnded = Date.now();
    swallowUntil = touchEnded + SWALLOW_MS;
    if (layout() === 'phone' && engine.sel.size === 0) {
      list.selecting = false;
      engine.changed();
    }
  }

  const onTouchStart = (event) => {
    if (event.touches.length !== 1) {
      endTouch();
      return;
    }
    const point = event.touches[0];
    const row = event.target.closest ? event.target.closest('.vrow') : null;
    const onCheck = !!(event.target.closest && event.target.closest('.card-check-col'));
    if (!row || !(onTouchLayouts() || (onCheck && list.inSelection()))) return;
    const id = list.rowNoteId(row);
    if (id == null) return;
    endTouch();
    touch = {
      id, index: list.indexOfId(id), x: point.clientX, y: point.clientY, x0: point.clientX, y0: point.clientY,
      scroll: list.el.scrollTop, onCheck, pressed: false, dragging: false, drag: null, last: -1, scrollTimer: null,
      timer: setTimeout(() => {
        if (!touch || touch.id !== id || Math.abs(list.el.scrollTop - touch.scroll) > SCROLL_SLOP || list.rowNoteId(row) !== id) return;
        touch.pressed = true;
        vibrate();
        if (list.inSelection()) {
          startDragSelect(!engine.sel.has(id));
        } else {
          list.selecting = true;
          startDragSelect(true);
        }
      }, TOUCH_PRESS_MS),
    };
  };

  const onTouchMove = (event) => {
    if (!touch) return;
    const point = event.touches[0];
    if (!point) return;
    touch.x = point.clientX;
    touch.y = point.clientY;
    if (touch.dragging) {
      event.preventDefault();
      dragTo(touch.x, touch.y);
      autoScroll();
      return;
    }
    const dx = touch.x - touch.x0;
    const dy = touch.y - touch.y0;
    if (Math.hypot(dx, dy) < MOVE_SLOP) return;
    clearTimeout(touch.timer);
    if (touch.onCheck && Math.abs(dx) > Math.abs(dy)) {
      event.preventDefault();
      startDragSelect(!engine.sel.has(touch.id));
      dragTo(touch.x, touch.y);
      return;
    }
    // Anything else is a scroll.
    touch = null;
  };

  const swallow = (event) => {
    if (Date.now() >= swallowUntil) return;
    event.preventDefault();
    event.stopPropagation();
  };

  list.el.addEventListener('scroll', onListScroll, { passive: true });
  list.el.addEventListener('touchstart', onTouchStart, { passive: true });
  list.el.addEventListener('touchmove', onTouchMove, { passive: false });
  list.el.addEventListener('touchend', endTouch);
  list.el.addEventListener('touchcancel', endTouch);
  document.addEventListener('click', swallow, true);
  document.addEventListener('pointerdown', swallow, true);

  const gestures = {
    bind,
    click,
    toggle,
    rangeTo,
    get touchDragging() {
      return !!(touch && touch.dragging);
    },
    dispose() {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('click', swallow, true);
      document.removeEventListener('pointerdown', swallow, true);
      endPress();
      endTouch();
      closeContextMenu();
    },
  };
  list.gestures = gestures;
  list.noteMenu = (item, x, y, extra) => showNoteMenu(list, controls, item, x, y, extra);
  return gestures;
}
