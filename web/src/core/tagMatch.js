// Finding tags by typed text, the same way wherever tags are looked up (tag field, sidebar filter,
// tag cleanup), and text folding for matching regardless of case (and, for find-in-note, diacritics).
//
// Exports:
//   foldText(text)              lower case, ё → е (no NFC step)
//   foldDiacritics(text)        foldText plus Latin letters with diacritics to their base letter;
//                               lower-casing that would change the length is skipped
//   normalizeTagPhrase(text)    NFC, folded, split at separators, joined with single spaces
//   sameTagName(a, b)           whether two names are the same tag (Home-Office = home office = HomeOffice)
//   analyzeQuery(text)          {full, compact, words} or null for no query
//   filterTags(tags, query)     the tags the query finds, in list order (a copy without a query)
//   nameMatches(name, query)    whether the query finds one name (true without a query)
//   suggestTags(tags, text, limit = 10, exclude)  best first: [{tag, rank, synonym}]
//   prepareTags(tags)           builds the list's entry cache ahead of typing
//
// Ranks (smaller is better): 0 exact, 1 prefix of the whole name, 2 every query word starts a
// word of the name's head (the part before "("), 3 some only after the head, 4 some only inside a
// word; no match otherwise. A tag ranks by its name, or better by a synonym (reported as `synonym`).
// Tags are {id, name, synonyms?, count?}; entries are cached per list object and rebuilt only for
// tags that changed, because lists of thousands of tags are searched on every key press.

const SEPARATORS = /[\s\-_./\\()[\]{}"'«»“”„,:;|]+/u;
const ALL_JOIN = '\u0001';

export function foldText(text) {
  return String(text ?? '').toLowerCase().replace(/ё/g, 'е');
}

const LATIN_MARKED = /[\u00C0-\u024F\u1E00-\u1EFF]/gu;

export function foldDiacritics(text) {
  let out = '';
  for (const ch of String(text ?? '')) {
    const lower = ch.toLowerCase();
    out += lower.length === ch.length ? lower : ch;
  }
  return out.replace(/ё/g, 'е').replace(LATIN_MARKED, (ch) => ch.normalize('NFD')[0]);
}

function tokensOf(text) {
  return String(text ?? '').normalize('NFC').split(SEPARATORS).filter(Boolean);
}

export function normalizeTagPhrase(text) {
  return tokensOf(text).map(foldText).join(' ');
}

export function sameTagName(a, b) {
  const phrase = normalizeTagPhrase(a);
  return phrase !== '' && phrase.replace(/ /g, '') === normalizeTagPhrase(b).replace(/ /g, '');
}

// MacBookPro → Mac, Book, Pro; HTMLParser → HTML, Parser.
const CASE_SPLIT = /(?<=\p{Ll})(?=\p{Lu})|(?<=\p{Lu})(?=\p{Lu}\p{Ll})/u;

function analyzeName(name) {
  const text = String(name ?? '');
  const paren = text.indexOf('(');
  const headText = paren > 0 ? text.slice(0, paren) : text;
  const words = [];
  const seen = new Set();
  const add = (word) => {
    if (word && !seen.has(word)) {
      seen.add(word);
      words.push(word);
    }
  };
  const addToken = (token) => {
    add(foldText(token));
    const pieces = token.split(CASE_SPLIT);
    if (pieces.length > 1) pieces.forEach((piece) => add(foldText(piece)));
  };
  tokensOf(headText).forEach(addToken);
  const head = words.length;
  if (paren > 0) tokensOf(text.slice(paren)).forEach(addToken);
  const folded = tokensOf(text).map(foldText);
  return { words, head, full: folded.join(' '), compact: folded.join('') };
}

export function analyzeQuery(text) {
  const tokens = tokensOf(text).map(foldText);
  if (!tokens.length) return null;
  return { full: tokens.join(' '), compact: tokens.join(''), words: [...new Set(tokens)] };
}

function rankName(n, q) {
  if (n.full === q.full || n.compact === q.compact) return 0;
  if (n.full.startsWith(q.full) || n.compact.startsWith(q.compact)) return 1;
  let rank = 2;
  for (const word of q.words) {
    const at = n.words.findIndex((w) => w.startsWith(word));
    if (at >= 0) {
      if (at >= n.head && rank < 3) rank = 3;
    } else if (n.full.includes(word)) {
      rank = 4;
    } else {
      return -1;
    }
  }
  return rank;
}

// ---- Entries ----

function makeEntry(tag) {
  const synonyms = Array.isArray(tag?.synonyms) ? tag.synonyms : [];
  const name = analyzeName(tag?.name);
  const syns = synonyms.map((s) => ({ text: s, a: analyzeName(s) }));
  const all = [name, ...syns.map((s) => s.a)].map((a) => `${a.full}${ALL_JOIN}${a.compact}`).join(ALL_JOIN);
  return { tag, nameText: tag?.name, synList: tag?.synonyms, synLength: synonyms.length, name, syns, all };
}

const caches = new WeakMap();

function entriesOf(tags) {
  let cache = caches.get(tags);
  if (!cache) {
    cache = [];
    caches.set(tags, cache);
  }
  if (cache.length > tags.length) cache.length = tags.length;
  for (let i = 0; i < tags.length; i++) {
    const tag = tags[i];
    const entry = cache[i];
    const synLength = Array.isArray(tag?.synonyms) ? tag.synonyms.length : 0;
    if (!entry || entry.tag !== tag || entry.nameText !== tag?.name || entry.synList !== tag?.synonyms || entry.synLength !== synLength) {
      cache[i] = makeEntry(tag);
    }
  }
  return cache;
}

export function prepareTags(tags) {
  if (Array.isArray(tags)) entriesOf(tags);
}

// {rank, synonym} or null.
function rankEntry(entry, q) {
  for (const word of q.words) if (!entry.all.includes(word)) return null;
  let best = rankName(entry.name, q);
  if (best === 0) return { rank: 0, synonym: null };
  let synonym = null;
  for (const s of entry.syns) {
    const rank = rankName(s.a, q);
    if (rank !== -1 && (best === -1 || rank < best)) {
      best = rank;
      synonym = s.text;
      if (rank === 0) break;
    }
  }
  return best === -1 ? null : { rank: best, synonym };
}

export function filterTags(tags, query) {
  const list = Array.isArray(tags) ? tags : [];
  const q = analyzeQuery(query);
  if (!q) return list.slice();
  return entriesOf(list).filter((entry) => rankEntry(entry, q)).map((entry) => entry.tag);
}

const nameCache = new Map();

export function nameMatches(name, query) {
  const q = analyzeQuery(query);
  if (!q) return true;
  const key = String(name ?? '');
  let analysis = nameCache.get(key);
  if (!analysis) {
    if (nameCache.size >= 5000) nameCache.clear();
    analysis = analyzeName(key);
    nameCache.set(key, analysis);
  }
  return rankName(analysis, q) !== -1;
}

// Negative when suggestion a goes before b.
function compare(a, b) {
  if (a.rank !== b.rank) return a.rank - b.rank;
  const ca = Number(a.tag.count) || 0;
  const cb = Number(b.tag.count) || 0;
  if (ca !== cb) return cb - ca;
  const na = String(a.tag.name ?? '');
  const nb = String(b.tag.name ?? '');
  if (na.length !== nb.length) return na.length - nb.length;
  return na < nb ? -1 : na > nb ? 1 : 0;
}

export function suggestTags(tags, text, limit = 10, exclude) {
  const q = analyzeQuery(text);
  const max = limit == null ? 10 : limit;
  if (!q || !(max > 0) || !Array.isArray(tags)) return [];
  const best = [];
  for (const entry of entriesOf(tags)) {
    if (exclude && exclude(entry.tag)) continue;
    const found = rankEntry(entry, q);
    if (!found) continue;
    const item = { tag: entry.tag, rank: found.rank, synonym: found.synonym };
    if (best.length >= max && compare(item, best[best.length - 1]) >= 0) continue;
    let at = best.length;
    while (at > 0 && compare(item, best[at - 1]) < 0) at--;
    best.splice(at, 0, item);
    if (best.length > max) best.pop();
  }
  return best;
}
