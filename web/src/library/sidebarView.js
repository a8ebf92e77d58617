// The sidebar: All notes, favorites, notebooks by stack, the tag tree, saved searches, Trash and
// the encrypted notebooks, with counts, a filter, context menus, double-click renames and drops.
// Built once by the layout with its `aside.sidebar`; lives as long as the page. The rows are the
// plain records of sidebarRows.js; only the visible ones exist as elements. Its top holds the
// action row (New note, Import folder in the shell, Duplicates, Auto tags) and the filter; the
// topic `tagCleanup` opens Tag cleanup.
//
// Exports: mountSidebar(aside), CLOSED_KEY, OVERSCAN
import { inShell, searchDelete } from '../core/api.js';
import { getDragPayload, publish, reloadMeta, subscribe, syncModeOf, uiState } from '../core/appContext.js';
import { iconElement } from '../core/buttonIcons.js';
import { SEP, showContextMenu } from '../core/contextMenu.js';
import { tr } from '../core/i18n.js';
import { sidebarRowHeight } from '../core/settings.js';
import { errText, fmtCount, h, isMobile, onMobileChange, probeHeight, store, toast } from '../core/uiHelpers.js';
import { chooseImportFolder } from './importFolderDialog.js';
import { emptyTrash } from './emptyTrash.js';
import {
  findDuplicates, moveIntoSecure, moveNotesToNotebook, moveOutOfSecure, tagsFromText,
} from './bulkNoteActions.js';
import { deleteNotebook, moveToStack, newNotebook, renameNotebook, renameStack } from './notebookActions.js';
import { deleteSearch, renameSearch } from './searchActions.js';
import { deleteTag, openTagCleanup, renameTag } from './tagActions.js';
import { favoriteItem, removeFavorite, reorderFavorite } from './favoritesActions.js';
import { buildRows, dropTarget, kindName, parseIdList, tagTree } from './sidebarRows.js';
import { changeSecurePassword, deleteSecureNotebook, renameSecureNotebook } from '../locks/notebookDialogs.js';
import { lockNotebook } from '../locks/secureSessions.js';
import { SECURE_NOTES_TYPE, buildSecureView, parseSecureView } from '../locks/secureViews.js';
import { notebookSyncMode } from './notebookSyncMode.js';
import { VirtualList } from './virtualList.js';

export const CLOSED_KEY = 'sidebar.closed';
export const OVERSCAN = 10;
const RULE_HEIGHT = 14;
const FAVORITE_TYPE = 'application/x-t4vlen-favorite';
const NOTES_TYPE = 'application/x-t4vlen-notes';
const SECTION_ICONS = { favorites: 'star', notebooks: 'book', tags: 'tag', searches: 'search' };

function storedClosed() {
  try {
    const value = JSON.parse(store.get(CLOSED_KEY) || '[]');
    return new Set(Array.isArray(value) ? value.filter((v) => typeof v === 'string') : []);
  } catch {
    return new Set();
  }
}

// ---- Sync modes ----

function syncModeItems(nb) {
  const modes = uiState.syncModes;
  const mode = syncModeOf(nb.id);
  if (!modes || !mode || !(!modes.osync || (modes.nbModes && !modes.error))) return [];
  const mark = (m) => (mode === m ? '✓ ' : '');
  return [
    { label: tr('{0}Full notes on this device', mark('full')), run: () => notebookSyncMode(nb.id, nb.name, 'full') },
    {
      label: tr('{0}Titles only on this device', mark('catalog')),
      hint: tr('Notes download one by one when opened; search sees their titles and summaries'),
      run: () => notebookSyncMode(nb.id, nb.name, 'catalog'),
    },
    SEP,
  ];
}

// ---- Context menus ----

function menuFor(row) {
  if (row.secure) {
    const nb = row.secure;
    return [
      { label: tr('New notebook…'), run: () => newNotebook() },
      SEP,
      { label: tr('Rename…'), run: () => renameSecureNotebook(nb) },
      SEP,
      { label: tr('Lock now'), disabled: !nb.open, run: () => lockNotebook(nb.id) },
      { label: tr('Change password…'), run: () => changeSecurePassword(nb) },
      SEP,
      { label: tr('Delete notebook…'), run: () => deleteSecureNotebook(nb) },
    ];
  }
  if (row.key === 'trash') return [{ label: tr('Empty Trash…'), shortcut: '⌘⇧⌫', run: () => emptyTrash() }];
  if (row.key === 'all') {
    return [
      { label: tr('New notebook…'), run: () => newNotebook() },
      { label: tr('Tag cleanup…'), run: () => openTagCleanup() },
      { label: tr('Find duplicate notes…'), run: () => findDuplicates() },
      { label: tr('Tags from the text…'), run: () => tagsFromText() },
    ];
  }
  if (row.fav) {
    const index = uiState.favorites.findIndex((f) => f.id === row.fav.id);
    return [
      { label: tr('Remove from Favorites'), run: () => removeFavorite(row.fav.id) },
      SEP,
      { label: tr('Move up'), disabled: index <= 0, run: () => reorderFavorite(row.fav.id, index - 1) },
      { label: tr('Move down'), disabled: index >= uiState.favorites.length - 1, run: () => reorderFavorite(row.fav.id, index + 1) },
    ];
  }
  if (row.notebook) {
    const nb = row.notebook;
    const count = Number(nb.count) || 0;
    return [
      { label: tr('New notebook…'), run: () => newNotebook(nb.stack || '') },
      { label: tr('Rename…'), run: () => renameNotebook(nb) },
      { label: tr('Move to stack…'), run: () => moveToStack(nb) },
      SEP,
      ...syncModeItems(nb),
      favoriteItem('notebook', nb.id),
      SEP,
      {
        label: tr('Delete notebook'), disabled: count > 0,
        hint: count > 0 ? tr('"{0}" holds {1} notes. Only an empty notebook can be deleted.', nb.name, fmtCount(count)) : null,
        run: () => deleteNotebook(nb),
      },
    ];
  }
  if (row.stack != null) {
    return [
      { label: tr('Rename stack…'), run: () => renameStack(row.stack) },
      { label: tr('New notebook in this stack…'), run: () => newNotebook(row.stack) },
    ];
  }
  if (row.tag) {
    const tag = row.tag;
    return [
      { label: tr('Rename…'), run: () => renameTag(tag) },
      { label: tr('Merge with…'), run: () => openTagCleanup(tag.id) },
      { label: tr('Tag cleanup…'), run: () => openTagCleanup() },
      { label: tr('Tags from the text…'), run: () => tagsFromText() },
      SEP,
      favoriteItem('tag', tag.id),
      SEP,
      { label: tr('Delete tag'), hint: tr('Comes off {0} notes', fmtCount(Number(tag.count) || 0)), run: () => deleteTag(tag) },
    ];
  }
  if (row.searchId != null) {
    const search = uiState.searches.find((s) => s.id === row.searchId);
    if (!search) return [];
    return [
      { label: tr('Rename…'), run: () => renameSearch(search) },
      SEP,
      favoriteItem('search', search.id),
      SEP,
      { label: tr('Delete'), run: () => deleteSearch(search) },
    ];
  }
  return [];
}

// ---- The view ----

export function mountSidebar(aside) {
  const closed = storedClosed();
  const expanded = new Set();
  let filter = '';
  let tree = tagTree(uiState.tags);
  let rows = [];
  let rowHeight = sidebarRowHeight();
  let dragFavorite = null;

  const field = h('input', {
    class: 'field sidebar-filter', type: 'search', placeholder: tr('Filter notebooks and tags'), spellcheck: false,
    'aria-label': tr('Filter notebooks and tags'),
  });
  // The action row; on the phone each button first closes the drawer.
  const action = (label, title, run) => h('button', {
    type: 'button', class: 'btn secondary small side-act', title,
    onclick: () => {
      if (isMobile()) publish('sidebar', false);
      run();
    },
  }, label);
  const actions = h('div', { class: 'side-actions' },
    action(tr('New note'), tr('New note'), () => publish('newNote')),
    inShell ? action(tr('Import folder'), tr('Put the documents of a folder into notes'), () => chooseImportFolder()) : null,
    action(tr('Duplicates'), tr('Find notes with the same text'), () => findDuplicates()),
    action(tr('Auto tags'), tr('Put existing tags on notes whose text names them'), () => tagsFromText()));
  const top = h('div', { class: 'sidebar-top' }, actions, field);
  const list = h('div', { class: 'sidebar-list' });
  aside.append(top, list);

  // The rows are drawn whole by drawRow and made again on every repaint.
  const vlist = new VirtualList(list, {
    rowHeight: (i) => (rows[i].kind === 'rule' ? RULE_HEIGHT : rowHeight),
    create: (i) => drawRow(rows[i], i),
    overscan: OVERSCAN,
  });

  function paint() {
    vlist.redraw();
    vlist.flush();
  }

  // Offsets again: the rows or their height changed.
  function measure() {
    vlist.setCount(rows.length);
  }

  function rebuild() {
    rows = buildRows(uiState, { filter, closed, expanded, tree, secureQuery: (nb) => buildSecureView({ id: nb.id }) });
    measure();
    paint();
  }

  function updateRowHeight() {
    const width = list.clientWidth || 240;
    const section = h('div', { class: 'vrow side-section' }, h('span', { class: 'caret' }, '▶'), h('span', { class: 'label' }, 'Wg'));
    const item = h('div', { class: 'vrow side-item' }, h('span', { class: 'label' }, 'Wg'), h('span', { class: 'count' }, '9'));
    const probed = Math.max(probeHeight(section, width), probeHeight(item, width)) + 6;
    const next = Math.max(sidebarRowHeight(), Math.ceil(probed));
    if (next === rowHeight) return;
    rowHeight = next;
    measure();
    paint();
  }

  const chooseQuery = (query) => {
    publish('query', query);
    if (isMobile()) publish('sidebar', false);
  };

  function drawSection(row) {
    const el = h('div', { class: 'vrow side-section', role: 'button' });
    el.append(
      h('span', { class: row.open ? 'caret open' : 'caret' }, '▶'),
      h('span', { class: 'side-icon top' }, iconElement(SECTION_ICONS[row.key])),
      h('span', { class: 'label' }, `${tr(row.label)}  ${row.grouped ? fmtCount(row.count) : row.count}`),
    );
    const action = (label, title, run) => h('button', {
      type: 'button', class: 'side-action', title,
      onclick: (e) => {
        e.stopPropagation();
        run();
      },
    }, label);
    if (row.key === 'notebooks') el.append(action(tr('+ New'), tr('New notebook'), () => newNotebook()));
    if (row.key === 'tags') el.append(action(tr('Cleanup'), tr('Tag cleanup: rename, merge, find tags used once'), () => openTagCleanup()));
    el.addEventListener('click', () => {
      if (closed.has(row.key)) closed.delete(row.key);
      else closed.add(row.key);
      store.set(CLOSED_KEY, JSON.stringify([...closed]));
      rebuild();
    });
    return el;
  }

  // Whether a row stands for what the list shows now (the query in force, the open note).
  function isActive(row) {
    if (row.kind !== 'item') return false;
    if (row.fav) {
      const fav = row.fav;
      return !fav.missing && (fav.kind === 'note' ? uiState.openNoteId === fav.ref : String(uiState.query || '').trim() === row.query);
    }
    if (row.secure) {
      const inView = parseSecureView(uiState.query);
      return !!inView && inView.id === row.secure.id;
    }
    return String(uiState.query || '').trim() === row.query;
  }

  function drawFavorite(row, index) {
    const fav = row.fav;
    const el = h('div', { class: `vrow side-item fav-item${isActive(row) ? ' active' : ''}${fav.missing ? ' missing' : ''}` });
    el.style.paddingLeft = '8px';
    el.dataset.edge = row.edge;
    const icon = { notebook: 'book', tag: 'tag', note: 'page', search: 'search' }[fav.kind] || 'page';
    el.append(
      h('span', { class: 'fav-icon', title: tr(kindName(fav.kind)) }, iconElement(icon)),
      h('span', { class: 'caret blank' }),
      h('span', { class: 'label', title: row.label }, fav.missing ? tr(row.label) : row.label),
    );
    if (fav.missing) {
      el.append(
        h('span', { class: 'fav-missing', title: tr('This {0} is gone from the vault', tr(kindName(fav.kind)).toLowerCase()) }, tr('missing')),
        h('button', {
          type: 'button', class: 'side-action', title: tr('Remove from Favorites'),
          onclick: (e) => {
            e.stopPropagation();
            removeFavorite(fav.id);
          },
        }, tr('Remove')),
      );
    }
    el.addEventListener('click', () => {
      if (fav.missing) return;
      if (fav.kind === 'note') {
        uiState.openNoteId = fav.ref;
        publish('open', fav.ref);
        if (isMobile()) publish('sidebar', false);
      } else {
        chooseQuery(row.query);
      }
    });
    if (!isMobile()) {
      el.draggable = true;
      el.addEventListener('dragstart', (e) => {
        dragFavorite = fav.id;
        e.dataTransfer.setData(FAVORITE_TYPE, fav.id);
        e.dataTransfer.effectAllowed = 'move';
      });
      el.addEventListener('dragend', () => {
        dragFavorite = null;
      });
      const clear = () => el.classList.remove('drop-before', 'drop-after');
      el.addEventListener('dragover', (e) => {
        if (!e.dataTransfer.types.includes(FAVORITE_TYPE)) return;
        e.preventDefault();
        e.dataTransfer.dropEffect = 'move';
        const rect = el.getBoundingClientRect();
        const after = e.clientY > rect.top + rect.height / 2;
        el.classList.toggle('drop-after', after);
        el.classList.toggle('drop-before', !after);
      });
      el.addEventListener('dragleave', clear);
      el.addEventListener('drop', (e) => {
        if (!e.dataTransfer.types.includes(FAVORITE_TYPE)) return;
        e.preventDefault();
        const after = el.classList.contains('drop-after');
        clear();
        const id = e.dataTransfer.getData(FAVORITE_TYPE) || dragFavorite;
        const ids = uiState.favorites.map((f) => f.id);
        const from = ids.indexOf(id);
        const position = ids.indexOf(fav.id);
        if (from < 0 || position < 0) return;
        reorderFavorite(id, dropTarget(position, after, from));
      });
    }
    void index;
    return el;
  }

  function drawItem(row) {
    const classes = ['vrow', 'side-item', row.secure && 'secure-item', isActive(row) && 'active', row.strong && 'strong', row.secure?.open && 'open'].filter(Boolean).join(' ');
    const el = h('div', { class: classes });
    el.style.paddingLeft = `${8 + 16 * row.depth}px`;
    el.style.setProperty('--depth', String(row.depth));
    el.dataset.edge = row.edge;
    el.dataset.key = row.key;
    const caret = h('span', { class: row.expandable ? `caret${row.expanded ? ' open' : ''}` : 'caret blank' }, row.expandable ? '▶' : '');
    if (row.expandable) {
      caret.addEventListener('click', (e) => {
        e.stopPropagation();
        if (expanded.has(row.key)) expanded.delete(row.key);
        else expanded.add(row.key);
        rebuild();
      });
    }
    let icon = 'grid';
    if (row.key === 'trash') icon = 'trash';
    else if (row.notebook) icon = row.notebook.locked ? 'lock' : 'book';
    else if (row.stack != null) icon = 'folder';
    else if (row.tag) icon = 'tag';
    else if (row.searchId != null) icon = 'search';
    else if (row.secure) icon = row.secure.open ? 'unlock' : 'lock';
    const topIcon = row.depth === 0 && !row.notebook && !row.tag && row.searchId == null && row.stack == null;
    const synonyms = row.synonyms || [];
    const label = row.key === 'all' || row.key === 'trash' ? tr(row.label) : row.label;
    let tip = synonyms.length ? `${label}\n${tr('also: {0}', synonyms.join(', '))}` : label;
    if (row.secure) {
      tip = row.secure.open ? label : tr('{0}: locked', label);
      if (row.secure.damagedTags) tip += `\n${tr('A damaged copy of the tag list was set aside')}`;
    }
    el.append(
      caret,
      h('span', { class: topIcon ? 'side-icon top' : 'side-icon' }, iconElement(icon)),
      h('span', { class: 'label', title: tip }, label),
    );
    if (synonyms.length) el.append(h('span', { class: 'syn-mark', title: tr('also: {0}', synonyms.join(', ')) }, '='));
    if (row.count != null) el.append(h('span', { class: 'count' }, fmtCount(row.count)));
    if (row.searchId != null) {
      el.append(h('button', {
        type: 'button', class: 'icon-btn row-del', title: tr('Delete saved search'), 'aria-label': tr('Delete saved search'),
        onclick: async (e) => {
          e.stopPropagation();
          try {
            await searchDelete(row.searchId);
            await reloadMeta();
          } catch (err) {
            toast(errText(err), 'err');
          }
        },
      }, '✕'));
    }
    el.addEventListener('click', () => chooseQuery(row.query));
    el.addEventListener('dblclick', () => {
      if (row.notebook) renameNotebook(row.notebook);
      else if (row.tag) renameTag(row.tag);
      else if (row.stack != null) renameStack(row.stack);
    });
    if (row.notebook) {
      const nb = row.notebook;
      acceptNoteDrops(el, (secureIds, ids, ticket) => {
        if (secureIds) moveOutOfSecure(secureIds, { id: nb.id, name: nb.name, encrypted: false }, ticket);
        else if (ids) moveNotesToNotebook(ids, nb, ticket);
      });
    }
    // An open encrypted notebook takes the library's cards (moved in) and the cards of other
    // encrypted notebooks (moved between).
    if (row.secure && row.secure.open) {
      const nb = row.secure;
      acceptNoteDrops(el, (secureIds, ids, ticket) => {
        if (secureIds) moveOutOfSecure(secureIds, { id: nb.id, name: nb.name, encrypted: true }, ticket);
        else if (ids) moveIntoSecure(ids, nb, ticket);
      });
    }
    return el;
  }

  // Drops of note cards, the library's own or an encrypted notebook's: drop(secureIds, ids, ticket).
  function acceptNoteDrops(el, drop) {
    const accepts = (e) => e.dataTransfer.types.includes(NOTES_TYPE) || e.dataTransfer.types.includes(SECURE_NOTES_TYPE);
    el.addEventListener('dragover', (e) => {
      if (!accepts(e)) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = 'move';
      el.classList.add('drop-target');
    });
    el.addEventListener('dragleave', () => el.classList.remove('drop-target'));
    el.addEventListener('drop', (e) => {
      el.classList.remove('drop-target');
      if (!accepts(e)) return;
      e.preventDefault();
      drop(parseIdList(e.dataTransfer.getData(SECURE_NOTES_TYPE)), parseIdList(e.dataTransfer.getData(NOTES_TYPE)), getDragPayload()?.ticket ?? null);
    });
  }

  function drawRow(row, index) {
    let el;
    if (row.kind === 'rule') el = h('div', { class: 'vrow side-rule' }, h('div', { class: 'side-rule-line' }));
    else if (row.kind === 'section') el = drawSection(row);
    else if (row.fav) el = drawFavorite(row, index);
    else el = drawItem(row);
    el.draggable = el.draggable && !!row.fav;
    el.addEventListener('contextmenu', (e) => {
      if (row.kind !== 'item') return;
      const items = menuFor(row);
      if (!items.some((item) => item && !item.sep)) return;
      e.preventDefault();
      showContextMenu(e.clientX, e.clientY, items);
    });
    return el;
  }

  field.addEventListener('input', () => {
    filter = field.value.trim();
    list.scrollTop = 0;
    rebuild();
  });

  subscribe('meta', () => {
    tree = tagTree(uiState.tags);
    rebuild();
  });
  subscribe('secure', rebuild);
  subscribe('tagCleanup', (preselectId) => openTagCleanup(preselectId ?? undefined));
  // A new query or open note moves only the active mark, so the rows in the page keep their
  // nodes (made again, the whole sidebar would be laid out again as the search goes out). The list
  // view takes the new query into the shared state in its own handler, which may run after this
  // one: the marks move once every handler has seen the topic.
  function markActive() {
    for (const [i, el] of vlist.presentRows()) if (rows[i]) el.classList.toggle('active', isActive(rows[i]));
  }
  const markActiveSoon = () => queueMicrotask(markActive);
  subscribe('query', markActiveSoon);
  subscribe('open', markActiveSoon);
  subscribe('settings', updateRowHeight);
  subscribe('saved', (note) => {
    if (!note || note.id == null) return;
    let changed = false;
    for (const fav of uiState.favorites) {
      if (fav.kind === 'note' && fav.ref === note.id && note.title != null && fav.title !== note.title) {
        fav.title = note.title;
        changed = true;
      }
    }
    if (changed) rebuild();
  });
  onMobileChange(updateRowHeight);
  document.fonts?.ready.then(updateRowHeight);

  rebuild();
  updateRowHeight();
}
