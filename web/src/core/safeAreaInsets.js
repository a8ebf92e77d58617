// Safe-area and keyboard insets that phone hosts report. On the desktop no host reports any: the
// hook is installed and waits.
//
// Exports:
//   applyInsets(record)    {top, bottom, ime} in CSS pixels: the root's --inset-top, --inset-bottom,
//                          --inset-ime, the body's data-ime, the viewport helpers' keyboard state,
//                          the window event `tl-insets`, and, with the keyboard up, the focused
//                          field brought into view
//   installInsets()        window.__tlInsets for hosts, the focus follower, and the host's current
//                          insets (TlInsets.get) applied once
//   requestIntoView()      brings the focused field into view 150 ms after the last request
import { setImeState, visibleHeight } from './uiHelpers.js';

const INTO_VIEW_DELAY_MS = 150;
const BOTTOM_MARGIN = 12;

let heightWithoutKeyboard = 0;
let keyboardUp = false;
let intoViewTimer = null;

const px = (value) => {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? n : 0;
};

export function applyInsets(record) {
  const r = record || {};
  const ime = px(r.ime);
  if (ime === 0) heightWithoutKeyboard = window.innerHeight;
  const style = document.documentElement.style;
  style.setProperty('--inset-top', `${px(r.top)}px`);
  style.setProperty('--inset-bottom', `${px(r.bottom)}px`);
  style.setProperty('--inset-ime', `${ime}px`);
  if (document.body) document.body.dataset.ime = ime > 0 ? 'on' : 'off';
  setImeState(ime, heightWithoutKeyboard);
  keyboardUp = ime > 0;
  window.dispatchEvent(new Event('tl-insets'));
  if (keyboardUp) requestIntoView();
}

function isField(element) {
  if (!element || element.nodeType !== 1) return false;
  return /^(INPUT|TEXTAREA|SELECT)$/.test(element.tagName) || element.isContentEditable;
}

function scrollsVertically(element) {
  const overflow = getComputedStyle(element).overflowY;
  return (overflow === 'auto' || overflow === 'scroll') && element.scrollHeight > element.clientHeight + 1;
}

function scrollerOf(element) {
  for (let el = element.parentElement; el; el = el.parentElement) {
    if (scrollsVertically(el)) return el;
  }
  return document.scrollingElement || document.documentElement;
}

// The caret's rectangle at the end of the selection, when it lies within the window.
function caretRect() {
  const selection = window.getSelection && window.getSelection();
  if (!selection || !selection.rangeCount) return null;
  const range = selection.getRangeAt(selection.rangeCount - 1).cloneRange();
  range.collapse(false);
  const rect = range.getBoundingClientRect();
  if (!rect || (rect.top === 0 && rect.bottom === 0)) return null;
  return rect.bottom >= 0 && rect.top <= window.innerHeight ? rect : null;
}

function bringIntoView() {
  const field = document.activeElement;
  if (!isField(field)) return;
  const editable = field.isContentEditable;
  const rect = (editable && caretRect()) || field.getBoundingClientRect();
  const bottom = visibleHeight() - BOTTOM_MARGIN;
  const overlap = rect.bottom - bottom;
  if (overlap <= 0) return;
  const scroller = scrollerOf(field);
  const room = scroller.scrollHeight - scroller.clientHeight - scroller.scrollTop;
  const step = Math.min(overlap, Math.max(0, room));
  if (step > 0) scroller.scrollTop += step;
  if (step < overlap && !editable) field.scrollIntoView({ block: 'center' });
}

export function requestIntoView() {
  clearTimeout(intoViewTimer);
  intoViewTimer = setTimeout(bringIntoView, INTO_VIEW_DELAY_MS);
}

export function installInsets() {
  window.__tlInsets = (record) => applyInsets(record);
  document.addEventListener('focusin', () => {
    if (keyboardUp) requestIntoView();
  });
  const host = window.TlInsets;
  if (!host || typeof host.get !== 'function') return;
  try {
    applyInsets(JSON.parse(host.get()));
  } catch {
    // A host that answers nothing readable leaves the stylesheet's insets.
  }
}
