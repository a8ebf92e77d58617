#!/usr/bin/env node
// Checks the imports of web/src against the allowed edges between its folders, that no module
// reaches itself through static imports, and that no module grows past MAX_LINES lines.
//
// A layer is a folder directly under web/src. Every import of a module under web/src that names a
// module of another folder must be an edge listed in LAYERS (static imports) or DYNAMIC_ONLY
// (imports through `import(…)`, which load later and so may reach a layer beside the importer
// without tying their evaluation together). A folder missing from LAYERS fails too, so a new one is
// placed on purpose. The table itself must have no cycle.
//
// The layers, lowest first:
//   i18n (the translation tables) ← core (bridge, language runtime, helpers, state and bus,
//   settings store, icons), with preview (the in-page back end) beside it: it may use core, and
//   only core/api.js reaches it, by import(…)
//   ← the shared layers, each for one thing two features need: document (the note schema and
//   attachment bytes), locks (the lock keeper, the encrypted-notebook views and forms, legacy
//   note encryption), merge (the merge protocol), links (note links outside the editor), export
//   (the note writers, above document) ← the features side by side, never importing each other:
//   library, editor, settings, capture, clipper ← app (the composition root: page boot, layout,
//   menus, vault actions, the entry modules of the pages), which nothing imports.
//
// Prints one line per offending import,
//   "<file>:<line>: <from> -> <to> is not an allowed edge (import … from '<specifier>')",
// one line per module that is too long, "<file>: <n> lines, more than 700",
// one line per group of modules tied by import circles, "import circle: a.js -> b.js -> a.js" (one
// of its circles, the shortest through its first module), and exits 1; prints
// "web/src: <n> modules, layers and imports in order" and exits 0 otherwise.
//
//   node web/scripts/check-layers.mjs [--src DIR]
//
// Exports for tests: LAYERS, DYNAMIC_ONLY, MAX_LINES, readImports(text), checkTree(srcDir) -> {modules, problems}.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// Folder -> the folders its modules may import statically.
export const LAYERS = {
  i18n: [],
  core: ['i18n'],
  preview: ['i18n', 'core'],
  document: ['i18n', 'core'],
  locks: ['i18n', 'core'],
  merge: ['i18n', 'core'],
  links: ['i18n', 'core'],
  export: ['i18n', 'core', 'document'],
  library: ['i18n', 'core', 'document', 'locks', 'merge', 'links', 'export'],
  editor: ['i18n', 'core', 'document', 'locks', 'merge', 'links', 'export'],
  settings: ['i18n', 'core', 'document', 'locks', 'merge', 'links', 'export'],
  capture: ['i18n', 'core', 'document', 'locks', 'merge', 'links', 'export'],
  clipper: ['i18n', 'core', 'document', 'locks', 'merge', 'links', 'export'],
  app: ['i18n', 'core', 'document', 'locks', 'merge', 'links', 'export', 'library', 'editor', 'settings', 'capture', 'clipper'],
};

// Folder -> the folders it may reach only through import(…), beside its static edges.
export const DYNAMIC_ONLY = {
  core: ['preview'],
};

// A module longer than this is split by what it does before it grows further.
export const MAX_LINES = 700;

const here = path.dirname(fileURLToPath(import.meta.url));
const WEB_SRC = path.resolve(here, '..', 'src');
const MODULE = /\.(?:m?js)$/;

// Comments become spaces (line breaks kept, so positions still give line numbers); strings and
// template texts stay, since the specifiers live in them.
function blankComments(text) {
  let out = '';
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    const next = text[i + 1];
    if (c === '/' && next === '/') {
      while (i < text.length && text[i] !== '\n') {
        out += ' ';
        i += 1;
      }
    } else if (c === '/' && next === '*') {
      const end = text.indexOf('*/', i + 2);
      const stop = end < 0 ? text.length : end + 2;
      out += text.slice(i, stop).replace(/[^\n]/g, ' ');
      i = stop;
    } else if (c === "'" || c === '"' || c === '`') {
      let j = i + 1;
      while (j < text.length && text[j] !== c) {
        if (text[j] === '\\') j += 1;
        else if (c !== '`' && text[j] === '\n') break;
        j += 1;
      }
      out += text.slice(i, j + 1);
      i = j + 1;
    } else {
      out += c;
      i += 1;
    }
  }
  return out;
}

const STATIC_FROM = /^[ \t]*(?:import|export)\b[^'";]*?\bfrom\s*(['"])([^'"\n]+)\1/gm;
const BARE_IMPORT = /^[ \t]*import\s*(['"])([^'"\n]+)\1/gm;
const DYNAMIC = /\bimport\s*\(\s*(['"`])([^'"`\n]+)\1\s*\)/g;

// The imports of one module's text: [{specifier, dynamic, line, statement}], in text order.
export function readImports(text) {
  const clean = blankComments(text);
  const found = [];
  const lineAt = (index) => clean.slice(0, index).split('\n').length;
  for (const [pattern, dynamic] of [[STATIC_FROM, false], [BARE_IMPORT, false], [DYNAMIC, true]]) {
    pattern.lastIndex = 0;
    for (const m of clean.matchAll(pattern)) {
      const start = m.index + m[0].search(/\S/);
      const statement = m[0].slice(m[0].search(/\S/)).replace(/\s+/g, ' ');
      found.push({ specifier: m[2], dynamic, line: lineAt(start), index: start, statement });
    }
  }
  return found.sort((a, b) => a.index - b.index).map(({ index, ...rest }) => rest);
}

function listModules(dir, root = dir, out = []) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) listModules(full, root, out);
    else if (MODULE.test(entry.name)) out.push(path.relative(root, full).split(path.sep).join('/'));
  }
  return out.sort();
}

const layerOf = (rel) => (rel.includes('/') ? rel.slice(0, rel.indexOf('/')) : '.');

// A path through the table's edges from `from` back to itself, or null.
function tableCycle() {
  const state = new Map();
  const stack = [];
  const visit = (layer) => {
    state.set(layer, 'open');
    stack.push(layer);
    for (const below of LAYERS[layer] || []) {
      if (state.get(below) === 'open') return [...stack.slice(stack.indexOf(below)), below];
      if (!state.has(below)) {
        const found = visit(below);
        if (found) return found;
      }
    }
    stack.pop();
    state.set(layer, 'done');
    return null;
  };
  for (const layer of Object.keys(LAYERS)) {
    if (!state.has(layer)) {
      const found = visit(layer);
      if (found) return found;
    }
  }
  return null;
}

// The static import circles among `graph` (module -> modules), each once, from its lowest-named
// module, found as the strongly connected components with more than one module (or a self-import).
function importCircles(graph) {
  let counter = 0;
  const index = new Map();
  const low = new Map();
  const onStack = new Set();
  const stack = [];
  const components = [];
  const strong = (v) => {
    index.set(v, counter);
    low.set(v, counter);
    counter += 1;
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v) || []) {
      if (!index.has(w)) {
        strong(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (onStack.has(w)) {
        low.set(v, Math.min(low.get(v), index.get(w)));
      }
    }
    if (low.get(v) === index.get(v)) {
      const component = [];
      let w;
      do {
        w = stack.pop();
        onStack.delete(w);
        component.push(w);
      } while (w !== v);
      if (component.length > 1 || (graph.get(v) || []).includes(v)) components.push(component);
    }
  };
  for (const v of [...graph.keys()].sort()) if (!index.has(v)) strong(v);
  // One circle to show per component: the shortest way from its first module back to itself.
  return components.map((component) => {
    const members = new Set(component);
    const first = [...component].sort()[0];
    const from = new Map([[first, null]]);
    const queue = [first];
    while (queue.length) {
      const v = queue.shift();
      for (const w of graph.get(v) || []) {
        if (!members.has(w)) continue;
        if (w === first) {
          const way = [first];
          for (let at = v; at !== first; at = from.get(at)) way.splice(1, 0, at);
          return { circle: [...way, first], size: component.length };
        }
        if (!from.has(w)) {
          from.set(w, v);
          queue.push(w);
        }
      }
    }
    return { circle: [first, first], size: 1 };
  }).sort((a, b) => a.circle[0].localeCompare(b.circle[0]));
}

// Checks every module under `srcDir`. Answers {modules, problems}: problems are the report lines.
export function checkTree(srcDir = WEB_SRC) {
  const problems = [];
  const cycle = tableCycle();
  if (cycle) problems.push(`the layer table has a cycle: ${cycle.join(' -> ')}`);
  const modules = listModules(srcDir);
  const known = new Set(modules);
  const graph = new Map();
  const unplaced = new Set();
  for (const rel of modules) {
    const from = layerOf(rel);
    if (!(from in LAYERS) && !unplaced.has(from)) {
      unplaced.add(from);
      problems.push(`${rel}: the folder ${from} is not in the layer table`);
    }
    const edges = [];
    graph.set(rel, edges);
    const text = fs.readFileSync(path.join(srcDir, rel), 'utf8');
    const lines = text.split('\n').length - (text.endsWith('\n') ? 1 : 0);
    if (lines > MAX_LINES) problems.push(`${rel}: ${lines} lines, more than ${MAX_LINES}`);
    for (const imp of readImports(text)) {
      if (!imp.specifier.startsWith('.')) continue;
      const target = path.posix.normalize(path.posix.join(path.posix.dirname(rel), imp.specifier));
      const where = `${rel}:${imp.line}`;
      if (target.startsWith('../')) {
        problems.push(`${where}: imports from outside web/src (${imp.statement})`);
        continue;
      }
      if (MODULE.test(target) && !known.has(target)) {
        problems.push(`${where}: ${target} does not exist (${imp.statement})`);
        continue;
      }
      const to = layerOf(target);
      if (to !== from) {
        const allowed = (LAYERS[from] || []).includes(to) || (imp.dynamic && (DYNAMIC_ONLY[from] || []).includes(to));
        if (!allowed && from in LAYERS) {
          problems.push(`${where}: ${from} -> ${to} is not an allowed edge (${imp.statement})`);
        }
      }
      if (!imp.dynamic && known.has(target)) edges.push(target);
    }
  }
  for (const { circle, size } of importCircles(graph)) {
    const more = size > circle.length - 1 ? ` (one of the circles tying ${size} modules)` : '';
    problems.push(`import circle: ${circle.join(' -> ')}${more}`);
  }
  return { modules: modules.length, problems };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const at = process.argv.indexOf('--src');
  const srcDir = at > 0 ? path.resolve(process.argv[at + 1]) : WEB_SRC;
  const { modules, problems } = checkTree(srcDir);
  if (problems.length) {
    for (const line of problems) process.stdout.write(`${line}\n`);
    process.stderr.write(`web/scripts/check-layers.mjs: ${problems.length} problem(s) in ${modules} modules\n`);
    process.exit(1);
  }
  process.stdout.write(`web/src: ${modules} modules, layers and imports in order\n`);
}
