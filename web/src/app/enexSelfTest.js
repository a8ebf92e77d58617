// The ENEX self-test the back end can arm: the back end names ENEX files (normally none; a
// failure counts as none); they are imported and the report goes back to the back end.
//
// Exports: runEnexSelfTest() -> promise settled when the test is over (nothing to do included).
import { enexAutotest, enexAutotestDone } from '../core/api.js';
import { errText } from '../core/uiHelpers.js';

export async function runEnexSelfTest() {
  const files = await enexAutotest().catch(() => []);
  if (!Array.isArray(files) || !files.length) return;
  const started = Date.now();
  let report;
  try {
    // The importer loads only when the test is armed.
    const { importEnexFiles } = await import('../editor/enexImport.js');
    const results = await importEnexFiles(files, (p) => {
      console.log(`[enex] ${p.file} ${p.pos}/${p.total} ${p.notes}`);
    });
    report = { ok: true, ms: Math.round(Date.now() - started), files: results };
  } catch (error) {
    report = { ok: false, error: errText(error) };
  }
  await enexAutotestDone(report).catch(() => {});
}
