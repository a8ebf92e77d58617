// The first step of New notebook: a regular notebook or an encrypted one. Encrypted hands over to
// the encrypted-notebook dialog, which this build does not have yet; the choice then answers none.
//
// Exports: chooseNotebookKind() -> promise of "regular" | "encrypted" | null
import { tr, trKey } from '../core/i18n.js';
import { h, openModal } from '../core/uiHelpers.js';

const KINDS = [
  { kind: 'regular', name: trKey('Regular'), note: trKey('Notes are ordinary files. Search, All notes and tags see them.') },
  { kind: 'encrypted', name: trKey('Encrypted'), note: trKey('Its own password and its own tags. Its notes are not in search, All notes or Favorites.') },
];

export function chooseNotebookKind() {
  return new Promise((resolve) => {
    let dialog = null;
    let done = false;
    const finish = (value) => {
      if (done) return;
      done = true;
      dialog.close();
      resolve(value);
    };
    const buttons = KINDS.map(({ kind, name, note }) => h('button', {
      type: 'button', class: 'btn secondary nb-kind', 'data-kind': kind, onclick: () => finish(kind),
    }, h('span', { class: 'nb-kind-name' }, tr(name)), h('span', { class: 'nb-kind-note' }, tr(note))));
    const cancel = h('button', { type: 'button', class: 'btn secondary', onclick: () => finish(null) }, tr('Cancel'));
    dialog = openModal({ title: tr('New notebook'), body: [h('div', { class: 'nb-kinds' }, ...buttons)], actions: [cancel], cancel: () => finish(null) });
    dialog.modal.classList.add('nb-kind-modal');
    buttons[0].focus();
  }).then(async (kind) => {
    if (kind !== 'encrypted') return kind;
    // The encrypted-notebook dialog takes over when it is present in this build.
    const { openNewEncryptedNotebook } = await import('./secureNotebookCreate.js');
    await openNewEncryptedNotebook();
    return 'encrypted';
  });
}
