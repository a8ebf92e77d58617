// The notes device sync could not send (push failures, asked of `osync_push_failures`) and the
// deletions another device refused (purge rejections, from `sync-purge-rejected`), kept for the whole
// page and shown by the device panel. Started once by the header.
//
// Exports:
//   startProblemTracking()   installs the listeners (once per page; later calls do nothing)
//   syncProblems()           [{id, text}]: the two lists merged by note id, a purge rejection
//                            replacing a push failure of the same note
//   subscribeProblems(fn)    fn() after either list changed -> unsubscribe
//   PROBLEM_RELOAD_MS        {pushError, saved, vaultOpened, status}: how soon each cause reloads
//
// Reloads: a push error reloads at once, a saved note (which drops its purge rejection) after 200 ms,
// an opened vault (which empties both lists) after 1500 ms, any device-sync status after 10 s. A
// reload already due no later than a new one is kept; only the newest request's answer is used.
import {
  onNotesWritten, onOsyncStatus, onSyncPurgeRejected, onSyncPushError, onVaultOpened, osyncPushFailures,
} from '../core/api.js';
import { tr, trKey } from '../core/i18n.js';

export const PROBLEM_RELOAD_MS = Object.freeze({ pushError: 0, saved: 200, vaultOpened: 1500, status: 10000 });

const REASONS = {
  attachment_damaged: trKey('attachment is damaged'),
  attachment_missing: trKey('an attachment has not reached the main device yet'),
  incomplete: trKey('the note arrived incomplete'),
  too_large: trKey('the note is too large'),
  wrong_id: trKey('the file belongs to another note'),
};
const UNREADABLE = trKey('the note file cannot be read');

let started = false;
let pushFailures = [];
const purgeRejections = new Map();
const deviceNames = new Map();
const listeners = new Set();
let timer = null;
let dueAt = null;
let asked = 0;

const titleOf = (title) => (String(title ?? '').trim() ? String(title) : tr('Untitled'));

function changed() {
  for (const listener of [...listeners]) {
    try {
      listener();
    } catch (error) {
      console.error(error);
    }
  }
}

async function reload() {
  timer = null;
  dueAt = null;
  asked += 1;
  const mine = asked;
  let answer;
  try {
    answer = await osyncPushFailures();
  } catch {
    return; // the last good list stays
  }
  if (mine !== asked) return;
  pushFailures = (Array.isArray(answer) ? answer : []).filter((f) => f && f.id != null);
  changed();
}

function schedule(ms) {
  const at = Date.now() + ms;
  if (timer != null && dueAt <= at) return;
  clearTimeout(timer);
  dueAt = at;
  timer = setTimeout(reload, ms);
}

function rememberDevices(status) {
  for (const device of Array.isArray(status?.devices) ? status.devices : []) {
    if (device && device.id != null && device.name) deviceNames.set(String(device.id), String(device.name));
  }
}

export function startProblemTracking() {
  if (started) return;
  started = true;
  onSyncPushError(() => schedule(PROBLEM_RELOAD_MS.pushError)).catch(() => {});
  onSyncPurgeRejected((payload) => {
    if (!payload || payload.id == null) return;
    purgeRejections.set(String(payload.id), { id: payload.id, title: payload.title, device: payload.device });
    changed();
  }).catch(() => {});
  onOsyncStatus((status) => {
    rememberDevices(status);
    schedule(PROBLEM_RELOAD_MS.status);
  }).catch(() => {});
  onNotesWritten((id) => {
    if (purgeRejections.delete(String(id))) changed();
    schedule(PROBLEM_RELOAD_MS.saved);
  });
  onVaultOpened(() => {
    const had = pushFailures.length > 0 || purgeRejections.size > 0;
    pushFailures = [];
    purgeRejections.clear();
    asked += 1; // an answer about the previous vault is not this one's
    if (had) changed();
    schedule(PROBLEM_RELOAD_MS.vaultOpened);
  });
}

export function syncProblems() {
  const merged = new Map();
  for (const failure of pushFailures) {
    const reason = tr(REASONS[failure.code] ?? UNREADABLE);
    merged.set(String(failure.id), tr('Note “{0}” was not sent: {1}. Edit the note to send it again.', titleOf(failure.title), reason));
  }
  for (const [id, rejection] of purgeRejections) {
    const device = deviceNames.get(String(rejection.device)) ?? String(rejection.device ?? '');
    merged.set(id, tr('Note “{0}” was changed on {1}, so it was not deleted.', titleOf(rejection.title), device));
  }
  return [...merged].map(([id, text]) => ({ id, text }));
}

export function subscribeProblems(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}
