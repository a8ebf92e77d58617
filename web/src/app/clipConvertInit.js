// The entry module of the hidden clip-converter page (clip-convert.html): it answers the back
// end's `clipper-convert` requests sent to this window alone, by command.
import { listenPayload, shellCall } from '../core/api.js';
import { markStarted } from '../core/pageStart.js';
import { converterPage } from '../clipper/clipConvert.js';

const handle = converterPage({ invoke: shellCall, log: document.getElementById('log') });
listenPayload('clipper-convert', (payload) => {
  handle(payload).catch(() => {});
});
markStarted('clipper');
