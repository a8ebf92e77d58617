// PDF.js in the built pages (web/dist, as `node web/build.mjs` writes it): the worker is our own
// asset, its data folders are there, and no script of the pages or the worker evaluates text as
// code, which the production policy (no 'unsafe-eval') would refuse.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { DEFAULT_OUT_DIR } from '../../build.mjs';

const built = fs.existsSync(path.join(DEFAULT_OUT_DIR, 'index.html'));

test('the PDF.js worker and data are compiled-in assets; no script evaluates text', { skip: !built && 'web/dist is not built' }, () => {
  const assets = path.join(DEFAULT_OUT_DIR, 'assets');
  assert.ok(fs.existsSync(path.join(assets, 'pdf.worker.min.mjs')));
  for (const folder of ['cmaps', 'standard_fonts', 'wasm', 'iccs', 'images']) assert.ok(fs.readdirSync(path.join(DEFAULT_OUT_DIR, 'pdfjs', folder)).length > 0, folder);
  assert.match(fs.readFileSync(path.join(DEFAULT_OUT_DIR, 'pdfjs', 'pdf_viewer.css'), 'utf8'), /\.pdfViewer/);
  const scripts = fs.readdirSync(assets).filter((name) => /\.m?js$/.test(name));
  const pdfChunks = scripts.filter((name) => /AnnotationEditorUIManager|PDFPageProxy/.test(fs.readFileSync(path.join(assets, name), 'utf8')));
  assert.ok(pdfChunks.length >= 2, pdfChunks.join(', '));
  for (const name of pdfChunks) {
    const text = fs.readFileSync(path.join(assets, name), 'utf8');
    assert.doesNotMatch(text, /\beval\(|new Function\(/, name);
  }
});
