#!/usr/bin/env node
// Lists every translation key the program uses and checks the Romanian and Russian tables.
//
// Keys come from:
//   - web/src: literal tr("…"), plural(n, "one", "many") → "one|many", and trKey("…") (label
//     tables and the preview's own error texts, translated when shown);
//   - src/ (the back end): the error texts that reach the page, literal std::unexpected("…") and
//     std::unexpected(fmt::format("…", …)) texts, with fmt's "{}" numbered "{0}", "{1}", …
//
// Report (standard output): keys missing from each table, entries whose key nobody uses, and the
// malformed entries: a value that is not a text, an empty text, placeholders that differ from the
// key's, a plural entry with the wrong number of forms (Russian three; Romanian three, two for the
// few words whose Romanian plural has no "de" form), a "|" in a non-plural entry, a Romanian
// letter with the cedilla (ş ţ) instead of the comma below (ș ț). A missing key or a malformed
// entry makes the exit status 1: a text without both translations does not land. Unused entries
// are only listed.
//
//   node web/scripts/i18n-keys.mjs [--out FILE] [--missing]
//     --out FILE   the key list, one JSON text a line (default <build dir>/i18n-keys.txt)
//     --missing    lists the missing keys too (otherwise only counted)
//
// Exports for tests: collectKeys({webDir, backDir}), checkTables(keys, tables), hasFailures(checked),
// formatReport(…).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const REPO_ROOT = path.resolve(here, '..', '..');
const WEB_SRC = path.join(REPO_ROOT, 'web', 'src');
const BACK_SRC = path.join(REPO_ROOT, 'src');
const TABLES = { ro: path.join(WEB_SRC, 'i18n', 'ro.json'), ru: path.join(WEB_SRC, 'i18n', 'ru.json') };
// Russian always has three plural forms; Romanian has three, and two for these words only.
const PLURAL_FORMS = { ro: 3, ru: 3 };
const TWO_FORMS = { ro: new Set(['word|words', 'image|images', 'table|tables']), ru: new Set() };
const CEDILLA = { ro: /[şţŞŢ]/ };

function walk(dir, test, out = []) {
  if (!fs.existsSync(dir)) return out;
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) walk(full, test, out);
    else if (test(entry.name)) out.push(full);
  }
  return out.sort();
}

// A JavaScript string literal ('…' or "…", no template) as its text.
const JS_STRING = String.raw`(?:'(?:[^'\\\n]|\\.)*'|"(?:[^"\\\n]|\\.)*")`;

function jsText(literal) {
  const body = literal.slice(1, -1);
  return body.replace(/\\(u\{[0-9a-fA-F]+\}|u[0-9a-fA-F]{4}|x[0-9a-fA-F]{2}|.)/gs, (_, e) => {
    if (e[0] === 'u' && e.length > 1) return String.fromCodePoint(parseInt(e.replace(/[u{}]/g, ''), 16));
    if (e[0] === 'x' && e.length === 3) return String.fromCharCode(parseInt(e.slice(1), 16));
    return { n: '\n', t: '\t', r: '\r', 0: '\0' }[e] ?? e;
  });
}

// A C++ string literal ("…", adjacent literals joined) as its text.
function cppText(literals) {
  return [...literals.matchAll(/"((?:[^"\\\n]|\\.)*)"/g)]
    .map((m) => m[1].replace(/\\(.)/g, (_, e) => ({ n: '\n', t: '\t' })[e] ?? e))
    .join('');
}

// The argument text of a call whose opening parenthesis is at `open`, up to its closing one,
// skipping string and character literals.
function callArgument(text, open) {
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    const c = text[i];
    if (c === '"' || c === "'") {
      for (i++; i < text.length && text[i] !== c; i++) if (text[i] === '\\') i++;
    } else if (c === '(') depth++;
    else if (c === ')' && --depth === 0) return text.slice(open + 1, i);
  }
  return null;
}

// Splits an expression at its top-level "+" signs.
function splitSum(expr) {
  const parts = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < expr.length; i++) {
    const c = expr[i];
    if (c === '"' || c === "'") {
      for (i++; i < expr.length && expr[i] !== c; i++) if (expr[i] === '\\') i++;
    } else if ('([{'.includes(c)) depth++;
    else if (')]}'.includes(c)) depth--;
    else if (c === '+' && depth === 0) {
      parts.push(expr.slice(start, i).trim());
      start = i + 1;
    }
  }
  parts.push(expr.slice(start).trim());
  return parts;
}

const LITERALS = String.raw`(?:"(?:[^"\\\n]|\\.)*"\s*)+`;
const WHOLE_LITERAL = new RegExp(String.raw`^(?:std::string(?:_view)?\(\s*)?(${LITERALS})\)?$`);
const FORMAT_CALL = new RegExp(String.raw`^fmt::format\(\s*(${LITERALS})[,)]`);

// The error texts of std::unexpected(…) in C++ source: literal pieces kept, fmt's "{}" and every
// other operand of a "+" chain become numbered placeholders. Texts made only of operands are
// skipped: their words come from elsewhere.
function backEndTexts(source) {
  const texts = [];
  for (const m of source.matchAll(/std::unexpected\(/g)) {
    let arg = callArgument(source, m.index + m[0].length - 1);
    if (arg == null) continue;
    arg = arg.trim();
    const wrapped = /^std::string\(([\s\S]*)\)$/.exec(arg);
    if (wrapped && callArgument(arg, 'std::string'.length) === wrapped[1]) arg = wrapped[1].trim();
    let literal = false;
    const pieces = splitSum(arg).map((part) => {
      const whole = WHOLE_LITERAL.exec(part);
      if (whole) {
        literal = true;
        return cppText(whole[1]);
      }
      const format = FORMAT_CALL.exec(part);
      if (format) {
        literal = true;
        return cppText(format[1]);
      }
      return '{}';
    });
    if (literal) texts.push(numberPlaceholders(pieces.join('')));
  }
  return texts;
}

function numberPlaceholders(text) {
  let n = 0;
  return text.replace(/\{\}/g, () => `{${n++}}`);
}

function add(keys, key, where) {
  if (!key) return;
  if (!keys.has(key)) keys.set(key, new Set());
  keys.get(key).add(where);
}

export function collectKeys({ webDir = WEB_SRC, backDir = BACK_SRC } = {}) {
  const keys = new Map();
  const patterns = [
    [new RegExp(String.raw`\btr\(\s*(${JS_STRING})`, 'g'), (m) => jsText(m[1])],
    [new RegExp(String.raw`\btrKey\(\s*(${JS_STRING})`, 'g'), (m) => jsText(m[1])],
    [new RegExp(String.raw`\bplural\([^,()]*(?:\([^()]*\))?[^,()]*,\s*(${JS_STRING})\s*,\s*(${JS_STRING})`, 'g'), (m) => `${jsText(m[1])}|${jsText(m[2])}`],
  ];
  for (const file of walk(webDir, (name) => /\.(m?js)$/.test(name))) {
    const text = fs.readFileSync(file, 'utf8');
    const where = path.relative(REPO_ROOT, file);
    for (const [re, keyOf] of patterns) for (const m of text.matchAll(re)) add(keys, keyOf(m), where);
  }
  for (const file of walk(backDir, (name) => /\.(cpp|hpp)$/.test(name))) {
    const text = fs.readFileSync(file, 'utf8');
    const where = path.relative(REPO_ROOT, file);
    for (const key of backEndTexts(text)) {
      // Diagnostic lines in Russian are not shown in the interface.
      if (!/[а-яё]/i.test(key)) add(keys, key, where);
    }
  }
  return keys;
}

const placeholdersOf = (text) => [...new Set(text.match(/\{\d+\}/g) || [])].sort();

export function checkTables(keys, tables) {
  const result = {};
  for (const [lang, table] of Object.entries(tables)) {
    const missing = [...keys.keys()].filter((key) => !Object.hasOwn(table, key));
    const unused = Object.keys(table).filter((key) => !keys.has(key));
    const malformed = [];
    for (const [key, value] of Object.entries(table)) {
      if (typeof value !== 'string') {
        malformed.push({ key, why: 'the translation is not a text' });
        continue;
      }
      if (!value.trim()) malformed.push({ key, why: 'the translation is empty' });
      const plural = key.includes('|');
      if (plural) {
        const forms = value.split('|');
        const want = TWO_FORMS[lang]?.has(key) ? 2 : (PLURAL_FORMS[lang] ?? 2);
        if (key.split('|').length !== 2) malformed.push({ key, why: 'a plural key has two English forms' });
        if (forms.length !== want) malformed.push({ key, why: `${forms.length} plural forms, expected ${want}` });
        else if (value.trim() && forms.some((form) => !form.trim())) malformed.push({ key, why: 'an empty plural form' });
      } else if (value.includes('|')) {
        malformed.push({ key, why: 'a "|" in the translation of a key that is not plural' });
      }
      const want = placeholdersOf(key).join(' ');
      const got = placeholdersOf(value).join(' ');
      if (want !== got) malformed.push({ key, why: `placeholders ${got || 'none'}, the key has ${want || 'none'}` });
      const cedilla = CEDILLA[lang]?.exec(value);
      if (cedilla) malformed.push({ key, why: `"${cedilla[0]}" with the cedilla; write ș ț with the comma below` });
    }
    result[lang] = { missing, unused, malformed };
  }
  return result;
}

// A key without a translation or a malformed entry fails the check; an unused entry does not.
export function hasFailures(checked) {
  return Object.values(checked).some((c) => c.malformed.length > 0 || c.missing.length > 0);
}

export function formatReport(keys, checked, { listMissing = false } = {}) {
  const lines = [`i18n keys: ${keys.size} used by the page and the back end`];
  for (const [lang, { missing, unused, malformed }] of Object.entries(checked)) {
    lines.push(`${lang}: ${missing.length} missing, ${unused.length} unused, ${malformed.length} malformed`);
    for (const m of malformed) lines.push(`  malformed ${JSON.stringify(m.key)}: ${m.why}`);
    for (const key of unused) lines.push(`  unused ${JSON.stringify(key)}`);
    if (listMissing) for (const key of missing) lines.push(`  missing ${JSON.stringify(key)}`);
  }
  return lines.join('\n');
}

function readTables(files) {
  const tables = {};
  for (const [lang, file] of Object.entries(files)) tables[lang] = JSON.parse(fs.readFileSync(file, 'utf8'));
  return tables;
}

function main(argv) {
  const outAt = argv.indexOf('--out');
  const out = outAt >= 0 ? path.resolve(argv[outAt + 1]) : path.join(path.resolve(REPO_ROOT, process.env.ORVIK_BUILD_DIR || 'build'), 'i18n-keys.txt');
  const keys = collectKeys();
  let tables;
  try {
    tables = readTables(TABLES);
  } catch (e) {
    console.error(`i18n keys: reading the tables: ${e.message}`);
    return 1;
  }
  const checked = checkTables(keys, tables);
  fs.mkdirSync(path.dirname(out), { recursive: true });
  fs.writeFileSync(out, [...keys.keys()].sort().map((k) => JSON.stringify(k)).join('\n') + '\n');
  console.log(formatReport(keys, checked, { listMissing: argv.includes('--missing') }));
  console.log(`key list: ${path.relative(process.cwd(), out) || out}`);
  return hasFailures(checked) ? 1 : 0;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = main(process.argv.slice(2));
}
