// The lock-session keeper: once a locked note or an encrypted notebook was opened with a password,
// it locks everything again after five minutes without input or when the user asks, after asking
// the open editor (the before-lock hooks) whether it may. One keeper per page; its marks start
// cleared with each page load.
//
// Exports:
//   IDLE_MS, TOUCH_MS, CHECK_MS
//   startKeeper()                 catches input, runs the period check; answers a stop function
//   registerBeforeLock(hook)      hook(reason "user" | "idle") -> {result: "refused" | "kept" | other,
//                                 why, id (a note to open again), release()}
//   markLockSession()             a note-lock session was used (session active, times = now)
//   markUnlockedNote()            the same, and the page reloads on lock
//   markNoteOnScreen(note)        markUnlockedNote() when a note is given (the note pane's call)
//   markOpenedNotebook()          an encrypted notebook was opened
//   keeperState()                 a copy of the marks (for tests)
//   lockEverything(reason)        the lock of everything; "user" by default
//   lockAll()                     lockEverything("user")
//   lockNotebook(id)              locks one encrypted notebook
//   setPageReload(fn)             replaces the page reload (tests)
import { clearBlobUrls, noteLockLock, noteLockTouch } from '../core/api.js';
import { publish, refreshSecureList } from '../core/appContext.js';
import { tr } from '../core/i18n.js';
import { secureList, secureLock, secureLockAll } from '../core/secureApi.js';
import { errText, toast } from '../core/uiHelpers.js';

export const IDLE_MS = 300000;
export const TOUCH_MS = 10000;
export const CHECK_MS = 15000;

const hooks = [];
const marks = {
  active: false,
  reloadOnLock: false,
  notebookSession: false,
  lastActivity: 0,
  lastTouch: 0,
  locking: false,
  // A lock whose note-lock part failed: the back end's session is still open, so the next
  // check sends it again.
  owed: false,
};
let reloadPage = () => window.location.reload();
// The period check runs only while the keeper has something to watch: started by a mark, stopped
// once everything is locked.
let keeperStarted = false;
let checkTimer = null;

function watch() {
  if (keeperStarted && checkTimer === null) checkTimer = setInterval(periodCheck, CHECK_MS);
}

function stopWatchingWhenIdle() {
  if (marks.active || marks.notebookSession || marks.owed || checkTimer === null) return;
  clearInterval(checkTimer);
  checkTimer = null;
}

export function setPageReload(fn) {
  reloadPage = fn;
}

export function keeperState() {
  return { ...marks };
}

export function registerBeforeLock(hook) {
  hooks.push(hook);
}

function markTimes() {
  const now = Date.now();
  marks.active = true;
  marks.lastActivity = now;
  marks.lastTouch = now;
  watch();
}

export function markLockSession() {
  markTimes();
}

export function markUnlockedNote() {
  markTimes();
  marks.reloadOnLock = true;
}

export function markNoteOnScreen(note) {
  if (note) markUnlockedNote();
}

export function markOpenedNotebook() {
  if (!marks.active) markTimes();
  marks.reloadOnLock = true;
  marks.notebookSession = true;
  watch();
}

// ---- Activity and the period check ----

async function anyNotebookOpen() {
  const list = await secureList();
  return list.some((nb) => nb.open);
}

function onActivity() {
  marks.lastActivity = Date.now();
  if (!marks.active || marks.lastActivity - marks.lastTouch < TOUCH_MS) return;
  marks.lastTouch = marks.lastActivity;
  noteLockTouch()
    .then(async (alive) => {
      if (alive !== false || !marks.active) return;
      if (marks.notebookSession && (await anyNotebookOpen())) return;
      await lockEverything('idle');
    })
    .catch(() => {});
}

async function periodCheck() {
  try {
    const idle = Date.now() - marks.lastActivity >= IDLE_MS;
    if (marks.owed || (marks.active && idle)) await lockEverything('idle');
    else if (marks.active && marks.notebookSession && !(await anyNotebookOpen())) await lockEverything('idle');
  } catch {
    // The next check tries again.
  }
  stopWatchingWhenIdle();
}

const INPUT_EVENTS = ['pointerdown', 'keydown', 'wheel', 'touchstart'];

export function startKeeper() {
  const options = { capture: true, passive: true };
  const win = window;
  const doc = document;
  for (const type of INPUT_EVENTS) win.addEventListener(type, onActivity, options);
  const onVisible = () => {
    if (doc.visibilityState === 'visible') periodCheck();
  };
  doc.addEventListener('visibilitychange', onVisible);
  keeperStarted = true;
  if (marks.active || marks.notebookSession || marks.owed) watch();
  return () => {
    for (const type of INPUT_EVENTS) win.removeEventListener(type, onActivity, options);
    doc.removeEventListener('visibilitychange', onVisible);
    keeperStarted = false;
    clearInterval(checkTimer);
    checkTimer = null;
  };
}

// ---- Locking ----

async function askHooks(reason) {
  return Promise.all(hooks.map(async (hook) => {
    try {
      return (await hook(reason)) || {};
    } catch (error) {
      return { result: reason === 'user' ? 'refused' : 'kept', why: errText(error) };
    }
  }));
}

function decide(steps) {
  const refused = steps.find((step) => step.result === 'refused');
  if (refused) return { kind: 'cancel', step: refused };
  const kept = steps.find((step) => step.result === 'kept');
  if (kept) return { kind: 'keep', step: kept };
  return { kind: 'lock' };
}

function showCancel(step) {
  const why = step.why ? `: ${step.why}` : '';
  toast(tr('The note could not be saved, nothing was locked') + why, 'err');
}

async function reloadSecureView() {
  await refreshSecureList().catch(() => {});
  publish('secure');
}

async function finish(kept) {
  clearBlobUrls();
  if (kept) {
    await reloadSecureView();
    if (kept.id) publish('open', kept.id);
  } else if (marks.reloadOnLock) {
    reloadPage();
  } else {
    await reloadSecureView();
  }
}

function releaseAll(steps) {
  for (const step of steps) {
    try {
      if (typeof step.release === 'function') step.release();
    } catch {
      // A release that fails leaves the others to run.
    }
  }
}

export async function lockEverything(reason = 'user') {
  if (marks.locking) return;
  marks.locking = true;
  let steps = [];
  try {
    if (marks.active || marks.notebookSession) steps = await askHooks(reason);
    const decision = decide(steps);
    if (decision.kind === 'cancel') {
      showCancel(decision.step);
      return;
    }
    const sessionMarks = { active: marks.active, notebookSession: marks.notebookSession };
    marks.active = false;
    marks.notebookSession = false;
    const [noteLock] = await Promise.allSettled([noteLockLock(), secureLockAll()]);
    if (noteLock.status === 'rejected') {
      // Not a finished lock: keep the marks and do not reload, or the page would forget them
      // while the back end's session stays open.
      Object.assign(marks, sessionMarks, { owed: true });
      watch();
      if (reason === 'user') toast(tr('The notes could not be locked: {0}', errText(noteLock.reason)), 'err');
      return;
    }
    marks.owed = false;
    await finish(decision.kind === 'keep' ? decision.step : null);
  } finally {
    releaseAll(steps);
    marks.locking = false;
  }
}

export function lockAll() {
  return lockEverything('user');
}

export async function lockNotebook(id) {
  if (marks.locking) return;
  marks.locking = true;
  let steps = [];
  try {
    steps = await askHooks('user');
    const decision = decide(steps);
    if (decision.kind === 'cancel') {
      showCancel(decision.step);
      return;
    }
    await secureLock(id).catch(() => {});
    await finish(null);
  } finally {
    releaseAll(steps);
    marks.locking = false;
  }
}
