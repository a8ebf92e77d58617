// The search header's rules, tested as tables: the scope term that leads a query, the query in
// force, the history and its suggestions, where a popup menu opens, the undo and redo keys, the
// syntax sheet's rows and the sort orders.
//
// Exports:
//   parseScope(query) -> {kind, prefix, value, rest} | null
//       a leading notebook:, stack: or tag: term (quoted with "" for one ", or without white space)
//   composeQuery(prefix, text)           the query in force: both parts joined by one space
//   historySuggestions(history, text)    up to 8 entries that differ from the text and hold its words
//   rememberQuery(history, q)            the history with q in front (case-blind), at most 300
//   popupLeft(buttonLeft, windowWidth)   where a popup menu's left edge goes
//   undoKeyAction(event) -> 'undo' | 'redo' | null
//   SYNTAX_ROWS, SORTS, HISTORY_LIMIT
import { trKey } from '../core/i18n.js';

export const HISTORY_LIMIT = 300;
const SUGGESTION_LIMIT = 8;
const POPUP_SHIFT = 120;
const POPUP_EDGE_LEFT = 8;
const POPUP_EDGE_RIGHT = 240;

const SCOPE_TERM = /^(notebook|stack|tag):("(?:[^"]|"")*"|[^\s"]+)(?=\s|$)/i;

export function parseScope(query) {
  const text = String(query ?? '').trimStart();
  const match = SCOPE_TERM.exec(text);
  if (!match) return null;
  const raw = match[2];
  const value = raw.startsWith('"') ? raw.slice(1, -1).replace(/""/g, '"') : raw;
  return { kind: match[1].toLowerCase(), prefix: match[0], value, rest: text.slice(match[0].length).trim() };
}

export function composeQuery(prefix, text) {
  return [String(prefix ?? '').trim(), String(text ?? '').trim()].filter(Boolean).join(' ');
}

export function historySuggestions(history, text) {
  const typed = String(text ?? '').trim().toLowerCase();
  const words = typed.split(/\s+/u).filter(Boolean);
  const out = [];
  for (const entry of history || []) {
    const low = String(entry).toLowerCase();
    if (low === typed || !words.every((w) => low.includes(w))) continue;
    out.push(entry);
    if (out.length === SUGGESTION_LIMIT) break;
  }
  return out;
}

export function rememberQuery(history, q) {
  const low = q.toLowerCase();
  return [q, ...(history || []).filter((e) => String(e).toLowerCase() !== low)].slice(0, HISTORY_LIMIT);
}

export function popupLeft(buttonLeft, windowWidth) {
  return Math.max(POPUP_EDGE_LEFT, Math.min(buttonLeft - POPUP_SHIFT, windowWidth - POPUP_EDGE_RIGHT));
}

// Cmd or Ctrl without Alt: Z undoes, Shift+Z (or Ctrl+Y without Cmd) redoes.
export function undoKeyAction(event) {
  if (!(event.metaKey || event.ctrlKey) || event.altKey) return null;
  const key = String(event.key || '').toLowerCase();
  if (key === 'z') return event.shiftKey ? 'redo' : 'undo';
  if (key === 'y' && event.ctrlKey && !event.metaKey) return 'redo';
  return null;
}

// Example (alternatives separated by two spaces) and explanation.
export const SYNTAX_ROWS = Object.freeze([
  ['word  "exact phrase"  pref*', trKey('full text: title, body, tags, notebook, URL, and on Mac and Windows the text recognised in images')],
  ['-term', trKey('exclude; works with any modifier')],
  ['any:', trKey('remaining conditions joined with OR')],
  ['intitle:budget', trKey('title only')],
  ['notebook:"Travel plans"', trKey('notebook, exact name')],
  ['stack:Work', trKey('notebook stack')],
  ['tag:travel  tag:trav*', trKey('tag, synonyms included')],
  ['created:20240131', trKey('created on or after the date')],
  ['created:day-7  week-2  month  year-1  today', trKey('relative periods')],
  ['-created:year', trKey('created before the date')],
  ['updated:week', trKey('same rules, by modification date')],
  ['resource:image/*  resource:application/pdf', trKey('has an attachment of this MIME type')],
  ['source:webclip', trKey('source kind')],
  ['sourceurl:example.com  sourceurl:*', trKey('source URL contains / has any')],
  ['todo:true  todo:false  todo:*', trKey('checked / unchecked / any checkbox')],
  ['encryption:', trKey('has an encrypted fragment')],
  ['trash:true', trKey('notes in Trash')],
]);

export const SORTS = Object.freeze([
  { value: 'updated', label: trKey('Date updated') },
  { value: 'created', label: trKey('Date created') },
  { value: 'title', label: trKey('Title') },
  { value: 'relevance', label: trKey('Relevance') },
]);
