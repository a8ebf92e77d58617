// The entry module of the main window's page (index.html). For now it marks the page started and
// answers the native menu's ENEX import; the boot sequence and the layout hang here later.
import { onMenuEvent } from './api.js';
import { markStarted } from './pageStart.js';

onMenuEvent((name) => {
  // The importer (and the editor's schema with it) loads only when it is asked for.
  if (name === 'menu-import-enex') import('../editor/enexImport.js').then((m) => m.importEnexFromMenu());
});

markStarted('main');
