// Tooltips of icon-only buttons on touch screens: a finger held 450 ms on one shows its label for
// 1600 ms; the click that ends such a press is swallowed.
//
// Exports:
//   installTouchTips()      the document listeners (once)
//   iconOnlyLabel(element)  the label a tip would show for the element, or null when it is not an
//                           icon-only button
import { isApple } from './i18n.js';

const HOLD_MS = 450;
const SHOW_MS = 1600;
const SWALLOW_MS = 700;
const MOVE_LIMIT = 8;
const EDGE = 8;
const GAP = 10;
const BUTTONS = 'button, [role=button], .icon-action';

function labelOf(element) {
  const text = element.getAttribute('aria-label') || element.getAttribute('title') || '';
  return text.split(/[:\n]/)[0].trim();
}

function isIconOnly(element) {
  if (element.classList.contains('bulk-ic') || element.classList.contains('tb-btn')) return true;
  for (const node of element.childNodes) {
    if (node.nodeType === 3 && (node.textContent.match(/\p{L}/gu) || []).length >= 2) return false;
    if (node.nodeType !== 1) continue;
    if (node.classList.contains('btn-label')) return false;
    if (node.tagName === 'SPAN' && !node.classList.contains('sf') && !node.classList.contains('bulk-cap')) return false;
  }
  return true;
}

export function iconOnlyLabel(element) {
  const button = element && element.closest ? element.closest(BUTTONS) : null;
  if (!button || button.disabled || button.hasAttribute('data-color')) return null;
  if (!isIconOnly(button)) return null;
  return labelOf(button) || null;
}

let tip = null;
let tipTimer = null;
let holdTimer = null;
let swallowUntil = 0;

function hideTip() {
  clearTimeout(tipTimer);
  if (tip) tip.remove();
  tip = null;
}

function showTip(button, label) {
  hideTip();
  tip = document.createElement('div');
  tip.className = 'touch-tip';
  tip.setAttribute('role', 'tooltip');
  tip.textContent = label;
  document.body.append(tip);
  const b = button.getBoundingClientRect();
  const t = tip.getBoundingClientRect();
  const left = Math.min(Math.max(b.left + b.width / 2 - t.width / 2, EDGE), window.innerWidth - EDGE - t.width);
  const above = b.top - GAP - t.height;
  const below = b.bottom + GAP;
  const fitsAbove = above >= EDGE;
  const fitsBelow = below + t.height <= window.innerHeight - EDGE;
  let top;
  if (isApple) top = fitsAbove ? above : below;
  else top = fitsBelow ? below : above;
  tip.style.left = `${Math.round(left)}px`;
  tip.style.top = `${Math.round(Math.max(EDGE, top))}px`;
  swallowUntil = Date.now() + SWALLOW_MS;
  tipTimer = setTimeout(hideTip, SHOW_MS);
}

let installed = false;

export function installTouchTips() {
  if (installed) return;
  installed = true;
  let start = null;
  document.addEventListener(
    'touchstart',
    (event) => {
      if (tip && !tip.contains(event.target)) hideTip();
      clearTimeout(holdTimer);
      start = null;
      if (event.touches.length !== 1) return;
      const label = iconOnlyLabel(event.target);
      if (!label) return;
      const button = event.target.closest(BUTTONS);
      const touch = event.touches[0];
      start = { x: touch.clientX, y: touch.clientY };
      holdTimer = setTimeout(() => showTip(button, label), HOLD_MS);
    },
    { passive: true, capture: true },
  );
  document.addEventListener(
    'touchmove',
    (event) => {
      if (!start) return;
      const touch = event.touches[0];
      if (Math.hypot(touch.clientX - start.x, touch.clientY - start.y) > MOVE_LIMIT) clearTimeout(holdTimer);
    },
    { passive: true, capture: true },
  );
  const release = () => {
    clearTimeout(holdTimer);
    start = null;
  };
  document.addEventListener('touchend', release, { passive: true, capture: true });
  document.addEventListener('touchcancel', release, { passive: true, capture: true });
  const swallow = (event) => {
    if (Date.now() >= swallowUntil) return;
    if (event.type === 'click') swallowUntil = 0;
    event.preventDefault();
    event.stopPropagation();
  };
  document.addEventListener('click', swallow, true);
  document.addEventListener('mousedown', swallow, true);
  document.addEventListener(
    'contextmenu',
    (event) => {
      // A finger held on an icon button asks for its tip, not for a menu.
      if ((start || Date.now() < swallowUntil) && iconOnlyLabel(event.target)) event.preventDefault();
    },
    true,
  );
}
