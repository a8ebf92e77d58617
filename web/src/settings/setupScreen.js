// The vault setup screen, in its least form until onboarding is built: the large logo, the boot's
// message as a "⚠ " line, and "Choose folder", which opens the chosen folder as the vault and
// indexes it before the library shows, with a progress bar: a vault brought from another computer
// has no index here yet, and a library shown before its index is built would read as empty. A
// folder that held no vault is filled with the sample notes before it is indexed.
//
// Exports:
//   setupScreen(message)      replaces the page's #app with the screen; answers a promise that
//                             settles with {sampleNoteId} (null: no sample notes were made) once a
//                             vault opened and was indexed. A failed open shows "⚠ " and the error
//                             and keeps the screen.
//   relocalizeSampleNotes()   at start: rewrites the untouched sample notes in the interface
//                             language when they were written in another one; failures are only
//                             logged ("[seed] relocalize")
//   SAMPLE_START_NOTE         the id of the sample note opened after seeding
import {
  chooseFolder, indexSync, onIndexProgress, vaultOpen, vaultProbe, vaultSeedLang, vaultSeedRelocalize, vaultSeedStart,
} from '../core/api.js';
import { appLogo } from '../core/appLogo.js';
import { currentLang, tr } from '../core/i18n.js';
import { errText, fmtCount, h } from '../core/uiHelpers.js';
import { SAMPLE_NOTE_IDS, buildSampleContent } from './sampleContent.js';

export const SAMPLE_START_NOTE = SAMPLE_NOTE_IDS.first;

// Writes the sample notes into the vault just opened; a failure never stops the open.
async function seedSampleNotes() {
  try {
    const { text } = await buildSampleContent();
    return (await vaultSeedStart(text)) === true;
  } catch (error) {
    console.warn('[setup] seed', error);
    return false;
  }
}

export function setupScreen(message) {
  const app = document.getElementById('app');
  return new Promise((resolve) => {
    const problem = h('div', { class: 'setup-msg', role: 'alert', hidden: !message }, message ? `⚠ ${message}` : '');
    const choose = h('button', { class: 'btn setup-choose', type: 'button' }, tr('Choose folder'));
    const fill = h('div', { class: 'progress-fill' });
    const text = h('div', { class: 'progress-text setup-progress-text', role: 'status' });
    const progress = h('div', { class: 'setup-progress', hidden: true }, h('div', { class: 'progress-track' }, fill), text);
    const showProblem = (line) => {
      problem.textContent = `⚠ ${line}`;
      problem.hidden = false;
    };
    const clearProblem = () => {
      problem.textContent = '';
      problem.hidden = true;
    };
    const setBar = (percent) => {
      fill.style.width = `${Math.max(0, Math.min(100, percent))}%`;
    };

    // Opening a chosen folder: the folder, then its index with the counts as they come, and only
    // then the library. The progress listener lives only while an open runs.
    // Answers {seeded} once the vault is open and indexed, or null after a failure.
    const openVaultFolder = async (path) => {
      choose.disabled = true;
      // Only a folder that holds no vault yet gets the sample notes; a failed probe leaves that to
      // the back end, which seeds nothing but a vault it has just created.
      const probe = await vaultProbe(path).catch(() => null);
      let seed = !(probe && probe.isVault);
      progress.hidden = false;
      setBar(0);
      text.textContent = tr('Opening {0}', path);
      let indexing = false;
      let stopListening = null;
      const listening = onIndexProgress((p) => {
        if (!indexing) return;
        const done = Number(p && p.done) || 0;
        const total = Number(p && p.total) || 0;
        setBar(total > 0 ? (100 * done) / total : 0);
        text.textContent = tr('Indexing {0} / {1}', fmtCount(done), fmtCount(total));
      }).then((stop) => { stopListening = stop; }, () => {});
      try {
        const opened = await vaultOpen(path);
        if (seed) seed = await seedSampleNotes();
        await listening;
        indexing = true;
        text.textContent = tr('Indexing {0} notes', fmtCount(Number(opened && opened.notes) || 0));
        const summary = await indexSync(true);
        indexing = false;
        setBar(100);
        const seconds = ((Number(summary && summary.ms) || 0) / 1000).toFixed(1);
        text.textContent = tr('✓ {0} notes indexed in {1} s', fmtCount(Number(summary && summary.scanned) || 0), seconds);
        const unreadable = Number(summary && summary.errors) || 0;
        if (unreadable > 0) showProblem(tr('{0} notes could not be read (see the app log)', fmtCount(unreadable)));
        return { seeded: seed };
      } catch (error) {
        progress.hidden = true;
        showProblem(tr('Cannot open {0}: {1}', path, errText(error)));
        return null;
      } finally {
        indexing = false;
        await listening;
        if (typeof stopListening === 'function') stopListening();
        choose.disabled = false;
      }
    };

    choose.addEventListener('click', async () => {
      if (choose.disabled) return;
      clearProblem();
      choose.disabled = true;
      let path;
      try {
        path = await chooseFolder(tr('Choose vault folder'));
      } catch (error) {
        showProblem(errText(error));
      } finally {
        choose.disabled = false;
      }
      if (!path) return;
      const opened = await openVaultFolder(path);
      if (opened) resolve({ sampleNoteId: opened.seeded ? SAMPLE_START_NOTE : null });
    });
    const screen = h(
      'div',
      { class: 'setup' },
      appLogo({ big: true }),
      progress,
      problem,
      h('div', { class: 'setup-actions' }, choose),
    );
    app.replaceChildren(screen);
  });
}

export async function relocalizeSampleNotes() {
  try {
    const seededIn = await vaultSeedLang();
    if (seededIn == null || seededIn === currentLang) return;
    const { text } = await buildSampleContent();
    if ((await vaultSeedRelocalize(text)) === true) await indexSync(false);
  } catch (error) {
    console.warn('[seed] relocalize', error);
  }
}
