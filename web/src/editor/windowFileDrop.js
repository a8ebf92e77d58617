// Files dragged onto the window from outside, and files opened with the program, become one import
// request for the note list: the topic `files` with their paths. Inside the shell only: a browser
// tab has no paths to give.
//
// Exports: installWindowFileDrop(), OPEN_FILES_QUIET_MS (400)
import * as api from '../core/api.js';
import { publish } from '../core/appContext.js';

export const OPEN_FILES_QUIET_MS = 400;

let installed = false;

function setHighlight(on) {
  document.body.classList.toggle('drop-target', on);
}

async function takeOpenedFiles() {
  try {
    const paths = await api.openFilesTake();
    if (Array.isArray(paths) && paths.length) publish('files', paths);
  } catch {
    // Nothing to take, or the shell refused: the next `open-files` asks again.
  }
}

export function installWindowFileDrop() {
  if (installed || !api.inShell) return;
  installed = true;
  api.onDragDropEvent(({ type, paths }) => {
    if (type === 'enter' || type === 'over') {
      setHighlight(true);
      return;
    }
    setHighlight(false);
    if (type === 'drop' && paths.length) publish('files', paths);
  }).catch(() => {});
  // A burst of openings (several files handed over one by one) is taken in one go once it is quiet.
  let timer = null;
  api.listenPayload('open-files', () => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      takeOpenedFiles();
    }, OPEN_FILES_QUIET_MS);
  }).catch(() => {});
  // Files opened with the program before the page was ready wait in the list.
  takeOpenedFiles();
}
