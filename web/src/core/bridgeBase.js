// What the bridge (api.js) stands on, all of it without naming a command: the platform flags fixed
// at load, the limits and paths the page shares with the back end, the menu events, the base64
// codec of file contents, and the registries of opened vaults and written notes. api.js exports
// these names as its own; other modules import them from there.
//
// Exports: shell (the shell's internals, or null in a plain browser tab), inShell, onPhone, isMac,
// isAndroid, bundleApp, isAbsolutePath, ANDROID_VAULT_PATHS, DEMO_VAULT_PATH, emptyFilters, MENU_EVENTS,
// MAX_ATTACHMENT_BYTES, attachmentTooLargeText, toBase64, fromBase64, onVaultOpened,
// onNotesWritten, notesWritten, vaultOpened()

// ---- Platform flags, fixed at load ----

export const shell = typeof window !== 'undefined' && window.__VESSA_INTERNALS__ ? window.__VESSA_INTERNALS__ : null;
const userAgent = typeof navigator !== 'undefined' ? navigator.userAgent || '' : '';

export const inShell = !!shell;
export const isMac = /Mac OS X|Macintosh/.test(userAgent) && !/iPhone|iPad/.test(userAgent);
export const isAndroid = /android/i.test(userAgent);
export const onPhone = inShell && isAndroid;
// The program runs as an application bundle it can replace: macOS, and the Linux desktop (a
// development build is not one; the back end then refuses the update transaction).
export const bundleApp = inShell && !isAndroid && (isMac || /Linux|X11/.test(userAgent));

export function isAbsolutePath(path) {
  return /^(\/|[A-Za-z]:[\\/]|\\\\)/.test(String(path ?? ''));
}

export const ANDROID_VAULT_PATHS = Object.freeze([
  '/storage/emulated/0/Documents/ORVIK Archive',
  '/storage/emulated/0/ORVIK Archive',
]);

export const DEMO_VAULT_PATH = '/Users/demo/Documents/ORVIK Archive';

export function emptyFilters() {
  return { notebook: null, stack: null, tags: [], created: null, updated: null, resource: null, trash: false };
}

export const MENU_EVENTS = Object.freeze([
  'menu-help', 'menu-settings', 'menu-check-updates', 'menu-new-note', 'menu-save', 'menu-print',
  'menu-open-vault', 'menu-import-enex', 'menu-import-folder', 'menu-export-archive', 'menu-reindex',
  'menu-empty-trash', 'menu-toggle-theme', 'menu-toggle-sidebar', 'menu-note-zoom-in', 'menu-note-zoom-out',
  'menu-note-zoom-reset', 'menu-copy-style', 'menu-paste-style', 'menu-undo-action', 'menu-redo-action',
]);

export const MAX_ATTACHMENT_BYTES = 209715200;

// Built in English on purpose: it names the limit the back end enforces in the same words.
export function attachmentTooLargeText(name, bytes) {
  return `${name}: ${(bytes / 1048576).toFixed(1)} MB, the limit for one attachment is 200 MB`;
}

// ---- File contents as base64 ----

const BASE64_SLICE = 32768;

export function toBase64(bytes) {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  const parts = [];
  for (let at = 0; at < view.length; at += BASE64_SLICE) {
    parts.push(String.fromCharCode.apply(null, view.subarray(at, at + BASE64_SLICE)));
  }
  return btoa(parts.join(''));
}

export function fromBase64(text) {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

// ---- Vault-opened and notes-written registries ----

const vaultOpenedCallbacks = new Set();
const notesWrittenCallbacks = new Set();

export function onVaultOpened(callback) {
  vaultOpenedCallbacks.add(callback);
  return () => vaultOpenedCallbacks.delete(callback);
}

export function onNotesWritten(callback) {
  notesWrittenCallbacks.add(callback);
  return () => notesWrittenCallbacks.delete(callback);
}

// One failing callback must not keep the others from hearing of the write.
function runEach(callbacks, ...args) {
  for (const callback of Array.from(callbacks)) {
    try {
      callback(...args);
    } catch (error) {
      console.error(error);
    }
  }
}

export function notesWritten(ids) {
  for (const id of ids || []) runEach(notesWrittenCallbacks, id);
}

export function vaultOpened() {
  runEach(vaultOpenedCallbacks);
}
