// The views of an encrypted notebook: its query `secure:<id> [trash:true] [tag:<name>] text`, the
// drag type of its notes, the features its notes do without, and the merge item of its lists.
//
// Exports:
//   SECURE_NOTES_TYPE                    drag type of notes dragged out of an encrypted notebook's
//                                        list (data: a JSON array of note ids)
//   parseSecureView(query)               {id, trash, tag, text} or null when not a view
//   buildSecureView({id, trash, tag, text})   the view query
//   isSecureView(query)                  whether the query is a view of an encrypted notebook
//   secureFeatureOffered(key)            false for the features not offered on its notes
//   secureMergeItem(count)               {label, disabled, hint} of "Merge notes"
//   currentSecureView()                  the view in force in the list (none with a builder query)
//   createSecureSource() -> {slice(view, sort, desc, offset, limit), ids(view, sort, desc), drop(), tagsOf(id)}
//                                        pages of a view from one cached card list
import { refreshSecureList, uiState } from '../core/appContext.js';
import { tr } from '../core/i18n.js';
import { lockedNotebookOf, secureNotes, secureTags } from '../core/secureApi.js';
import { markOpenedNotebook } from './secureSessions.js';

export const SECURE_NOTES_TYPE = 'application/x-t4vlen-secure-notes';

const HEAD = /^secure:([A-Za-z0-9-]+)(?=\s|$)/i;
const TRASH = /^trash:true(?=\s|$)/i;
const QUOTED_TAG = /^tag:"((?:[^"]|"")*)"(?=\s|$)/i;
const PLAIN_TAG = /^tag:(\S+)/i;

export function parseSecureView(query) {
  let rest = String(query ?? '').trim();
  const head = HEAD.exec(rest);
  if (!head) return null;
  const view = { id: head[1], trash: false, tag: null, text: '' };
  rest = rest.slice(head[0].length).trimStart();
  for (;;) {
    const trash = TRASH.exec(rest);
    if (trash) {
      view.trash = true;
      rest = rest.slice(trash[0].length).trimStart();
      continue;
    }
    const quoted = QUOTED_TAG.exec(rest);
    const tag = quoted || PLAIN_TAG.exec(rest);
    if (!tag) break;
    view.tag = quoted ? quoted[1].replace(/""/g, '"') : tag[1];
    rest = rest.slice(tag[0].length).trimStart();
  }
  view.text = rest.trim();
  return view;
}

function tagTerm(tag) {
  return /[\s"]/.test(tag) ? `tag:"${tag.replace(/"/g, '""')}"` : `tag:${tag}`;
}

export function buildSecureView({ id, trash = false, tag = null, text = '' }) {
  const parts = [`secure:${id}`];
  if (trash) parts.push('trash:true');
  if (tag != null && tag !== '') parts.push(tagTerm(String(tag)));
  const words = String(text ?? '').trim();
  if (words) parts.push(words);
  return parts.join(' ');
}

export function isSecureView(query) {
  return parseSecureView(query) !== null;
}

const NOT_OFFERED = new Set(['favorites', 'summary', 'suggestTags', 'similar', 'versions', 'toc', 'share', 'clipper', 'import']);

export function secureFeatureOffered(key) {
  return !NOT_OFFERED.has(key);
}

export function secureMergeItem(count) {
  if (count < 2) return { label: tr('Merge notes'), disabled: true, hint: tr('Select several notes first') };
  return { label: tr('Merge {0} notes…', count), disabled: false, hint: '' };
}

export function currentSecureView() {
  return uiState.advanced ? null : parseSecureView(uiState.query);
}

const EMPTY = Object.freeze({ total: 0, items: [] });

// The whole card list of the view in force, read once and sliced into pages until the list drops
// it (full load, refresh); the notebook's tags are read beside it for the tag filters.
export function createSecureSource() {
  let cache = null;
  const tags = new Map();
  async function cardsOf(view, sort, desc) {
    const key = JSON.stringify([view.id, view.trash, view.tag, view.text, sort, desc]);
    if (!cache || cache.key !== key) {
      const options = { sort: sort === 'relevance' ? 'updated' : sort, desc, trash: view.trash, tag: view.tag, query: view.text };
      cache = { key, cards: secureNotes(view.id, options) };
      secureTags(view.id).then((list) => tags.set(view.id, list)).catch(() => {});
    }
    const pending = cache;
    try {
      return await pending.cards;
    } catch (error) {
      if (cache === pending) cache = null;
      throw error;
    }
  }
  return {
    async slice(view, sort, desc, offset, limit) {
      const notebook = (uiState.secure || []).find((nb) => nb.id === view.id);
      if (!notebook || !notebook.open) return EMPTY;
      let cards;
      try {
        cards = await cardsOf(view, sort, desc);
      } catch (error) {
        if (!lockedNotebookOf(error)) throw error;
        await refreshSecureList().catch(() => {});
        return EMPTY;
      }
      markOpenedNotebook();
      const items = cards.slice(offset, offset + limit).map((card) => ({
        ...card, notebook: notebook.id, notebookName: notebook.name, thumb: null, remote: false, locked: false,
      }));
      return { total: cards.length, items };
    },
    // The ids of the whole card list, for select-all and the membership check.
    async ids(view, sort, desc) {
      const notebook = (uiState.secure || []).find((nb) => nb.id === view.id);
      if (!notebook || !notebook.open) return [];
      return (await cardsOf(view, sort, desc)).map((card) => card.id);
    },
    drop() {
      cache = null;
    },
    tagsOf: (id) => tags.get(id) || [],
  };
}
