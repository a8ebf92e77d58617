// The interface language: English, Romanian or Russian, fixed when the module loads. English texts
// are the keys: every module writes its texts in English and passes them through `tr`.
//
// Exports:
//   currentLang          "en" | "ro" | "ru", from the stored choice or the system's language
//   localeTag            "en-US" | "ro-RO" | "ru-RU", for every date and number format
//   isApple              true without a navigator, or on a Mac, iPhone or iPad user agent
//   LANGUAGE_CHOICES     [{value, label}] in the settings page's order ("System language" is a key)
//   storedLangChoice()   "system" | "en" | "ro" | "ru" as stored under `orvik.lang`
//   setLang(choice)      stores the choice ("system" removes the key) and sets the document's lang;
//                        texts already built stay, so the caller reloads the page
//   tr(key, ...args)     the text for an English key, {0}… filled in; off Apple systems with Mac
//                        wording and key symbols adapted
//   plural(count, one, many)  the word form for a count
//   trMessage(message)   a back-end text translated through the table's pattern keys
//   keyLabel(text)       a shortcut text for display (key symbols named off Apple systems)
//   trKey(text)          marks a text as a key that is translated later: label tables, and the
//                        preview back end's error texts (they reach the page as messages); answers
//                        it unchanged, and web/scripts/i18n-keys.mjs collects it
import { uiTranslations } from '../i18n/uiTranslations.js';

const LANG_KEY = 'orvik.lang';
const LANGS = ['en', 'ro', 'ru'];

export function trKey(text) {
  return text;
}

export const LANGUAGE_CHOICES = Object.freeze([
  { value: 'system', label: trKey('System language') },
  { value: 'en', label: 'English' },
  { value: 'ro', label: 'Română' },
  { value: 'ru', label: 'Русский' },
]);

export const isApple = typeof navigator === 'undefined' || /Mac|iPhone|iPad/.test(navigator.userAgent || '');

export function storedLangChoice() {
  try {
    const value = globalThis.localStorage?.getItem(LANG_KEY);
    return LANGS.includes(value) ? value : 'system';
  } catch {
    return 'system';
  }
}

function systemLang() {
  const nav = typeof navigator === 'undefined' ? null : navigator;
  const first = (nav && ((nav.languages && nav.languages[0]) || nav.language)) || 'en';
  const tag = String(first).toLowerCase();
  if (tag.startsWith('ro') || tag.startsWith('mo')) return 'ro';
  if (tag.startsWith('ru')) return 'ru';
  return 'en';
}

function langOf(choice) {
  return choice === 'system' ? systemLang() : choice;
}

function tagOf(lang) {
  return lang === 'ro' ? 'ro-RO' : lang === 'ru' ? 'ru-RU' : 'en-US';
}

function markDocument(lang) {
  if (typeof document !== 'undefined' && document.documentElement) document.documentElement.lang = lang;
}

export let currentLang = langOf(storedLangChoice());
export let localeTag = tagOf(currentLang);
markDocument(currentLang);

export function setLang(choice) {
  const value = LANGS.includes(choice) ? choice : 'system';
  try {
    if (value === 'system') globalThis.localStorage?.removeItem(LANG_KEY);
    else globalThis.localStorage?.setItem(LANG_KEY, value);
  } catch {
    // The choice then lasts until the page reloads.
  }
  currentLang = langOf(value);
  localeTag = tagOf(currentLang);
  markDocument(currentLang);
}

function table() {
  return currentLang === 'en' ? null : uiTranslations[currentLang] || null;
}

function lookup(key) {
  const t = table();
  return t && Object.hasOwn(t, key) && typeof t[key] === 'string' ? t[key] : key;
}

// One pass, so that an argument's own "{1}" is never filled in again.
function fill(text, args) {
  if (!args.length) return text;
  return text.replace(/\{(\d+)\}/g, (whole, n) => (Number(n) < args.length ? String(args[Number(n)]) : whole));
}

// Mac wording on other systems. The first five are English and Romanian words that must stand
// alone; the Russian ones are inflected forms that are replaced wherever they occur.
const WORD = '[\\p{L}\\p{N}_]';
const WORDING = [
  ['this Mac', 'this computer', true],
  ['the Mac and', 'the computer and', true],
  ['acest Mac', 'acest computer', true],
  ['Acest Mac', 'Acest computer', true],
  ['între Mac și', 'între computer și', true],
  ['этом Маке', 'этом компьютере', false],
  ['этого Мака', 'этого компьютера', false],
  ['Этот Мак', 'Этот компьютер', false],
  ['между Маком', 'между компьютером', false],
].map(([from, to, whole]) => (whole ? [new RegExp(`(^|[^\\p{L}\\p{N}_])${escapeRegExp(from)}(?!${WORD})`, 'gu'), `$1${to}`] : [from, to]));

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

const MODIFIER_NAMES = [['⌃', 'Ctrl'], ['⌘', 'Ctrl'], ['⌥', 'Alt'], ['⇧', 'Shift']];
const LONE_NAMES = { '⌃': 'Ctrl', '⌘': 'Ctrl', '⌥': 'Alt', '⇧': 'Shift' };

function nameKeySymbols(text) {
  return text
    .replace(/[⌃⌥⇧⌘]+(?=[^\s⌃⌥⇧⌘])/g, (run) => {
      const names = [];
      for (const [symbol, name] of MODIFIER_NAMES) {
        if (run.includes(symbol) && !names.includes(name)) names.push(name);
      }
      return `${names.join('+')}+`;
    })
    .replace(/[⌃⌥⇧⌘](?=\s|$)/g, (symbol) => LONE_NAMES[symbol])
    .replaceAll('⌫', 'Backspace');
}

export function tr(key, ...args) {
  let text = fill(lookup(String(key)), args);
  if (isApple) return text;
  for (const [from, to] of WORDING) text = text.replaceAll(from, to);
  return nameKeySymbols(text);
}

export function keyLabel(text) {
  return isApple ? text : nameKeySymbols(String(text));
}

export function plural(count, one, many) {
  const n = count == null ? 0 : Number(count);
  const forms = lookup(`${one}|${many}`).split('|');
  if (forms.length === 3 && currentLang === 'ru') {
    const m = Math.abs(n) % 100;
    if (m >= 11 && m <= 19) return forms[2];
    const last = m % 10;
    return last === 1 ? forms[0] : last >= 2 && last <= 4 ? forms[1] : forms[2];
  }
  if (forms.length === 3 && currentLang === 'ro') {
    if (n === 1) return forms[0];
    const m = Math.abs(n) % 100;
    return n === 0 || (m >= 1 && m <= 19) ? forms[1] : forms[2];
  }
  return n === 1 ? forms[0] : forms[1] ?? forms[0];
}

// Pattern keys of the table: keys with a placeholder, no plural bar and some real words around
// the placeholders; longest first, equal lengths in table order. Built on first use (and again
// only if the table itself is replaced).
let patterns = null;
let patternsOf = null;

function patternKeys(t) {
  const list = [];
  for (const [key, value] of Object.entries(t)) {
    if (typeof value !== 'string' || key.includes('|') || !/\{\d+\}/.test(key)) continue;
    if (key.replace(/\{\d+\}/g, '').replace(/[\s:.,()«»"'-]/g, '').length < 3) continue;
    const numbers = [];
    const source = key
      .split(/(\{\d+\})/)
      .map((piece, i) => {
        if (i % 2 === 0) return escapeRegExp(piece);
        numbers.push(piece.slice(1, -1));
        return '([\\s\\S]*?)';
      })
      .join('');
    list.push({ key, value, numbers, re: new RegExp(`^${source}$`) });
  }
  // Array.prototype.sort is stable: equal lengths keep table order.
  return list.sort((a, b) => b.key.length - a.key.length);
}

function translateMessage(message, depth) {
  const t = table();
  if (!t || !message || depth > 3) return message;
  if (Object.hasOwn(t, message) && typeof t[message] === 'string') return t[message];
  if (patternsOf !== t) {
    patterns = patternKeys(t);
    patternsOf = t;
  }
  for (const { value, numbers, re } of patterns) {
    const match = re.exec(message);
    if (!match) continue;
    const captured = {};
    numbers.forEach((n, i) => {
      if (!(n in captured)) captured[n] = translateMessage(match[i + 1], depth + 1);
    });
    return value.replace(/\{(\d+)\}/g, (whole, n) => (n in captured ? captured[n] : whole));
  }
  return message;
}

export function trMessage(message) {
  return translateMessage(message == null ? message : String(message), 0);
}
