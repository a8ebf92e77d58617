// web/build.mjs: the pages it writes reference files that exist, the hash list admits exactly the
// inline script, static copies keep their paths, and a failing build keeps the previous output.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { buildPages, inlineScriptHash, SRC_DIR, writeManualImageIndex } from '../../build.mjs';
import { seaIllustration } from '../../scripts/seaIllustration.mjs';

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvik-web-build-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

test('the built pages, their chunks, stylesheets and hashes', async (t) => {
  const dir = tempDir(t);
  const out = path.join(dir, 'dist');
  fs.mkdirSync(path.join(dir, 'static', 'data'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'static', 'data', 'table.bin'), 'bytes');
  const staticCopies = [{ from: path.relative(path.resolve(SRC_DIR, '../..'), path.join(dir, 'static')), to: 'vendor/lib' }];
  const { scriptHashes } = await buildPages({ outDir: out, staticCopies });

  for (const page of ['index.html', 'capture.html', 'clip-convert.html']) {
    const html = fs.readFileSync(path.join(out, page), 'utf8');
    const refs = [...html.matchAll(/(?:href|src)="([^"]+)"/g)].map((m) => m[1]);
    assert.ok(refs.some((r) => /^assets\/\w+-[A-Z0-9]{8}\.js$/.test(r)), `${page} loads a hashed entry`);
    for (const ref of refs) assert.ok(fs.existsSync(path.join(out, ref)), `${page} refers to ${ref}`);
  }
  const index = fs.readFileSync(path.join(out, 'index.html'), 'utf8');
  const inline = [...index.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  assert.equal(inline.length, 1);
  assert.deepEqual(scriptHashes, { 'index.html': [inlineScriptHash(inline[0])] });
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(out, 'script-hashes.json'), 'utf8')), scriptHashes);
  // The pre-paint script comes before the stylesheets, the shared chunk is preloaded.
  assert.ok(index.indexOf('<script>') < index.indexOf('rel="stylesheet"'));
  assert.match(index, /<link rel="modulepreload" href="assets\/chunk-[A-Z0-9]{8}\.js">/);
  assert.equal((index.match(/rel="stylesheet"/g) || []).length, 2);
  assert.doesNotMatch(index, /NONCE/);
  assert.equal(fs.readFileSync(path.join(out, 'vendor/lib/data/table.bin'), 'utf8'), 'bytes');
  // The sample note's picture is drawn by the build, at the address the page fetches it from.
  assert.ok(fs.readFileSync(path.join(out, 'assets', 'sea-illustration.png')).equals(seaIllustration()));
});

test('a failing build reports esbuild\'s message and keeps the previous output', async (t) => {
  const dir = tempDir(t);
  const out = path.join(dir, 'dist');
  await buildPages({ outDir: out });
  const before = fs.readdirSync(out).sort();
  const src = path.join(dir, 'src');
  fs.cpSync(SRC_DIR, src, { recursive: true });
  fs.appendFileSync(path.join(src, 'app/mainInit.js'), "\nimport './missing.js';\n");
  await assert.rejects(buildPages({ outDir: out, srcDir: src }), (error) => {
    assert.match(error.errors[0].text, /Could not resolve "\.\/missing\.js"/);
    return true;
  });
  assert.deepEqual(fs.readdirSync(out).sort(), before);
  assert.deepEqual(fs.readdirSync(dir).sort(), ['dist', 'src'], 'no half-built folder is left');
});

test('the manual\'s picture list names the WebP files of each language folder', (t) => {
  const dir = tempDir(t);
  const files = { 'img/en/b.webp': 'x', 'img/en/a.webp': 'x', 'img/en/notes.txt': 'x', 'img/ro/a.webp': 'x', 'en.md': '# M' };
  for (const [name, body] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), body);
  }
  writeManualImageIndex(dir);
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(dir, 'img', 'index.json'), 'utf8')), { en: ['a.webp', 'b.webp'], ro: ['a.webp'] });
  const bare = tempDir(t);
  writeManualImageIndex(bare);
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(bare, 'img', 'index.json'), 'utf8')), {});
});
