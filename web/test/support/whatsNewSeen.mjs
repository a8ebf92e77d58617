// The page's web storage as it stands once this version's what's-new window was handled: the
// harnesses start every page with it, so the window, due 2.5 s after the layout on a profile that
// never saw it, does not cover what a test looks at. A test that is about the window leaves these
// keys out or stores others.
//
//   WHATS_NEW_SEEN                {key: value} with the page's storage prefix, ready for localStorage
//   WHATS_NEW_SEEN_KEY, WHATS_NEW_LIST_KEY   the two keys, prefixed
import fs from 'node:fs';
import path from 'node:path';
import { SRC_DIR } from '../../build.mjs';

// The program's version is written once, in the logo module; the window is about that version.
function programVersion() {
  const source = fs.readFileSync(path.join(SRC_DIR, 'core', 'appLogo.js'), 'utf8');
  const found = /export const APP_VERSION = 'v([^']+)'/.exec(source);
  if (!found) throw new Error('web/src/core/appLogo.js no longer states APP_VERSION as the seen-version helper reads it');
  return found[1];
}

export const WHATS_NEW_SEEN_KEY = 't4vlen.orvik.whatsNewSeen';
export const WHATS_NEW_LIST_KEY = 't4vlen.orvik.whatsNewSummary307';
export const WHATS_NEW_SEEN = Object.freeze({ [WHATS_NEW_SEEN_KEY]: programVersion(), [WHATS_NEW_LIST_KEY]: '1' });
