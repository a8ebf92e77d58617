// The lock-session keeper's surface that the note pane needs: the hooks asked before a lock (an
// open note that holds a key must save or step aside first), the mark that a locked or encrypted
// note is on screen, and "lock everything".
//
// Exports:
//   registerBeforeLock(hook)   hook(byUser) -> {result: "ok", release?} | {result: "refused", why}
//                              | {result: "kept", id}
//   askBeforeLock(byUser)      runs every hook; answers their answers
//   markNoteOnScreen(note)     a locked note shown unlocked, or an encrypted notebook's note, is
//                              on screen: its session counts as active
//   lastActive()               the time of the last mark (epoch ms), 0 before any
//   lockAll()                  asks the hooks (as the user's request), then locks every open note
//                              lock through the back end; answers null or the refusal text

import { noteLockLock } from '../core/api.js';

const hooks = [];
let active = 0;

export function registerBeforeLock(hook) {
  hooks.push(hook);
}

export async function askBeforeLock(byUser) {
  const answers = [];
  for (const hook of hooks) answers.push(await hook(byUser));
  return answers;
}

export function markNoteOnScreen(note) {
  if (note) active = Date.now();
}

export function lastActive() {
  return active;
}

export async function lockAll() {
  const answers = await askBeforeLock(true);
  const refused = answers.find((a) => a && a.result === 'refused');
  if (refused) return refused.why;
  try {
    await noteLockLock();
    return null;
  } finally {
    for (const answer of answers) if (answer && typeof answer.release === 'function') answer.release();
  }
}
