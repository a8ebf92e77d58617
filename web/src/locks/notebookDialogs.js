// The forms and dialogs of encrypted notebooks: password fields and the new-password pair, the
// wording of unlock failures, the unlock form (full in the list, compact in the note pane), the
// password change, and rename, delete and empty Trash after making sure the notebook is open.
//
// Passwords leave their fields after every use and go nowhere else: no storage, no log, no toast.
//
// Exports:
//   MIN_PASSWORD                     8 code points
//   forgetWarning()                  the line that a forgotten password loses the notes
//   passwordField(placeholder, autocomplete = "new-password")
//   newPasswordPair(placeholder)     {element, first, second, hint, valid(), value(), clear(), onChange(fn)}
//   mapUnlockError(error)            the translated text of an unlock or encrypted-notebook failure
//   unlockForm({notebook, fromNote, compact, focus, onOpened(password)})   {element, heading, field}
//   changeSecurePassword(nb), ensureSecureOpen(nb) -> password | "" | null,
//   renameSecureNotebook(nb), deleteSecureNotebook(nb), emptySecureNotebookTrash(nb)
import { iconElement } from '../core/buttonIcons.js';
import { publish, refreshSecureList, uiState } from '../core/appContext.js';
import { tr } from '../core/i18n.js';
import {
  secureDelete, secureEmptyTrash, secureNotes, secureOpen, secureRename, secureSetPassword,
} from '../core/secureApi.js';
import { askText, errText, h, openModal, toast } from '../core/uiHelpers.js';
import { notebookNameTaken, notesWord } from '../core/names.js';
import { markOpenedNotebook, markUnlockedNote } from './secureSessions.js';
import { parseSecureView } from './secureViews.js';

export const MIN_PASSWORD = 8;

const codePoints = (text) => Array.from(String(text ?? '')).length;

export function passwordField(placeholder, autocomplete = 'new-password') {
  return h('input', {
    type: 'password', class: 'field', placeholder, autocomplete, spellcheck: false, autocapitalize: 'off',
  });
}

export function newPasswordPair(placeholder) {
  const first = passwordField(placeholder);
  const second = passwordField(tr('The same password again'));
  const hint = h('div', { class: 'set-info' });
  const listeners = [];
  const valid = () => codePoints(first.value) >= MIN_PASSWORD && first.value === second.value;
  const showHint = () => {
    const count = codePoints(first.value);
    if (count < MIN_PASSWORD) hint.textContent = tr('{0} characters, at least {1}', count, MIN_PASSWORD);
    else if (second.value !== '' && second.value !== first.value) hint.textContent = tr('The two passwords differ');
    else hint.textContent = tr('{0} characters', count);
  };
  const changed = () => {
    showHint();
    for (const listener of listeners) listener(valid());
  };
  first.addEventListener('input', changed);
  second.addEventListener('input', changed);
  showHint();
  return {
    element: h('div', { class: 'enc-pair' }, first, second, hint),
    first,
    second,
    hint,
    valid,
    value: () => first.value,
    clear() {
      first.value = '';
      second.value = '';
      showHint();
    },
    onChange: (listener) => listeners.push(listener),
  };
}

const KEY_MISSING = /earlier universal password whose key is missing/i;

export function mapUnlockError(error) {
  const raw = String(error && error.message !== undefined ? error.message : error);
  if (KEY_MISSING.test(raw)) {
    const where = [tr('Settings'), tr('Storage'), tr('Backups')].join(' → ');
    return tr('This note was encrypted with an earlier universal password, and its key is not on this device. Type the earlier universal password, or restore vault.json from a backup: {0}.', where);
  }
  if (/wrong password/i.test(raw)) return tr('Wrong password');
  return errText(error);
}

async function reloadSecure() {
  await refreshSecureList().catch(() => {});
  publish('secure');
}

// ---- The unlock form ----

export function unlockForm({ notebook, fromNote = false, compact = false, focus = true, onOpened = () => {} }) {
  const name = notebook && notebook.name ? notebook.name : '';
  const heading = fromNote ? tr('Encrypted note') : name || tr('Encrypted notebook');
  const line = fromNote && name ? tr('In the encrypted notebook "{0}"', name) : tr('This notebook is encrypted. Its password opens every note in it.');
  const field = passwordField(tr('Password'), 'current-password');
  const button = h('button', { type: 'submit', class: 'btn' }, tr('Open'));
  const status = h('div', { class: 'set-info secure-line', role: 'status' });
  const form = h('form', { class: 'locked-form secure-form' }, field, button);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const password = field.value;
    if (!password || button.disabled) return;
    button.disabled = true;
    status.textContent = tr('⟳ Checking the password…');
    try {
      await secureOpen(notebook.id, password);
    } catch (error) {
      status.textContent = `⚠ ${mapUnlockError(error)}`;
      button.disabled = false;
      field.select();
      return;
    }
    markUnlockedNote();
    markOpenedNotebook();
    await reloadSecure();
    field.value = '';
    status.textContent = '';
    button.disabled = false;
    onOpened(password);
  });
  const element = compact
    ? h('div', { class: 'secure-locked compact' }, form, status)
    : h('div', { class: 'secure-locked' }, iconElement('lock'), h('div', { class: 'set-info' }, line), form, status);
  if (focus) setTimeout(() => field.focus(), 0);
  return { element, heading, field };
}

// ---- Dialogs ----

function encModal(options) {
  const dialog = openModal(options);
  dialog.modal.classList.add('enc-modal');
  return dialog;
}

export const forgetWarning = () => h('div', { class: 'set-info strong' }, tr('If you forget the password, the notes cannot be recovered'));
const statusLine = () => h('div', { class: 'set-info enc-status', role: 'status' });
const cancelButton = (onclick) => h('button', { type: 'button', class: 'btn secondary', onclick }, tr('Cancel'));

export function changeSecurePassword(nb) {
  return new Promise((resolve) => {
    const current = passwordField(tr('Current password'), 'current-password');
    const pair = newPasswordPair(tr('New password'));
    const status = statusLine();
    const submit = h('button', { type: 'submit', class: 'btn', disabled: true }, tr('Change password'));
    const clearAll = () => {
      current.value = '';
      pair.clear();
    };
    let dialog = null;
    const close = (changed) => {
      clearAll();
      dialog.close();
      resolve(changed);
    };
    const evaluate = () => {
      submit.disabled = current.value === '' || !pair.valid();
    };
    current.addEventListener('input', evaluate);
    pair.onChange(evaluate);
    dialog = encModal({
      tag: 'form',
      title: tr('Password of "{0}"', nb.name),
      body: [current, pair.element, forgetWarning(), status],
      actions: [cancelButton(() => close(false)), submit],
      cancel: () => close(false),
      onSubmit: async () => {
        if (submit.disabled) return;
        submit.disabled = true;
        status.textContent = tr('⟳ Checking the password…');
        try {
          await secureSetPassword(nb.id, current.value, pair.value());
        } catch (error) {
          status.textContent = `⚠ ${mapUnlockError(error)}`;
          evaluate();
          return;
        }
        close(true);
        toast(tr('✓ Password changed'));
      },
    });
    current.focus();
  });
}

// An open notebook needs no password (""); a closed one asks through the unlock form; null when
// the user gave up.
export function ensureSecureOpen(nb) {
  const listed = (uiState.secure || []).find((entry) => entry.id === nb.id);
  if (listed ? listed.open : nb.open) return Promise.resolve('');
  return new Promise((resolve) => {
    let dialog = null;
    let done = false;
    const finish = (password) => {
      if (done) return;
      done = true;
      dialog.close();
      resolve(password);
    };
    const form = unlockForm({ notebook: nb, onOpened: (password) => finish(password) });
    dialog = encModal({ title: form.heading, body: [form.element], actions: [cancelButton(() => finish(null))], cancel: () => finish(null) });
  });
}

export async function renameSecureNotebook(nb) {
  if ((await ensureSecureOpen(nb)) === null) return;
  const name = await askText(tr('Rename notebook'), nb.name, tr('Notebook name'));
  if (!name || name === nb.name) return;
  const others = (uiState.secure || []).filter((entry) => entry.id !== nb.id);
  if (notebookNameTaken(name, uiState.notebooks, others)) {
    toast(tr('⚠ Notebook "{0}" already exists', name), 'err');
    return;
  }
  try {
    await secureRename(nb.id, name);
  } catch (error) {
    toast(mapUnlockError(error), 'err');
    return;
  }
  await reloadSecure();
  publish('refresh');
  toast(tr('✓ Renamed'));
}

const notesCount = (n) => `${n} ${notesWord(n)}`;

function confirmDelete(nb, count, askPassword) {
  return new Promise((resolve) => {
    const field = askPassword ? passwordField(tr('Password'), 'current-password') : null;
    const button = h('button', { type: 'submit', class: 'btn danger', disabled: askPassword }, tr('Delete notebook'));
    let dialog = null;
    const finish = (answer) => {
      if (field) field.value = '';
      dialog.close();
      resolve(answer);
    };
    if (field) field.addEventListener('input', () => { button.disabled = field.value === ''; });
    dialog = encModal({
      tag: 'form',
      title: tr('Delete notebook "{0}"', nb.name),
      body: [
        h('div', { class: 'modal-text' }, tr('"{0}" holds {1}, Trash included.', nb.name, notesCount(count))),
        h('div', { class: 'modal-text strong' }, tr('The notebook and its notes will be deleted from all your devices. This cannot be undone.')),
        ...(field ? [field] : []),
      ],
      actions: [cancelButton(() => finish(null)), button],
      cancel: () => finish(null),
      onSubmit: () => {
        if (!button.disabled) finish(field ? field.value : '');
      },
    });
    (field || button).focus();
  });
}

export async function deleteSecureNotebook(nb) {
  const given = await ensureSecureOpen(nb);
  if (given === null) return;
  // Open before the action: the delete asks for the password itself.
  const wasOpen = given === '';
  let ids;
  try {
    const [kept, trashed] = await Promise.all([secureNotes(nb.id), secureNotes(nb.id, { trash: true })]);
    ids = [...kept, ...trashed].map((note) => note.id);
  } catch (error) {
    toast(mapUnlockError(error), 'err');
    return;
  }
  const typed = await confirmDelete(nb, ids.length, wasOpen);
  if (typed === null) return;
  const password = wasOpen ? typed : given;
  publish('closeNotes', ids);
  let gone = false;
  try {
    await secureDelete(nb.id, password);
    gone = true;
  } catch (error) {
    toast(mapUnlockError(error), 'err');
  }
  await reloadSecure();
  const view = parseSecureView(uiState.query);
  if (gone && view && view.id === nb.id) publish('query', '');
  else publish('refresh');
  if (gone) toast(tr('✓ Notebook "{0}" deleted', nb.name));
}

export async function emptySecureNotebookTrash(nb) {
  if ((await ensureSecureOpen(nb)) === null) return;
  let titles;
  try {
    titles = (await secureNotes(nb.id, { trash: true })).map((note) => note.title || tr('Untitled'));
  } catch (error) {
    toast(mapUnlockError(error), 'err');
    return;
  }
  if (!titles.length) {
    toast(tr('Trash is empty'));
    return;
  }
  const count = notesCount(titles.length);
  const agreed = await new Promise((resolve) => {
    let dialog = null;
    const finish = (answer) => {
      dialog.close();
      resolve(answer);
    };
    dialog = encModal({
      tag: 'form',
      title: tr('Empty Trash'),
      body: [
        h('div', { class: 'modal-text' }, tr('These {0} in "{1}" are deleted for good:', count, nb.name)),
        h('ol', { class: 'purge-list' }, ...titles.map((title) => h('li', null, title))),
        h('div', { class: 'modal-text' }, tr('This cannot be undone.')),
      ],
      actions: [cancelButton(() => finish(false)), h('button', { type: 'submit', class: 'btn danger' }, tr('Delete {0} {1}', titles.length, notesWord(titles.length)))],
      cancel: () => finish(false),
      onSubmit: () => finish(true),
    });
  });
  if (!agreed) return;
  try {
    const deleted = await secureEmptyTrash(nb.id);
    await reloadSecure();
    publish('refresh');
    toast(tr('✓ Trash emptied, {0} {1} deleted', deleted, notesWord(deleted)));
  } catch (error) {
    toast(mapUnlockError(error), 'err');
  }
}
