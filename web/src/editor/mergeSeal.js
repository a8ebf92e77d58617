// The merge seal: while the pane's sealed flag is on, every transaction that would change the
// document is refused, so a note being merged cannot change under the merge; selection changes
// still pass.
//
// Exports:
//   createMergeSeal(sealed: () => bool) -> tiptap extension `mergeSeal`
import { Extension } from '@tiptap/core';
import { Plugin, PluginKey } from '@tiptap/pm/state';

const sealKey = new PluginKey('mergeSeal');

export function createMergeSeal(sealed) {
  return Extension.create({
    name: 'mergeSeal',
    addProseMirrorPlugins() {
      return [new Plugin({
        key: sealKey,
        filterTransaction: (tr) => !(tr.docChanged && sealed()),
      })];
    },
  });
}
