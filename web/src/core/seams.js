// Where this layer reaches the language runtime, the element helpers and the command bridge. They
// are looked up through this one object so the state, settings and undo modules load and run on
// their own; the page wires the real ones in with `wireSeams` before anything else uses them.
//
// Exports: seams ({tr, store, api, inShell}), wireSeams(partial).

const STORE_PREFIX = 't4vlen.';

export const seams = {
  // English text with its {0} placeholders filled.
  tr: (text, ...args) => String(text).replace(/\{(\d+)\}/g, (m, i) => (args[i] === undefined ? m : String(args[i]))),
  // Web storage under "t4vlen."; never throws.
  store: {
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
        // Full or refused storage: the value lasts until the page reloads.
      }
    },
  },
  // The bridge's command wrappers (notebooksList, tagsList, …); none until wired.
  api: {},
  // Whether the page runs inside the program's shell.
  get inShell() {
    return typeof window !== 'undefined' && !!window.__VESSA_INTERNALS__;
  },
};

export function wireSeams(partial) {
  for (const [key, value] of Object.entries(partial || {})) {
    Object.defineProperty(seams, key, { value, writable: true, configurable: true, enumerable: true });
  }
}
