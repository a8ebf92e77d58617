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
//              rebuild tracker whose state the count label reads; settings/indexRebuildStatus.js
//              unless given)
//   QUICK_FILTERS      [{label, query}] the Filter menu's queries, whose labels also title the list
//   listTitle(state)   {text, tooltip} of the list for {query, advanced, searches}
//
// The list starts empty; the first `query` topic loads it.
import { subscribe, uiState } from '../core/appContext.js';
import { searchNotes } from '../core/api.js';
import { plural, tr, trKey } from '../core/i18n.js';
import { h, isMobile, onMobileChange } from '../core/uiHelpers.js';
import { rebuildState, subscribeRebuild } from '../settings/indexRebuildStatus.js';
import { notebookOfQuery, openLockedNotebookOfQuery } from './lockedViewHelpers.js';
import { removeNotebookEncryption } from '../settings/legacyDecrypt.js';
import { createSelectionControls } from './bulkBar.js';
import { attachGestures } from './listGestures.js';
import { mountNewNotes } from './newNotes.js';
import { createNoteList } from './noteList.js';
import { phoneEmptyState } from './phoneEmptyState.js';
import { unlockForm } from './notebookDialogs.js';
import { mountSearchHeader } from './searchHeader.js';
import { parseSecureView } from './secureViews.js';

export const QUICK_FILTERS = Object.freeze([
  { label: trKey('All notes'), query: '' },
  { label: trKey('Updated this week'), query: 'updated:week' },
  { label: trKey('Created this month'), query: 'created:month' },
  { label: trKey('With images'), query: 'resource:image/*' },
  { label: trKey('With PDFs'), query: 'resource:application/pdf' },
  { label: trKey('Web clips'), query: 'source:webclip' },
  { label: trKey('Open checkboxes'), query: 'todo:false' },
  { label: trKey('Encrypted fragments'), query: 'encryption:' },
  { label: trKey('Trash'), query: 'trash:true' },
]);

const SCOPE_QUERY = /^(notebook|stack|tag):(?:"((?:[^"]|"")*)"|([^\s"]+))$/i;

export function listTitle({ query, advanced, searches, secure }) {
  if (advanced) {
    const rows = (advanced.rows || []).filter((row) => row && String(row.value ?? '').trim() !== '').length;
    const word = plural(rows, 'condition', 'conditions');
    const tooltip = advanced.logic === 'or' ? tr('{0} {1}, any of them', rows, word) : tr('{0} {1}, all of them', rows, word);
    return { text: tr('Builder results'), tooltip };
  }
  const q = String(query ?? '').trim();
  const view = parseSecureView(q);
  if (view) {
    const notebook = (secure || []).find((nb) => nb.id === view.id);
    const name = notebook && notebook.name ? notebook.name : tr('Encrypted notebook');
    return { text: name, tooltip: name };
  }
  const tooltip = q || tr('All notes');
  if (!q) return { text: tr('All notes'), tooltip };
  if (q === 'trash:true') return { text: tr('Trash'), tooltip };
  const saved = (searches || []).find((s) => s && String(s.query ?? '').trim() === q);
  if (saved) return { text: String(saved.name), tooltip };
  const scope = SCOPE_QUERY.exec(q);
  if (scope) {
    const value = scope[2] !== undefined ? scope[2].replace(/""/g, '"') : scope[3];
    return { text: scope[1].toLowerCase() === 'tag' ? `#${value}` : value, tooltip };
  }
  const quick = QUICK_FILTERS.find((f) => f.query === q);
  if (quick) return { text: tr(quick.label), tooltip };
  return { text: tr('Search results'), tooltip };
}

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
