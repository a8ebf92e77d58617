// Builds the front end into web/dist (or the folder given with --out):
//   - the pages index.html, capture.html and clip-convert.html from their templates in web/src,
//     each with its stylesheet links, preloads of its entry's chunks and its entry module;
//   - ES-module chunks with hashed names under assets/ (esbuild, code splitting);
//   - two stylesheets with hashed names: the application's and the note editor's;
//   - the static copies of STATIC_COPIES, which keep their paths;
//   - assets/sea-illustration.png, the sample note's picture, drawn here (scripts/seaIllustration.mjs);
//   - manual/img/index.json: the manual's screenshots, {lang: [file names]}, the viewer's only
//     source of picture addresses;
//   - script-hashes.json: for each page, the policy sources ('sha256-…') of its inline scripts. The
//     shell adds them to that page's script-src; nothing else inline may run.
// The previous output is replaced only once the new one is complete. Errors (esbuild's messages
// included) go to standard error and the exit status is 1, so a failing build fails CMake's.
//
// Exports for tests: PAGES, STATIC_COPIES, buildPages(options), esbuildScriptOptions(), inlineScriptHash(text).
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';
import { seaIllustration } from './scripts/seaIllustration.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO_ROOT = path.resolve(here, '..');
export const SRC_DIR = path.join(here, 'src');
export const DEFAULT_OUT_DIR = path.join(here, 'dist');

// The pages: template (under web/src), entry module (under web/src), stylesheets by name.
export const PAGES = [
  { html: 'index.html', entry: 'app/mainInit.js', styles: ['app', 'editor'], prePaint: 'core/prePaint.js' },
  { html: 'capture.html', entry: 'app/captureInit.js', styles: ['app'] },
  { html: 'clip-convert.html', entry: 'app/clipConvertInit.js', styles: [] },
];

export const STYLESHEETS = { app: 'styles/app.css', editor: 'editor/editor.css' };

// Files or folders copied as they are: `from` relative to the repository, `to` relative to the
// output. Workers and data that libraries load by path at run time belong here.
export const STATIC_COPIES = [
  // The browser preview's manual vault links its estimate PDF by address, one per language.
  { from: 'web/src/preview/estimates', to: 'preview' },
  // The manual: its Markdown per language and its screenshots under img/<lang>/.
  { from: 'web/src/manual', to: 'manual' },
  // PDF.js: its worker as our own asset, and the data it loads by address at run time. The viewer's
  // style sheet is read as text and scoped before use, never imported.
  { from: 'node_modules/pdfjs-dist/build/pdf.worker.min.mjs', to: 'assets/pdf.worker.min.mjs' },
  { from: 'node_modules/pdfjs-dist/cmaps', to: 'pdfjs/cmaps' },
  { from: 'node_modules/pdfjs-dist/standard_fonts', to: 'pdfjs/standard_fonts' },
  { from: 'node_modules/pdfjs-dist/wasm', to: 'pdfjs/wasm' },
  { from: 'node_modules/pdfjs-dist/iccs', to: 'pdfjs/iccs' },
  { from: 'node_modules/pdfjs-dist/web/images', to: 'pdfjs/images' },
  { from: 'node_modules/pdfjs-dist/web/pdf_viewer.css', to: 'pdfjs/pdf_viewer.css' },
];

// Browsers the pages must run in: the system web view (WebKitGTK 2.40 and later) and Chromium for
// the page tests.
const TARGETS = ['chrome110', 'safari16'];

export function esbuildScriptOptions() {
  return {
    bundle: true,
    format: 'esm',
    splitting: true,
    minify: true,
    target: TARGETS,
    legalComments: 'none',
    charset: 'utf8',
    logLevel: 'silent',
  };
}

export function inlineScriptHash(text) {
  return `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;
}

function outputsByEntry(metafile, outDir) {
  const byEntry = new Map();
  for (const [file, info] of Object.entries(metafile.outputs)) {
    if (info.entryPoint) byEntry.set(path.resolve(info.entryPoint), { file: path.resolve(file), info });
  }
  return byEntry;
}

function relativeUrl(outDir, file) {
  return path.relative(outDir, file).split(path.sep).join('/');
}

function escapeAttr(text) {
  return text.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
}

async function minifyPrePaint(file) {
  const source = fs.readFileSync(file, 'utf8');
  const { code } = await esbuild.transform(source, { loader: 'js', minify: true, target: TARGETS, legalComments: 'none' });
  const text = code.trim();
  if (/<\/script/i.test(text)) throw new Error(`${file}: the inline script may not contain "</script"`);
  return text;
}

// Builds every page into `outDir`. Answers { pages, scriptHashes } on success; throws with
// esbuild's messages otherwise.
export async function buildPages({ outDir = DEFAULT_OUT_DIR, srcDir = SRC_DIR, staticCopies = STATIC_COPIES } = {}) {
  const stage = `${outDir}.tmp-${process.pid}`;
  fs.rmSync(stage, { recursive: true, force: true });
  const assets = path.join(stage, 'assets');
  try {
    const scripts = await esbuild.build({
      ...esbuildScriptOptions(),
      entryPoints: PAGES.map((p) => path.join(srcDir, p.entry)),
      outdir: assets,
      entryNames: '[name]-[hash]',
      chunkNames: 'chunk-[hash]',
      metafile: true,
    });
    const styles = await esbuild.build({
      entryPoints: Object.fromEntries(Object.entries(STYLESHEETS).map(([name, file]) => [name, path.join(srcDir, file)])),
      bundle: true,
      minify: true,
      target: TARGETS,
      outdir: assets,
      entryNames: '[name]-[hash]',
      assetNames: '[name]-[hash]',
      loader: { '.png': 'file', '.svg': 'file', '.woff2': 'file', '.woff': 'file', '.ttf': 'file' },
      metafile: true,
      logLevel: 'silent',
    });
    const scriptOut = outputsByEntry(scripts.metafile);
    const styleOut = outputsByEntry(styles.metafile);

    const scriptHashes = {};
    for (const page of PAGES) {
      let html = fs.readFileSync(path.join(srcDir, page.html), 'utf8');
      const entry = scriptOut.get(path.join(srcDir, page.entry));
      const head = [];
      for (const name of page.styles) {
        const css = styleOut.get(path.join(srcDir, STYLESHEETS[name]));
        head.push(`<link rel="stylesheet" href="${escapeAttr(relativeUrl(stage, css.file))}">`);
      }
      for (const imported of entry.info.imports) {
        if (imported.kind !== 'import-statement' || imported.external) continue;
        head.push(`<link rel="modulepreload" href="${escapeAttr(relativeUrl(stage, path.resolve(imported.path)))}">`);
      }
      head.push(`<script type="module" src="${escapeAttr(relativeUrl(stage, entry.file))}"></script>`);
      if (!html.includes('<!--head-->')) throw new Error(`${page.html}: no <!--head--> marker`);
      html = html.replace('<!--head-->', head.join('\n'));
      if (page.prePaint) {
        const script = await minifyPrePaint(path.join(srcDir, page.prePaint));
        if (!html.includes('<script><!--pre-paint--></script>')) throw new Error(`${page.html}: no pre-paint marker`);
        html = html.replace('<script><!--pre-paint--></script>', () => `<script>${script}</script>`);
      }
      const inline = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => inlineScriptHash(m[1]));
      if (inline.length) scriptHashes[page.html] = inline;
      fs.writeFileSync(path.join(stage, page.html), html);
    }
    for (const copy of staticCopies) {
      // Licence texts of copied packages stay in node_modules: the pages never serve them.
      fs.cpSync(path.join(REPO_ROOT, copy.from), path.join(stage, copy.to), { recursive: true, filter: (src) => !/[\\/]LICENSE[^\\/]*$/.test(src) });
    }
    fs.writeFileSync(path.join(assets, 'sea-illustration.png'), seaIllustration());
    writeManualImageIndex(path.join(stage, 'manual'));
    fs.writeFileSync(path.join(stage, 'script-hashes.json'), `${JSON.stringify(scriptHashes, null, 2)}\n`);

    fs.rmSync(outDir, { recursive: true, force: true });
    fs.renameSync(stage, outDir);
    return { pages: PAGES.map((p) => p.html), scriptHashes };
  } catch (error) {
    fs.rmSync(stage, { recursive: true, force: true });
    throw error;
  }
}

export function writeManualImageIndex(manualDir) {
  const imgDir = path.join(manualDir, 'img');
  const index = {};
  if (fs.existsSync(imgDir)) {
    for (const lang of fs.readdirSync(imgDir, { withFileTypes: true })) {
      if (!lang.isDirectory()) continue;
      index[lang.name] = fs.readdirSync(path.join(imgDir, lang.name)).filter((name) => /\.webp$/i.test(name)).sort();
    }
  }
  fs.mkdirSync(imgDir, { recursive: true });
  fs.writeFileSync(path.join(imgDir, 'index.json'), `${JSON.stringify(index)}\n`);
}

function describe(error) {
  if (error && Array.isArray(error.errors) && error.errors.length) {
    return error.errors
      .map((e) => (e.location ? `${e.location.file}:${e.location.line}:${e.location.column}: ${e.text}` : e.text))
      .join('\n');
  }
  return String(error && error.message ? error.message : error);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const at = process.argv.indexOf('--out');
  const outDir = at > 0 ? path.resolve(process.argv[at + 1]) : DEFAULT_OUT_DIR;
  buildPages({ outDir }).then(
    () => {},
    (error) => {
      process.stderr.write(`web/build.mjs: ${describe(error)}\n`);
      process.exit(1);
    },
  );
}
