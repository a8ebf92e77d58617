// The native menu's items and the page-wide undo and redo as the main window runs them: one action
// per menu event (settings, updates, manual, notes, vault, imports, export, reindex, Trash, theme,
// sidebar, styles, undo and redo, note zoom), and the toasts of an undo or redo that could not run.
//
// Exports: runMenuEvent(name)   runs the item's action; a failure becomes an error toast
//          installUndoProblems()  the undo stack's problems as toasts
import { publish } from '../core/appContext.js';
import { tr } from '../core/i18n.js';
import { openSettings, patch } from '../core/settings.js';
import { nextTheme, setAppTheme } from '../core/themeButton.js';
import { errText, toast } from '../core/uiHelpers.js';
import { undoStack } from '../core/undoStack.js';
import { emptyTrash } from '../library/emptyTrash.js';
import { chooseImportFolder } from '../library/importFolderDialog.js';
import { runArchiveExport } from '../settings/archiveExportRunner.js';
import { reindexWithStatus } from '../settings/indexStatus.js';
import { openManual } from '../settings/manual.js';
import { checkForUpdates } from '../settings/updates.js';
import { openAnotherVault, toggleSidebar } from './vaultActions.js';

const clamp = (value, low, high) => Math.min(Math.max(value, low), high);

function zoomNote(step) {
  let zoom = 1;
  patch((s) => {
    const current = Number(s.editor.zoom) || 1;
    zoom = step === 0 ? 1 : Math.round(clamp(current + step, 0.5, 3) * 10) / 10;
    s.editor.zoom = zoom;
  });
  toast(tr('Note text {0}%', Math.round(zoom * 100)));
}

function undoOrRedo(direction) {
  const stack = undoStack;
  const can = direction === 'undo' ? stack.canUndo : stack.canRedo;
  // While an entry runs the stack itself reports that another one is still running.
  if (!can && !stack.isBusy) {
    toast(direction === 'undo' ? tr('Nothing to undo') : tr('Nothing to redo'));
    return;
  }
  if (direction === 'undo') stack.undo();
  else stack.redo();
}

const MENU_ACTIONS = {
  'menu-settings': () => openSettings(),
  'menu-check-updates': () => checkForUpdates(false),
  'menu-help': () => openManual(),
  'menu-new-note': () => publish('newNote'),
  'menu-save': () => publish('saveNow'),
  'menu-print': () => publish('printNote'),
  'menu-open-vault': () => openAnotherVault(),
  // The importer (and the editor's schema with it) loads only when it is asked for; it reloads the
  // metadata and publishes `refresh` when it is done.
  'menu-import-enex': () => import('../editor/enexImport.js').then((m) => m.importEnexFromMenu()),
  'menu-import-folder': () => chooseImportFolder(),
  'menu-export-archive': () => runArchiveExport(true),
  'menu-reindex': () => reindexWithStatus(true),
  'menu-empty-trash': () => emptyTrash(),
  'menu-toggle-theme': () => setAppTheme(nextTheme()),
  'menu-toggle-sidebar': () => toggleSidebar(),
  'menu-copy-style': () => publish('copyStyle'),
  'menu-paste-style': () => publish('pasteStyle'),
  'menu-undo-action': () => undoOrRedo('undo'),
  'menu-redo-action': () => undoOrRedo('redo'),
  'menu-note-zoom-in': () => zoomNote(0.1),
  'menu-note-zoom-out': () => zoomNote(-0.1),
  'menu-note-zoom-reset': () => zoomNote(0),
};

export function runMenuEvent(name) {
  const action = MENU_ACTIONS[name];
  if (!action) return;
  Promise.resolve()
    .then(action)
    .catch((error) => toast(errText(error), 'err'));
}

export function installUndoProblems() {
  undoStack.onProblem = (kind, error) => {
    if (kind === 'busy') toast(tr('Another Undo or Redo is still running'), 'err');
    else toast(tr('⚠ nothing changed: {0}', errText(error)), 'err');
  };
}
