// The whole-archive export against a fake shell: one run at a time, the summary line, the notice
// of gaps with its lines in order, and the clean-up after a refusal.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { until } from './support/dom.mjs';
import { settingsPage } from './support/settingsShell.mjs';

const DIR = '/home/ana/Export';

async function start(t, archiveAnswer) {
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  const s = await settingsPage(t, {
    'plugin:dialog|open': DIR,
    archive_export: async () => {
      await gate;
      return typeof archiveAnswer === 'function' ? archiveAnswer() : archiveAnswer;
    },
  });
  const { runArchiveExport } = await s.env.importModule('settings/archiveExportRunner.js');
  const busy = [];
  const done = [];
  const run = () => runArchiveExport(true, (b) => busy.push(b), (line) => done.push(line));
  return { ...s, run, busy, done, release };
}

const summary = (extra) => ({
  notes: 40, notebooks: 3, files: 5, bytes: 2048, encrypted: 0, secureNotebooks: 0, secureUnreadable: 0, filesMissing: 0, errors: 0, ...extra,
});

test('a second press while an export runs starts nothing; a clean export ends with the toast', async (t) => {
  const s = await start(t, summary());
  const first = s.run();
  await until(() => s.dialog()?.title === 'Export the whole archive', 'the confirmation');
  assert.deepEqual(s.dialog().lines, [
    `Folder: ${DIR}`,
    'Every note becomes a Markdown file inside a folder named after its notebook. Attachments are copied to _files next to them.',
    'Files already there with the same name are overwritten.',
  ]);
  await s.run();
  assert.equal(s.shell.count('plugin:dialog|open'), 1, 'the second press asked for no folder');
  await s.press('Export');
  await until(() => s.shell.count('archive_export') === 1, 'the export');
  assert.equal(s.dialog().title, 'Writing the archive');
  await s.run();
  assert.equal(s.shell.count('plugin:dialog|open'), 1, 'nor while writing');
  s.release();
  await first;
  assert.deepEqual(s.shell.args('archive_export'), [{ dir: DIR, withFiles: true }]);
  assert.deepEqual(s.busy, [true, false]);
  assert.deepEqual(s.done, ['40 notes in 3 notebooks, 5 attachments, 2.0 KB written']);
  assert.equal(s.toastText(), '✓ Archive exported');
  assert.equal(s.dialog(), null, 'the progress window closed');
  assert.equal(s.shell.listening('export-progress'), 0);
});

test('2 missing attachments and 1 encrypted note: the notice has exactly those two lines, in order', async (t) => {
  const s = await start(t, summary({ filesMissing: 2, encrypted: 1 }));
  const run = s.run();
  await s.press('Export');
  s.release();
  await run;
  await until(() => s.dialog()?.title === 'Archive exported with gaps', 'the notice');
  assert.deepEqual(s.dialog().lines, [
    '2 attachments are not on this device yet, so they are not in the archive.',
    '1 encrypted notes are saved in the encrypted folder in their encrypted form.',
  ]);
  assert.deepEqual(s.done, ['40 notes in 3 notebooks, 5 attachments, 2.0 KB written, 1 encrypted notes in encrypted form']);
  assert.deepEqual(s.busy, [true, false]);
});

test('every gap in its place', async (t) => {
  const s = await start(t, null);
  const { exportGapLines } = await s.env.importModule('settings/archiveExportRunner.js');
  assert.deepEqual(exportGapLines(summary({ encrypted: 3, secureNotebooks: 1 })), [], 'sealed notes alone are no gap');
  assert.deepEqual(exportGapLines(summary({ filesMissing: 1, errors: 2, encrypted: 3, secureUnreadable: 4, secureNotebooks: 5 })).map((l) => l.split(' ').slice(0, 3).join(' ')), [
    '1 attachments are', '2 notes could', '3 encrypted notes', '4 files of', '5 encrypted notebooks',
  ]);
});

test('a refused export shows the error, closes the progress window and ends busy', async (t) => {
  const s = await start(t, () => new Error('Command archive_export not found'));
  const run = s.run();
  await s.press('Export');
  s.release();
  await run;
  assert.equal(s.toastText(), 'Command archive_export not found');
  assert.match(s.document.getElementById('toast').className, /err/);
  assert.equal(s.dialog(), null);
  assert.deepEqual(s.busy, [true, false]);
  assert.deepEqual(s.done, []);
  // The flag was cleared: the next press asks for a folder again.
  const again = s.run();
  await until(() => s.shell.count('plugin:dialog|open') === 2, 'a new run');
  await s.press('Cancel');
  await again;
  assert.deepEqual(s.busy, [true, false], 'a cancelled confirmation never went busy');
});
