// The entry module of the capture window's page (capture.html); the page is blank until the
// capture window is built.
import { markStarted } from '../core/pageStart.js';

markStarted('capture');
