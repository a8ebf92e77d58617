// Pictures and files into the note text in Chromium under the production policy: paste and drop in
// the preview (stored with blob_put, listed once in resources, there again after reopening), the
// refusals, an upload that outlives its note, a missing card, a Word file poured in; and with the
// fake shell, files by path into a new note (filesInto) and a Markdown file that names its note.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import JSZip from 'jszip';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness({ fixtures: { notePane: 'fixtures/notePane.js' } });

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAFElEQVR42mP8z8DwnwEJMDGgAQBHCgMBWUYXwgAAAABJRU5ErkJggg==';
const para = (text) => ({ type: 'paragraph', content: [{ type: 'text', text }] });

async function openNote(t, options = {}, notes = [{ id: 'n1', title: 'Pictures', doc: { type: 'doc', content: [para('Start')] } }]) {
  const session = await harness.open(t, { path: '/fixtures/notePane/', ...options });
  const { page } = session;
  await page.evaluate(() => window.notePage.ready);
  await page.evaluate((list) => window.notePage.seed(list), notes);
  await page.click(`nav button[data-id="${notes[0].id}"]`);
  await page.waitForFunction(() => document.querySelector('.np-status')?.textContent === 'All changes saved' && window.notePage.pane.state.settled);
  return { session, page };
}

const savedNote = (page, id = 'n1') => page.evaluate((noteId) => window.notePage.previewInvoke('note_get', { id: noteId }), id);
const toastText = (page) => page.textContent('.toast');
const waitSaved = (page) => page.waitForFunction(() => document.querySelector('.np-status').textContent === 'All changes saved' && !window.notePage.pane.state.dirty);

test('preview: a nameless pasted PNG and a dropped PDF go in once each and are there after reopening; an empty paste is refused by name', { skip }, async (t) => {
  const { page, session } = await openNote(t);
  await page.evaluate((png) => {
    const data = new DataTransfer();
    data.items.add(new File([Uint8Array.from(atob(png), (c) => c.charCodeAt(0))], '', { type: 'image/png' }));
    document.querySelector('.note-content').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, PNG);
  await page.waitForSelector('.note-content .np-image img[src^="data:image/png"]');
  assert.equal(await page.getAttribute('.note-content .np-image img', 'alt'), 'pasted-image.png');

  await page.evaluate(() => {
    const data = new DataTransfer();
    data.items.add(new File([], 'empty.txt', { type: 'text/plain' }));
    document.querySelector('.note-content').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  });
  await page.waitForFunction(() => /The file is empty and was not added: empty\.txt/.test(document.querySelector('.toast')?.textContent || ''));

  const box = await page.locator('.note-content').boundingBox();
  await page.evaluate(([x, y]) => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array(2048).fill(37)], 'report.pdf', { type: 'application/pdf' }));
    document.querySelector('.note-content').dispatchEvent(new DragEvent('drop', { dataTransfer: data, clientX: x, clientY: y, bubbles: true, cancelable: true }));
  }, [box.x + 20, box.y + 10]);
  await page.waitForSelector('.attachment-card');
  assert.equal(await page.textContent('.attachment-card .att-name'), 'report.pdf');
  assert.equal(await page.textContent('.attachment-card .att-line'), 'PDF document · 2.0 KB');
  await waitSaved(page);

  const stored = await savedNote(page);
  assert.deepEqual(stored.resources.map((r) => [r.name, r.mime, r.size]).sort(), [['pasted-image.png', 'image/png', 76], ['report.pdf', 'application/pdf', 2048]].sort());
  const inline = stored.doc.content.flatMap((n) => n.content || []).filter((n) => n.type !== 'text');
  assert.deepEqual(inline.map((n) => n.type).sort(), ['attachment', 'image']);
  assert.equal(inline.find((n) => n.type === 'image').attrs.src, null);
  await session.screenshot('note-inserts-preview');

  await page.evaluate(() => window.notePage.pane.close());
  await page.click('nav button[data-id="n1"]');
  await page.waitForSelector('.note-content .np-image img[src^="data:image/png"]');
  assert.equal(await page.locator('.attachment-card').count(), 1);
});

test('preview: an oversize file dropped with a normal one is refused and the normal one goes in', { skip }, async (t) => {
  const { page } = await openNote(t);
  await page.evaluate((png) => {
    const big = new File([new Uint8Array(4)], 'huge.mov', { type: 'video/quicktime' });
    Object.defineProperty(big, 'size', { value: 300 * 1048576 });
    const small = new File([Uint8Array.from(atob(png), (c) => c.charCodeAt(0))], 'dot.png', { type: 'image/png' });
    return window.notePage.pane.inserts.addPageFiles([big, small]);
  }, PNG);
  await page.waitForSelector('.note-content .np-image img');
  assert.match(await toastText(page), /huge\.mov: 300\.0 MB, the limit for one attachment is 200 MB/);
  assert.equal(await page.locator('.attachment-card').count(), 0);
});

test('preview: an upload still running when another note opens stays out of it', { skip }, async (t) => {
  const notes = [{ id: 'n1', title: 'One', doc: { type: 'doc', content: [para('one')] } }, { id: 'n2', title: 'Two', doc: { type: 'doc', content: [para('two')] } }];
  const { page } = await openNote(t, { shell: { answers: {} } }, notes);
  await page.evaluate(() => {
    window.__release = null;
    window.notePage.override('blob_put', (args) => new Promise((resolve) => {
      window.__release = () => resolve(window.notePage.previewInvoke('blob_put', args));
    }));
  });
  await page.evaluate(() => {
    window.__adding = window.notePage.pane.inserts.addPageFiles([new File(['hello'], 'a.txt', { type: 'text/plain' })]);
  });
  await page.waitForFunction(() => typeof window.__release === 'function');
  await page.click('nav button[data-id="n2"]');
  await page.waitForFunction(() => document.querySelector('.np-title').value === 'Two');
  // The upload finishes once its file is stored: then it has put the card somewhere or nowhere.
  await page.evaluate(() => {
    window.__release();
    return window.__adding;
  });
  assert.equal(await page.locator('.attachment-card').count(), 0);
  assert.equal(await page.textContent('.note-content'), 'two');
  assert.deepEqual((await savedNote(page, 'n2')).resources, []);
});

test('preview: a card whose blob begins "md5:" says the file is missing and opens nothing', { skip }, async (t) => {
  const card = { type: 'attachment', attrs: { blob: `md5:${'a'.repeat(32)}`, name: 'old.pdf', mime: 'application/pdf', size: 0 } };
  const { page } = await openNote(t, {}, [{ id: 'n1', title: 'Old', doc: { type: 'doc', content: [{ type: 'paragraph', content: [card] }] } }]);
  assert.equal(await page.textContent('.attachment-card .att-line'), 'PDF document');
  await page.click('.attachment-card');
  await page.waitForFunction(() => document.querySelector('.toast')?.textContent === '⚠ Attachment file missing');
});

async function smallDocx() {
  const zip = new JSZip();
  zip.file('[Content_Types].xml', '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    + '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>'
    + '<Default Extension="png" ContentType="image/png"/>'
    + '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>');
  zip.file('_rels/.rels', '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    + '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>');
  zip.file('word/_rels/document.xml.rels', '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    + '<Relationship Id="rIdPng" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/a.png"/></Relationships>');
  zip.file('word/media/a.png', Buffer.from(PNG, 'base64'));
  zip.file('word/document.xml', '<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
    + ' xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing"'
    + ' xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"><w:body>'
    + '<w:p><w:r><w:t>Quarter summary</w:t></w:r></w:p>'
    + '<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell one</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>cell two</w:t></w:r></w:p></w:tc></w:tr></w:tbl>'
    + '<w:p><w:r><w:drawing><wp:inline><wp:docPr id="1" name="chart" descr="chart"/><a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip r:embed="rIdPng"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>'
    + '</w:body></w:document>');
  return zip.generateAsync({ type: 'base64' });
}

test('preview: a dropped .docx gives its text, table and picture followed by the file\'s own card', { skip }, async (t) => {
  const { page, session } = await openNote(t, {}, [{ id: 'n1', title: '', doc: { type: 'doc', content: [{ type: 'paragraph' }] } }]);
  const docx = await smallDocx();
  const box = await page.locator('.note-content').boundingBox();
  await page.evaluate(([base64, x, y]) => {
    const data = new DataTransfer();
    data.items.add(new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], 'Quarter_report.docx', { type: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document' }));
    document.querySelector('.note-content').dispatchEvent(new DragEvent('drop', { dataTransfer: data, clientX: x, clientY: y, bubbles: true, cancelable: true }));
  }, [docx, box.x + 10, box.y + 10]);
  await page.waitForSelector('.note-content .attachment-card');
  await page.waitForSelector('.note-content table');
  await page.waitForSelector('.note-content .np-image img[src^="data:image/png"]');
  assert.match(await page.textContent('.note-content'), /Quarter summary[\s\S]*cell one[\s\S]*cell two/);
  assert.equal(await page.textContent('.attachment-card .att-name'), 'Quarter_report.docx');
  assert.equal(await page.inputValue('.np-title'), 'Quarter summary');
  const last = await page.evaluate(() => {
    const blocks = document.querySelector('.note-content').children;
    return blocks[blocks.length - 1].querySelector('.attachment-card') !== null;
  });
  assert.equal(last, true);
  await waitSaved(page);
  const stored = await savedNote(page);
  assert.deepEqual(stored.resources.map((r) => r.name), ['Quarter_report-001.png', 'Quarter_report.docx']);
  await session.screenshot('note-inserts-docx');
});

test('fake shell: filesInto with three paths titles the note after the first file and " + 2 more"; a Markdown path names its note; a given title stays as given', { skip }, async (t) => {
  const notes = ['n1', 'n2', 'n3'].map((id) => ({ id, title: '', doc: { type: 'doc', content: [{ type: 'paragraph' }] } }));
  const { page } = await openNote(t, { shell: { answers: {} } }, notes);
  await page.evaluate(() => {
    window.__stored = [];
    window.notePage.override('blob_put_path', (args) => {
      window.__stored.push(args);
      return { sha256: String(window.__stored.length).repeat(64), size: 10, md5: '', mime: args.mime, name: args.name, width: null, height: null };
    });
    window.notePage.override('file_read_text', () => '# Plan\n\n- [ ] first\n- second **bold**\n');
    window.__done = [];
    window.notePage.publish('filesInto', { id: 'n1', paths: ['/home/u/Scan_01.pdf', '/home/u/b.zip', '/home/u/c.mp3'] });
  });
  await page.waitForFunction(() => document.querySelectorAll('.attachment-card').length === 3);
  assert.equal(await page.inputValue('.np-title'), 'Scan 01 + 2 more');
  const stored = await page.evaluate(() => window.__stored.map((a) => [a.path, a.mime, a.name, a.temp, a.note]));
  assert.deepEqual(stored, [
    ['/home/u/Scan_01.pdf', 'application/pdf', 'Scan_01.pdf', false, 'n1'],
    ['/home/u/b.zip', 'application/zip', 'b.zip', false, 'n1'],
    ['/home/u/c.mp3', 'audio/mpeg', 'c.mp3', false, 'n1'],
  ]);
  // The preview cannot serve these made-up attachments: the player goes, the card stays.
  await page.waitForSelector('.attachment-card.att-audio');
  await page.waitForFunction(() => !document.querySelector('.att-player'));
  await waitSaved(page);
  assert.equal((await savedNote(page)).title, 'Scan 01 + 2 more');

  await page.click('nav button[data-id="n2"]');
  await page.waitForFunction(() => window.notePage.pane.state.note?.id === 'n2' && window.notePage.pane.state.settled);
  await page.evaluate(() => window.notePage.publish('filesInto', { id: 'n2', paths: ['/home/u/plan.md'] }));
  await page.waitForSelector('.note-content ul[data-type="taskList"]');
  assert.equal(await page.inputValue('.np-title'), 'Plan');
  assert.doesNotMatch(await page.textContent('.note-content'), /Plan/);
  assert.equal(await page.textContent('.note-content strong'), 'bold');
  assert.equal(await page.locator('.attachment-card').count(), 0);

  // A folder's files, titled after the folder.
  await page.click('nav button[data-id="n3"]');
  await page.waitForFunction(() => window.notePage.pane.state.note?.id === 'n3' && window.notePage.pane.state.settled);
  await page.evaluate(() => window.notePage.publish('filesInto', { id: 'n3', paths: ['/home/u/Docs/a.pdf', '/home/u/Docs/b.zip'], title: 'Docs' }));
  await page.waitForFunction(() => document.querySelectorAll('.attachment-card').length === 2);
  assert.equal(await page.inputValue('.np-title'), 'Docs');
});
