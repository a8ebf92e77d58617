// The hidden converter page in Chromium under the production policy: a `clipper-convert` request
// becomes a `clipper_convert_done` answer with the note document, its picture tied to the blob; a
// repetition is answered once; a script in the clip does not run; the status line reports it.
// (An inline handler in a clip is blocked by the policy; Chromium reports that block even for a
// parsed document that is never shown, so the table of the unit tests covers such markup.)
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness();
const BLOB = 'ef'.repeat(32);

test('the converter page answers each request once with the document', { skip }, async (t) => {
  const session = await harness.open(t, { path: '/clip-convert.html', shell: { label: 'clipper', answers: { clipper_convert_done: null } } });
  const { page, shell } = session;
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'ru');
  assert.equal(await page.title(), 'ORVIK Archive clipper converter');
  const html = '<h2>Top <b>news</b></h2><p><img src="https://e.test/a.png"></p><script>window.__ran = 2</script>';
  const request = { id: 7, html, images: { 'https://e.test/a.png': BLOB } };
  await shell.emit('clipper-convert', request);
  await shell.emit('clipper-convert', request);
  await page.waitForFunction(() => /^клипов: 1,/.test(document.getElementById('log').textContent));
  const answers = (await shell.calls()).filter((c) => c.cmd === 'clipper_convert_done');
  assert.equal(answers.length, 1);
  assert.equal(answers[0].args.id, 7);
  const [heading, paragraph] = answers[0].args.doc.content;
  assert.equal(heading.type, 'heading');
  assert.equal(paragraph.content[0].attrs.blob, BLOB);
  assert.match(await page.evaluate(() => document.getElementById('log').textContent), /^клипов: 1, последний \d+ байт HTML, 1 картинок, \d+ мс$/);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  await session.screenshot('page-clip-convert');
});
