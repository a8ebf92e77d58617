// The search header above the note list: the caption, the list header's buttons (Empty Trash,
// Select, Filter, Sort), the search box (field with history suggestions, scope line, Search,
// Builder, Syntax, Save search), the syntax sheet, the one-at-a-time popup menus, the list menu of
// the phone header, and the page-wide undo and redo keys. Every search started here ends as one
// query text published on the bus (`query`), which the note list loads. Its rules (scope, history,
// keys, syntax rows, sorts) are searchRules.js.
//
// Exports:
//   saveSearchAs(query)                  asks a name and saves the query (toasts report)
//   mountSearchHeader({header, sidebar, searchHost, getList}) ->
//     {element (the search bar), focusSearch(), listMenu(), showQuery(text), place(), resultsChanged()}
import { publish, subscribe, uiState } from '../core/appContext.js';
import { searchHistoryAdd, searchHistoryClear, searchHistoryList } from '../core/api.js';
import { APP_VERSION } from '../core/appLogo.js';
import { SEP, showContextMenu } from '../core/contextMenu.js';
import { tr, trKey } from '../core/i18n.js';
import { comboLabel, settings } from '../core/settings.js';
import { askText, errText, h, isMobile, onMobileChange, store, toast } from '../core/uiHelpers.js';
import { markTime, TIMING } from '../core/timingMarks.js';
import { isEditableTarget, undoStack } from '../core/undoStack.js';
import { emptyTrash } from './emptyTrash.js';
import { QUICK_FILTERS } from './listTitle.js';
import { emptySecureNotebookTrash } from '../locks/notebookDialogs.js';
import { exportResults } from './resultsExport.js';
import { saveNamedSearch, toggleSearchBuilder } from './searchBuilder.js';
import {
  HISTORY_LIMIT, SORTS, SYNTAX_ROWS, composeQuery, historySuggestions, parseScope, popupLeft, rememberQuery, undoKeyAction,
} from './searchRules.js';
import { lockNotebook } from '../locks/secureSessions.js';
import { buildSecureView, parseSecureView } from '../locks/secureViews.js';

const BLUR_CLOSE_MS = 150;
const POPUP_GAP = 4;
const SHEET_WIDTH = 520;
const SHEET_MIN_HEIGHT = 160;
const EDGE = 8;

const SCOPE_TEXTS = {
  notebook: { label: trKey('In notebook: {0}'), placeholder: trKey('Search in this notebook') },
  stack: { label: trKey('In stack: {0}'), placeholder: trKey('Search in this stack') },
  tag: { label: trKey('With tag: {0}'), placeholder: trKey('Search in notes with this tag') },
  secure: { label: trKey('In notebook: {0}'), placeholder: trKey('Search in this notebook') },
};

const secureNotebookOf = (view) => (view ? (uiState.secure || []).find((nb) => nb.id === view.id) || null : null);

// The scope of an encrypted notebook's view: its query without the text, and its label.
function secureScope(view) {
  const notebook = secureNotebookOf(view);
  let label = tr('In notebook: {0}', notebook && notebook.name ? notebook.name : tr('Encrypted notebook'));
  if (view.trash) label += ` · ${tr('Trash')}`;
  if (view.tag) label += ` · #${view.tag}`;
  return { kind: 'secure', view, label, prefix: buildSecureView({ id: view.id, trash: view.trash, tag: view.tag }), rest: view.text };
}

const LONG_PLACEHOLDER = trKey('Search: tag:travel "exact phrase" created:month -todo:true');

// ---- Undo and redo keys, once per page ----

let undoKeysInstalled = false;

function installUndoKeys() {
  if (undoKeysInstalled) return;
  undoKeysInstalled = true;
  window.addEventListener('keydown', (event) => {
    const action = undoKeyAction(event);
    if (!action) return;
    if (isEditableTarget(event.target) || isEditableTarget(document.activeElement)) return;
    if (document.querySelector('.modal-overlay, .sb-overlay')) return;
    const can = action === 'undo' ? undoStack.canUndo : undoStack.canRedo;
    if (!can && !undoStack.isBusy) return;
    event.preventDefault();
    event.stopPropagation();
    if (action === 'undo') undoStack.undo();
    else undoStack.redo();
  }, true);
}

function undoItems() {
  const blocked = undoStack.isBusy;
  const undoLabel = undoStack.undoLabel;
  const redoLabel = undoStack.redoLabel;
  return [
    { label: undoLabel ? tr('Undo {0}', undoLabel) : tr('Undo'), disabled: blocked || !undoStack.canUndo, run: () => undoStack.undo() },
    { label: redoLabel ? tr('Redo {0}', redoLabel) : tr('Redo'), disabled: blocked || !undoStack.canRedo, run: () => undoStack.redo() },
  ];
}

// ---- Save search ----

export async function saveSearchAs(query) {
  const q = String(query ?? '').trim();
  if (!q) {
    toast(tr('Type a query first'), 'err');
    return;
  }
  const name = await askText(tr('Save search as'), q);
  if (!name) return;
  try {
    await saveNamedSearch(name, q);
  } catch (error) {
    toast(errText(error), 'err');
  }
}

// ---- The header ----

export function mountSearchHeader({ header, sidebar, searchHost = null, getList, getSelection = () => null }) {
  const state = {
    prefix: '',
    scope: null,
    history: [],
    suggestions: [],
    active: -1,
    popup: null, // {element, button}
    blurTimer: null,
  };

  // Field, suggestions, scope line.
  const field = h('input', {
    type: 'search', class: 'field query-input', autocomplete: 'off', spellcheck: false, enterkeyhint: 'search',
  });
  const hist = h('div', { class: 'search-hist', hidden: true });
  const scopeName = h('span', { class: 'search-scope-name' });
  const scopeLine = h('div', { class: 'search-scope', hidden: true }, scopeName,
    h('button', { type: 'button', class: 'search-scope-x', title: tr('Search all notes'), 'data-noicon': true, onclick: () => dropScope() }, '×'));

  const builderButton = h('button', { type: 'button', class: 'btn secondary small sb-open', onclick: () => openBuilder() }, tr('Builder'));
  const searchRow = h('form', { class: 'search-row', onsubmit: (e) => { e.preventDefault(); submit(); } },
    field,
    h('button', { type: 'submit', class: 'btn small', title: tr('Search (Enter)') }, tr('Search')),
    builderButton);
  const syntaxButton = h('button', { type: 'button', class: 'btn secondary small syntax-btn', title: tr('Query syntax'), onclick: () => toggleSheet() }, tr('Syntax'));
  const saveButton = h('button', { type: 'button', class: 'btn secondary small', title: tr('Save this search'), onclick: () => saveSearchAs(queryInForce()) }, tr('Save search'));
  const exportButton = h('button', { type: 'button', class: 'btn secondary small export-results', title: tr('Export results'), onclick: () => exportResults(getList()) }, tr('Export results'));
  const secondRow = h('div', { class: 'search-row2' }, syntaxButton, saveButton, exportButton);
  const sheet = buildSheet();
  const box = h('div', { class: 'search-box' }, scopeLine, searchRow, secondRow, hist, sheet);

  // Phone header search area: clear and More.
  const clearButton = h('button', { type: 'button', class: 'search-clear', title: tr('Clear'), 'data-noicon': true, hidden: true }, '×');
  const moreButton = h('button', { type: 'button', class: 'search-more menu-btn-like', title: tr('More actions'), 'data-noicon': true }, '⋯');
  const hdrRow = h('div', { class: 'hdr-search-row' }, clearButton, moreButton);

  // List header buttons.
  const emptyTrashButton = h('button', { type: 'button', class: 'btn secondary small empty-trash', 'data-noicon': true, title: tr('Delete every note in Trash (⌘⇧⌫)'), hidden: true, onclick: () => emptyTrash() }, tr('Empty Trash'));
  const selectButton = h('button', { type: 'button', class: 'btn secondary small list-select', 'data-noicon': true, title: tr('Select several notes'), onclick: () => enterSelection() }, tr('Select'));
  const filterButton = h('button', { type: 'button', class: 'btn secondary small list-filter', 'data-noicon': true }, tr('Filter'));
  const sortButton = h('button', { type: 'button', class: 'btn secondary small list-sort', 'data-noicon': true }, tr('Sort'));
  filterButton.addEventListener('click', () => togglePopup(filterButton, filterItems()));
  sortButton.addEventListener('click', () => togglePopup(sortButton, sortItems()));
  moreButton.addEventListener('click', () => togglePopup(moreButton, moreItems()));
  const secureTrashButton = h('button', { type: 'button', class: 'btn secondary small secure-empty-trash', 'data-noicon': true, title: tr("Delete every note in this notebook's Trash"), hidden: true, onclick: () => runOnSecure(emptySecureNotebookTrash) }, tr('Empty Trash'));
  const lockButton = h('button', { type: 'button', class: 'btn secondary small secure-lock', title: tr('Forget the password of this notebook now'), hidden: true, onclick: () => runOnSecure((nb) => lockNotebook(nb.id)) }, tr('Lock now'));
  header.append(emptyTrashButton, secureTrashButton, lockButton, selectButton, filterButton, sortButton);

  const caption = h('div', { class: 'app-caption' }, tr('ORVIK Archive {0}', APP_VERSION.replace(/^v/, '')));
  const bar = h('div', { class: 'search-bar' }, caption, header, box);

  // ---- Query in force and the scope ----

  function queryInForce() {
    return composeQuery(state.prefix, field.value);
  }

  const inSecureView = () => !!state.scope && state.scope.kind === 'secure';

  function runOnSecure(action) {
    const notebook = secureNotebookOf(inSecureView() ? state.scope.view : null);
    if (notebook) action(notebook);
  }

  // The encrypted notebook's own buttons follow its view and its open state.
  function showSecureButtons() {
    const view = inSecureView() ? state.scope.view : null;
    const notebook = secureNotebookOf(view);
    const open = !!(notebook && notebook.open);
    lockButton.hidden = !open;
    secureTrashButton.hidden = !open || !view.trash;
    secondRow.classList.toggle('in-secure', !!view);
    builderButton.hidden = !!view;
    saveButton.hidden = !!view;
    exportButton.hidden = !!view;
  }

  function placeholder() {
    if (state.scope) return tr(SCOPE_TEXTS[state.scope.kind].placeholder);
    return isMobile() || searchHost ? tr('Search') : tr(LONG_PLACEHOLDER);
  }

  // Called before the list takes the query over, so it reads the query from its argument.
  function showQuery(text, advanced = false) {
    const view = advanced ? null : parseSecureView(text);
    const scope = view ? secureScope(view) : parseScope(text);
    state.scope = scope;
    state.prefix = scope ? scope.prefix : '';
    field.value = scope ? scope.rest : String(text ?? '').trim();
    scopeLine.hidden = !scope;
    const label = !scope ? '' : view ? scope.label : tr(SCOPE_TEXTS[scope.kind].label, scope.value);
    scopeName.textContent = label;
    scopeName.title = label;
    field.placeholder = placeholder();
    clearButton.hidden = !field.value;
    emptyTrashButton.hidden = advanced || String(text ?? '').trim() !== 'trash:true';
    showSecureButtons();
  }

  function dropScope() {
    const q = inSecureView() ? '' : String(field.value).trim();
    showQuery(q);
    publish('query', q);
    field.focus();
  }

  function submit() {
    closeSuggestions();
    const wasEmpty = !String(field.value).trim();
    publish('query', queryInForce());
    if (isMobile()) field.blur();
    else if (wasEmpty && state.scope) field.focus();
  }

  // ---- History suggestions ----

  function updateSuggestions() {
    state.suggestions = inSecureView() ? [] : historySuggestions(state.history, field.value);
    state.active = -1;
    drawSuggestions();
  }

  function drawSuggestions() {
    hist.replaceChildren(...state.suggestions.map((q, i) => {
      const forget = h('button', { type: 'button', class: 'hist-x', title: tr('Forget this query'), 'data-noicon': true }, '×');
      forget.addEventListener('mousedown', (e) => e.preventDefault());
      forget.addEventListener('click', (e) => {
        e.stopPropagation();
        forgetQuery(q);
      });
      const row = h('div', { class: `hist-row${i === state.active ? ' active' : ''}` }, h('span', { class: 'hist-q' }, q), forget);
      row.addEventListener('mousedown', (e) => e.preventDefault());
      row.addEventListener('click', () => pickSuggestion(q));
      return row;
    }));
    hist.hidden = !state.suggestions.length || document.activeElement !== field;
    if (!hist.hidden && hist.parentElement === document.body) placeFloating(hist, 8);
  }

  function closeSuggestions() {
    state.suggestions = [];
    state.active = -1;
    hist.hidden = true;
  }

  function pickSuggestion(q) {
    field.value = q;
    closeSuggestions();
    showQuery(q);
    publish('query', q);
  }

  function forgetQuery(q) {
    const low = q.toLowerCase();
    state.history = state.history.filter((e) => e.toLowerCase() !== low);
    searchHistoryClear(q).catch(() => {});
    updateSuggestions();
  }

  function recordQuery(text) {
    const q = String(text ?? '').trim();
    if (!q || parseSecureView(q)) return;
    state.history = rememberQuery(state.history, q);
    searchHistoryAdd(q).catch(() => {});
  }

  searchHistoryList(HISTORY_LIMIT).then(
    (entries) => {
      const loaded = (Array.isArray(entries) ? entries : []).map((e) => String((e && e.q) ?? '')).filter(Boolean);
      // Queries recorded while the list was on its way stay in front.
      const merged = [...state.history];
      for (const q of loaded) if (!merged.some((m) => m.toLowerCase() === q.toLowerCase())) merged.push(q);
      state.history = merged.slice(0, HISTORY_LIMIT);
    },
    () => {},
  );

  // ---- Field keys ----

  field.addEventListener('keydown', (event) => {
    const open = !hist.hidden && state.suggestions.length > 0;
    if (open && (event.key === 'ArrowDown' || event.key === 'ArrowUp')) {
      event.preventDefault();
      const n = state.suggestions.length;
      if (event.key === 'ArrowDown') state.active = state.active < 0 ? 0 : (state.active + 1) % n;
      else state.active = state.active < 0 ? n - 1 : (state.active - 1 + n) % n;
      drawSuggestions();
      return;
    }
    if (event.key === 'Enter' && !event.isComposing) {
      markTime(TIMING.searchEnter);
      event.preventDefault();
      if (open && state.active >= 0) pickSuggestion(state.suggestions[state.active]);
      else submit();
      return;
    }
    if (event.key === 'Escape') {
      if (open) closeSuggestions();
      else hideSheet();
      return;
    }
    if (event.key === 'ArrowDown' && !event.altKey) {
      event.preventDefault();
      publish('moveInList', 1);
    }
  });
  field.addEventListener('input', () => {
    clearButton.hidden = !field.value;
    updateSuggestions();
  });
  field.addEventListener('focus', () => {
    clearTimeout(state.blurTimer);
    if (isMobile()) document.body.classList.add('search-open');
    updateSuggestions();
  });
  field.addEventListener('blur', () => {
    clearTimeout(state.blurTimer);
    state.blurTimer = setTimeout(() => {
      closeSuggestions();
      document.body.classList.remove('search-open');
    }, BLUR_CLOSE_MS);
  });
  clearButton.addEventListener('mousedown', (e) => e.preventDefault());
  clearButton.addEventListener('click', () => {
    field.value = '';
    clearButton.hidden = true;
    updateSuggestions();
    const scopeOnly = composeQuery(state.prefix, '');
    if (scopeOnly !== String(uiState.query ?? '').trim() || uiState.advanced) publish('query', scopeOnly);
  });

  // ---- Syntax sheet ----

  function buildSheet() {
    const rows = SYNTAX_ROWS.map(([example, explanation]) => {
      const row = h('tr', { class: 'cs-row' }, h('td', { class: 'cs-ex' }, h('code', null, example)), h('td', { class: 'cs-what' }, tr(explanation)));
      row.addEventListener('click', () => {
        const first = example.split('  ')[0];
        field.value = [field.value.replace(/\s+$/u, ''), first].filter(Boolean).join(' ');
        clearButton.hidden = !field.value;
        field.focus();
      });
      return row;
    });
    return h('div', { class: 'cheatsheet', hidden: true },
      h('div', { class: 'cs-title' }, tr('Query syntax. Space means AND. Click a row to append it.')),
      h('table', { class: 'cs-table' }, h('tbody', null, ...rows)));
  }

  function hideSheet() {
    sheet.hidden = true;
  }

  function toggleSheet() {
    if (!sheet.hidden) {
      hideSheet();
      return;
    }
    sheet.hidden = false;
    placeSheet();
  }

  function placeSheet() {
    if (sheet.hidden) return;
    const width = Math.min(SHEET_WIDTH, window.innerWidth - 2 * EDGE);
    sheet.style.width = `${width}px`;
    sheet.style.position = 'fixed';
    if (box.classList.contains('docked')) {
      const rect = box.getBoundingClientRect();
      const left = Math.max(EDGE, Math.min(rect.left + EDGE, window.innerWidth - width - EDGE));
      const bottom = rect.top - 4;
      sheet.style.left = `${left}px`;
      sheet.style.top = '';
      sheet.style.bottom = `${window.innerHeight - bottom}px`;
      sheet.style.maxHeight = `${Math.max(SHEET_MIN_HEIGHT, bottom - EDGE)}px`;
      return;
    }
    const anchor = field.getBoundingClientRect();
    const top = anchor.bottom + 4;
    const left = Math.max(EDGE, Math.min(anchor.left, window.innerWidth - width - EDGE));
    sheet.style.left = `${left}px`;
    sheet.style.bottom = '';
    sheet.style.top = `${top}px`;
    sheet.style.maxHeight = `${Math.max(SHEET_MIN_HEIGHT, window.innerHeight - top - EDGE)}px`;
  }

  function placeFloating(element, gap) {
    const area = document.querySelector('.hdr-search');
    if (!area) return;
    const rect = area.getBoundingClientRect();
    element.style.position = 'fixed';
    element.style.top = `${rect.bottom + gap}px`;
    element.style.left = `${Math.max(EDGE, rect.left)}px`;
    element.style.width = `${Math.max(200, rect.width)}px`;
  }

  window.addEventListener('resize', () => placeSheet());

  // ---- Popup menus ----

  function closePopup() {
    if (!state.popup) return;
    state.popup.element.remove();
    state.popup = null;
  }

  function togglePopup(button, items) {
    const same = state.popup && state.popup.button === button;
    closePopup();
    if (same) return;
    const menu = h('div', { class: 'menu' }, ...items.map((item) => {
      if (item.sep) return h('div', { class: 'menu-sep' });
      const el = h('button', { type: 'button', class: `menu-item${item.active ? ' active' : ''}`, disabled: !!item.disabled, 'data-noicon': true },
        item.active ? `✓ ${item.label}` : item.label);
      el.addEventListener('click', () => {
        closePopup();
        item.run();
      });
      return el;
    }));
    const element = h('div', { class: 'tb-pop' }, menu);
    const rect = button.getBoundingClientRect();
    element.style.top = `${rect.bottom + POPUP_GAP}px`;
    element.style.left = `${popupLeft(rect.left, window.innerWidth)}px`;
    document.body.append(element);
    state.popup = { element, button };
  }

  const MENU_BUTTONS = [filterButton, sortButton, moreButton];
  document.addEventListener('mousedown', (event) => {
    const target = event.target;
    if (state.popup && !state.popup.element.contains(target) && !MENU_BUTTONS.some((b) => b.contains(target))) closePopup();
    if (!sheet.hidden && !sheet.contains(target) && !(target.closest && target.closest('.syntax-btn'))) hideSheet();
  }, true);

  function secureFilterItems(view) {
    const list = getList();
    const tags = list && list.secureTagsOf ? [...list.secureTagsOf(view.id)] : [];
    tags.sort((a, b) => String(a.name).localeCompare(String(b.name)));
    const text = String(field.value).trim();
    const pick = (trash, tag) => () => publish('query', buildSecureView({ id: view.id, trash, tag, text }));
    return [
      { label: tr('All notes'), active: !view.trash && !view.tag, run: pick(false, null) },
      { label: tr('Trash'), active: view.trash && !view.tag, run: pick(true, null) },
      ...tags.map((tag) => ({ label: `#${tag.name}`, active: view.tag === tag.name, run: pick(view.trash, tag.name) })),
    ];
  }

  function filterItems() {
    if (inSecureView()) return secureFilterItems(state.scope.view);
    const q = String(uiState.query ?? '').trim();
    return QUICK_FILTERS.map((f) => ({
      label: tr(f.label),
      active: !uiState.advanced && f.query === q,
      run: () => publish('query', f.query),
    }));
  }

  function reloadKeepingSelection() {
    const list = getList();
    if (list) list.fullLoad(true);
  }

  function sortItems() {
    const items = SORTS.filter((s) => !(inSecureView() && s.value === 'relevance')).map((s) => ({
      label: tr(s.label),
      active: uiState.sort === s.value,
      run: () => {
        uiState.sort = s.value;
        store.set('sort', s.value);
        reloadKeepingSelection();
      },
    }));
    const direction = (desc, label) => ({
      label: tr(label),
      active: uiState.desc === desc,
      run: () => {
        uiState.desc = desc;
        store.set('desc', desc ? '1' : '0');
        reloadKeepingSelection();
      },
    });
    return [...items, SEP, direction(true, trKey('Newest first')), direction(false, trKey('Oldest first'))];
  }

  function moreItems() {
    if (inSecureView()) return undoItems();
    const list = getList();
    return [
      ...undoItems(),
      SEP,
      { label: tr('Builder'), run: () => openBuilder() },
      { label: tr('Syntax'), run: () => toggleSheet() },
      { label: tr('Save search'), run: () => saveSearchAs(queryInForce()) },
      { label: tr('Export results'), disabled: !(list && list.total > 0), run: () => exportResults(list) },
    ];
  }

  function openBuilder() {
    if (inSecureView()) return;
    toggleSearchBuilder(queryInForce());
  }

  function enterSelection() {
    const list = getList();
    if (!list || !list.total) return;
    const selection = getSelection();
    if (selection) {
      selection.enter();
      return;
    }
    list.selecting = true;
    list.el.classList.add('selecting');
    list.vlist.rerender();
  }

  // ---- List menu (phone header and the shell) ----

  function listMenu() {
    const list = getList();
    const results = !!(list && list.total > 0);
    const phone = isMobile();
    const q = String(uiState.query ?? '').trim();
    const items = [];
    if (phone) items.push({ label: tr('Select'), disabled: !results, run: () => enterSelection() });
    items.push({
      label: tr('Select all'),
      disabled: !results,
      run: () => {
        if (phone) enterSelection();
        const selection = getSelection();
        if (selection) selection.selectAll();
        else if (list && list.engine && typeof list.engine.selectAll === 'function') list.engine.selectAll();
      },
    });
    items.push(...undoItems(), SEP);
    items.push({ label: tr('Sort'), submenu: () => sortItems().map(menuItemOf) });
    items.push({ label: tr('Filter'), submenu: () => filterItems().map(menuItemOf) });
    items.push(SEP);
    const secure = inSecureView();
    items.push({ label: tr('Search builder'), disabled: secure, run: () => openBuilder() });
    items.push({ label: tr('Save search'), disabled: !q || secure, run: () => saveSearchAs(q) });
    items.push({ label: tr('Export results'), disabled: !results || secure, run: () => exportResults(list) });
    if (q === 'trash:true' && !uiState.advanced) {
      items.push(SEP, { label: tr('Empty Trash'), disabled: !results, run: () => emptyTrash() });
    } else if (secure && state.scope.view.trash) {
      items.push(SEP, { label: tr('Empty Trash'), disabled: !results, run: () => runOnSecure(emptySecureNotebookTrash) });
    }
    return items;
  }

  function menuItemOf(item) {
    if (item.sep) return item;
    return { label: item.active ? `✓ ${item.label}` : item.label, run: item.run };
  }

  // ---- Placement ----

  function place() {
    const phone = isMobile();
    const area = document.querySelector('.hdr-search');
    const hadSheet = !sheet.hidden;
    if (phone && area) {
      area.replaceChildren(field, hdrRow);
      document.body.append(hist, sheet);
      header.after(scopeLine);
      box.classList.add('fieldless');
      box.classList.remove('docked');
      bar.classList.remove('head-only');
      bar.append(box);
    } else {
      if (area && area.contains(field)) area.replaceChildren();
      searchRow.prepend(field);
      box.prepend(scopeLine);
      box.append(hist, sheet);
      box.classList.remove('fieldless');
      const docked = !searchHost && !phone && !!sidebar && !document.body.classList.contains('sidebar-collapsed');
      box.classList.toggle('docked', docked);
      bar.classList.toggle('head-only', docked);
      if (docked) sidebar.append(box);
      else (searchHost || bar).append(box);
    }
    for (const el of [hist]) {
      el.style.position = '';
      el.style.top = '';
      el.style.left = '';
      el.style.width = '';
    }
    if (hadSheet) hideSheet();
    field.placeholder = placeholder();
  }

  // ---- The header's Menu button ----

  const menuButton = document.querySelector('.header .menu-btn');
  if (menuButton) {
    menuButton.addEventListener('click', () => {
      const rect = menuButton.getBoundingClientRect();
      showContextMenu(rect.left, rect.bottom + POPUP_GAP, listMenu());
    });
  }

  // ---- Topics ----

  const showMeta = () => {
    const modes = uiState.syncModes;
    const catalog = !!modes && (modes.default === 'catalog' || Object.values(modes.modes || {}).includes('catalog'));
    field.title = catalog ? tr('Notes marked "not downloaded" are searched by title and summary only: their full text is not on this device.') : '';
    builderButton.title = tr('Search builder ({0})', comboLabel(settings.keys && settings.keys.builder));
  };
  subscribe('query', (text) => {
    showQuery(text);
    recordQuery(text);
  });
  subscribe('advanced', (detail) => showQuery((detail && detail.text) ?? '', true));
  subscribe('focusSearch', () => {
    field.focus();
    field.select();
  });
  subscribe('builder', () => openBuilder());
  subscribe('secure', () => {
    if (inSecureView()) showQuery(uiState.query);
  });
  subscribe('meta', showMeta);
  subscribe('settings', showMeta);
  subscribe('layout', () => place());
  onMobileChange(() => place());
  installUndoKeys();

  // "/" outside fields focuses the search field.
  window.addEventListener('keydown', (event) => {
    if (event.key !== '/' || event.metaKey || event.ctrlKey || event.altKey) return;
    if (isEditableTarget(event.target) || document.querySelector('.modal-overlay, .sb-overlay')) return;
    event.preventDefault();
    field.focus();
    field.select();
  });

  showQuery(uiState.query, !!uiState.advanced);
  showMeta();
  place();

  return {
    element: bar,
    focusSearch() {
      field.focus();
      field.select();
    },
    listMenu,
    showQuery,
    place,
    // Export results needs results.
    resultsChanged() {
      const list = getList();
      exportButton.disabled = !(list && list.total > 0);
    },
  };
}
