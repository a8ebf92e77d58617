// The library's part of the main window: the layout hands it the list column, the sidebar and
// options, and it builds the search header (searchHeader.js) with the list header (title and
// count), the notes above the list, the bulk selection bar, the note list with its gestures and its
// surroundings (newNotes.js).
//
// Exports:
//   mountLibraryView(listColumn, sidebar, options) -> {focusSearch(), listMenu(), newNote(), list, selection}
//     selection: the selection controls of bulkBar.js (enter, leave, selectAll, merge, the bar)
//     options: searchHost (an element that hosts the search box instead of the sidebar),
//              folderImportDialog (paths -> null | {mode, files, title}: the folder import's
//              choice for files dropped or opened; none offered when absent),
//              rebuildStatus ({get() -> {active}, subscribe(fn) -> unsubscribe}: the index
//              rebuild tracker whose state the count label reads; core/indexRebuildStatus.js
//              unless given)
//
// The list starts empty; the first `query` topic loads it.
import { subscribe, uiState } from '../core/appContext.js';
import { searchNotes } from '../core/api.js';
import { tr } from '../core/i18n.js';
import { h, isMobile, onMobileChange } from '../core/uiHelpers.js';
import { rebuildState, subscribeRebuild } from '../core/indexRebuildStatus.js';
import { notebookOfQuery, openLockedNotebookOfQuery } from './lockedViewHelpers.js';
import { removeNotebookEncryption } from '../locks/legacyDecrypt.js';
import { createSelectionControls } from './bulkBar.js';
import { attachGestures } from './listGestures.js';
import { mountNewNotes } from './newNotes.js';
import { createNoteList } from './noteList.js';
import { phoneEmptyState } from './phoneEmptyState.js';
import { unlockForm } from '../locks/notebookDialogs.js';
import { listTitle } from './listTitle.js';
import { mountSearchHeader } from './searchHeader.js';
import { parseSecureView } from '../locks/secureViews.js';

export function mountLibraryView(listColumn, sidebar, options = {}) {
  const titleEl = h('span', { class: 'list-title' });
  const countEl = h('span', { class: 'list-count' });
  const header = h('div', { class: 'list-header' }, titleEl, countEl);
  const noteEl = h('div', { class: 'list-note', hidden: true });
  const scroller = h('div', { class: 'note-list', role: 'list' });

  const showTitle = () => {
    const { text, tooltip } = listTitle(uiState);
    titleEl.textContent = text;
    titleEl.title = tooltip;
    showLegacyNote();
  };

  let list = null;
  const context = () => ({
    mobile: isMobile(),
    loaded: !!(list && list.loaded),
    metaLoaded: !!uiState.metaLoaded,
    total: list ? list.total : 0,
    query: uiState.query,
    advanced: !!uiState.advanced,
    notebookNotes: (uiState.notebooks || []).reduce((sum, nb) => sum + (Number(nb && nb.count) || 0), 0),
    secureNotebooks: (uiState.secure || []).length,
    nbEmpty: emptyNotebookQuery(),
  });
  const empty = phoneEmptyState({
    ctx: context,
    // "No notes yet" stands in place of the list.
    onToggle: (shown) => {
      scroller.hidden = shown;
      header.classList.toggle('is-empty', shown);
    },
    trashTotal: () => searchNotes('trash:true', uiState.sort, uiState.desc, 0, 1).then((answer) => Number(answer && answer.total) || 0),
  });

  const getList = () => list;
  let controls = null;
  const search = mountSearchHeader({ header, sidebar, searchHost: options.searchHost || null, getList, getSelection: () => controls });
  const surroundings = mountNewNotes({ getList, folderImportDialog: options.folderImportDialog || null });
  const secureLock = h('div', { class: 'secure-box', hidden: true });
  // A notebook locked with an earlier version's encryption, whose lock is open: offer to remove it.
  const legacyNote = h('div', { class: 'list-legacy-note', hidden: true });
  const showLegacyNote = () => {
    const notebook = uiState.advanced ? null : openLockedNotebookOfQuery(uiState.query, uiState.notebooks);
    legacyNote.hidden = !notebook;
    legacyNote.replaceChildren(...(notebook ? [
      tr('This notebook uses the encryption of an earlier version. '),
      h('button', { type: 'button', class: 'btn secondary small', onclick: () => removeNotebookEncryption(notebook) }, tr('Remove encryption from this notebook')),
    ] : []));
  };
  const pane = h('div', { class: 'list-pane' }, search.element, legacyNote, surroundings.syncNote, noteEl, empty.element, secureLock, scroller,
    surroundings.deskRobot, surroundings.phoneActions, surroundings.fab);
  listColumn.replaceChildren(pane);

  list = createNoteList(scroller, {
    countEl,
    noteEl,
    onLoad: showTitle,
    onLoaded: () => {
      surroundings.listLoaded();
      search.resultsChanged();
    },
    rebuildStatus: options.rebuildStatus || { get: rebuildState, subscribe: subscribeRebuild },
    emptyState: empty,
  });
  controls = createSelectionControls(list);
  attachGestures(list, controls);
  pane.insertBefore(controls.bar, scroller);
  onMobileChange(() => controls.redraw());
  subscribe('meta', () => {
    showTitle();
    empty.evaluate();
  });
  subscribe('secure', () => {
    showTitle();
    empty.evaluate();
    showSecureLock();
  });
  subscribe('query', () => showSecureLock());

  // A closed encrypted notebook in view: its unlock form stands in place of the list.
  let lockedFor = null;
  function showSecureLock() {
    const view = uiState.advanced ? null : parseSecureView(uiState.query);
    const notebook = view ? (uiState.secure || []).find((nb) => nb.id === view.id) : null;
    const closed = !!notebook && !notebook.open;
    if (closed && lockedFor === notebook.id) return;
    lockedFor = closed ? notebook.id : null;
    secureLock.replaceChildren(...(closed ? [unlockForm({ notebook, focus: !isMobile() }).element] : []));
    secureLock.hidden = !closed;
    for (const el of [scroller, header, search.element]) el.classList.toggle('secure-closed', closed);
    search.element.classList.toggle('secure-scope', !!view);
  }
  showTitle();
  showSecureLock();

  surroundings.evaluate();

  return {
    list,
    selection: controls,
    focusSearch: search.focusSearch,
    listMenu: search.listMenu,
    newNote: surroundings.newNote,
  };
}

function emptyNotebookQuery() {
  const notebook = notebookOfQuery(uiState.query, uiState.notebooks);
  return !!notebook && Number(notebook.count) === 0;
}
