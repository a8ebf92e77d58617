// Building blocks of every window: elements, prefixed web storage, formatting in the interface
// locale, the layout flags and visible-area measures, the one toast line and five modal dialogs.
//
// Exports:
//   h(tag, attributes, ...children)   an element (attribute rules below)
//   store.get(key) / store.set(key, value)   web storage under "t4vlen."; never throws, no removal
//   fmtDate, fmtDateTime, fmtSize, fmtStorage, fmtCount   formatting in `localeTag`
//   groupKey(time), groupLabel(time)  the note list's date groups ("now", "h3", "yesterday", "d4",
//                                     "m2025-0") and their labels, memoised for the current day
//   quoteValue(text)                  a value quoted as the query language quotes it
//   sameJSON(a, b)                    deep equality of JSON values (undefined members ignored)
//   errText(error)                    the text to show for any thrown value, via trMessage
//   rawErrorText(error)               a thrown value's own text, untranslated: for recognising a
//                                     back end's refusal by its words
//   isMobile(), isTablet(), onMobileChange(callback)   layout flags; the body's data-layout
//   onWidthChange(element, callback)  the element's client width, at most once a frame
//   probeHeight(element, width)       an element's rendered height at a width
//   setImeState(keyboardHeight, windowHeight), visibleBottom(), visibleHeight()
//   toast(text, kind), toastAction(text, label, action, ms)   the one toast line ("ok" | "err")
//   copyText(text, what), saveFile(name, blob)
//   askText, confirmDialog, choiceDialog, noticeDialog (promises), progressDialog ({set, close})
//   openModal({tag, title, body, actions, cancel, onSubmit}) -> {overlay, modal, close}   the bare dialog
//
// Texts given by callers are shown as given (callers translate them); the module's own texts
// ("OK", "Cancel", "Stop", the copy messages) go through `tr`. The dialogs' markup: one
// ".modal-overlay" holding a ".modal" with ".modal-title", ".modal-text" lines and
// ".modal-actions" ("btn" and "btn secondary" buttons); the stylesheet relies on these classes.
import { localeTag, tr, trMessage } from './i18n.js';

// ---- Elements ----

export function h(tag, attributes, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes || {})) {
    if (key === 'spellcheck' && value === false) {
      el.setAttribute('spellcheck', 'false');
      el.setAttribute('autocorrect', 'off');
      el.setAttribute('autocapitalize', 'off');
    } else if (value == null || value === false) {
      continue;
    } else if (key.startsWith('on') && typeof value === 'function') {
      el.addEventListener(key.slice(2).toLowerCase(), value);
    } else if (key === 'class') {
      el.className = value;
    } else if (key in el && key !== 'style' && key !== 'list') {
      el[key] = value;
    } else {
      el.setAttribute(key, value === true ? '' : String(value));
    }
  }
  for (const child of children) {
    if (child == null || child === false) continue;
    el.append(typeof child === 'object' ? child : String(child));
  }
  return el;
}

// ---- Storage ----

const STORE_PREFIX = 't4vlen.';

export const store = {
  get(key) {
    try {
      return globalThis.localStorage.getItem(STORE_PREFIX + key);
    } catch {
      return null;
    }
  },
  set(key, value) {
    try {
      globalThis.localStorage.setItem(STORE_PREFIX + key, value);
    } catch {
      // Full or refused storage: the value lasts until the page reloads, where the caller keeps it.
    }
  },
};

// ---- Formatting ----

const DAY_MS = 86400000;
const HOUR_MS = 3600000;

function startOfDay(date) {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
}

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// Formatters by language, kept: making one costs as much as a list's card, and every card and
// count is formatted. The same options give the same text as toLocale…String. A formatter holds
// the time zone it was made in, so they are made again when the clock's offset moves.
const FORMATS = {
  time: (tag) => new Intl.DateTimeFormat(tag, { hour: '2-digit', minute: '2-digit' }),
  day: (tag) => new Intl.DateTimeFormat(tag, { month: 'short', day: 'numeric' }),
  dayOfYear: (tag) => new Intl.DateTimeFormat(tag, { month: 'short', day: 'numeric', year: 'numeric' }),
  count: (tag) => new Intl.NumberFormat(tag),
};
let formatsFor = null;
let formats = {};

function formatter(kind) {
  const zone = `${localeTag} ${new Date().getTimezoneOffset()}`;
  if (formatsFor !== zone) {
    formatsFor = zone;
    formats = {};
  }
  formats[kind] ??= FORMATS[kind](localeTag);
  return formats[kind];
}

export function fmtDate(time) {
  const date = new Date(time);
  const now = new Date();
  if (sameDay(date, now)) return formatter('time').format(date);
  return formatter(date.getFullYear() !== now.getFullYear() ? 'dayOfYear' : 'day').format(date);
}

export function fmtDateTime(time) {
  return new Date(time).toLocaleString(localeTag, {
    year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit',
  });
}

export function fmtSize(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes)) return '';
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return tr('{0} KB', (bytes / 1024).toFixed(1));
  return tr('{0} MB', (bytes / 1048576).toFixed(1));
}

export function fmtStorage(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '';
  if (bytes >= 2 ** 30) return tr('{0} GB', (bytes / 2 ** 30).toFixed(1));
  return tr('{0} MB', Math.max(1, Math.round(bytes / 2 ** 20)));
}

export function fmtCount(n) {
  return formatter('count').format(n);
}

export function groupKey(time) {
  const date = new Date(time);
  const now = new Date();
  const days = Math.round((startOfDay(now) - startOfDay(date)) / DAY_MS);
  if (days <= 0) {
    const hours = Math.floor((now.getTime() - date.getTime()) / HOUR_MS);
    return hours < 1 ? 'now' : `h${hours}`;
  }
  if (days === 1) return 'yesterday';
  if (days <= 6) return `d${days}`;
  return `m${date.getFullYear()}-${date.getMonth()}`;
}

// Keys count from today, so the memo is thrown away when the day changes.
let labelMemo = new Map();
let labelMemoDay = null;

function capitalise(text) {
  return text ? text[0].toLocaleUpperCase(localeTag) + text.slice(1) : text;
}

export function groupLabel(time) {
  const key = groupKey(time);
  const today = startOfDay(new Date());
  if (labelMemoDay !== today) {
    labelMemo = new Map();
    labelMemoDay = today;
  }
  if (labelMemo.has(key)) return labelMemo.get(key);
  const date = new Date(time);
  let label;
  if (key === 'now') label = tr('Just now');
  else if (key === 'yesterday') label = tr('Yesterday');
  else if (key[0] === 'h') label = tr('{0} hr ago', key.slice(1));
  else if (key[0] === 'd') label = date.toLocaleDateString(localeTag, { weekday: 'long' });
  else label = date.toLocaleDateString(localeTag, { month: 'long', year: 'numeric' });
  label = capitalise(label);
  labelMemo.set(key, label);
  return label;
}

export function quoteValue(text) {
  return /[\s"]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

export function sameJSON(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) return a.length === b.length && a.every((value, i) => sameJSON(value, b[i]));
  const keys = (o) => Object.keys(o).filter((k) => o[k] !== undefined);
  const ka = keys(a);
  const kb = keys(b);
  return ka.length === kb.length && ka.every((k) => Object.hasOwn(b, k) && sameJSON(a[k], b[k]));
}

export function rawErrorText(error) {
  if (typeof error === 'string') return error;
  return String(error && error.message !== undefined ? error.message : error);
}

export function errText(error) {
  let text;
  if (typeof error === 'string') text = error;
  else if (error instanceof Error || Object.prototype.toString.call(error) === '[object Error]') text = String(error.message);
  else {
    try {
      text = JSON.stringify(error);
    } catch {
      text = undefined;
    }
    if (text === undefined) text = String(error);
  }
  return trMessage(text);
}

// ---- Layout flags and visible area ----

const hasMedia = typeof window !== 'undefined' && typeof window.matchMedia === 'function';
const phoneQuery = hasMedia ? window.matchMedia('(max-width: 899px)') : null;
const tabletQuery = hasMedia ? window.matchMedia('(min-width: 600px) and (max-width: 899px) and (min-height: 480px)') : null;
const alwaysPhone = typeof navigator !== 'undefined' && /iPhone|iPod/.test(navigator.userAgent || '');

let mobile = alwaysPhone || Boolean(phoneQuery?.matches);
let tablet = Boolean(tabletQuery?.matches);
const mobileListeners = [];

export const isMobile = () => mobile;
export const isTablet = () => tablet;

export function onMobileChange(callback) {
  mobileListeners.push(callback);
}

function markLayout() {
  if (typeof document === 'undefined' || !document.body) return;
  document.body.dataset.layout = tablet ? 'tablet' : mobile ? 'phone' : 'desktop';
}

function rereadLayout() {
  const nextMobile = alwaysPhone || Boolean(phoneQuery?.matches);
  const nextTablet = Boolean(tabletQuery?.matches);
  const mobileChanged = nextMobile !== mobile;
  const changed = mobileChanged || nextTablet !== tablet;
  mobile = nextMobile;
  tablet = nextTablet;
  if (changed) markLayout();
  if (mobileChanged) for (const callback of [...mobileListeners]) callback(mobile);
}

if (typeof window !== 'undefined') {
  const listen = (query) => (query.addEventListener ? query.addEventListener('change', rereadLayout) : query.addListener?.(rereadLayout));
  if (phoneQuery) listen(phoneQuery);
  if (tabletQuery) listen(tabletQuery);
  window.addEventListener('resize', rereadLayout);
  if (document.body) markLayout();
  else document.addEventListener('DOMContentLoaded', markLayout, { once: true });
}

export function onWidthChange(element, callback) {
  let last = null;
  let frame = 0;
  const observer = new ResizeObserver(() => {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      const width = element.clientWidth;
      if (width > 0 && width !== last) {
        last = width;
        callback(width);
      }
    });
  });
  observer.observe(element);
  return observer;
}

export function probeHeight(element, width) {
  element.classList.add('row-probe');
  element.style.width = `${Math.max(1, width)}px`;
  document.body.append(element);
  const height = element.getBoundingClientRect().height;
  element.remove();
  return height;
}

let keyboardHeight = 0;
let windowHeightWithoutKeyboard = 0;

export function setImeState(keyboard, windowHeight) {
  keyboardHeight = Number(keyboard) || 0;
  windowHeightWithoutKeyboard = Number(windowHeight) || 0;
}

export function visibleBottom() {
  const inner = window.innerHeight;
  // A window that has already shrunk for the keyboard needs no subtraction.
  if (inner < windowHeightWithoutKeyboard - 40) return inner;
  return inner - keyboardHeight;
}

export function visibleHeight() {
  const viewport = window.visualViewport ? window.visualViewport.height : window.innerHeight;
  return Math.min(viewport, visibleBottom());
}

// ---- Toast ----

let toastElement = null;
let toastTimer = null;

function toastLine() {
  if (!toastElement || !toastElement.isConnected) {
    toastElement = document.getElementById('toast') || h('div', { id: 'toast', role: 'status' });
    toastElement.className = 'toast';
    document.body.append(toastElement);
  }
  return toastElement;
}

function showToastFor(el, ms) {
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = null;
    el.classList.remove('show');
  }, ms);
}

export function toast(text, kind = 'ok') {
  const el = toastLine();
  el.className = `toast show ${kind}`;
  el.replaceChildren(String(text));
  showToastFor(el, kind === 'err' ? 6000 : 2500);
}

export function toastAction(text, label, action, ms = 10000) {
  const el = toastLine();
  el.className = 'toast show with-action';
  const button = h('button', {
    type: 'button',
    class: 'toast-action',
    onclick: () => {
      clearTimeout(toastTimer);
      el.classList.remove('show');
      action();
    },
  }, label);
  el.replaceChildren(h('span', null, text), button);
  showToastFor(el, ms);
}

// ---- Clipboard and downloads ----

function copyThroughTextArea(text) {
  const area = h('textarea', { readonly: true, style: 'position:fixed;left:-9999px;top:0' });
  area.value = text;
  document.body.append(area);
  try {
    area.select();
    return document.execCommand('copy');
  } catch {
    return false;
  } finally {
    area.remove();
  }
}

export async function copyText(text, what) {
  let copied = false;
  try {
    await navigator.clipboard.writeText(text);
    copied = true;
  } catch {
    copied = copyThroughTextArea(text);
  }
  if (copied) toast(tr('✓ {0} copied', what));
  else toast(tr('Clipboard is not available'), 'err');
}

export function saveFile(name, blob) {
  try {
    const url = URL.createObjectURL(blob);
    const link = h('a', { href: url, download: name, style: 'display:none' });
    document.body.append(link);
    link.click();
    setTimeout(() => {
      link.remove();
      URL.revokeObjectURL(url);
    }, 10000);
    return true;
  } catch {
    return false;
  }
}

// ---- Dialogs ----

function textLines(lines) {
  return (lines == null ? [] : [].concat(lines)).map((line) => h('div', { class: 'modal-text' }, line));
}

// Puts the dialog in the body and wires its close gestures. `cancel` runs for Escape (when this
// dialog is the topmost) and for a press on the overlay outside the dialog; null for none.
export function openModal({ tag = 'div', title, body, actions, cancel, onSubmit }) {
  const modal = h(tag, { class: 'modal', role: 'dialog', 'aria-modal': 'true' },
    h('div', { class: 'modal-title' }, title), ...body, h('div', { class: 'modal-actions' }, ...actions));
  const overlay = h('div', { class: 'modal-overlay' }, modal);
  const onKey = (e) => {
    if (e.key !== 'Escape' || !cancel) return;
    const overlays = document.querySelectorAll('.modal-overlay');
    if (overlays[overlays.length - 1] !== overlay) return;
    e.preventDefault();
    e.stopPropagation();
    cancel();
  };
  if (cancel) {
    overlay.addEventListener('mousedown', (e) => {
      if (e.target === overlay) cancel();
    });
    document.addEventListener('keydown', onKey);
  }
  if (onSubmit) {
    modal.addEventListener('submit', (e) => {
      e.preventDefault();
      onSubmit();
    });
  }
  document.body.append(overlay);
  const close = () => {
    document.removeEventListener('keydown', onKey);
    overlay.remove();
  };
  return { overlay, modal, close };
}

function settleOnce(resolve, close) {
  let done = false;
  return (value) => {
    if (done) return;
    done = true;
    close();
    resolve(value);
  };
}

// With `allowEmpty` an empty field answers the empty text; Cancel, Escape and a click outside
// still answer null.
export function askText(title, value, placeholder, { allowEmpty = false } = {}) {
  return new Promise((resolve) => {
    const field = h('input', { class: 'field', type: 'text', value: value ?? '', placeholder: placeholder || null, spellcheck: false });
    let finish = () => {};
    const cancelButton = h('button', { type: 'button', class: 'btn secondary', onclick: () => finish(null) }, tr('Cancel'));
    const okButton = h('button', { type: 'submit', class: 'btn' }, tr('OK'));
    const dialog = openModal({
      tag: 'form',
      title,
      body: [field],
      actions: [cancelButton, okButton],
      cancel: () => finish(null),
      onSubmit: () => finish(field.value.trim() || (allowEmpty ? '' : null)),
    });
    finish = settleOnce(resolve, dialog.close);
    field.focus();
    field.select();
  });
}

export function confirmDialog(title, lines, okLabel, cancelLabel, focusCancel) {
  return new Promise((resolve) => {
    let finish = () => {};
    const cancelButton = h('button', { type: 'button', class: 'btn secondary', onclick: () => finish(false) }, cancelLabel || tr('Cancel'));
    const okButton = h('button', { type: 'submit', class: 'btn' }, okLabel || tr('OK'));
    const dialog = openModal({
      tag: 'form',
      title,
      body: textLines(lines),
      actions: [cancelButton, okButton],
      cancel: () => finish(false),
      onSubmit: () => finish(true),
    });
    finish = settleOnce(resolve, dialog.close);
    (focusCancel ? cancelButton : okButton).focus();
  });
}

export function choiceDialog(title, lines, choices) {
  return new Promise((resolve) => {
    let finish = () => {};
    const cancelButton = h('button', { type: 'button', class: 'btn secondary', onclick: () => finish(-1) }, tr('Cancel'));
    const buttons = (choices || []).map((choice, index) =>
      h('button', { type: 'button', class: 'btn', disabled: !choice.enabled, onclick: () => finish(index) }, choice.label));
    const dialog = openModal({ title, body: textLines(lines), actions: [cancelButton, ...buttons], cancel: () => finish(-1) });
    finish = settleOnce(resolve, dialog.close);
    (buttons.find((b) => !b.disabled) || cancelButton).focus();
  });
}

export function noticeDialog(title, lines, okLabel) {
  return new Promise((resolve) => {
    let finish = () => {};
    const okButton = h('button', { type: 'submit', class: 'btn' }, okLabel || tr('OK'));
    const dialog = openModal({
      tag: 'form',
      title,
      body: textLines(lines),
      actions: [okButton],
      cancel: () => finish(),
      onSubmit: () => finish(),
    });
    finish = settleOnce(resolve, dialog.close);
    okButton.focus();
  });
}

export function progressDialog(title, onStop) {
  const fill = h('div', { class: 'progress-fill' });
  const text = h('div', { class: 'progress-text' });
  const actions = [];
  if (onStop) {
    const stop = h('button', {
      type: 'button',
      class: 'btn secondary',
      onclick: () => {
        stop.disabled = true;
        onStop();
      },
    }, tr('Stop'));
    actions.push(stop);
  }
  const dialog = openModal({ title, body: [h('div', { class: 'progress-track' }, fill), text], actions, cancel: null });
  return {
    set(done, total, extra, line) {
      fill.style.width = `${total ? (100 * done) / total : 0}%`;
      let shown = line ?? `${fmtCount(done)} / ${fmtCount(total)}`;
      if (extra) shown += `   ${extra}`;
      text.textContent = shown;
    },
    close: dialog.close,
  };
}
