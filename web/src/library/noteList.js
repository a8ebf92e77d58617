// The note list's data: the results of the query in force, loaded page by page as they scroll
// into view, grouped under date headings, reloaded in place when notes change so that the reader
// keeps the place. Cards and opening are noteCards.js; the header is libraryView.js.
//
// Exports:
//   createNoteList(scroller, options) -> list
//     options: countEl (the count label), noteEl (the rebuild note above the list),
//              onLoad() (called at each full load: the header's title), onLoaded() (called when
//              a full load's first page is in place), rebuildStatus
//              ({get() -> {active}, subscribe(fn) -> unsubscribe}), emptyState (phoneEmptyState)
//   list: fullLoad(keep), refresh(), loadPage(n), indexOfId(id), idAt(i), itemAt(i), hasPage(n),
//         startsGroup(i), measureRows(), total, pageSize, gen, renderGen, currentIndex, currentId,
//         loaded, selecting (selection mode), inSelection(), engine (SelectionEngine), vlist
//         (VirtualList), el, dispose(), view() (the view as searched: {query, advanced}),
//         fetchSlice(offset, limit) (one page of the results), allIds(), membersOf(ids)
//         (the whole result's ids and which of some ids are in it), secureTagsOf(id) (the tags of an
//         encrypted notebook in view); hooks set by the view: onSelectionChanged(),
//         onProgress(done, total), onReport(kind, detail)
//   titleScopedQuery(text)   every bare term of a query prefixed with "intitle:"
//
// Every answer is compared with the generation it was asked under; the generation moves on at each
// full load and refresh, so answers of an older query never reach the rows.
import { publish, reloadMeta, subscribe, uiState } from '../core/appContext.js';
import { searchAdvanced, searchMembers, searchIds, searchNotes } from '../core/api.js';
import { plural, tr } from '../core/i18n.js';
import { cardHeight, settings } from '../core/settings.js';
import { markSoon, markTime, TIMING } from '../core/timingMarks.js';
import { errText, fmtCount, groupKey, onMobileChange, onWidthChange, probeHeight, toast } from '../core/uiHelpers.js';
import { docFlatText } from './docFlatText.js';
import { createSecureSource, currentSecureView } from '../locks/secureViews.js';
import { attachCards } from './noteCards.js';
import { SelectionEngine } from './selection.js';
import { VirtualList } from './virtualList.js';

const REFRESH_ALL_PAGES = 8;
const REFRESH_PAGE_REACH = 3;
const CURRENT_REACH = 12;
const SNIPPET_CHARS = 300;

// A term is a quoted phrase or a run of other characters; a term that begins with a minus or holds
// a colon (a field) goes out as it is, every other one searches titles only.
export function titleScopedQuery(text) {
  const source = String(text ?? '');
  let out = '';
  let i = 0;
  while (i < source.length) {
    if (/\s/u.test(source[i])) {
      out += source[i];
      i += 1;
      continue;
    }
    let j = i;
    let quoted = false;
    while (j < source.length && !/\s/u.test(source[j])) {
      if (source[j] === '"') {
        quoted = true;
        const close = source.indexOf('"', j + 1);
        j = close < 0 ? source.length : close + 1;
      } else {
        j += 1;
      }
    }
    const term = source.slice(i, j);
    const wholePhrase = term[0] === '"';
    const bare = !term.startsWith('-') && !term.includes(':') && (wholePhrase || !quoted);
    out += bare ? `intitle:${term}` : term;
    i = j;
  }
  return out;
}

function dateOf(item) {
  return uiState.sort === 'created' ? item.created : item.updated;
}

export function createNoteList(scroller, options = {}) {
  const { countEl = null, noteEl = null, onLoad = null, onLoaded = null, rebuildStatus = null, emptyState = null } = options;
  const pages = new Map();
  const secureSource = createSecureSource();
  const loading = new Map();
  const failedPages = new Set();
  const dateKeys = new Map();
  const idIndex = new Map();
  const unsubscribe = [];
  let acted = null;
  let refreshing = null;
  let refreshAgain = false;
  let settling = null;
  let rowH = cardHeight();
  let headH = 0;
  let grouping = false;
  let measuredWidth = 0;
  let cardDue = false;

  const list = {
    el: scroller,
    gen: 0,
    renderGen: 0,
    total: 0,
    pageSize: pageSizeSetting(),
    currentIndex: -1,
    currentId: null,
    loaded: false,
    selecting: false,
  };

  function pageSizeSetting() {
    const n = Math.floor(Number(settings.search && settings.search.pageSize));
    return n > 0 ? n : 100;
  }

  // ---- Lookups ----

  // Selecting: selection mode is on, or anything is selected.
  list.inSelection = () => list.selecting || list.engine.sel.size > 0;

  list.hasPage = (n) => pages.has(n);
  list.indexOfId = (id) => (idIndex.has(id) ? idIndex.get(id) : -1);
  list.itemAt = (i) => {
    const page = pages.get(Math.floor(i / list.pageSize));
    return page ? page[i % list.pageSize] || null : null;
  };
  list.idAt = (i) => {
    const item = list.itemAt(i);
    return item ? item.id : null;
  };
  list.dateKeyAt = (i) => dateKeys.get(i);
  list.startsGroup = (i) => {
    if (!grouping || !dateKeys.has(i)) return false;
    if (i === 0) return true;
    return dateKeys.has(i - 1) && dateKeys.get(i - 1) !== dateKeys.get(i);
  };

  // ---- Fetching ----

  function fetchSlice(offset, limit) {
    const { sort, desc } = uiState;
    const view = currentSecureView();
    if (view) return secureSource.slice(view, sort, desc, offset, limit);
    if (uiState.advanced) return searchAdvanced(uiState.advanced, sort, desc, offset, limit);
    const text = settings.search && settings.search.scope === 'title' ? titleScopedQuery(uiState.query) : uiState.query;
    return searchNotes(text, sort, desc, offset, limit);
  }

  function recordRemote(item) {
    if (!uiState.remote) return;
    if (item.remote) uiState.remote.set(item.id, true);
    else uiState.remote.delete(item.id);
  }

  function storePage(n, items) {
    const list0 = Array.isArray(items) ? items : [];
    pages.set(n, list0);
    list0.forEach((item, k) => {
      const index = n * list.pageSize + k;
      idIndex.set(item.id, index);
      recordRemote(item);
      const time = dateOf(item);
      if (time != null) dateKeys.set(index, groupKey(time));
    });
  }

  function dropAll() {
    pages.clear();
    loading.clear();
    failedPages.clear();
    dateKeys.clear();
    idIndex.clear();
  }

  const totalOf = (answer) => Math.max(0, Math.floor(Number(answer && answer.total) || 0));

  list.loadPage = (n) => {
    if (pages.has(n) || n * list.pageSize >= list.total) return Promise.resolve('complete');
    if (settling) return Promise.resolve('cancelled');
    if (loading.has(n)) return loading.get(n);
    const gen = list.gen;
    const run = Promise.resolve()
      .then(() => fetchSlice(n * list.pageSize, list.pageSize))
      .then((answer) => {
        if (gen !== list.gen) return 'cancelled';
        failedPages.delete(n);
        storePage(n, answer && answer.items);
        const total = totalOf(answer);
        if (total === list.total) {
          list.vlist.refresh();
        } else {
          list.total = total;
          list.vlist.setCount(total);
          updateCount();
        }
        return 'complete';
      }, (error) => {
        if (gen !== list.gen) return 'cancelled';
        failedPages.add(n);
        toast(tr('Search failed: {0}', errText(error)), 'err');
        return 'failed';
      })
      .finally(() => {
        if (loading.get(n) === run) loading.delete(n);
      });
    loading.set(n, run);
    return run;
  };

  // Loads the pages a newly present range overlaps. A page that failed is tried again only after
  // it has left the present rows and come back.
  function onRange(first, end) {
    for (const n of [...failedPages]) {
      if ((n + 1) * list.pageSize <= first || n * list.pageSize >= end) failedPages.delete(n);
    }
    const lastPage = Math.floor((end - 1) / list.pageSize);
    for (let n = Math.floor(first / list.pageSize); n <= lastPage; n++) {
      if (!pages.has(n) && !failedPages.has(n)) list.loadPage(n);
    }
  }

  // ---- Row heights ----

  // `again`: false for a full load, whose new results leave the cards' heights as they were: the
  // sample cards are laid out again only when no width has been measured yet (a change of width,
  // of the settings, the fonts or the layout measures again through its own handler).
  list.measureRows = (again = true) => {
    grouping = !!(settings.list && settings.list.groupByDate) && (uiState.sort === 'updated' || uiState.sort === 'created');
    if (!again && measuredWidth > 0) return false;
    const width = scroller.clientWidth;
    let nextRow;
    let nextHead;
    if (width > 0 && list.sampleCard) {
      // Whole pixels keep rows on the pixel grid and scroll positions exact.
      nextRow = Math.ceil(probeHeight(list.sampleCard(false), width));
      nextHead = Math.max(0, Math.ceil(probeHeight(list.sampleCard(true), width)) - nextRow);
    } else {
      nextRow = cardHeight();
      nextHead = headH;
    }
    measuredWidth = width;
    const changed = nextRow !== rowH || nextHead !== headH;
    rowH = nextRow || cardHeight();
    headH = nextHead;
    return changed;
  };

  list.rowHeightAt = (i) => rowH + (list.startsGroup(i) ? headH : 0);

  // ---- Count label and the rebuild note ----

  function rebuilding() {
    const state = rebuildStatus && rebuildStatus.get ? rebuildStatus.get() : null;
    return !!(state && state.active);
  }

  function updateCount() {
    if (emptyState) emptyState.evaluate();
    if (!countEl) return;
    const note = list.loaded && list.total === 0 && rebuilding() ? tr('Rebuilding the search index…') : '';
    if (noteEl) {
      noteEl.textContent = note;
      noteEl.hidden = !note;
    }
    if (note) {
      countEl.textContent = '';
      countEl.title = note;
      return;
    }
    countEl.textContent = fmtCount(list.total);
    countEl.title = tr(plural(list.total, '{0} note', '{0} notes'), fmtCount(list.total));
  }
  list.updateCount = updateCount;

  function showCountText(text) {
    if (!countEl) return;
    countEl.textContent = text;
    countEl.title = '';
  }

  // ---- Full load ----

  list.fullLoad = async (keep) => {
    const gen = ++list.gen;
    list.renderGen++;
    dropAll();
    secureSource.drop();
    list.currentIndex = -1;
    cardDue = false;
    // Sent at once, before the rest of this load and the topic's other handlers do their work in
    // the page: none of it holds the call back.
    const first = new Promise((resolve) => {
      markTime(TIMING.listSearchSent);
      resolve(fetchSlice(0, list.pageSize));
    });
    const engine = list.engine;
    if (keep) {
      engine.invalidate();
    } else {
      engine.cancel();
      engine.sel.clear();
      engine.resetCheck();
      list.selecting = false;
    }
    if (onLoad) onLoad();
    if (emptyState) emptyState.evaluate();
    showCountText('…');
    let answer;
    settling = first;
    try {
      answer = await first;
    } catch (error) {
      if (gen !== list.gen) return;
      settling = null;
      engine.listFailed();
      list.loaded = false;
      list.total = 0;
      dropAll();
      list.vlist.setCount(0);
      showCountText('⚠');
      toast(errText(error), 'err');
      return;
    }
    if (gen !== list.gen) return;
    markTime(TIMING.listSearchAnswered);
    settling = null;
    list.total = totalOf(answer);
    cardDue = list.total > 0;
    storePage(0, answer && answer.items);
    list.measureRows(false);
    list.vlist.setCount(list.total);
    list.vlist.scrollTop();
    list.loaded = true;
    updateCount();
    const mark = list.currentId ?? uiState.openNoteId;
    const at = mark != null ? list.indexOfId(mark) : -1;
    if (at >= 0 && at < list.pageSize) {
      list.currentIndex = at;
      list.currentId = mark;
    }
    list.vlist.rerender();
    engine.listFresh();
    engine.reconcile();
    if (onLoaded) onLoaded();
  };

  // ---- Refresh ----

  // The note to become current after removed notes left: the first one after the last removed in
  // the old order, else the nearest one before it.
  function successorOf(removed, oldIds) {
    const gone = new Set(removed);
    let last = -1;
    oldIds.forEach(([, id], k) => {
      if (gone.has(id)) last = k;
    });
    if (last < 0) return null;
    for (let k = last + 1; k < oldIds.length; k++) if (!gone.has(oldIds[k][1])) return oldIds[k][1];
    for (let k = last - 1; k >= 0; k--) if (!gone.has(oldIds[k][1])) return oldIds[k][1];
    return null;
  }

  async function refreshOnce() {
    if (!pages.size) {
      await list.fullLoad(true);
      return;
    }
    const gen = ++list.gen;
    secureSource.drop();
    const engine = list.engine;
    engine.invalidate();
    loading.clear();
    const vlist = list.vlist;
    const top = Math.max(0, vlist.topIndex());
    const topId = list.idAt(top);
    const atTop = scroller.scrollTop <= 1;
    const into = scroller.scrollTop - vlist.offsetOf(top);
    const oldIds = [...idIndex].map(([id, index]) => [index, id]).sort((a, b) => a[0] - b[0]);
    const removed = acted;
    acted = null;
    const successor = removed ? successorOf(removed, oldIds) : null;

    const topPage = Math.floor(top / list.pageSize);
    let wanted = [...pages.keys()];
    if (wanted.length > REFRESH_ALL_PAGES) wanted = wanted.filter((n) => Math.abs(n - topPage) <= REFRESH_PAGE_REACH);
    if (!wanted.includes(topPage)) wanted.push(topPage);
    wanted.sort((a, b) => a - b);

    let total = list.total;
    let answers;
    try {
      answers = await Promise.all(wanted.map((n) => Promise.resolve()
        .then(() => fetchSlice(n * list.pageSize, list.pageSize))
        .then((answer) => {
          total = totalOf(answer);
          return [n, answer];
        })));
    } catch (error) {
      if (gen !== list.gen) return;
      toast(tr('Search failed: {0}', errText(error)), 'err');
      engine.listFailed();
      return;
    }
    if (gen !== list.gen) return;
    list.renderGen++;
    dropAll();
    let anyItems = false;
    for (const [n, answer] of answers) {
      const items = answer && Array.isArray(answer.items) ? answer.items : [];
      if (!items.length) continue;
      anyItems = true;
      storePage(n, items);
    }
    if (!anyItems && total > 0) {
      await list.fullLoad(true);
      return;
    }
    list.total = total;
    vlist.setCount(total);
    updateCount();

    if (!atTop && oldIds.length) {
      let anchorIndex = topId != null ? list.indexOfId(topId) : -1;
      let sameNote = anchorIndex >= 0;
      if (!sameNote) {
        const from = oldIds.findIndex(([index]) => index >= top);
        const start = from < 0 ? oldIds.length - 1 : from;
        for (let k = start; k < oldIds.length && anchorIndex < 0; k++) anchorIndex = list.indexOfId(oldIds[k][1]);
        for (let k = start - 1; k >= 0 && anchorIndex < 0; k--) anchorIndex = list.indexOfId(oldIds[k][1]);
        sameNote = false;
      }
      if (anchorIndex >= 0) vlist.scrollToOffset(vlist.offsetOf(anchorIndex) + (sameNote ? into : 0));
    }

    if (successor != null) list.currentId = successor;
    const mark = list.currentId ?? uiState.openNoteId;
    list.currentIndex = mark != null ? list.indexOfId(mark) : -1;
    if (successor != null && list.currentIndex >= 0 && Math.abs(list.currentIndex - vlist.topIndex()) <= CURRENT_REACH) {
      vlist.scrollToIndex(list.currentIndex);
    }
    vlist.rerender();
    engine.listFresh();
    engine.noteAnchor();
    engine.reconcile();
  }

  // One refresh at a time; any number of requests during one make exactly one more run.
  list.refresh = () => {
    if (refreshing) {
      refreshAgain = true;
      return refreshing;
    }
    refreshing = (async () => {
      do {
        refreshAgain = false;
        await refreshOnce();
      } while (refreshAgain);
    })().finally(() => {
      refreshing = null;
    });
    return refreshing;
  };

  // ---- Selection engine host ----

  // The view as the list searches it: the query with `intitle:` added when searching titles only.
  const currentView = () => ({
    query: !uiState.advanced && settings.search && settings.search.scope === 'title' ? titleScopedQuery(uiState.query) : uiState.query,
    advanced: uiState.advanced,
  });
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  // In an encrypted notebook's view the ids come from its card list.
  function allIds() {
    const secureView = currentSecureView();
    if (secureView) return secureSource.ids(secureView, uiState.sort, uiState.desc);
    return searchIds(currentView(), uiState.sort, uiState.desc);
  }
  async function membersOf(ids) {
    const secureView = currentSecureView();
    if (!secureView) return searchMembers(currentView(), ids);
    const present = new Set(await secureSource.ids(secureView, uiState.sort, uiState.desc));
    return ids.filter((id) => present.has(id));
  }
  list.view = currentView;
  list.allIds = allIds;
  list.membersOf = membersOf;
  list.fetchSlice = fetchSlice;
  list.secureTagsOf = (id) => secureSource.tagsOf(id);
  list.engine = new SelectionEngine({
    gen: () => list.gen,
    total: () => list.total,
    pageSize: () => list.pageSize,
    indexOfId: list.indexOfId,
    idAt: list.idAt,
    hasPage: list.hasPage,
    loadPage: list.loadPage,
    fetchAllIds: () => allIds(),
    membership: (ids) => membersOf(ids),
    refresh: () => list.refresh(),
    sleep,
    // While a full load waits for its first page the rows are redrawn once it arrives.
    changed: () => {
      if (!settling && list.vlist) list.vlist.rerender();
      if (list.onSelectionChanged) list.onSelectionChanged();
    },
    progress: (done, total) => list.onProgress && list.onProgress(done, total),
    report: (kind, detail) => list.onReport && list.onReport(kind, detail),
  });

  // ---- The virtual list and the cards ----

  scroller.classList.add('note-list');
  scroller.tabIndex = 0;
  const cards = attachCards(list);
  list.vlist = new VirtualList(scroller, {
    rowHeight: (i) => list.rowHeightAt(i),
    // A loaded card is as tall as what it shows (no snippet or tags: a shorter card); a card not
    // loaded yet stands in with the height of a full one.
    rowKey: (i) => {
      const id = list.idAt(i);
      return id == null ? null : `${id}${list.startsGroup(i) ? ' heading' : ''}`;
    },
    render: (i, el) => {
      cards.drawRow(i, el);
      // The first card a full load draws: marked once the frame it is drawn in has been painted.
      if (cardDue && list.itemAt(i)) {
        cardDue = false;
        markSoon(TIMING.listCardDrawn);
      }
    },
    rowClass: 'note-row-wrap',
    overscan: 5,
    onRange,
  });

  function remeasure() {
    if (list.measureRows()) list.vlist.refresh();
  }
  const widthObserver = onWidthChange(scroller, (width) => {
    if (width !== measuredWidth) remeasure();
  });
  onMobileChange(remeasure);
  if (document.fonts && document.fonts.ready) document.fonts.ready.then(remeasure, () => {});

  // ---- Topics ----

  const on = (topic, handler) => unsubscribe.push(subscribe(topic, handler));
  on('query', (text) => {
    uiState.query = String(text ?? '').trim();
    uiState.advanced = null;
    list.fullLoad(false);
  });
  on('advanced', (detail) => {
    uiState.advanced = (detail && detail.q) || null;
    uiState.query = String((detail && detail.text) ?? '');
    list.fullLoad(false);
  });
  on('refresh', () => list.refresh());
  // A view of an encrypted notebook loads again when its notebook opens or closes.
  let secureSeen = null;
  on('secure', () => {
    const view = currentSecureView();
    if (!view) return;
    const notebook = (uiState.secure || []).find((nb) => nb.id === view.id);
    const seen = `${view.id}:${!!(notebook && notebook.open)}`;
    if (seen === secureSeen) return;
    secureSeen = seen;
    list.fullLoad(false);
  });
  on('removed', () => {
    list.refresh();
    reloadMeta().catch(() => {});
  });
  on('acted', (ids) => {
    acted = Array.isArray(ids) ? [...ids] : null;
  });
  on('moved', (ids) => list.engine.dropActed(Array.isArray(ids) ? ids : []));
  on('downloaded', (id) => {
    const index = list.indexOfId(id);
    const item = index >= 0 ? list.itemAt(index) : null;
    if (!item) return;
    item.remote = false;
    recordRemote(item);
    list.vlist.refreshIndex(index);
  });
  on('settings', () => {
    const size = pageSizeSetting();
    list.measureRows();
    if (size === list.pageSize) {
      list.vlist.refresh();
      list.vlist.rerender();
      return;
    }
    list.pageSize = size;
    list.fullLoad(true);
  });
  on('saved', (note) => savedNote(note));
  if (rebuildStatus && rebuildStatus.subscribe) unsubscribe.push(rebuildStatus.subscribe(() => updateCount()));

  function tagNamesOf(note) {
    const byId = new Map((uiState.tags || []).map((t) => [t.id, t.name]));
    return (note.tags || []).map((id) => byId.get(id)).filter((name) => name != null);
  }

  function savedNote(note) {
    if (!note || note.id == null) return;
    const index = list.indexOfId(note.id);
    const item = index >= 0 ? list.itemAt(index) : null;
    if (!item) return;
    const names = tagNamesOf(note);
    const tagsChanged = JSON.stringify(names) !== JSON.stringify(item.tags || []);
    item.title = note.title ?? item.title;
    if (note.updated != null) item.updated = note.updated;
    item.tags = names;
    item.snippet = note.locked ? '' : docFlatText(note.doc).slice(0, SNIPPET_CHARS);
    list.vlist.refreshIndex(index);
    if (tagsChanged) reloadMeta().catch(() => {});
    const hasImage = (note.resources || []).some((r) => r && String(r.mime || '').startsWith('image/'));
    if (!note.locked && hasImage && !item.thumb) list.refresh();
  }

  list.dispose = () => {
    for (const off of unsubscribe.splice(0)) off();
    widthObserver.disconnect();
    cards.dispose();
  };
  list.publishOpen = (id) => publish('open', id);
  return list;
}
