// The full-window picture viewer: zoom from 1 (the picture fitted to the window) to 8 around the
// pointer, the fingers or the window's centre, drag above scale 1, pinch, and the tap rules (a
// double tap toggles 2.5 / fit, a single tap outside the picture closes it). One viewer at a
// time; it closes on Escape, "✕" and the event `iv-close` sent to its element.
//
// Exports:
//   openImageViewer(src, alt) -> {el, close} | null   null while a viewer is already open
//   zoomAround(offset, point, oldScale, newScale) -> {x, y}   the point under the cursor stays put
//   clampScale(scale)                   between 1 and 8
//   clampOffset(offset, scale, base, win) -> {x, y}   at most 60 px past the window's edges
//   viewerOpen()                        true while a viewer is shown
import { tr } from '../core/i18n.js';
import { h } from '../core/uiHelpers.js';

export const MIN_SCALE = 1;
export const MAX_SCALE = 8;
const OVERSHOOT = 60;
const WHEEL_STEP = 1.15;
const BUTTON_STEP = 1.5;
const KEY_STEP = 1.4;
const DOUBLE_TAP_SCALE = 2.5;
const DRAG_SLOP = 3;
const TAP_MS = 500;
const SECOND_TAP_MS = 320;
const CLOSE_CONFIRM_MS = 340;

let current = null;

export const viewerOpen = () => !!current;

export function clampScale(scale) {
  return Math.min(MAX_SCALE, Math.max(MIN_SCALE, scale));
}

// Points and offsets are measured from the window's centre, where the fitted picture sits.
export function zoomAround(offset, point, oldScale, newScale) {
  const ratio = newScale / oldScale;
  return { x: point.x - (point.x - offset.x) * ratio, y: point.y - (point.y - offset.y) * ratio };
}

export function clampOffset(offset, scale, base, win) {
  if (scale <= 1.001) return { x: 0, y: 0 };
  const limit = (size, view) => Math.max(0, (size * scale - view) / 2 + OVERSHOOT);
  const lx = limit(base.width, win.width);
  const ly = limit(base.height, win.height);
  return { x: Math.min(lx, Math.max(-lx, offset.x)), y: Math.min(ly, Math.max(-ly, offset.y)) };
}

export function openImageViewer(src, alt) {
  if (current) return null;
  const img = h('img', { class: 'iv-img', src, alt: alt || '' });
  img.draggable = false;
  const stage = h('div', { class: 'iv-stage' }, img);
  const button = (label, title, run, cls) => h('button', {
    type: 'button', class: `iv-btn ${cls || ''}`.trim(), title, 'aria-label': title,
    onclick: (event) => {
      event.stopPropagation();
      run();
    },
  }, label);
  const bar = h('div', { class: 'iv-bar' },
    button('−', tr('Zoom out'), () => zoomCentre(1 / BUTTON_STEP)),
    button('+', tr('Zoom in'), () => zoomCentre(BUTTON_STEP)),
    button('1:1', tr('Fit to screen'), () => setView(1, { x: 0, y: 0 })),
    button('✕', tr('Close'), () => close(), 'iv-close'));
  const el = h('div', { class: 'iv', role: 'dialog', 'aria-modal': 'true' }, stage, bar);
  if (alt) el.setAttribute('aria-label', alt);

  let scale = 1;
  let offset = { x: 0, y: 0 };
  const pointers = new Map(); // id -> {x, y}
  let press = null; // {x, y, at, moved, drag, startOffset, target}
  let pinch = null; // {distance, scale}
  let lastTap = 0;
  let closeTimer = null;

  const win = () => ({ width: el.clientWidth || window.innerWidth, height: el.clientHeight || window.innerHeight });
  const base = () => ({ width: img.offsetWidth || img.naturalWidth || 0, height: img.offsetHeight || img.naturalHeight || 0 });
  const fromCentre = (clientX, clientY) => {
    const rect = el.getBoundingClientRect();
    return { x: clientX - rect.left - rect.width / 2, y: clientY - rect.top - rect.height / 2 };
  };

  function draw() {
    img.style.transform = `translate(${offset.x}px, ${offset.y}px) scale(${scale})`;
    el.classList.toggle('iv-zoomed', scale > 1.001);
  }

  function setView(nextScale, nextOffset) {
    scale = clampScale(nextScale);
    offset = clampOffset(nextOffset, scale, base(), win());
    draw();
  }

  function zoomTo(nextScale, point) {
    const target = clampScale(nextScale);
    setView(target, zoomAround(offset, point, scale, target));
  }

  const zoomCentre = (factor) => zoomTo(scale * factor, { x: 0, y: 0 });

  function toggleAt(point) {
    if (scale > 1.05) setView(1, { x: 0, y: 0 });
    else zoomTo(DOUBLE_TAP_SCALE, point);
  }

  function onKey(event) {
    if (event.key === 'Escape') close();
    else if (event.key === '+' || event.key === '=') zoomCentre(KEY_STEP);
    else if (event.key === '-') zoomCentre(1 / KEY_STEP);
    else if (event.key === '0') setView(1, { x: 0, y: 0 });
    else return;
    event.preventDefault();
    event.stopPropagation();
  }

  el.addEventListener('wheel', (event) => {
    event.preventDefault();
    if (!event.deltaY) return;
    const factor = event.deltaY < 0 ? WHEEL_STEP : 1 / WHEEL_STEP;
    zoomTo(scale * factor, fromCentre(event.clientX, event.clientY));
  }, { passive: false });

  el.addEventListener('pointerdown', (event) => {
    if (bar.contains(event.target)) return;
    pointers.set(event.pointerId, { x: event.clientX, y: event.clientY });
    try {
      el.setPointerCapture(event.pointerId);
    } catch {
      // A synthetic pointer cannot be captured; moves still reach the layer.
    }
    if (pointers.size === 1) {
      press = { x: event.clientX, y: event.clientY, at: Date.now(), moved: 0, drag: false, startOffset: offset, target: event.target, type: event.pointerType };
      pinch = null;
    } else if (pointers.size === 2) {
      const [a, b] = [...pointers.values()];
      pinch = { distance: Math.hypot(a.x - b.x, a.y - b.y) || 1, scale };
      if (press) press.drag = true; // no tap after a pinch
    }
  });

  el.addEventListener('pointermove', (event) => {
    if (!pointers.has(event.pointerId)) return;
    pointers.set(event.pointerId, { x: event.clientX, y: event.clientY });
    if (pinch && pointers.size >= 2) {
      const [a, b] = [...pointers.values()];
      const distance = Math.hypot(a.x - b.x, a.y - b.y);
      zoomTo(pinch.scale * (distance / pinch.distance), fromCentre((a.x + b.x) / 2, (a.y + b.y) / 2));
      return;
    }
    if (!press) return;
    const dx = event.clientX - press.x;
    const dy = event.clientY - press.y;
    if (Math.abs(dx) + Math.abs(dy) > DRAG_SLOP) press.drag = true;
    if (press.drag && scale > 1) {
      offset = clampOffset({ x: press.startOffset.x + dx, y: press.startOffset.y + dy }, scale, base(), win());
      draw();
    }
  });

  const lift = (event) => {
    if (!pointers.has(event.pointerId)) return;
    pointers.delete(event.pointerId);
    if (pointers.size >= 1) {
      // One finger left of a pinch: it starts no drag and no tap.
      pinch = null;
      return;
    }
    const done = press;
    press = null;
    pinch = null;
    if (!done || done.drag || event.type === 'pointercancel' || Date.now() - done.at > TAP_MS) return;
    tapped(event, done);
  };
  el.addEventListener('pointerup', lift);
  el.addEventListener('pointercancel', lift);

  function tapped(event, done) {
    const now = Date.now();
    if (now - lastTap <= SECOND_TAP_MS) {
      lastTap = 0;
      clearTimeout(closeTimer);
      closeTimer = null;
      // A mouse's second click is handled by its double click.
      if (done.type !== 'mouse') toggleAt(fromCentre(event.clientX, event.clientY));
      return;
    }
    lastTap = now;
    if (done.target === img) return;
    clearTimeout(closeTimer);
    closeTimer = setTimeout(() => {
      closeTimer = null;
      if (scale <= 1.05) close();
    }, CLOSE_CONFIRM_MS);
  }

  el.addEventListener('dblclick', (event) => {
    if (bar.contains(event.target)) return;
    event.preventDefault();
    toggleAt(fromCentre(event.clientX, event.clientY));
  });
  el.addEventListener('iv-close', () => close());

  function close() {
    if (current !== handle) return;
    current = null;
    clearTimeout(closeTimer);
    document.removeEventListener('keydown', onKey, true);
    el.remove();
  }

  const handle = { el, close };
  current = handle;
  document.addEventListener('keydown', onKey, true);
  document.body.append(el);
  draw();
  bar.querySelector('.iv-close')?.focus();
  return handle;
}
