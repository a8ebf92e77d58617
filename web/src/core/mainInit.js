// The entry module of the main window's page (index.html). For now it only marks the page
// started; the boot sequence hangs here later.
import { markStarted } from './pageStart.js';

markStarted('main');
