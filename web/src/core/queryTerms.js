// The words and the phrase of a search that the note pane highlights and scrolls to when a result
// is opened, taken from the list's query text or from the search builder's rows.
//
// Exports:
//   tokenizeQuery(text) -> [{neg, key, value, quoted}]   key: a field name in lower case, or null
//   termsOfQuery(text)  -> {phrase, words}               phrase: text or null
//   termsOfRows(rows)   -> {phrase, words}               rows: [{field, mode, value, negate}]
//   pickHighlight(terms, found) -> text or null          found(text): does the note hold it
//   hasLetterOrDigit(text)

const FIELDS = new Set([
  'any', 'intitle', 'notebook', 'stack', 'tag', 'created', 'updated', 'resource', 'source', 'sourceurl',
  'todo', 'encryption', 'trash', 'secure',
]);
const DOTTED = new Set([
  'everything', 'all', 'title', 'body', 'text', 'tags', 'tag', 'notebook', 'url', 'attachment',
  'attachment_name', 'ocr',
]);
const OPERATORS = new Set(['OR', 'AND', 'NOT']);
const LETTER_OR_DIGIT = /[\p{L}\p{N}]/u;
const SPACE = /\s/u;

export function hasLetterOrDigit(text) {
  return LETTER_OR_DIGIT.test(text);
}

function isField(name) {
  const lower = name.toLowerCase();
  if (FIELDS.has(lower)) return true;
  const dot = lower.indexOf('.');
  return dot > 0 && DOTTED.has(lower.slice(0, dot));
}

// Reads a quoted value whose opening quote is at chars[at]; two quotes in a row stand for one.
// Answers the value and the position after the closing quote (or the end of the text).
function readQuoted(chars, at) {
  let value = '';
  let i = at + 1;
  while (i < chars.length) {
    if (chars[i] === '"') {
      if (chars[i + 1] === '"') {
        value += '"';
        i += 2;
        continue;
      }
      return { value, next: i + 1 };
    }
    value += chars[i];
    i += 1;
  }
  return { value, next: i };
}

export function tokenizeQuery(text) {
  const chars = Array.from(String(text ?? ''));
  const tokens = [];
  let i = 0;
  while (i < chars.length) {
    if (SPACE.test(chars[i])) {
      i += 1;
      continue;
    }
    const token = { neg: false, key: null, value: '', quoted: false };
    if (chars[i] === '-' && i + 1 < chars.length && !SPACE.test(chars[i + 1])) {
      token.neg = true;
      i += 1;
    }
    if (chars[i] === '"') {
      const { value, next } = readQuoted(chars, i);
      Object.assign(token, { value, quoted: true });
      i = next;
      tokens.push(token);
      continue;
    }
    let run = '';
    let colonSeen = false;
    while (i < chars.length && !SPACE.test(chars[i])) {
      const c = chars[i];
      if (c === ':' && !colonSeen) {
        colonSeen = true;
        if (run && isField(run)) {
          token.key = run.toLowerCase();
          run = '';
          i += 1;
          if (chars[i] === '"') {
            const { value, next } = readQuoted(chars, i);
            run = value;
            token.quoted = true;
            i = next;
            break;
          }
          continue;
        }
      }
      run += c;
      i += 1;
    }
    token.value = run;
    tokens.push(token);
  }
  return tokens;
}

const squeeze = (text) => String(text ?? '').trim().replace(/\s+/gu, ' ');

export function termsOfQuery(text) {
  let phrase = null;
  const words = [];
  for (const token of tokenizeQuery(text)) {
    if (token.neg || token.key) continue;
    if (token.quoted) {
      const value = squeeze(token.value);
      if (phrase === null && hasLetterOrDigit(value)) phrase = value;
      continue;
    }
    if (OPERATORS.has(token.value)) continue;
    const word = token.value.replace(/\*/g, '');
    if (hasLetterOrDigit(word)) words.push(word);
  }
  return { phrase, words };
}

export function termsOfRows(rows) {
  let phrase = null;
  let phraseTaken = false;
  const words = [];
  for (const row of rows || []) {
    if (!row) continue;
    const value = squeeze(row.value);
    if (row.negate || !hasLetterOrDigit(value) || row.mode === 'regex') continue;
    if (row.field !== 'everything' && row.field !== 'body') continue;
    if (row.mode === 'phrase' || row.mode === 'exact') {
      if (!phraseTaken) phrase = value;
      phraseTaken = true;
      continue;
    }
    for (const piece of value.split(' ')) {
      const word = piece.replace(/\*/g, '');
      if (hasLetterOrDigit(word)) words.push(word);
    }
  }
  return { phrase, words };
}

export function pickHighlight(terms, found) {
  if (terms && terms.phrase) return terms.phrase;
  const words = (terms && terms.words) || [];
  if (!words.length) return null;
  if (words.length > 1) {
    const joined = words.join(' ');
    if (found(joined)) return joined;
  }
  return words.find((word) => found(word)) ?? words[0];
}
