// The sidebar's row model: plain records built from the shared lists, the filter, the closed
// sections and the expanded stacks and tags. No DOM here, so the rules are tested as tables.
//
// Exports:
//   tagTree(tags)          Map parent id (null for roots) -> child tags sorted by name
//   buildRows(state, view) the row list; state: {notebooks, tags, searches, favorites, secure},
//                          view: {filter, closed: Set, expanded: Set, tree, secureQuery(nb)}
//   favoriteQuery(fav, searches), kindName(kind)
//   markEdges(rows)        sets `edge` ("first", "last" or both) on the items
//   reorderedIds(ids, id, target)   the new id order, or null when nothing moves
//   dropTarget(rowIndex, after, from)   the position a dragged favorite moves to
//   parseIdList(text)      a JSON array of strings, else null (empty arrays too)
import { trKey } from '../core/i18n.js';
import { nameMatches } from '../core/tagMatch.js';
import { quoteValue } from '../core/uiHelpers.js';

const collator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });
const byName = (a, b) => collator.compare(String(a.name ?? ''), String(b.name ?? ''));

const KIND_NAMES = { notebook: 'Notebook', tag: 'Tag', note: 'Note', search: 'Saved search' };
export const kindName = (kind) => KIND_NAMES[kind] || 'Note';

// A tag hangs under its parent when the parent exists and following the parents from the tag never
// comes back to it. The walk keeps the tags it has seen, so a loop of any length ends, and every
// tag of a loop is a root: none of them is left hanging under another and undrawn.
export function tagTree(tags) {
  const byId = new Map();
  for (const tag of tags || []) if (tag && tag.id != null) byId.set(tag.id, tag);
  const tree = new Map();
  const add = (parent, tag) => {
    if (!tree.has(parent)) tree.set(parent, []);
    tree.get(parent).push(tag);
  };
  for (const tag of byId.values()) add(hangsUnder(tag, byId) ? tag.parent : null, tag);
  for (const list of tree.values()) list.sort(byName);
  return tree;
}

function hangsUnder(tag, byId) {
  if (tag.parent == null || !byId.has(tag.parent)) return false;
  const seen = new Set();
  let current = byId.get(tag.parent);
  while (current) {
    if (current.id === tag.id) return false;
    // A loop above the tag that does not hold it: the tag hangs under its parent, a loop member,
    // which is drawn as a root.
    if (seen.has(current.id)) return true;
    seen.add(current.id);
    if (current.parent == null) return true;
    current = byId.get(current.parent);
  }
  return true;
}

export function favoriteQuery(fav, searches) {
  if (!fav || fav.missing) return '';
  const title = String(fav.title ?? '');
  if (fav.kind === 'notebook') return `notebook:${quoteValue(title)}`;
  if (fav.kind === 'tag') return `tag:${quoteValue(title)}`;
  if (fav.kind === 'search') return String((searches || []).find((s) => s.id === fav.ref)?.query ?? '');
  return '';
}

export function buildRows(state, view) {
  const filter = String(view.filter || '').trim();
  const closed = view.closed || new Set();
  const expanded = view.expanded || new Set();
  const rows = [{ kind: 'item', key: 'all', label: trKey('All notes'), query: '', depth: 0, strong: true }];

  const favorites = state.favorites || [];
  rows.push({ kind: 'section', key: 'favorites', label: trKey('Favorites'), count: favorites.length, open: !closed.has('favorites') });
  if (!closed.has('favorites')) {
    for (const fav of favorites) {
      const label = fav.missing ? kindName(fav.kind) : String(fav.title ?? '') || 'Untitled';
      rows.push({ kind: 'item', key: `fav:${fav.id}`, label, query: favoriteQuery(fav, state.searches), depth: 0, fav });
    }
  }

  const notebooks = state.notebooks || [];
  rows.push({ kind: 'section', key: 'notebooks', label: trKey('Notebooks'), count: notebooks.length, open: !closed.has('notebooks') });
  if (!closed.has('notebooks') || filter) {
    const passing = notebooks.filter((nb) => !filter || nameMatches(nb.name, filter) || (nb.stack && nameMatches(nb.stack, filter)));
    passing.sort(byName);
    const stacks = new Map();
    const groups = [];
    for (const nb of passing) {
      if (nb.stack) {
        if (!stacks.has(nb.stack)) {
          const group = { name: nb.stack, notebooks: [] };
          stacks.set(nb.stack, group);
          groups.push(group);
        }
        stacks.get(nb.stack).notebooks.push(nb);
      } else {
        groups.push({ name: nb.name, notebook: nb });
      }
    }
    groups.sort(byName);
    const notebookRow = (nb, depth) => ({
      kind: 'item', key: `nb:${nb.id}`, label: String(nb.name ?? ''), count: Number(nb.count) || 0,
      query: `notebook:${quoteValue(String(nb.name ?? ""))}`, depth, notebook: nb,
    });
    for (const group of groups) {
      if (group.notebook) {
        rows.push(notebookRow(group.notebook, 0));
        continue;
      }
      const key = `stack:${group.name}`;
      const open = expanded.has(key) || !!filter;
      rows.push({
        kind: 'item', key, label: group.name, depth: 0, strong: true, expandable: true, expanded: open,
        count: group.notebooks.reduce((sum, nb) => sum + (Number(nb.count) || 0), 0),
        query: `stack:${quoteValue(String(group.name))}`, stack: group.name,
      });
      if (open) for (const nb of group.notebooks) rows.push(notebookRow(nb, 1));
    }
  }

  const tags = state.tags || [];
  rows.push({ kind: 'section', key: 'tags', label: trKey('Tags'), count: tags.length, grouped: true, open: !closed.has('tags') });
  if (!closed.has('tags') || filter) {
    const tree = view.tree || tagTree(tags);
    let shown = null;
    if (filter) {
      shown = new Set();
      const parentOf = new Map();
      for (const [parent, list] of tree) for (const tag of list) parentOf.set(tag.id, parent);
      for (const tag of tags) {
        if (!tag || !nameMatches(tag.name, filter)) continue;
        // The tree holds no loops, so the walk up to a root ends.
        for (let id = tag.id; id != null && !shown.has(id); id = parentOf.get(id)) shown.add(id);
      }
    }
    const walk = (parent, depth) => {
      for (const tag of tree.get(parent) || []) {
        if (shown && !shown.has(tag.id)) continue;
        const key = `tag:${tag.id}`;
        const children = tree.get(tag.id) || [];
        const expandable = children.length > 0;
        const open = expandable && (shown ? true : expanded.has(key));
        rows.push({
          kind: 'item', key, label: String(tag.name ?? ''), count: Number(tag.count) || 0, depth, expandable, expanded: open,
          query: `tag:${quoteValue(String(tag.name ?? ""))}`, tag, synonyms: Array.isArray(tag.synonyms) ? tag.synonyms : [],
        });
        if (open) walk(tag.id, depth + 1);
      }
    };
    walk(null, 0);
  }

  const searches = state.searches || [];
  rows.push({ kind: 'section', key: 'searches', label: trKey('Saved searches'), count: searches.length, open: !closed.has('searches') });
  if (!closed.has('searches')) {
    for (const s of [...searches].sort(byName)) {
      rows.push({ kind: 'item', key: `ss:${s.id}`, label: String(s.name ?? ''), query: String(s.query ?? ''), depth: 0, searchId: s.id });
    }
  }

  rows.push({ kind: 'item', key: 'trash', label: trKey('Trash'), query: 'trash:true', depth: 0, strong: true });

  const secure = (state.secure || []).filter((nb) => !filter || nameMatches(nb.name, filter)).sort(byName);
  if (secure.length) {
    rows.push({ kind: 'rule', key: 'secure-rule' });
    for (const nb of secure) {
      rows.push({ kind: 'item', key: `sec:${nb.id}`, label: String(nb.name ?? ''), query: view.secureQuery ? view.secureQuery(nb) : '', depth: 0, secure: nb });
    }
  }
  return markEdges(rows);
}

export function markEdges(rows) {
  const breaks = (row) => !row || row.kind !== 'item' || row.key === 'trash';
  rows.forEach((row, i) => {
    if (row.kind !== 'item') return;
    const marks = [];
    if (breaks(rows[i - 1]) || row.key === 'trash') marks.push('first');
    if (breaks(rows[i + 1])) marks.push('last');
    row.edge = marks.join(' ');
  });
  return rows;
}

export function reorderedIds(ids, id, target) {
  const from = ids.indexOf(id);
  if (from < 0 || !Number.isInteger(target) || target < 0 || target >= ids.length || target === from) return null;
  const next = ids.slice();
  next.splice(from, 1);
  next.splice(target, 0, id);
  return next;
}

// rowIndex: the position of the favorite dropped on; after: the pointer was below its middle;
// from: the dragged favorite's position.
export function dropTarget(rowIndex, after, from) {
  const target = rowIndex + (after ? 1 : 0);
  return target > from ? target - 1 : target;
}

export function parseIdList(text) {
  let value;
  try {
    value = JSON.parse(String(text ?? ''));
  } catch {
    return null;
  }
  if (!Array.isArray(value) || !value.length || !value.every((v) => typeof v === 'string')) return null;
  return value;
}
