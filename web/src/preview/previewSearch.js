// The preview's search engine, written for the demo vaults: query text (`search`, and
// `search_ids` / `search_members` without builder rows), builder rows (`search_advanced`, and the
// same two with `advanced`), the guard that refuses a row which would read the whole vault, and the
// two conversions between rows and query text. A full pass over the notes; no index.
//
// Exports:
//   fold(text)                          lower case, "ё" as "е", other than letters, digits and "*" one space
//   noteText(note)                      the document's text
//   parseDateValue(value, now)          the start time a date value names, or null
//   splitTerms(query)                   the terms of a query text
//   rowMatches(s, ctx, row)             one builder row's test on a note context
//   evaluateQuery(s, query, now)        [{note, score}] of the notes a query text matches
//   sortNotes(hits, sort, desc)         the hits in the note list's order (pinned first)
//   advancedHits(s, builder, now)       [{note, score}] of the builder's rows and filters, in no order
//   sortAdvanced(hits, sort, desc)      the builder's order (pinned notes not lifted)
//   rowsToQuery(builder)                {query}, or throws a text
//   queryToRows(query)                  {rows, logic, filters}, or throws a text
//   GUARD_LIMIT                         20000: the notes a row without a word may read
import { quoteValue } from '../core/uiHelpers.js';
import { TEXTS, failure } from './previewTexts.js';

// ---- Note text ----

function docText(node) {
  if (!node || typeof node !== 'object') return '';
  if (node.type === 'text') return node.text || '';
  if (node.type === 'hardBreak') return '\n';
  if (node.type === 'attachment') return node.attrs && node.attrs.name ? node.attrs.name : '';
  if (!Array.isArray(node.content)) return '';
  const inline = node.type === 'paragraph' || node.type === 'heading';
  return node.content.map(docText).join(inline ? '' : '\n');
}

export const noteText = (note) => docText(note.doc);

// Lower case, "ё" read as "е", every run of characters other than letters, digits and "*" one space.
export function fold(text) {
  return String(text ?? '').toLowerCase().replace(/ё/g, 'е').replace(/[^\p{L}\p{N}*]+/gu, ' ').trim();
}

function countOccurrences(haystack, needle) {
  if (!needle) return 0;
  let count = 0;
  for (let at = haystack.indexOf(needle); at >= 0; at = haystack.indexOf(needle, at + needle.length)) count += 1;
  return count;
}

const words = (text) => fold(text).replace(/\*/g, ' ').split(' ').filter(Boolean);

// ---- Dates ----

function startOfDay(time) {
  const d = new Date(time);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

// "yyyymmdd" (that local day), "today", and day, week, month or year, each optionally "-n": the
// start of the current unit less n units. Weeks start on Monday.
export function parseDateValue(value, now = Date.now()) {
  const text = String(value ?? '').trim().toLowerCase();
  let m = /^(\d{4})(\d{2})(\d{2})$/.exec(text);
  if (m) {
    const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
    return d.getMonth() === Number(m[2]) - 1 ? d.getTime() : null;
  }
  if (text === 'today') return startOfDay(now);
  m = /^(day|week|month|year)(?:-(\d+))?$/.exec(text);
  if (!m) return null;
  const n = m[2] ? Number(m[2]) : 0;
  const d = new Date(startOfDay(now));
  if (m[1] === 'day') d.setDate(d.getDate() - n);
  if (m[1] === 'week') d.setDate(d.getDate() - ((d.getDay() + 6) % 7) - 7 * n);
  if (m[1] === 'month') d.setFullYear(d.getFullYear(), d.getMonth() - n, 1);
  if (m[1] === 'year') d.setFullYear(d.getFullYear() - n, 0, 1);
  return d.getTime();
}

// ---- Query evaluation ----

const ROW_FIELDS = new Set(['everything', 'title', 'body', 'tags', 'notebook', 'ocr', 'url', 'attachment']);
const ROW_MODE = /^(all_words|any_word|phrase|near\d*|exact|prefix|regex)$/;

function unquote(value) {
  return value.length >= 2 && value.startsWith('"') && value.endsWith('"') ? value.slice(1, -1).replace(/""/g, '"') : value;
}

// Terms: key (with an optional dotted mode) and a quoted value, a quoted phrase (optionally "-"),
// or any run without white space.
export function splitTerms(query) {
  const out = [];
  const re = /(-?[\p{L}\p{N}_.]+:"(?:[^"]|"")*")|(-?"(?:[^"]|"")*")|(\S+)/gu;
  for (const m of String(query ?? '').matchAll(re)) out.push(m[0]);
  return out;
}

export function noteContext(s, note) {
  const notebook = s.notebooks.find((nb) => nb.id === note.notebook) || null;
  const tags = (note.tags || []).map((id) => s.tagById.get(id)).filter(Boolean);
  return { note, notebook, tags };
}

function fieldText(s, ctx, field) {
  const { note } = ctx;
  const attachments = () => {
    const names = [];
    const walk = (node) => {
      if (!node || typeof node !== 'object') return;
      if (node.type === 'attachment' && node.attrs && node.attrs.name) names.push(node.attrs.name);
      if (Array.isArray(node.content)) node.content.forEach(walk);
    };
    walk(note.doc);
    return names.join('\n');
  };
  switch (field) {
    case 'title': return note.title || '';
    case 'body': return noteText(note);
    case 'tags': return ctx.tags.map((t) => t.name).join('\n');
    case 'notebook': return ctx.notebook ? ctx.notebook.name : '';
    case 'ocr': return '';
    case 'url': return (note.source && note.source.url) || '';
    case 'attachment':
    case 'attachment_name': return attachments();
    default: return ['title', 'body', 'tags', 'notebook', 'ocr', 'url', 'attachment'].map((f) => fieldText(s, ctx, f)).join('\n');
  }
}

function nearMatch(textWords, valueWords, distance) {
  const positions = valueWords.map((w) => textWords.reduce((acc, tw, i) => (tw === w ? [...acc, i] : acc), []));
  if (positions.some((p) => p.length === 0)) return false;
  let tried = 0;
  const pick = (i, lo, hi) => {
    if (tried > 4000) return false;
    if (i === positions.length) {
      tried += 1;
      return hi - lo <= distance;
    }
    return positions[i].some((p) => pick(i + 1, Math.min(lo, p), Math.max(hi, p)));
  };
  return pick(0, Infinity, -Infinity);
}

// JavaScript has no inline flags: a leading "(?i)" becomes the case-insensitive flag.
function compileRegex(value) {
  const source = String(value ?? '');
  const insensitive = source.startsWith('(?i)');
  try {
    return new RegExp(insensitive ? source.slice(4) : source, insensitive ? 'iu' : 'u');
  } catch (error) {
    throw failure(TEXTS.badRegex, source, error.message);
  }
}

// One builder row's test on a note: field, mode, value (and distance for near).
export function rowMatches(s, ctx, { field, mode, value, distance, regex }) {
  const raw = fieldText(s, ctx, field);
  if (regex) return regex.test(raw);
  const text = words(raw);
  const valueWords = words(value);
  switch (mode) {
    case 'any_word': return valueWords.some((w) => text.includes(w));
    case 'phrase': return valueWords.length > 0 && ` ${text.join(' ')} `.includes(` ${valueWords.join(' ')} `);
    case 'exact': return fold(raw).includes(fold(value));
    case 'prefix': return valueWords.every((w) => text.some((tw) => tw.startsWith(w)));
    case 'regex': return compileRegex(value).test(raw);
    default:
      if (/^near/.test(mode)) {
        const n = mode.length > 4 ? Number(mode.slice(4)) : distance ?? 10;
        return nearMatch(text, valueWords, Number.isFinite(n) ? n : 10);
      }
      return valueWords.every((w) => text.includes(w));
  }
}

export function tagMatches(tag, value) {
  const names = [tag.name, ...(tag.synonyms || [])].map((n) => String(n).toLowerCase());
  const v = value.toLowerCase();
  return v.endsWith('*') ? names.some((n) => n.startsWith(v.slice(0, -1))) : names.includes(v);
}

export function hasTasks(node, checked) {
  if (!node || typeof node !== 'object') return false;
  if (node.type === 'taskItem' && (checked === undefined || !!(node.attrs && node.attrs.checked) === checked)) return true;
  return Array.isArray(node.content) && node.content.some((child) => hasTasks(child, checked));
}

export function hasEncrypted(node) {
  if (!node || typeof node !== 'object') return false;
  return node.type === 'encrypted' || (Array.isArray(node.content) && node.content.some(hasEncrypted));
}

// A key:value condition, or undefined when the key is not one of the filter keys.
function keyCondition(key, value, now) {
  const v = value.toLowerCase();
  switch (key) {
    case 'intitle': return (ctx) => fold(ctx.note.title).includes(fold(value.replace(/\*$/, '')));
    case 'notebook': return (ctx) => !!ctx.notebook && ctx.notebook.name.toLowerCase() === v;
    case 'stack': return (ctx) => !!ctx.notebook && String(ctx.notebook.stack ?? '').toLowerCase() === v;
    case 'tag': return (ctx) => ctx.tags.some((t) => tagMatches(t, value));
    case 'created':
    case 'updated': {
      const since = parseDateValue(value, now);
      return (ctx) => since != null && Number(ctx.note[key]) >= since;
    }
    case 'resource':
      return (ctx) => (ctx.note.resources || []).some((r) => {
        const mime = String(r.mime || '').toLowerCase();
        return v.endsWith('*') ? mime.startsWith(v.slice(0, -1)) : mime === v;
      });
    case 'source': return (ctx) => String((ctx.note.source && ctx.note.source.kind) || '').toLowerCase() === v;
    case 'sourceurl': {
      return (ctx) => {
        const url = (ctx.note.source && ctx.note.source.url) || '';
        return v === '*' ? url !== '' : url.toLowerCase().includes(v);
      };
    }
    case 'todo': return (ctx) => (v === '*' ? hasTasks(ctx.note.doc) : hasTasks(ctx.note.doc, v === 'true'));
    case 'encryption': return (ctx) => hasEncrypted(ctx.note.doc);
    default: return undefined;
  }
}

function textCondition(value) {
  const needle = fold(value).replace(/\*$/, '').trim();
  return (ctx, scores) => {
    const title = fold(ctx.note.title);
    const hay = `${title} ${fold(noteText(ctx.note))}`;
    const found = countOccurrences(hay, needle);
    if (!needle || !found) return false;
    scores.value += found + (title.includes(needle) ? 5 : 0);
    return true;
  };
}

function compileQuery(query, now) {
  let any = false;
  let trash = false;
  const conditions = [];
  for (const term of splitTerms(query)) {
    const lower = term.toLowerCase();
    if (lower === 'any:') { any = true; continue; }
    if (lower === 'trash:true') { trash = true; continue; }
    const negate = term.length > 1 && term.startsWith('-');
    const body = negate ? term.slice(1) : term;
    const colon = body.indexOf(':');
    let test;
    if (!body.startsWith('"') && colon > 0) {
      const key = body.slice(0, colon);
      const value = unquote(body.slice(colon + 1));
      const [field, mode] = key.toLowerCase().split('.');
      if (mode !== undefined && ROW_FIELDS.has(field) && ROW_MODE.test(mode)) {
        const row = { field, mode, value, regex: mode === 'regex' ? compileRegex(value) : undefined };
        test = (ctx) => rowMatches(null, ctx, row);
      } else {
        test = keyCondition(key.toLowerCase(), value, now);
      }
    }
    if (!test) test = textCondition(unquote(body));
    conditions.push({ test, negate });
  }
  return { any, trash, conditions };
}

// The notes a query matches, with their scores; throws a text for an invalid row expression.
export function evaluateQuery(s, query, now = Date.now()) {
  const { any, trash, conditions } = compileQuery(query, now);
  const hits = [];
  for (const note of s.notes.values()) {
    if ((note.deletedAt != null) !== trash) continue;
    const ctx = noteContext(s, note);
    if (!conditions.length) {
      hits.push({ note, score: 1 });
      continue;
    }
    const scores = { value: 0 };
    const results = conditions.map((c) => c.test(ctx, scores) !== c.negate);
    if (any ? results.some(Boolean) : results.every(Boolean)) hits.push({ note, score: Math.max(1, scores.value) });
  }
  return hits;
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });

export function sortNotes(hits, sort, desc) {
  const direction = desc ? -1 : 1;
  const key = {
    title: (a, b) => collator.compare(a.note.title || '', b.note.title || ''),
    relevance: (a, b) => a.score - b.score || a.note.updated - b.note.updated,
    created: (a, b) => a.note.created - b.note.created,
  }[sort] || ((a, b) => a.note.updated - b.note.updated);
  return [...hits].sort((a, b) => {
    if (sort !== 'relevance' && !!a.note.pinned !== !!b.note.pinned) return a.note.pinned ? -1 : 1;
    return direction * key(a, b);
  });
}
// ---- Builder rows ----

export const GUARD_LIMIT = 20000;

const grouped = (n) => Number(n).toLocaleString('en-US');
const cleanValue = (value) => String(value ?? '').trim().replace(/\s+/g, ' ');
const withValue = (rows) => (Array.isArray(rows) ? rows : []).map((row, i) => ({ ...row, at: i + 1, value: cleanValue(row.value) })).filter((row) => row.value !== '');
const isWordOnly = (word) => /^[\p{L}\p{N}]+$/u.test(word);

function rowDistance(row) {
  const named = /^near(\d+)$/.exec(row.mode || '');
  if (named) return Number(named[1]);
  const n = Number(row.distance);
  return Number.isFinite(n) && n > 0 ? n : 10;
}

// A regular expression narrows the search only when some run of two or more letters or digits
// starts a word of every match: no alternation outside groups, and such a run left once escapes
// and character classes are taken out.
function regexGivesWord(value) {
  const source = String(value).replace(/^\(\?i\)/, '').replace(/\\./gu, ' ').replace(/\[(?:[^\]\\]|\\.)*\]/gu, ' ');
  let depth = 0;
  for (const ch of source) {
    if (ch === '(') depth += 1;
    else if (ch === ')') depth = Math.max(0, depth - 1);
    else if (ch === '|' && depth === 0) return false;
  }
  return /(?:^|[^\p{L}\p{N}])[\p{L}\p{N}]{2,}/u.test(source);
}

function givesNoWord(row) {
  if (row.mode === 'exact') return words(row.value).length === 0;
  if (row.mode === 'regex') return !regexGivesWord(row.value);
  return false;
}

function filterTests(filters, now) {
  const f = filters || {};
  const tests = [(ctx) => (ctx.note.deletedAt != null) === !!f.trash];
  const given = (v) => v != null && String(v).trim() !== '';
  if (given(f.notebook)) tests.push((ctx) => !!ctx.notebook && fold(ctx.notebook.name) === fold(f.notebook));
  if (given(f.stack)) tests.push((ctx) => !!ctx.notebook && fold(ctx.notebook.stack) === fold(f.stack));
  for (const tag of Array.isArray(f.tags) ? f.tags : []) tests.push((ctx) => ctx.tags.some((t) => tagMatches(t, String(tag))));
  for (const key of ['created', 'updated']) {
    if (!given(f[key])) continue;
    const since = parseDateValue(f[key], now);
    if (since == null) throw failure(TEXTS.badDate, key, f[key]);
    tests.push((ctx) => Number(ctx.note[key]) >= since);
  }
  if (given(f.resource)) {
    const want = String(f.resource).toLowerCase();
    tests.push((ctx) => (ctx.note.resources || []).some((r) => {
      const mime = String(r.mime || '').toLowerCase();
      if (want === '*') return true;
      return want.endsWith('/*') ? mime.startsWith(want.slice(0, -1)) : mime === want;
    }));
  }
  if (given(f.source)) tests.push((ctx) => String((ctx.note.source && ctx.note.source.kind) || '').toLowerCase() === String(f.source).toLowerCase());
  if (given(f.sourceUrl)) {
    const want = String(f.sourceUrl).toLowerCase();
    tests.push((ctx) => {
      const url = String((ctx.note.source && ctx.note.source.url) || '');
      return want === '*' ? url !== '' : url.toLowerCase().includes(want);
    });
  }
  if (given(f.todo)) {
    const want = String(f.todo).toLowerCase();
    tests.push((ctx) => (want === '*' ? hasTasks(ctx.note.doc) : hasTasks(ctx.note.doc, want === 'true')));
  }
  if (f.encryption) tests.push((ctx) => hasEncrypted(ctx.note.doc));
  return tests;
}

function compiledRow(row) {
  const out = { ...row, distance: rowDistance(row) };
  if (row.mode === 'regex') out.regex = compileRegex(row.value);
  return out;
}

// Refuses, before any search, a row that would read more than GUARD_LIMIT notes.
function guard(s, rows, logic, tests) {
  const positive = rows.filter((r) => !r.negate);
  for (const row of rows) {
    if (!givesNoWord(row)) continue;
    const narrowing = logic === 'and' ? positive.filter((r) => r !== row && r.mode !== 'exact' && r.mode !== 'regex') : [];
    let count = 0;
    for (const note of s.notes.values()) {
      const ctx = noteContext(s, note);
      if (tests.every((test) => test(ctx)) && narrowing.every((r) => rowMatches(s, ctx, r))) count += 1;
    }
    if (count > GUARD_LIMIT) throw failure(TEXTS.guard, row.at, row.mode, grouped(count), grouped(GUARD_LIMIT));
  }
}

export function advancedHits(s, { rows, logic, filters } = {}, now = Date.now()) {
  const mode = logic === 'or' ? 'or' : 'and';
  const tests = filterTests(filters, now);
  const list = withValue(rows).map(compiledRow);
  guard(s, list, mode, tests);
  const positive = list.filter((r) => !r.negate);
  const negative = list.filter((r) => r.negate);
  const hits = [];
  for (const note of s.notes.values()) {
    const ctx = noteContext(s, note);
    if (!tests.every((test) => test(ctx))) continue;
    if (negative.some((r) => rowMatches(s, ctx, r))) continue;
    if (positive.length && !(mode === 'and' ? positive.every((r) => rowMatches(s, ctx, r)) : positive.some((r) => rowMatches(s, ctx, r)))) continue;
    hits.push({ note, score: 1 });
  }
  return hits;
}

export function sortAdvanced(hits, sort, desc) {
  const direction = desc ? -1 : 1;
  if (sort === 'relevance') return [...hits].sort((a, b) => b.note.updated - a.note.updated);
  const key = {
    title: (a, b) => collator.compare(a.note.title || '', b.note.title || ''),
    created: (a, b) => a.note.created - b.note.created,
  }[sort] || ((a, b) => a.note.updated - b.note.updated);
  return [...hits].sort((a, b) => direction * key(a, b));
}

// ---- Rows to query text ----

const ROW_FIELD_IN_QUERY = { attachment_name: 'attachment' };
const quoted = (value) => `"${String(value).replace(/"/g, '""')}"`;

function filterTerms(filters) {
  const f = filters || {};
  const terms = [];
  const add = (key, value) => {
    if (value != null && String(value).trim() !== '') terms.push(`${key}:${quoteValue(String(value).trim())}`);
  };
  add('notebook', f.notebook);
  add('stack', f.stack);
  for (const tag of Array.isArray(f.tags) ? f.tags : []) add('tag', tag);
  add('created', f.created);
  add('updated', f.updated);
  add('resource', f.resource);
  add('source', f.source);
  add('sourceurl', f.sourceUrl);
  add('todo', f.todo);
  if (f.encryption) terms.push('encryption:');
  return terms;
}

function rowSyntax(row) {
  const field = ROW_FIELD_IN_QUERY[row.field] || row.field || 'everything';
  let mode = row.mode || 'all_words';
  if (mode === 'near' || /^near\d+$/.test(mode)) mode = rowDistance(row) === 10 ? 'near' : `near${rowDistance(row)}`;
  return `${row.negate ? '-' : ''}${field}.${mode}:${quoted(row.value)}`;
}

export function rowsToQuery({ rows, logic, filters } = {}) {
  const or = logic === 'or';
  const list = withValue(rows);
  const positive = list.filter((r) => !r.negate);
  const filtersText = filterTerms(filters);
  if (or && positive.length > 1 && filtersText.length) throw TEXTS.orWithFilters;
  const terms = [];
  const single = (r) => r.field === 'everything' && r.mode === 'any_word';
  if (or && (positive.length > 1 || (positive.length === 1 && single(positive[0])))) terms.push('any:');
  const ownMode = or ? 'any_word' : 'all_words';
  let bareUsed = false;
  for (const row of list) {
    const field = row.field || 'everything';
    const mode = row.mode || 'all_words';
    const parts = row.value.split(' ');
    if (field === 'everything') {
      if (!row.negate && !bareUsed && mode === ownMode && parts.every(isWordOnly)) {
        bareUsed = true;
        terms.push(parts.join(' '));
        continue;
      }
      if (row.negate && mode === 'all_words' && parts.length === 1 && isWordOnly(parts[0])) {
        terms.push(`-${parts[0]}`);
        continue;
      }
      if (mode === 'phrase') {
        terms.push(`${row.negate ? '-' : ''}${quoted(row.value)}`);
        continue;
      }
      if (!row.negate && mode === 'prefix' && parts.length === 1 && isWordOnly(parts[0])) {
        terms.push(`${parts[0]}*`);
        continue;
      }
    }
    if (field === 'title' && !row.negate && mode === 'all_words' && parts.length === 1 && isWordOnly(parts[0])) {
      terms.push(`intitle:${parts[0]}`);
      continue;
    }
    terms.push(rowSyntax(row));
  }
  terms.push(...filtersText);
  if (filters && filters.trash) terms.push('trash:true');
  return { query: terms.join(' ') };
}

// ---- Query text to rows ----

const FILTER_KEYS = new Set(['notebook', 'stack', 'tag', 'created', 'updated', 'resource', 'source', 'sourceurl', 'todo', 'encryption', 'trash']);

function emptyBuilderFilters() {
  return { notebook: null, stack: null, tags: [], created: null, updated: null, resource: null, trash: false, source: null, sourceUrl: null, todo: null, encryption: false };
}

const newRow = (field, mode, value, negate = false) => ({ field, mode, value, negate });

export function queryToRows(query) {
  const terms = splitTerms(query);
  const logic = terms.some((t) => t.toLowerCase() === 'any:') ? 'or' : 'and';
  const rows = [];
  const filters = emptyBuilderFilters();
  let gathering = null;
  let firstPlain = true;
  const push = (row) => {
    gathering = null;
    rows.push(row);
  };
  for (const term of terms) {
    if (term.toLowerCase() === 'any:') continue;
    const negate = term.length > 1 && term.startsWith('-');
    const body = negate ? term.slice(1) : term;
    const colon = body.startsWith('"') ? -1 : body.indexOf(':');
    if (colon > 0) {
      const key = body.slice(0, colon).toLowerCase();
      const rawValue = body.slice(colon + 1);
      const value = unquote(rawValue);
      const [field, mode] = key.split('.');
      if (mode !== undefined && ROW_FIELDS.has(field) && ROW_MODE.test(mode)) {
        const row = newRow(field === 'attachment' ? 'attachment_name' : field, mode.startsWith('near') ? 'near' : mode, value, negate);
        if (row.mode === 'near') row.distance = mode.length > 4 ? Number(mode.slice(4)) : 10;
        push(row);
        continue;
      }
      if (key === 'intitle') {
        const wasQuoted = rawValue.startsWith('"');
        if (wasQuoted) push(newRow('title', 'phrase', value, negate));
        else if (value.endsWith('*')) push(newRow('title', 'prefix', value.slice(0, -1), negate));
        else push(newRow('title', 'all_words', value, negate));
        continue;
      }
      if (FILTER_KEYS.has(key)) {
        if (negate) throw failure(TEXTS.invertedFilter, key);
        if (key === 'notebook' || key === 'stack') {
          if (filters[key] != null && filters[key].toLowerCase() !== value.toLowerCase()) throw failure(TEXTS.twoFilters, key, filters[key], value);
          filters[key] = value;
        } else if (key === 'tag') filters.tags.push(value);
        else if (key === 'created' || key === 'updated') filters[key] = value.toLowerCase() === 'day' ? 'today' : value;
        else if (key === 'trash') filters.trash = value.toLowerCase() === 'true';
        else if (key === 'todo') filters.todo = value.toLowerCase();
        else if (key === 'encryption') filters.encryption = true;
        else if (key === 'sourceurl') filters.sourceUrl = value;
        else filters[key] = value;
        continue;
      }
    }
    if (!/[\p{L}\p{N}]/u.test(body)) continue;
    if (body.startsWith('"')) {
      push(newRow('everything', 'phrase', unquote(body), negate));
    } else if (negate) {
      push(newRow('everything', 'all_words', body, true));
    } else if (body.endsWith('*')) {
      push(newRow('everything', 'prefix', body.slice(0, -1)));
    } else if (gathering) {
      gathering.value += ` ${body}`;
    } else {
      const mode = logic === 'or' && firstPlain ? 'any_word' : 'all_words';
      firstPlain = false;
      push(newRow('everything', mode, body));
      gathering = rows[rows.length - 1];
    }
  }
  return { rows, logic, filters };
}
