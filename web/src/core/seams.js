// Where the state and settings modules reach the command bridge. They look it up through this one
// object so they load and run on their own; the page wires the bridge's wrappers in with
// `wireSeams` before anything else uses them.
//
// Exports: seams ({api, inShell}), wireSeams(partial).

export const seams = {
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
