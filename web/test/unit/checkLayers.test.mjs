// The layer check (web/scripts/check-layers.mjs): the imports it reads from a module's text, the
// report on fixture trees (a forbidden edge, a folder missing from the table, an import circle, an
// import(…) allowed only where the table says so), and a copy of web/src with one forbidden import
// added fails with exactly that line. The imports it reads agree with esbuild's own graph of the
// pages, so a form of import the reader misses cannot slip past the check.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import * as esbuild from 'esbuild';
import { checkTree, DYNAMIC_ONLY, LAYERS, readImports } from '../../scripts/check-layers.mjs';
import { PAGES, SRC_DIR } from '../../build.mjs';

const SCRIPT = fileURLToPath(new URL('../../scripts/check-layers.mjs', import.meta.url));

function tempTree(t, files) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'check-layers-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), text);
  }
  return root;
}

async function runScript(args) {
  try {
    return { code: 0, ...(await promisify(execFile)(process.execPath, [SCRIPT, ...args])) };
  } catch (error) {
    return error;
  }
}

test('imports read from a module text', () => {
  const text = [
    "// import { old } from '../editor/commented.js';",
    "import { a } from './a.js';",
    'import {',
    '  b,',
    '  c as d,',
    "} from '../core/b.js';",
    "import * as all from \"../core/all.js\";",
    "import './sideEffect.js';",
    "export { e } from './e.js';",
    "export * from './star.js';",
    '/* import { f } from "./inBlock.js"; */',
    "const label = \"text that says import { x } from './notAnImport.js'\";",
    "const later = () => import('../preview/later.js');",
    'const url = `${base}/from \'./template.js\'`;',
    "import pdf from 'pdfjs-dist';",
  ].join('\n');
  assert.deepEqual(
    readImports(text).map(({ specifier, dynamic, line }) => [specifier, dynamic, line]),
    [
      ['./a.js', false, 2],
      ['../core/b.js', false, 3],
      ['../core/all.js', false, 7],
      ['./sideEffect.js', false, 8],
      ['./e.js', false, 9],
      ['./star.js', false, 10],
      ['../preview/later.js', true, 13],
      ['pdfjs-dist', false, 15],
    ],
  );
  assert.equal(readImports(text)[1].statement, "import { b, c as d, } from '../core/b.js'");
});

test('fixture trees: forbidden edges, unplaced folders, circles and dynamic-only edges', (t) => {
  const cases = [
    {
      name: 'in order',
      files: {
        'core/api.js': "export const x = 1;\nexport const load = () => import('../preview/back.js');\n",
        'preview/back.js': "import { x } from '../core/api.js';\nexport const y = x;\n",
        'library/list.js': "import { x } from '../core/api.js';\nimport { y } from './rows.js';\n",
        'library/rows.js': "export const y = 2;\n",
        'app/main.js': "import '../library/list.js';\nimport '../editor/pane.js';\n",
        'editor/pane.js': "import { x } from '../core/api.js';\n",
      },
      problems: [],
    },
    {
      name: 'a feature importing a feature, and core importing the root',
      files: {
        'core/api.js': "export const x = 1;\nimport { boot } from '../app/boot.js';\n",
        'app/boot.js': 'export function boot() {}\n',
        'library/noteMenu.js': "import { x } from '../core/api.js';\n\nimport { noteHtmlExport } from '../editor/noteExport.js';\n",
        'editor/noteExport.js': 'export function noteHtmlExport() {}\n',
      },
      problems: [
        "core/api.js:2: core -> app is not an allowed edge (import { boot } from '../app/boot.js')",
        "library/noteMenu.js:3: library -> editor is not an allowed edge (import { noteHtmlExport } from '../editor/noteExport.js')",
      ],
    },
    {
      name: 'a static import where only import(…) is allowed, and import(…) across features',
      files: {
        'core/api.js': "import { back } from '../preview/back.js';\n",
        'preview/back.js': 'export const back = 1;\n',
        'library/list.js': "const pane = () => import('../editor/pane.js');\n",
        'editor/pane.js': 'export const pane = 1;\n',
      },
      problems: [
        "core/api.js:1: core -> preview is not an allowed edge (import { back } from '../preview/back.js')",
        "library/list.js:1: library -> editor is not an allowed edge (import('../editor/pane.js'))",
      ],
    },
    {
      name: 'a folder missing from the table, a missing module, a path out of the tree',
      files: {
        'gadgets/thing.js': "import { x } from '../core/api.js';\n",
        'core/api.js': "import { y } from './gone.js';\nimport { z } from '../../outside.js';\n",
      },
      problems: [
        'core/api.js:1: core/gone.js does not exist (import { y } from \'./gone.js\')',
        "core/api.js:2: imports from outside web/src (import { z } from '../../outside.js')",
        'gadgets/thing.js: the folder gadgets is not in the layer table',
      ],
    },
    {
      name: 'a module over the line limit',
      files: {
        'core/long.js': 'export const x = 1;\n'.repeat(701),
        'core/full.js': 'export const x = 1;\n'.repeat(700),
      },
      problems: ['core/long.js: 701 lines, more than 700'],
    },
    {
      name: 'import circles, within a folder and through a re-export; import(…) makes none',
      files: {
        'library/a.js': "import { b } from './b.js';\nimport { d } from './d.js';\nexport const a = 1;\n",
        'library/b.js': "import { c } from './c.js';\nexport const b = 1;\n",
        'library/c.js': "export { a } from './a.js';\nimport { b } from './b.js';\n",
        'library/d.js': "import { a } from './a.js';\nexport const d = 1;\n",
        'library/e.js': "import { a } from './a.js';\nimport { c } from './c.js';\n",
        'core/self.js': "import { s } from './self.js';\nexport const s = 1;\n",
        'core/api.js': "export const x = () => import('../preview/back.js');\n",
        'preview/back.js': "import { x } from '../core/api.js';\n",
      },
      problems: [
        'import circle: core/self.js -> core/self.js',
        'import circle: library/a.js -> library/d.js -> library/a.js (one of the circles tying 4 modules)',
      ],
    },
  ];
  for (const c of cases) {
    const { problems } = checkTree(tempTree(t, c.files));
    assert.deepEqual(problems.sort(), [...c.problems].sort(), c.name);
  }
});

test('the layer table itself has no cycle, the root is imported by no layer, the preview only by core', () => {
  assert.equal(checkTree(fs.mkdtempSync(path.join(os.tmpdir(), 'check-layers-empty-'))).problems.length, 0);
  for (const [layer, below] of Object.entries(LAYERS)) {
    assert.ok(!below.includes('app'), `${layer} may not import app`);
    assert.ok(!below.includes(layer), `${layer} lists itself`);
    assert.ok(!below.includes('preview'), `${layer} may not import the preview statically`);
  }
  assert.deepEqual(DYNAMIC_ONLY, { core: ['preview'] }, 'only core reaches the preview, by import(…)');
  for (const feature of ['library', 'editor', 'settings', 'capture', 'clipper']) {
    for (const other of ['library', 'editor', 'settings', 'capture', 'clipper']) {
      assert.ok(!LAYERS[feature].includes(other), `${feature} may not import ${other}`);
    }
  }
  assert.deepEqual(LAYERS.core, ['i18n']);
});

test('web/src passes; a copy with one forbidden import fails with that line', async (t) => {
  const ok = await runScript([]);
  assert.equal(ok.code, 0, `${ok.stdout}${ok.stderr}`);
  assert.match(ok.stdout, /^web\/src: \d+ modules, layers and imports in order\n$/);

  const copy = tempTree(t, {});
  fs.cpSync(SRC_DIR, copy, { recursive: true });
  const victim = path.join(copy, 'library', 'noteMenu.js');
  const lines = fs.readFileSync(victim, 'utf8').split('\n');
  const at = lines.findIndex((line) => line.startsWith('import '));
  lines.splice(at, 0, "import { mountNotePane as pane } from '../editor/notePane.js';");
  fs.writeFileSync(victim, lines.join('\n'));
  const failed = await runScript(['--src', copy]);
  assert.equal(failed.code, 1);
  assert.equal(
    failed.stdout,
    `library/noteMenu.js:${at + 1}: library -> editor is not an allowed edge (import { mountNotePane as pane } from '../editor/notePane.js')\n`,
  );
  assert.match(failed.stderr, /1 problem\(s\) in \d+ modules/);
});

test('the imports read agree with esbuild’s graph of the pages', async () => {
  const result = await esbuild.build({
    entryPoints: PAGES.map((p) => path.join(SRC_DIR, p.entry)),
    bundle: true,
    write: false,
    format: 'esm',
    splitting: true,
    outdir: path.join(os.tmpdir(), 'check-layers-unused'),
    metafile: true,
    logLevel: 'silent',
    loader: { '.json': 'json' },
  });
  const inSrc = (file) => {
    const rel = path.relative(SRC_DIR, path.resolve(file)).split(path.sep).join('/');
    return rel.startsWith('..') || !/\.js$/.test(rel) ? null : rel;
  };
  let compared = 0;
  for (const [file, info] of Object.entries(result.metafile.inputs)) {
    const rel = inSrc(file);
    if (!rel) continue;
    const expected = new Set(
      info.imports
        .filter((i) => inSrc(i.path) && (i.kind === 'import-statement' || i.kind === 'dynamic-import'))
        .map((i) => `${i.kind === 'dynamic-import' ? 'import()' : 'static'} ${inSrc(i.path)}`),
    );
    const text = fs.readFileSync(path.join(SRC_DIR, rel), 'utf8');
    const read = new Set(
      readImports(text)
        .filter((i) => i.specifier.startsWith('.') && i.specifier.endsWith('.js'))
        .map((i) => `${i.dynamic ? 'import()' : 'static'} ${path.posix.normalize(path.posix.join(path.posix.dirname(rel), i.specifier))}`),
    );
    assert.deepEqual([...read].sort(), [...expected].sort(), rel);
    compared += 1;
  }
  assert.ok(compared > 50, `compared ${compared} modules`);
});
