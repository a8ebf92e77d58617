// The entry module of the capture window's page (capture.html): the capture waiting to be saved.
import { markStarted } from '../core/pageStart.js';
import { startCaptureWindow } from '../capture/captureWindow.js';

startCaptureWindow(document.getElementById('app'));
markStarted('capture');
