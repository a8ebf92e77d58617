// The Tag cleanup window: every tag with its count, a filter over names and synonyms, tags used by
// one note, sorting, a selection, and merge, rename and delete of the selection. The rows are a
// virtual list (virtualList.js) with a fixed row height; the flows themselves come from the caller.
//
// Exports: openTagCleanupWindow(preselectIds, {mergeTags, deleteTags, renameTag}) -> {close}
//          shownTags(tags, {filter, onlyOne, sort}), cleanupStats(tags, shown)
import { publish, reloadMeta, uiState } from '../core/appContext.js';
import { tr } from '../core/i18n.js';
import { filterTags } from '../core/tagMatch.js';
import { errText, fmtCount, h, isMobile, probeHeight, quoteValue, toast } from '../core/uiHelpers.js';
import { VirtualList } from './virtualList.js';

const OVERSCAN = 8;

export function shownTags(tags, { filter = '', onlyOne = false, sort = 'count' } = {}) {
  let list = filter.trim() ? filterTags(tags, filter) : [...tags];
  if (onlyOne) list = list.filter((t) => Number(t.count) === 1);
  const byName = (a, b) => String(a.name).localeCompare(String(b.name));
  return list.sort(sort === 'name' ? byName : (a, b) => (Number(b.count) || 0) - (Number(a.count) || 0) || byName(a, b));
}

export function cleanupStats(tags, shown) {
  const one = tags.filter((t) => Number(t.count) === 1).length;
  const unused = tags.filter((t) => !Number(t.count)).length;
  return tr('{0} tags total, {1} used by one note, {2} unused. Showing {3}.', fmtCount(tags.length), fmtCount(one), fmtCount(unused), fmtCount(shown.length));
}

let openWindow = null;

export function openTagCleanupWindow(preselectIds, flows) {
  if (openWindow) openWindow.close();
  const selected = new Set(preselectIds || []);
  let shown = [];

  const filterField = h('input', { class: 'field', type: 'search', placeholder: tr('Filter by name or synonym'), spellcheck: false });
  const oneBox = h('input', { type: 'checkbox', id: 'cleanup-one' });
  const sortSelect = h('select', { class: 'field' },
    h('option', { value: 'count' }, tr('Most notes first')), h('option', { value: 'name' }, tr('By name')));
  const refreshButton = h('button', { type: 'button', class: 'btn secondary', title: tr('Read the tags and their counts again') }, tr('Refresh'));
  const stats = h('div', { class: 'cleanup-stats' });
  const list = h('div', { class: 'cleanup-list' });
  const selectedText = h('span', { class: 'cleanup-selected' });
  const button = (label, extra, run) => h('button', { type: 'button', class: `btn ${extra}`.trim(), onclick: run }, label);
  const selectAll = button(tr('Select all'), 'secondary', () => {
    for (const t of shown) selected.add(t.id);
    redraw();
  });
  const clearSel = button(tr('Clear selection'), 'secondary', () => {
    selected.clear();
    redraw();
  });
  const chosen = () => uiState.tags.filter((t) => selected.has(t.id));
  const afterFlow = (ok) => {
    if (!ok) return;
    selected.clear();
    rebuild();
  };
  const deleteButton = button(tr('Delete selected…'), 'danger', async () => afterFlow(await flows.deleteTags(chosen())));
  const renameButton = button(tr('Rename…'), 'secondary', async () => {
    const [tag] = chosen();
    if (!tag) return;
    await flows.renameTag(tag);
    afterFlow(true);
  });
  const mergeButton = button(tr('Merge selected…'), '', async () => afterFlow(await flows.mergeTags(chosen())));

  const closeButton = h('button', { type: 'button', class: 'icon-action', title: tr('Close'), onclick: () => close() }, '✕');
  const dialog = h('div', { class: 'modal cleanup', role: 'dialog', 'aria-modal': 'true' },
    h('div', { class: 'cleanup-head' }, h('div', { class: 'modal-title' }, tr('Tag cleanup')), closeButton),
    stats,
    h('div', { class: 'cleanup-controls' }, filterField, h('label', { class: 'cleanup-one' }, oneBox, tr('Only tags with one note')), sortSelect, refreshButton),
    list,
    h('div', { class: 'cleanup-actions' }, selectedText, selectAll, clearSel, deleteButton, renameButton, mergeButton));
  const overlay = h('div', { class: 'modal-overlay cleanup-overlay' }, dialog);
  overlay.addEventListener('mousedown', (e) => {
    if (e.target === overlay) close();
  });
  const onKey = (e) => {
    if (e.key !== 'Escape') return;
    const overlays = document.querySelectorAll('.modal-overlay');
    if (overlays[overlays.length - 1] !== overlay) return;
    e.preventDefault();
    close();
  };
  document.addEventListener('keydown', onKey);
  document.body.append(overlay);

  const probe = h('div', { class: 'vrow cleanup-row' }, h('input', { type: 'checkbox' }), h('span', { class: 'cleanup-name' }, 'Wg'),
    h('span', { class: 'cleanup-syn' }, 'Wg'), h('button', { type: 'button', class: 'icon-action' }, '▶'));
  const rowHeight = Math.max(isMobile() ? 52 : 38, Math.ceil(probeHeight(probe, 400)) + 10);

  // The rows are drawn whole by drawRow and made again on every change of the selection.
  const vlist = new VirtualList(list, {
    rowHeight: () => rowHeight,
    create: (i) => drawRow(shown[i]),
    overscan: OVERSCAN,
  });

  function drawRow(tag) {
    const toggle = () => {
      if (selected.has(tag.id)) selected.delete(tag.id);
      else selected.add(tag.id);
      redraw();
    };
    const box = h('input', { type: 'checkbox', checked: selected.has(tag.id) });
    box.addEventListener('click', (e) => {
      e.stopPropagation();
      toggle();
    });
    const synonyms = Array.isArray(tag.synonyms) ? tag.synonyms : [];
    const el = h('div', { class: `vrow cleanup-row${selected.has(tag.id) ? ' selected' : ''}`, onclick: toggle },
      box, h('span', { class: 'cleanup-name' }, String(tag.name ?? '')));
    if (synonyms.length) el.append(h('span', { class: 'cleanup-syn', title: synonyms.join(', ') }, tr('also: {0}', synonyms.join(', '))));
    el.append(
      h('button', {
        type: 'button', class: 'icon-action', title: tr('Show notes with this tag'),
        onclick: (e) => {
          e.stopPropagation();
          publish('query', `tag:${quoteValue(String(tag.name ?? ''))}`);
        },
      }, '▶'),
      h('span', { class: 'count' }, fmtCount(Number(tag.count) || 0)),
    );
    return el;
  }

  function redraw() {
    const n = selected.size;
    selectedText.textContent = n ? tr('{0} selected', n) : tr('Nothing selected');
    mergeButton.disabled = n < 2;
    renameButton.disabled = n !== 1;
    deleteButton.disabled = n < 1;
    vlist.redraw();
    vlist.flush();
  }

  function rebuild() {
    shown = shownTags(uiState.tags, { filter: filterField.value, onlyOne: oneBox.checked, sort: sortSelect.value });
    stats.textContent = cleanupStats(uiState.tags, shown);
    vlist.setCount(shown.length);
    redraw();
  }

  async function refresh() {
    refreshButton.disabled = true;
    stats.textContent = tr('Reading…');
    try {
      await reloadMeta();
    } catch (e) {
      toast(errText(e), 'err');
    }
    const ids = new Set(uiState.tags.map((t) => t.id));
    for (const id of [...selected]) if (!ids.has(id)) selected.delete(id);
    rebuild();
    refreshButton.disabled = false;
  }

  filterField.addEventListener('input', () => {
    list.scrollTop = 0;
    rebuild();
  });
  oneBox.addEventListener('change', rebuild);
  sortSelect.addEventListener('change', rebuild);
  refreshButton.addEventListener('click', refresh);

  function close() {
    document.removeEventListener('keydown', onKey);
    vlist.dispose();
    overlay.remove();
    if (openWindow === handle) openWindow = null;
  }
  const handle = { close };
  openWindow = handle;
  rebuild();
  refresh();
  filterField.focus();
  return handle;
}
