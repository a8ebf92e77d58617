// The entry module of the hidden clip-converter page (clip-convert.html): it answers the back
// end's `clipper-convert` requests sent to this window alone, by command.
import { listenPayload, shellCall } from '../core/api.js';
import { markStarted } from '../core/pageStart.js';
import { converterPage } from '../clipper/clipConvert.js';

// The page's few texts are Russian whatever the interface language the shared modules mark.
document.documentElement.lang = 'ru';
const handle = converterPage({ invoke: shellCall, log: document.getElementById('log') });
listenPayload('clipper-convert', (payload) => {
  handle(payload).catch(() => {});
});
markStarted('clipper');
