// The vault setup screen: the full-window card shown instead of the library while no usable vault
// is open. It offers the two ways to keep the notes ("ORVIK Sync" where this device can run it,
// "Only on this device" with "Create vault" in the default folder or "Choose another folder…"),
// the move of the earlier version's data where there is one, and opens the chosen folder with a
// progress bar: a new vault gets the sample notes, and every vault gets its index built before
// the library shows (a vault brought from another computer has no index here yet, and a library
// shown before its index is built would read as empty).
//
// Exports:
//   showSetupScreen(message)   replaces the page's #app with the screen ("⚠ " and the message in
//                              its message line when given); answers a promise that settles with
//                              {sampleNoteId} (null: no sample notes were made) once a vault opened
//                              and was indexed. Failures show "⚠ " and the error; the screen stays.
//   openVaultFolder(path, {viaSync, seed}, ui)   the open itself, for the screen and for tests:
//                              answers {seeded} once the vault is open and indexed, or null after
//                              a refusal or failure (told through ui.problem)
//   relocalizeSampleNotes()    at start: rewrites the untouched sample notes in the interface
//                              language when they were written in another one; failures are only
//                              logged ("[seed] relocalize")
//   SAMPLE_START_NOTE          the id of the sample note opened after seeding
import {
  chooseFolder, inShell, indexSync, isAbsolutePath, legacyMigrate, legacyStatus, onIndexProgress, syncConfigGet, syncConfigSet,
  syncNotebookModeSet, vaultOpen, vaultProbe, vaultSeedLang, vaultSeedRelocalize, vaultSeedStart,
} from '../core/api.js';
import { appLogo } from '../core/appLogo.js';
import { currentLang, tr, trMessage } from '../core/i18n.js';
import { errText, fmtCount, h } from '../core/uiHelpers.js';
import { SAMPLE_NOTE_IDS, buildSampleContent } from './sampleContent.js';
import { confirmMoveStorageMode, movingMessage } from './storageSection.js';

export const SAMPLE_START_NOTE = SAMPLE_NOTE_IDS.first;
const RELOAD_AFTER_MOVE_MS = 1500;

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

// ui: {problem(text), clearProblem(), busy(on), progress: {show(text), bar(percent), text(line), hide()}}
export async function openVaultFolder(rawPath, { viaSync = false, seed = !viaSync } = {}, ui) {
  const path = String(rawPath ?? '').trim();
  if (!path || !isAbsolutePath(path)) {
    ui.problem(tr('Cannot open {0}: {1}', path, tr('the path must be absolute')));
    return null;
  }
  let seedIt = seed;
  if (!viaSync) {
    const probe = await vaultProbe(path).catch(() => null);
    if (probe && probe.isVault) seedIt = false;
    if (probe && probe.exists && !probe.isVault && probe.writable === false) {
      ui.problem(tr('{0} holds no vault and cannot be written to{1}.', path, probe.error ? `: ${trMessage(probe.error)}` : ''));
      return null;
    }
    await syncConfigSet({ mode: 'local' }).catch(() => {});
  }
  ui.busy(true);
  ui.progress.show(tr('Opening {0}', path));
  let indexing = false;
  let stopListening = null;
  const listening = onIndexProgress((p) => {
    if (!indexing) return;
    const done = Number(p && p.done) || 0;
    const total = Number(p && p.total) || 0;
    ui.progress.bar(total > 0 ? (100 * done) / total : 0);
    ui.progress.text(tr('Indexing {0} / {1}', fmtCount(done), fmtCount(total)));
  }).then((stop) => { stopListening = stop; }, () => {});
  try {
    const opened = await vaultOpen(path);
    let seeded = false;
    if (seedIt) seeded = await seedSampleNotes();
    if (viaSync) {
      await syncNotebookModeSet('*', 'full').catch((error) => console.warn('[setup] keep mode', error));
    }
    await listening;
    indexing = true;
    ui.progress.text(tr('Indexing {0} notes', fmtCount(Number(opened && opened.notes) || 0)));
    const summary = await indexSync(true);
    indexing = false;
    ui.progress.bar(100);
    const seconds = ((Number(summary && summary.ms) || 0) / 1000).toFixed(1);
    ui.progress.text(tr('✓ {0} notes indexed in {1} s', fmtCount(Number(summary && summary.scanned) || 0), seconds));
    const unreadable = Number(summary && summary.errors) || 0;
    if (unreadable > 0) ui.problem(tr('{0} notes could not be read (see the app log)', fmtCount(unreadable)));
    return { seeded };
  } catch (error) {
    ui.progress.hide();
    ui.problem(tr('Cannot open {0}: {1}', path, errText(error)));
    return null;
  } finally {
    indexing = false;
    await listening;
    if (typeof stopListening === 'function') stopListening();
    ui.busy(false);
  }
}

// "<file>: <table> <count>, <table> <count>" per database, joined by "; ".
function movedSummary(answer) {
  const databases = (answer && Array.isArray(answer.databases)) ? answer.databases : [];
  return databases.map((db) => `${db.file}: ${Object.entries(db.rows || {}).map(([table, count]) => `${table} ${count}`).join(', ')}`).join('; ');
}

export function showSetupScreen(message) {
  const app = document.getElementById('app');
  return new Promise((resolve) => {
    const problem = h('div', { class: 'setup-msg', role: 'alert', hidden: !message }, message ? `⚠ ${message}` : '');
    const fill = h('div', { class: 'progress-fill' });
    const progressText = h('div', { class: 'progress-text setup-progress-text', role: 'status' });
    const progressBlock = h('div', { class: 'setup-progress', hidden: true }, h('div', { class: 'progress-track' }, fill), progressText);
    const defaultPath = h('div', { class: 'hint setup-default-path' });
    const create = h('button', { class: 'btn setup-create', type: 'button' }, tr('Create vault'));
    const choose = h('button', { class: 'btn secondary setup-choose', type: 'button' }, tr('Choose another folder…'));
    const osyncOn = h('button', { class: 'btn setup-osync-on', type: 'button' }, tr('Turn on ORVIK Sync'));
    const osyncMode = h('button', { class: 'btn secondary setup-mode', type: 'button', 'data-mode': 'orvik' }, tr('ORVIK Sync'));
    const localMode = h('button', { class: 'btn secondary setup-mode', type: 'button', 'data-mode': 'local' }, tr('Only on this device'));
    const osyncPanel = h('div', { class: 'setup-panel', 'data-mode': 'orvik', hidden: true },
      h('p', null, tr('Your devices sync with each other: no cloud, no account, nothing to install. After this, add your other devices in Settings → Storage by scanning a QR code. Edits go out while two of your devices are on with ORVIK Archive open.')),
      osyncOn);
    const localPanel = h('div', { class: 'setup-panel', 'data-mode': 'local', hidden: true },
      h('p', null, tr('Notes are kept as plain files in one folder on this Mac. Create it in Documents, or choose a folder that already holds a ORVIK Archive vault. An empty folder becomes a new vault.')),
      h('div', { class: 'setup-actions' }, h('div', null, create, defaultPath), choose));
    const modes = h('div', { class: 'setup-modes' }, osyncMode, localMode);
    let defaultFolder = null;

    const ui = {
      problem: (line) => {
        problem.textContent = `⚠ ${line}`;
        problem.hidden = false;
      },
      clearProblem: () => {
        problem.textContent = '';
        problem.hidden = true;
      },
      busy: (on) => {
        for (const button of [create, choose, osyncOn]) button.disabled = on;
      },
      progress: {
        show: (line) => {
          progressBlock.hidden = false;
          fill.style.width = '0%';
          progressText.textContent = line;
        },
        bar: (percent) => { fill.style.width = `${Math.max(0, Math.min(100, percent))}%`; },
        text: (line) => { progressText.textContent = line; },
        hide: () => { progressBlock.hidden = true; },
      },
    };

    const showMode = (mode) => {
      for (const button of [osyncMode, localMode]) button.classList.toggle('active', button.dataset.mode === mode);
      osyncPanel.hidden = mode !== 'orvik';
      localPanel.hidden = mode !== 'local';
    };
    osyncMode.addEventListener('click', () => showMode('orvik'));
    localMode.addEventListener('click', () => showMode('local'));

    const open = async (path, options) => {
      const opened = await openVaultFolder(path, options, ui);
      if (!opened) return;
      screen.remove();
      resolve({ sampleNoteId: opened.seeded ? SAMPLE_START_NOTE : null });
    };

    create.addEventListener('click', () => {
      if (create.disabled || !defaultFolder) return;
      ui.clearProblem();
      open(defaultFolder);
    });
    choose.addEventListener('click', async () => {
      if (choose.disabled) return;
      ui.clearProblem();
      let path;
      choose.disabled = true;
      try {
        path = await chooseFolder(tr('Choose vault folder'));
      } catch (error) {
        ui.problem(errText(error));
      } finally {
        choose.disabled = false;
      }
      if (path) await open(path);
    });
    osyncOn.addEventListener('click', async () => {
      if (osyncOn.disabled) return;
      ui.clearProblem();
      osyncOn.disabled = true;
      try {
        const config = await syncConfigGet().catch(() => null);
        const mode = config && config.mode;
        if (mode && mode !== 'orvik' && mode !== 'local' && !(await confirmMoveStorageMode(Boolean(config.osyncTitles)))) return;
        const answer = await syncConfigSet({ mode: 'orvik' });
        if (answer && answer.switching) {
          problem.textContent = movingMessage(Boolean(config && config.osyncTitles));
          problem.hidden = false;
          return;
        }
        if (!answer || !answer.path) throw new Error('the core returned no folder for the sync mode');
        await open(answer.path, { viaSync: true, seed: true });
      } catch (error) {
        ui.problem(errText(error));
      } finally {
        osyncOn.disabled = false;
      }
    });

    const screen = h('div', { class: 'setup' },
      appLogo({ big: true }), modes, osyncPanel, localPanel, progressBlock, problem);
    showMode('local');
    app.replaceChildren(screen);

    syncConfigGet().then((config) => {
      if (!config) return;
      if (config.defaultFolder) {
        defaultFolder = config.defaultFolder;
        defaultPath.textContent = config.defaultFolder;
      }
      if (config.osyncReady === false) osyncMode.hidden = true;
    }, () => {});

    if (inShell) {
      legacyStatus().then((status) => {
        if (status && status.available) screen.insertBefore(moveBlock(status, ui), modes);
      }, () => {});
    }
  });
}

function moveBlock(first, ui) {
  const vault = first.lastVault ? tr(', vault {0}', first.lastVault) : '';
  const button = h('button', { class: 'btn setup-legacy-move', type: 'button' }, tr('Move the archive from the previous version'));
  button.addEventListener('click', async () => {
    if (button.disabled) return;
    ui.clearProblem();
    const status = await legacyStatus().catch(() => first);
    if (status && status.running) {
      ui.problem(tr('Quit the previous ORVIK Archive first (⌘Q in it), then press again.'));
      return;
    }
    button.disabled = true;
    ui.progress.show(tr('Copying the index and the sync database…'));
    try {
      const answer = await legacyMigrate();
      console.info('[legacy] moved', JSON.stringify(answer));
      ui.progress.bar(100);
      ui.progress.text(tr('✓ Moved. {0}', movedSummary(answer)));
      setTimeout(() => globalThis.location.reload(), RELOAD_AFTER_MOVE_MS);
    } catch (error) {
      button.disabled = false;
      ui.progress.hide();
      ui.problem(errText(error));
    }
  });
  return h('div', { class: 'setup-legacy' },
    h('p', null, tr('A previous ORVIK Archive is on this Mac{0}. Moving it keeps the recognised text of images and PDFs, the similarity data, the sync position, the vault key and the settings. The previous app\'s folder is only read.', vault)),
    button);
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
