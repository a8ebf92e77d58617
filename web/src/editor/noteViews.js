// The two views that stand in for the editor: the unlock form of a locked note and the
// titles-only view of a note whose full text is not on this device.
//
// Exports:
//   LOCK_TEXTS                          the form's line and field label by lock kind
//   showUnlockForm(pane, host, record)
//   showSecureUnlock(pane, host, noteId, notebookId)   a note of a closed encrypted notebook
//   showTitlesOnlyView(pane, host, note)  note: {id, title, notebook, updated, summary}
import { syncNoteDownload } from '../core/api.js';
import { trackActivity } from '../core/activityIndicator.js';
import { publish, uiState } from '../core/appContext.js';
import { tr, trKey } from '../core/i18n.js';
import { errText, fmtDate, h, isMobile } from '../core/uiHelpers.js';
import { mapUnlockError, unlockForm } from '../locks/notebookDialogs.js';
import { unlockLegacyNote } from '../locks/legacyDecrypt.js';

export const LOCK_TEXTS = {
  universal: [trKey('Encrypted with the universal password'), trKey('Universal password')],
  notebook: [trKey('In an encrypted notebook: its password opens every note in it'), trKey('Notebook password')],
  own: [trKey('Encrypted with its own password'), trKey('Enter password')],
};

function backButton() {
  if (!isMobile()) return null;
  return h('button', { type: 'button', class: 'btn secondary np-back', onclick: () => publish('screen', 'list') }, tr('Back'));
}

export function showUnlockForm(pane, host, record) {
  const [line, label] = LOCK_TEXTS[record.lockKind] || LOCK_TEXTS.own;
  const field = h('input', { type: 'password', class: 'np-unlock-password', autocomplete: 'current-password', spellcheck: false, 'aria-label': tr(label), placeholder: tr(label) });
  const message = h('div', { class: 'np-unlock-message', role: 'status' });
  const submit = h('button', { type: 'submit', class: 'btn' }, tr('Unlock'));
  const form = h('form', { class: 'np-unlock-form' }, h('label', { class: 'np-unlock-label' }, tr(label), field), submit, message);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const password = field.value;
    if (!password) return;
    message.textContent = tr('⟳ Checking the password…');
    submit.disabled = true;
    try {
      await unlockLegacyNote(record.id, password);
      field.value = '';
      message.textContent = '';
      pane.open(record.id);
    } catch (error) {
      message.textContent = `⚠ ${mapUnlockError(error)}`;
      field.select();
    } finally {
      submit.disabled = false;
    }
  });
  host.replaceChildren(h('div', { class: 'np-unlock' },
    backButton(),
    h('h2', { class: 'np-view-title' }, record.title || tr('Untitled')),
    h('div', { class: 'np-lock-line' }, h('span', { class: 'np-lock-symbol', 'aria-hidden': 'true' }, '🔒'), ' ', tr(line)),
    form));
  setTimeout(() => field.focus(), 0);
}

// A note of a closed encrypted notebook: the notebook's compact unlock form; once it opens, the
// note opens.
export function showSecureUnlock(pane, host, noteId, notebookId) {
  const notebook = (uiState.secure || []).find((nb) => nb.id === notebookId) || { id: notebookId, name: '' };
  const form = unlockForm({ notebook, fromNote: true, compact: true, onOpened: () => pane.open(noteId) });
  const line = notebook.name ? h('div', { class: 'np-lock-line' }, tr('In the encrypted notebook "{0}"', notebook.name)) : null;
  host.replaceChildren(h('div', { class: 'np-unlock' }, backButton(), h('h2', { class: 'np-view-title' }, form.heading), line, form.element));
}

export function showTitlesOnlyView(pane, host, note) {
  const notebook = uiState.notebooks.find((nb) => nb.id === note.notebook);
  const button = h('button', { type: 'button', class: 'btn np-download' }, tr('Download note'));
  const message = h('div', { class: 'np-download-message', role: 'status' });
  button.addEventListener('click', async () => {
    const label = button.textContent;
    button.textContent = tr('⟳ Downloading…');
    button.disabled = true;
    message.textContent = '';
    try {
      await trackActivity(tr('Downloading the note…'), () => syncNoteDownload(note.id));
      if (uiState.remote instanceof Map) uiState.remote.delete(note.id);
      publish('downloaded', note.id);
      pane.open(note.id);
    } catch (error) {
      button.textContent = label;
      button.disabled = false;
      message.textContent = `⚠ ${errText(error)}`;
    }
  });
  host.replaceChildren(h('div', { class: 'np-titles-only' },
    backButton(),
    h('h2', { class: 'np-view-title' }, note.title || tr('Untitled')),
    h('div', { class: 'np-view-meta' }, notebook ? notebook.name : '', note.updated ? ` · ${fmtDate(note.updated)}` : ''),
    note.summary ? h('p', { class: 'np-view-summary' }, note.summary) : null,
    h('p', { class: 'np-view-hint' }, tr('Only the title and the summary are on this device. Search finds this note by them, not by its full text.')),
    button,
    message));
}
