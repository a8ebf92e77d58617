// The note list's rows: each result drawn as a card under its date heading, the current note
// marked, opened and moved with the keys; the search terms handed to the note pane on opening.
//
// Exports:
//   attachCards(list) -> {drawRow(i, element), dispose()}
//     and on the list: sampleCard(withHeading), openNote(id), openAtIndex(i, immediately, open),
//     moveCurrent(delta), pageRows(), rowNoteId(row) (the note while a gesture on the row is
//     valid, else null); list.gestures, when set, binds each row and sees each click first
//   ThumbCache(limit)  picture elements by key, the oldest dropped beyond the limit
//   MAX_PILLS
//
// Titles, snippets, tags and notebook names come from imported files: they are set as text only.
// A gesture on a row acts only while the row still shows the same note under the same render
// generation (rows are reused for other notes as the list scrolls and reloads).
import { publish, subscribe, uiState } from '../core/appContext.js';
import { blobUrl } from '../core/api.js';
import { iconElement } from '../core/buttonIcons.js';
import { tr } from '../core/i18n.js';
import { settings } from '../core/settings.js';
import { fmtDate, groupLabel, h } from '../core/uiHelpers.js';
import { termsOfQuery, termsOfRows } from '../core/queryTerms.js';

export const MAX_PILLS = 4;
const OPEN_DELAY_MS = 150;
const THUMBS = 100;

export class ThumbCache {
  constructor(limit = THUMBS) {
    this.limit = limit;
    this.entries = new Map();
  }

  get(key) {
    const el = this.entries.get(key);
    if (!el) return null;
    this.entries.delete(key);
    this.entries.set(key, el);
    return el;
  }

  set(key, el) {
    this.entries.delete(key);
    this.entries.set(key, el);
    while (this.entries.size > this.limit) this.entries.delete(this.entries.keys().next().value);
  }

  delete(key) {
    this.entries.delete(key);
  }

  get size() {
    return this.entries.size;
  }
}

function editableTarget(el) {
  if (!el || el.nodeType !== 1) return false;
  if (el.isContentEditable) return true;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT';
}

function modalOpen() {
  return !!document.querySelector('.modal-overlay');
}

function dateKeyOf(item) {
  return uiState.sort === 'created' ? item.created : item.updated;
}

export function attachCards(list) {
  const thumbs = new ThumbCache();
  const rowState = new WeakMap();
  const unsubscribe = [];
  let openTimer = null;
  let ownOpen = false;

  function tagPills(tags) {
    const names = Array.isArray(tags) ? tags : [];
    const box = h('div', { class: 'note-card-tags' });
    for (const name of names.slice(0, MAX_PILLS)) box.append(h('span', { class: 'pill' }, String(name)));
    if (names.length > MAX_PILLS) box.append(h('span', { class: 'pill more' }, `+${names.length - MAX_PILLS}`));
    return box;
  }

  function thumbnail(item) {
    const key = `${item.id}\n${item.thumb}`;
    const cached = thumbs.get(key);
    if (cached) return cached;
    const img = h('img', { class: 'card-thumb', alt: '', decoding: 'async' });
    img.draggable = false;
    thumbs.set(key, img);
    blobUrl(item.thumb).then((url) => {
      img.src = url;
    }, () => {
      img.remove();
      thumbs.delete(key);
    });
    return img;
  }

  // `sample` draws the measuring card: a thumbnail box without a picture.
  function card(item, index, sample = false) {
    const current = list.currentIndex >= 0
      ? list.currentIndex === index
      : item.id === (list.currentId ?? uiState.openNoteId);
    const chosen = list.engine.sel.has(item.id);
    const title = h('div', { class: 'note-card-title' });
    if (item.pinned) title.append(h('span', { class: 'pin-mark', title: tr('Pinned') }, iconElement('pin')));
    if (item.locked) {
      const lock = iconElement('lock');
      lock.classList.add('lock-mark');
      title.append(h('span', { class: 'lock-mark-box', title: tr('Encrypted note') }, lock));
    }
    title.append(h('span', { class: 'note-card-title-text' }, item.title ? String(item.title) : tr('Untitled')));
    const foot = h('div', { class: 'note-card-foot' });
    const time = dateKeyOf(item);
    if (time != null) foot.append(h('span', { class: 'date' }, fmtDate(time)));
    if (item.notebookName) foot.append(h('span', { class: 'nb' }, String(item.notebookName)));
    if (item.deletedAt != null) foot.append(h('span', { class: 'trashed' }, tr('in Trash')));
    if (item.remote) {
      foot.append(h('span', {
        class: 'remote',
        title: tr('Only the title and summary are on this device. Open the note to download it.'),
      }, tr('not downloaded')));
    }
    const check = h('span', {
      class: chosen ? 'card-check on' : 'card-check',
      role: 'checkbox',
      'aria-checked': chosen ? 'true' : 'false',
      title: tr('Select'),
    }, iconElement('check'));
    const main = h('div', { class: 'note-card-main' },
      title,
      h('div', { class: 'note-card-snippet' }, item.snippet ? String(item.snippet) : ''),
      tagPills(item.tags),
      foot);
    const el = h('div', {
      class: `note-card${current ? ' selected' : ''}${chosen ? ' chosen' : ''}`,
      draggable: 'true',
    }, h('div', { class: 'card-check-col' }, check), main);
    if (item.thumb && settings.list && settings.list.thumbnails) el.append(sample ? h('div', { class: 'card-thumb' }) : thumbnail(item));
    return el;
  }

  list.sampleCard = (withHeading) => {
    const wrap = h('div', { class: 'vrow note-row-wrap', 'data-edge': 'first last' });
    if (withHeading) wrap.append(h('div', { class: 'group-label' }, 'Yesterday'));
    const sample = {
      id: 'sample',
      title: 'Sample note title',
      snippet: 'A long sample of the text of a note, long enough to fill every line of the snippet that the list shows under the title of a card, and then some more words after that.',
      tags: ['sample'],
      updated: 0,
      created: 0,
      notebookName: 'Notebook',
      thumb: settings.list && settings.list.thumbnails ? 'sample' : null,
    };
    const el = card(sample, -2, true);
    wrap.style.position = 'absolute';
    wrap.style.height = 'auto';
    wrap.append(el);
    return wrap;
  };

  function edgeOf(i) {
    const parts = [];
    if (i === 0 || list.startsGroup(i)) parts.push('first');
    if (i === list.total - 1 || list.startsGroup(i + 1)) parts.push('last');
    return parts.join(' ');
  }

  // A row's handlers are bound once; they read what the row shows now.
  function bindRow(el) {
    if (rowState.has(el)) return;
    rowState.set(el, { id: null, gen: -1 });
    if (list.gestures) list.gestures.bind(el);
    el.addEventListener('click', (event) => {
      const state = rowState.get(el);
      if (!validRow(el, state)) return;
      if (list.gestures && list.gestures.click(el, state.id, event)) return;
      if (event.shiftKey || event.metaKey || event.ctrlKey || event.altKey) return;
      if (event.target.closest && event.target.closest('.card-check-col')) return;
      const index = list.indexOfId(state.id);
      list.engine.gesture();
      list.engine.sel.setAnchor(state.id);
      list.engine.anchorHint = index;
      list.openAtIndex(index, true, true);
    });
  }

  function validRow(el, state) {
    return !!state && state.id != null && el.dataset.noteId === state.id && state.gen === list.renderGen && list.indexOfId(state.id) >= 0;
  }

  // The note a row shows while a gesture on it is valid, else null.
  list.rowNoteId = (el) => {
    const state = rowState.get(el);
    return validRow(el, state) ? state.id : null;
  };
  list.rowGen = (el) => rowState.get(el)?.gen ?? -1;

  function drawRow(i, el) {
    bindRow(el);
    const state = rowState.get(el);
    const item = list.itemAt(i);
    el.setAttribute('data-edge', edgeOf(i));
    const parts = [];
    if (item && list.startsGroup(i)) parts.push(h('div', { class: 'group-label' }, groupLabel(dateKeyOf(item))));
    if (!item) {
      parts.push(h('div', { class: 'note-card skeleton' }, h('div', { class: 'note-card-main' }, h('div', { class: 'note-card-title' }, '…'))));
      el.removeAttribute('data-note-id');
      state.id = null;
      state.gen = -1;
      el.replaceChildren(...parts);
      return;
    }
    // A row that would show what it shows keeps its nodes: the list redraws every row on each pass
    // (a scroll, a selection change), and a card replaced between a press and its release takes
    // the click with it. The picture is a cached node that a new card takes over, so it goes back.
    const shown = state.id === item.id ? el.innerHTML : null;
    const picture = shown != null ? el.querySelector('img.card-thumb') : null;
    const pictureHome = picture ? picture.parentNode : null;
    el.dataset.noteId = item.id;
    state.id = item.id;
    state.gen = list.renderGen;
    parts.push(card(item, i));
    if (shown != null && shown === parts.map((part) => part.outerHTML).join('')) {
      if (picture && picture.parentNode !== pictureHome) pictureHome.append(picture);
      return;
    }
    el.replaceChildren(...parts);
  }

  function redraw(index) {
    if (index >= 0) list.vlist.refreshIndex(index);
  }

  function searchTerms() {
    if (uiState.advanced) return termsOfRows(uiState.advanced.rows);
    return termsOfQuery(uiState.query);
  }

  function fireOpen(id) {
    const terms = searchTerms();
    uiState.jumpOnOpen = terms.phrase || terms.words.length ? { id, terms } : null;
    ownOpen = true;
    try {
      publish('open', id);
    } finally {
      ownOpen = false;
    }
  }

  list.openAtIndex = (index, immediately, open) => {
    if (!(index >= 0 && index < list.total)) return;
    const before = list.currentIndex;
    list.currentIndex = index;
    list.currentId = list.idAt(index);
    redraw(before);
    redraw(index);
    list.vlist.scrollToIndex(index);
    if (!open) return;
    if (openTimer) clearTimeout(openTimer);
    openTimer = null;
    const id = list.currentId;
    if (id == null) return;
    if (immediately) {
      fireOpen(id);
      return;
    }
    openTimer = setTimeout(() => {
      openTimer = null;
      if (list.currentId === id) fireOpen(id);
    }, OPEN_DELAY_MS);
  };

  list.openNote = (id) => {
    const index = list.indexOfId(id);
    if (index >= 0) list.openAtIndex(index, true, true);
  };

  list.moveCurrent = (delta) => {
    if (list.total <= 0) return;
    const from = list.currentIndex >= 0 ? list.currentIndex : -1;
    const next = Math.max(0, Math.min(list.total - 1, from + delta));
    list.openAtIndex(next, false, !list.inSelection());
    list.el.focus({ preventScroll: true });
  };

  list.pageRows = () => {
    const rowHeight = Math.max(1, list.rowHeightAt(Math.max(0, list.currentIndex)));
    return Math.max(1, Math.floor(list.el.clientHeight / rowHeight));
  };

  // Another part of the window opened a note: mark it here without opening it again.
  unsubscribe.push(subscribe('open', (id) => {
    if (ownOpen) return;
    const before = list.currentIndex;
    list.currentId = id ?? null;
    list.currentIndex = id != null ? list.indexOfId(id) : -1;
    redraw(before);
    redraw(list.currentIndex);
  }));
  unsubscribe.push(subscribe('moveInList', (delta) => list.moveCurrent(Number(delta) || 0)));

  const onListKey = (event) => {
    if (event.key !== 'PageDown' && event.key !== 'PageUp') return;
    event.preventDefault();
    list.moveCurrent((event.key === 'PageDown' ? 1 : -1) * list.pageRows());
  };
  list.el.addEventListener('keydown', onListKey);

  const onPageKey = (event) => {
    if (event.defaultPrevented || event.altKey || event.metaKey || event.ctrlKey) return;
    const target = event.target;
    if (editableTarget(target) || modalOpen()) return;
    const inList = target === document.body || target === document.documentElement || list.el.contains(target);
    if ((event.key === 'ArrowDown' || event.key === 'ArrowUp') && !event.shiftKey) {
      if (document.body.dataset.screen === 'note' && document.body.dataset.layout === 'phone') return;
      event.preventDefault();
      list.moveCurrent(event.key === 'ArrowDown' ? 1 : -1);
    } else if (event.key === 'Enter' && !event.shiftKey && inList && list.currentIndex >= 0) {
      event.preventDefault();
      list.openAtIndex(list.currentIndex, true, true);
    }
  };
  document.addEventListener('keydown', onPageKey);

  return {
    drawRow,
    dispose() {
      for (const off of unsubscribe.splice(0)) off();
      list.el.removeEventListener('keydown', onListKey);
      document.removeEventListener('keydown', onPageKey);
      if (openTimer) clearTimeout(openTimer);
    },
  };
}
