// New notebook: the kind dialog (a regular notebook or an encrypted one) and the New encrypted
// notebook dialog.
//
// Exports:
//   chooseNotebookKind() -> promise of "regular" | "encrypted" | null; Encrypted runs the dialog
//   openNewEncryptedNotebook() -> promise of the new notebook's id, or null
import { publish, refreshSecureList, reloadMeta, uiState } from '../core/appContext.js';
import { tr, trKey } from '../core/i18n.js';
import { secureCreate, secureOpen } from '../core/secureApi.js';
import { h, openModal, toast } from '../core/uiHelpers.js';
import { forgetWarning, mapUnlockError, newPasswordPair } from '../locks/notebookDialogs.js';
import { notebookNameTaken } from '../core/names.js';
import { markOpenedNotebook, markUnlockedNote } from '../locks/secureSessions.js';
import { buildSecureView } from '../locks/secureViews.js';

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
    if (kind === 'encrypted') await openNewEncryptedNotebook();
    return kind;
  });
}

// Creates the notebook and opens it with the same password, so that the user lands in its view.
async function createAndOpen(name, password) {
  const id = await secureCreate(name, password);
  await refreshSecureList().catch(() => {});
  const listed = (uiState.secure || []).find((nb) => nb.id === id);
  if (!listed || !listed.open) await secureOpen(id, password);
  markUnlockedNote();
  markOpenedNotebook();
  return id;
}

export function openNewEncryptedNotebook() {
  return new Promise((resolve) => {
    const name = h('input', { type: 'text', class: 'field', placeholder: tr('Notebook name'), autocomplete: 'off', spellcheck: false });
    const pair = newPasswordPair(tr('Password'));
    const status = h('div', { class: 'set-info enc-status', role: 'status' });
    const create = h('button', { type: 'submit', class: 'btn', disabled: true }, tr('Create'));
    let busy = false;
    const evaluate = () => {
      create.disabled = busy || name.value.trim() === '' || !pair.valid();
    };
    name.addEventListener('input', evaluate);
    pair.onChange(evaluate);
    let dialog = null;
    const close = (id) => {
      pair.clear();
      dialog.close();
      resolve(id);
    };
    const submit = async () => {
      if (create.disabled) return;
      const wanted = name.value.trim();
      if (notebookNameTaken(wanted, uiState.notebooks, uiState.secure)) {
        status.textContent = tr('⚠ Notebook "{0}" already exists', wanted);
        return;
      }
      busy = true;
      evaluate();
      status.textContent = tr('⟳ Creating…');
      let id;
      try {
        id = await createAndOpen(wanted, pair.value());
      } catch (error) {
        busy = false;
        status.textContent = `⚠ ${mapUnlockError(error)}`;
        evaluate();
        return;
      }
      pair.clear();
      await reloadMeta().catch(() => {});
      publish('secure');
      close(id);
      toast(tr('✓ Encrypted notebook created'));
      publish('query', buildSecureView({ id }));
    };
    const cancel = h('button', { type: 'button', class: 'btn secondary', onclick: () => close(null) }, tr('Cancel'));
    dialog = openModal({
      tag: 'form',
      title: tr('New encrypted notebook'),
      body: [name, pair.element, forgetWarning(), status],
      actions: [cancel, create],
      cancel: () => close(null),
      onSubmit: submit,
    });
    dialog.modal.classList.add('enc-modal');
    name.focus();
  });
}
