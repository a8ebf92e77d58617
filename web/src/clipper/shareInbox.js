// The share inbox of the phone layout: items that other applications shared into the program wait
// in the back end's share inbox; this module lists them and shows a sheet for each (title,
// notebook, tags and, for a link, whether the whole page, its text or only the link is kept). While
// no vault is open every item goes to the clipper queue without asking, and becomes a note once a
// vault opens. Only phones deliver shares: outside the shell on Android the module does nothing and
// calls nothing.
//
// Exports:
//   initShareInbox()          once, from the boot; installs window.__tlShare, the pass when the page
//                             becomes visible again and the clip converter of the main window
//   onShareVaultOpened()      a vault is open and the library loaded: the queue, then a pass
//   onShareVaultClosed()      the setup screen shows: pending items go to the queue
//   processPendingShares()    one pass over the pending items (single-flight; a call during a pass
//                             asks for one more pass after it)
//   shareSheet(item)          the sheet of one item; a promise settled when it closes
//   pageStatusText(page, mode), sharePreview(item)
//   SHARE_POLL_MS             1500: how long after a refresh a loading page is asked for again
//
// Item texts, names, errors and addresses are set as text, never parsed as HTML.
import {
  clipperRetry, clipperStatus, inShell, isAndroid, listenPayload, localFileUrl, notebooksList, shareDiscard,
  shareLoadPage, sharePage, sharePending, shareSave, shellCall, tagsList,
} from '../core/api.js';
import { uiState } from '../core/appContext.js';
import { localeTag, plural, tr, trKey, trMessage } from '../core/i18n.js';
import { createTagField } from '../core/tagField.js';
import { errText, fmtCount, fmtSize, h, openModal, toast } from '../core/uiHelpers.js';

export const SHARE_POLL_MS = 1500;

// The back end's reason for a page that never arrived, shown through trMessage.
trKey('ORVIK Archive was closed or stopped before the page finished loading');

const state = {
  installed: false,
  vault: 'starting', // "starting" | "no-vault" | "open"
  running: false,
  again: false,
  pagePoller: null,
};

const queueNotice = () => tr('Saved to queue, will be added when the vault opens');
const counted = (n, one, many) => `${fmtCount(n)} ${plural(n, one, many)}`;

function retryQueue() {
  return clipperRetry().catch((error) => console.warn('clipper_retry failed:', error));
}

function loadConverter() {
  import('./clipConvert.js')
    .then(({ converterPage }) => {
      const handle = converterPage({ invoke: shellCall, log: { textContent: '' } });
      return listenPayload('clipper-convert', (payload) => {
        handle(payload).catch(() => {});
      });
    })
    .catch((error) => console.warn('clipper converter did not load:', error));
}

export function initShareInbox() {
  if (state.installed || !inShell || !isAndroid) return;
  state.installed = true;
  window.__tlShare = () => {
    if (state.pagePoller) state.pagePoller();
    processPendingShares();
    if (state.vault === 'open') retryQueue();
  };
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') processPendingShares();
  });
  loadConverter();
}

export async function onShareVaultOpened() {
  if (!state.installed) return;
  state.vault = 'open';
  await retryQueue();
  await processPendingShares();
}

export function onShareVaultClosed() {
  if (!state.installed) return;
  state.vault = 'no-vault';
  processPendingShares();
}

export async function processPendingShares() {
  if (state.vault === 'starting') return;
  if (state.running) {
    state.again = true;
    return;
  }
  state.running = true;
  try {
    do {
      state.again = false;
      const pending = await sharePending();
      for (const item of (pending && pending.items) || []) {
        if (!pending.vaultOpen) {
          await shareSave(item.id);
          toast(queueNotice());
        } else {
          await shareSheet(item);
        }
      }
    } while (state.again);
  } catch (error) {
    toast(tr('Share: {0}', errText(error)), 'err');
  } finally {
    state.running = false;
    state.again = false;
  }
}

// ---- Texts ----

export function pageStatusText(page, mode) {
  if (mode === 'link') return tr('Only the link and the title are saved.');
  const kind = page && page.state;
  if (kind === 'loading') return tr('Loading page…');
  if (kind === 'failed') {
    return tr('⚠ Page did not load: {0}. Save keeps the link.', page.reason ? trMessage(page.reason) : tr('unknown reason'));
  }
  if (kind === 'done') {
    if (mode === 'text') return tr('Page loaded: {0} of text.', counted(page.chars || 0, 'character', 'characters'));
    return tr('Page loaded: {0}, {1}.', counted(page.images || 0, 'image', 'images'), counted(page.tables || 0, 'table', 'tables'));
  }
  return tr('The page is not loaded yet.');
}

export function sharePreview(item) {
  const box = h('div', { class: 'share-preview' });
  if (item.url) box.append(h('div', { class: 'share-url' }, item.url));
  const text = item.text || '';
  if (text && text.trim() !== item.url) box.append(h('div', { class: 'share-text' }, text));
  if (item.hasHtml) box.append(h('div', { class: 'share-dim' }, tr('Formatted text (HTML)')));
  for (const file of item.files || []) {
    const row = h('div', { class: 'share-file' });
    if (String(file.mime || '').startsWith('image/') && file.path) {
      row.append(h('img', { class: 'share-thumb', src: localFileUrl(file.path), alt: '' }));
    }
    row.append(h('span', { class: 'share-dim' }, `${file.name ?? ''}   ${fmtSize(file.size || 0)}`));
    box.append(row);
  }
  for (const error of item.errors || []) box.append(h('div', { class: 'share-error' }, `⚠ ${error}`));
  if (item.application) box.append(h('div', { class: 'share-dim' }, tr('From {0}', String(item.application))));
  return box;
}

// ---- The sheet ----

async function defaultNotebook() {
  const status = await clipperStatus().catch(() => null);
  const wanted = String((status && status.notebook) || '').trim() || tr('Clipped');
  const lower = wanted.toLocaleLowerCase();
  const found = uiState.notebooks.find((nb) => nb.id === wanted || String(nb.name || '').toLocaleLowerCase() === lower);
  if (found) return found.id;
  if (uiState.notebooks.length) return uiState.notebooks[0].id;
  return wanted;
}

async function loadLists() {
  if (!uiState.notebooks.length) uiState.notebooks = (await notebooksList().catch(() => [])) || [];
  const notebook = await defaultNotebook();
  if (!uiState.tags.length) uiState.tags = (await tagsList().catch(() => [])) || [];
  return notebook;
}

function notebookSelect(current) {
  const select = h('select', { class: 'share-notebook' });
  if (!uiState.notebooks.some((nb) => nb.id === current)) {
    select.append(h('option', { value: current }, tr('{0} (new)', current)));
  }
  const sorted = [...uiState.notebooks].sort((a, b) => String(a.name).localeCompare(String(b.name), localeTag));
  for (const nb of sorted) select.append(h('option', { value: nb.id }, nb.name));
  select.value = current;
  return select;
}

export async function shareSheet(item) {
  const notebook = await loadLists();
  const hasLink = !!(item.page && item.page.url);
  let mode = item.mode || 'full';
  let page = item.page || { state: 'none' };
  let titleEdited = false;
  let saving = false;
  let closed = false;
  let timer = null;

  const title = h('input', { class: 'share-title', type: 'text', value: item.title || '', placeholder: tr('Title') });
  title.addEventListener('input', () => {
    titleEdited = true;
  });
  const select = notebookSelect(notebook);
  const tags = createTagField({ value: [], source: () => uiState.tags, placeholder: tr('Type to find a tag') });
  tags.el.classList.add('boxed');

  const modeButtons = [['full', tr('Full page')], ['text', tr('Text only')], ['link', tr('Link only')]].map(([value, label]) =>
    h('button', { type: 'button', class: 'share-mode', 'data-mode': value, onclick: () => chooseMode(value) }, label));
  const status = h('span', { class: 'share-status' });
  const retry = h('button', { type: 'button', class: 'btn secondary small share-retry', onclick: () => loadPage() }, tr('Retry'));
  const cancel = h('button', { type: 'button', class: 'btn secondary share-cancel', onclick: () => discard() }, tr('Cancel'));
  const save = h('button', { type: 'submit', class: 'btn share-save' }, tr('Save'));

  const body = [
    h('label', { class: 'share-label' }, tr('Title')), title,
    h('label', { class: 'share-label' }, tr('Notebook')), select,
    h('label', { class: 'share-label' }, tr('Tags')), tags.el,
  ];
  if (hasLink) {
    body.push(h('label', { class: 'share-label' }, tr('Save')), h('div', { class: 'share-modes' }, ...modeButtons),
      h('div', { class: 'share-page' }, status, retry));
  }
  body.push(sharePreview(item));

  let settle;
  const done = new Promise((resolve) => {
    settle = resolve;
  });
  const sheet = openModal({ tag: 'form', title: tr('Save to ORVIK Archive'), body, actions: [cancel, save], cancel: null, onSubmit: () => submit() });
  sheet.modal.classList.add('share-sheet');

  function close() {
    if (closed) return;
    closed = true;
    clearTimeout(timer);
    timer = null;
    if (state.pagePoller === poll) state.pagePoller = null;
    sheet.close();
    settle();
  }

  function refresh() {
    for (const button of modeButtons) button.classList.toggle('on', button.dataset.mode === mode);
    status.textContent = pageStatusText(page, mode);
    status.classList.toggle('err', mode !== 'link' && page.state === 'failed');
    status.classList.toggle('loading', mode !== 'link' && page.state === 'loading');
    retry.hidden = !(mode !== 'link' && page.state === 'failed');
    if (page.state === 'done' && page.title && !titleEdited && !item.hasSubject) title.value = page.title;
  }

  function schedule() {
    clearTimeout(timer);
    timer = null;
    if (closed || page.state !== 'loading') return;
    timer = setTimeout(poll, SHARE_POLL_MS);
  }

  async function poll() {
    if (closed) return;
    try {
      page = await sharePage(item.id);
    } catch {
      clearTimeout(timer);
      timer = null;
      return;
    }
    if (closed) return;
    refresh();
    schedule();
  }

  async function loadPage() {
    if (closed || saving) return;
    try {
      page = await shareLoadPage(item.id);
    } catch (error) {
      toast(tr('Page: {0}', errText(error)), 'err');
    }
    if (closed) return;
    refresh();
    schedule();
  }

  function chooseMode(value) {
    mode = value;
    refresh();
    if (mode !== 'link' && page.state === 'none') loadPage();
  }

  async function discard() {
    try {
      await shareDiscard(item.id);
    } catch (error) {
      toast(errText(error), 'err');
    }
    close();
  }

  async function submit() {
    if (saving || closed) return;
    saving = true;
    for (const button of [save, cancel, retry, ...modeButtons]) button.disabled = true;
    const images = hasLink && mode === 'full' && page.state === 'done' ? page.images || 0 : 0;
    save.textContent = images ? tr('Saving, {0}…', counted(images, 'image', 'images')) : tr('Saving…');
    tags.commit();
    const names = tags.items().map((tag) => tag.name);
    const typed = title.value.trim();
    const sentTitle = typed && (titleEdited || typed !== item.title) ? typed : undefined;
    try {
      const answer = await shareSave(item.id, sentTitle, select.value, names, hasLink ? mode : undefined);
      if (answer && answer.saved) {
        if (answer.pageLoading) toast(tr('Link saved. The page goes into the same note when it loads'));
      } else {
        toast(queueNotice());
      }
      close();
    } catch (error) {
      toast(tr('Cannot save: {0}', errText(error)), 'err');
      saving = false;
      save.disabled = false;
      cancel.disabled = false;
      save.textContent = tr('Save');
    }
  }

  if (hasLink) state.pagePoller = poll;
  refresh();
  schedule();
  title.focus();
  return done;
}
