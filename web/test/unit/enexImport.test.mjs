// The ENEX import's pure parts (editor/enexImport.js) in jsdom: building a note from what the
// back end's reader answers, the duplicate key and the notebook name of a file. The whole flow
// runs in Chromium with the fake shell: web/test/page/enexImport.test.mjs.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow, useFakeTimers } from './support/dom.mjs';

async function enex(t) {
  const env = await openWindow(t);
  return { ...(await env.importModule('editor/enexImport.js')), ...(await env.importModule('editor/enmlConverter.js')) };
}

const MD5 = (c) => c.repeat(32);
const resource = (c, mime, extra = {}) => ({
  sha256: c.repeat(64), md5: MD5(c), mime, name: `${c}.bin`, size: 10, width: null, height: null, missing: false, ocr: null, sourceUrl: `https://x.org/${c}`, ...extra,
});

test('buildNote: attachments in body order, placeholders for missing ones, unreferred ones at the end, remarks in order', async (t) => {
  const { buildNote, enmlConverter } = await enex(t);
  const input = {
    title: 'Trip',
    enml: `<en-note><div><en-media hash="${MD5('b')}" type="application/pdf"/> then <en-media hash="${MD5('e')}" type="image/png"/>`
      + `<en-media type="image/png"/> and <en-media hash="${MD5('a')}" type="image/png"/></div></en-note>`,
    created: 1000,
    updated: 500,
    tags: [],
    attrs: { 'source-url': 'https://x.org/trip', 'content-class': 'yinxiang.markdown', 'subject-date': '2024-01-01' },
    resources: [resource('a', 'image/png'), resource('b', 'application/pdf'), resource('c', 'text/plain'), resource('a', 'image/png', { sha256: 'f'.repeat(64) })],
    warnings: ['attachment 5 has no <data>'],
  };
  const { note, warnings } = buildNote(enmlConverter, input, 'nb1', ['t1', 't2', 't1']);
  assert.deepEqual(warnings, [
    'attachment 5 has no <data>',
    'en-media без hash',
    `en-media ${MD5('e')} (image/png): the ENEX has no attachment with this md5`,
  ]);
  assert.deepEqual(note.evernote, { contentClass: 'yinxiang.markdown', subjectDate: null, importWarnings: warnings });
  assert.deepEqual(note.resources.map((r) => [r.sha256, r.md5, r.missing]), [
    ['b'.repeat(64), MD5('b'), false], ['a'.repeat(64), MD5('a'), false], ['c'.repeat(64), MD5('c'), false], ['f'.repeat(64), MD5('a'), false],
    [null, MD5('e'), true],
  ]);
  assert.ok(note.resources.every((r) => !('sourceUrl' in r)));
  assert.deepEqual(note.resources.at(-1), { sha256: null, md5: MD5('e'), mime: 'image/png', name: null, size: null, width: null, height: null, missing: true, ocr: null });
  const blobsInDoc = note.doc.content.map((block) => (block.content || []).filter((n) => n.attrs).map((n) => n.attrs.blob));
  assert.deepEqual(blobsInDoc, [
    ['b'.repeat(64), `md5:${MD5('e')}`, 'a'.repeat(64)],
    ['c'.repeat(64)],
    ['f'.repeat(64)],
  ]);
  assert.deepEqual(
    { title: note.title, notebook: note.notebook, tags: note.tags, created: note.created, updated: note.updated, deletedAt: note.deletedAt, source: note.source },
    { title: 'Trip', notebook: 'nb1', tags: ['t1', 't2'], created: 1000, updated: 1000, deletedAt: null, source: { url: 'https://x.org/trip', application: null, kind: 'evernote' } },
  );
});

test('buildNote: an empty body, missing times and the subject date', async (t) => {
  useFakeTimers(t, { now: Date.UTC(2025, 4, 6) });
  const { buildNote, enmlConverter } = await enex(t);
  const cases = [
    [{ created: null, updated: null }, Date.UTC(2025, 4, 6), Date.UTC(2025, 4, 6)],
    [{ created: null, updated: 7000 }, 7000, 7000],
    [{ created: 5000, updated: null }, 5000, 5000],
    [{ created: 5000, updated: 9000 }, 5000, 9000],
  ];
  for (const [times, created, updated] of cases) {
    const { note } = buildNote(enmlConverter, { title: '', enml: '', ...times, attrs: {} }, 'nb', []);
    assert.deepEqual([note.created, note.updated], [created, updated], JSON.stringify(times));
    assert.equal(note.title, 'Untitled');
    assert.deepEqual(note.doc, { type: 'doc', content: [{ type: 'paragraph', attrs: { textAlign: null } }] });
    assert.deepEqual(note.resources, []);
  }
  const subject = (text) => buildNote(enmlConverter, { title: 'x', enml: '<en-note/>', created: 1, updated: 1, attrs: { 'subject-date': text } }, 'nb', []).note.evernote.subjectDate;
  assert.equal(subject('20240229T120000Z'), Date.UTC(2024, 1, 29, 12));
  assert.equal(subject('20240229T120000'), null);
  assert.equal(subject('20241329T120000Z'), null);
  assert.equal(subject(undefined), null);
});

test('buildNote: content nested 30 levels deep or more is flattened; paragraphs keep their text, so no remark', async (t) => {
  const { buildNote, enmlConverter } = await enex(t);
  const nest = (levels) => `${'<blockquote>'.repeat(levels)}<div>inner</div><ul><li>item</li></ul>${'</blockquote>'.repeat(levels)}`;
  const remark = 'Deeply nested content was flattened and the text no longer matches the original';
  const shallow = buildNote(enmlConverter, { title: 'x', enml: `<en-note>${nest(20)}</en-note>`, created: 1, updated: 1, attrs: {} }, 'nb', []);
  assert.ok(!shallow.warnings.includes(remark));
  const deep = buildNote(enmlConverter, { title: 'x', enml: `<en-note>${nest(40)}<div>after</div></en-note>`, created: 1, updated: 1, attrs: {} }, 'nb', []);
  let depth = 0;
  for (let node = deep.note.doc; node.content && node.content[0].type === 'blockquote'; node = node.content[0]) depth++;
  assert.equal(depth, 30);
  // The innermost quotes and the list are opened; their paragraphs keep the same words.
  let holder = deep.note.doc;
  for (let i = 0; i < 30; i++) holder = holder.content[0];
  assert.deepEqual(holder.content.map((n) => [n.type, n.content[0].text]), [['paragraph', 'inner'], ['paragraph', 'item']]);
  assert.ok(!deep.warnings.includes(remark));
});

test('baseName and enexNoteKey', async (t) => {
  const { baseName, enexNoteKey } = await enex(t);
  const names = [
    ['/home/u/Export/Recipes.enex', 'Recipes'],
    ['C:\\Users\\u\\Travel Notes.ENEX', 'Travel Notes'],
    ['/tmp/  spaced .Enex', 'spaced'],
    ['/tmp/.enex', 'Evernote'],
    ['/tmp/archive.enex.bak', 'archive.enex.bak'],
    ['', 'Evernote'],
  ];
  for (const [path, name] of names) assert.equal(baseName(path), name, path);
  assert.equal(enexNoteKey('A', 5, 9), 'A\u00005');
  assert.equal(enexNoteKey('A', null, 9), 'A\u00009');
  assert.equal(enexNoteKey('', 0, null), 'Untitled\u00000');
  assert.equal(enexNoteKey('A', null, null), null);
  assert.equal(enexNoteKey('A', undefined, undefined), null);
});
