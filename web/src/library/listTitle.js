// The title of the note list and the Filter menu's queries, which the search header offers and
// whose labels also title the list.
//
// Exports:
//   QUICK_FILTERS      [{label, query}] the Filter menu's queries
//   listTitle(state)   {text, tooltip} of the list for {query, advanced, searches, secure}
import { plural, tr, trKey } from '../core/i18n.js';
import { parseSecureView } from '../locks/secureViews.js';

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
