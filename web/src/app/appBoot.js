// The boot of the main window: from the loaded page to a usable window. It finds and opens the
// vault (or shows the setup screen until one is opened), builds the layout, loads the metadata and
// the first list, and starts the background steps. Also the page-wide accessible names, the phone
// quick action and the diagnostic run the back end can arm.
//
// Exports:
//   boot()                      the boot sequence; answers a promise settled when it is done
//   findVault()                 step 4 alone: {openedHere, setupShown, sampleNoteId}
//   installAccessibleNames()    the observer that names buttons, links, fields and pictures
//   nameElements(root)          one naming pass over root (what the observer runs)
//   runQuickAction()            the phone host's pending quick action, if any
//   UPDATE_CHECK_DELAY_MS, UPDATE_CHECK_EVERY_MS, ACCESSIBLE_NAMES_DELAY_MS
import {
  androidWidgetPublish, bundleApp, debugInsertFile, debugOpenNote, inShell, isAndroid, isMac, logUi, menuSetLang, searchNotes, vaultGet, vaultOpen, vaultProbe,
} from '../core/api.js';
import { buildLayout } from './appLayout.js';
import { publish, reloadMeta, subscribe, uiState } from '../core/appContext.js';
import { runEnexSelfTest } from './enexSelfTest.js';
import { currentLang, tr } from '../core/i18n.js';
import { applySettings } from '../core/settings.js';
import { markTime, TIMING } from '../core/timingMarks.js';
import { errText, isMobile, isTablet, toast } from '../core/uiHelpers.js';
import { initShareInbox, onShareVaultClosed, onShareVaultOpened } from '../clipper/shareInbox.js';
import { checkPlacementAtStart } from '../settings/appPlacement.js';
import { catchUpIndex } from '../settings/indexStatus.js';
import { relocalizeSampleNotes, showSetupScreen } from '../settings/setupScreen.js';
import { countConflicts } from '../settings/syncConflicts.js';
import { checkForUpdates, confirmUpdateAfterStart } from '../settings/updates.js';
import { showWelcomeWindow } from '../settings/welcomeWindow.js';
import { markNewVault } from '../settings/whatsNew.js';

export const UPDATE_CHECK_DELAY_MS = 30000;
export const UPDATE_CHECK_EVERY_MS = 14400000;
export const ACCESSIBLE_NAMES_DELAY_MS = 400;
const PLACEMENT_CHECK_DELAY_MS = 5000;
const QUICK_ACTION_DELAY_MS = 1200;
const WIDGET_DELAY_MS = 3000;
const WIDGET_NOTES = 5;

const logged = (what) => (error) => console.warn(`[boot] ${what}:`, error);

// ---- Finding the vault ----

async function showSetup(message) {
  const shown = showSetupScreen(message);
  onShareVaultClosed();
  const done = await shown;
  return { openedHere: false, setupShown: true, sampleNoteId: (done && done.sampleNoteId) || null };
}

// Why a probed folder cannot be opened, as the setup screen says it after the path.
function probeProblem(probe) {
  if (!probe) return tr('cannot be checked');
  if (probe.exists) return tr('holds no vault yet (if a sync service is still bringing the files, wait and reopen)');
  return tr('does not exist');
}

export async function findVault() {
  let answer;
  try {
    answer = await vaultGet();
  } catch (error) {
    return showSetup(errText(error));
  }
  const path = answer && answer.path;
  if (!path) return showSetup(null);
  const probe = await vaultProbe(path).catch(() => null);
  if (!probe || !probe.isVault) return showSetup(`${path} ${probeProblem(probe)}`);
  try {
    await vaultOpen(path);
  } catch (error) {
    return showSetup(tr('Cannot open {0}: {1}', path, errText(error)));
  }
  markTime(TIMING.vaultOpened);
  return { openedHere: true, setupShown: false, sampleNoteId: null };
}

// ---- The sequence ----

function scheduleUpdateChecks() {
  const check = () => checkForUpdates(true).catch(logged('update check'));
  setTimeout(() => {
    check();
    setInterval(check, UPDATE_CHECK_EVERY_MS);
  }, UPDATE_CHECK_DELAY_MS);
}

export async function boot() {
  if (inShell) menuSetLang(currentLang).catch(() => {});
  if (isMac) setTimeout(() => checkPlacementAtStart().catch(logged('placement check')), PLACEMENT_CHECK_DELAY_MS);
  initShareInbox();

  const vault = await findVault();
  await relocalizeSampleNotes();

  buildLayout();
  setTimeout(runQuickAction, QUICK_ACTION_DELAY_MS);
  if (isAndroid) installPhoneWidget();
  applySettings();

  let metaError = null;
  try {
    await reloadMeta();
  } catch (error) {
    metaError = errText(error);
    toast(tr('Cannot load notebooks and tags: {0}', metaError), 'err');
  }
  publish('query', '');
  if (vault.sampleNoteId) {
    markNewVault();
    uiState.openNoteId = vault.sampleNoteId;
    publish('open', vault.sampleNoteId);
  }
  // Not awaited: the confirmation only writes the record and the log.
  if (bundleApp) confirmUpdateAfterStart({ vaultOpened: vault.openedHere, metaError }).catch(logged('update confirmation'));
  // The conflict count follows the catch-up (which runs it at its end), or comes at once without one.
  if (vault.openedHere) catchUpIndex();
  else countConflicts().catch(logged('conflict count'));
  onShareVaultOpened().catch(logged('share inbox'));
  if (vault.setupShown && !isAndroid) {
    // The ENEX import is the editor's flow; it reloads the notebooks and tags and the list itself.
    const importEnex = () => import('../editor/enexImport.js').then((m) => m.importEnexFromMenu());
    showWelcomeWindow({ importEnex }).catch(logged('welcome window'));
  }
  scheduleUpdateChecks();
  runEnexSelfTest().catch(logged('ENEX self-test'));
  runDiagnostics().catch(logged('diagnostic run'));
}

// ---- Accessible names ----

const EDITABLE = '.ProseMirror, [contenteditable="true"], .textLayer, .annotationEditorLayer';

function hasLabel(element) {
  if (element.labels && element.labels.length) return true;
  const id = element.id;
  return !!id && !!document.querySelector(`label[for="${CSS.escape(id)}"]`);
}

function nameOne(element, candidate) {
  const text = String(candidate || '').trim();
  if (text) element.setAttribute('aria-label', text);
}

export function nameElements(root = document.body) {
  if (!root) return;
  for (const el of root.querySelectorAll('button, [role=button], a[href]')) {
    if (el.hasAttribute('aria-label') || el.closest(EDITABLE)) continue;
    nameOne(el, el.getAttribute('title') || el.textContent);
  }
  for (const el of root.querySelectorAll('input:not([type=hidden]), select, textarea')) {
    if (el.hasAttribute('aria-label') || el.closest(EDITABLE) || hasLabel(el)) continue;
    nameOne(el, el.getAttribute('title') || el.getAttribute('placeholder'));
  }
  for (const img of root.querySelectorAll('img:not([alt])')) {
    if (!img.closest(EDITABLE)) img.setAttribute('alt', '');
  }
}

let namesObserver = null;

export function installAccessibleNames() {
  if (namesObserver) return;
  let timer = null;
  namesObserver = new MutationObserver(() => {
    clearTimeout(timer);
    timer = setTimeout(() => nameElements(document.body), ACCESSIBLE_NAMES_DELAY_MS);
  });
  namesObserver.observe(document.documentElement, { childList: true, subtree: true });
}

// ---- Phone quick action ----

const QUICK_SEARCH_FOCUS_MS = 150;

function pendingQuickAction() {
  const host = window.TlActions;
  if (!host || typeof host.take !== 'function') return null;
  try {
    return host.take() || null;
  } catch {
    return null;
  }
}

const QUICK_ACTIONS = {
  new: () => publish('newNote'),
  search: () => {
    publish('screen', 'list');
    setTimeout(() => document.querySelector('.query-input')?.focus(), QUICK_SEARCH_FOCUS_MS);
  },
  clipped: () => {
    publish('screen', 'list');
    publish('query', 'notebook:Clipped');
  },
  scan: () => publish('scanDocument'),
};

export function runQuickAction() {
  const action = pendingQuickAction();
  if (!action) return;
  if (isAndroid && isMobile() && !isTablet() && document.body.classList.contains('drawer-open')) publish('sidebar', false);
  const text = String(action);
  if (text.startsWith('note:')) {
    publish('open', text.slice(5));
    publish('screen', 'note');
    return;
  }
  if (Object.hasOwn(QUICK_ACTIONS, text)) QUICK_ACTIONS[text]();
}

// ---- Phone widget (Android) ----

function appLockOn() {
  try {
    return !!(window.TlLock && window.TlLock.isEnabled());
  } catch {
    return false;
  }
}

async function publishWidget() {
  let notes = [];
  if (!appLockOn()) {
    const answer = await searchNotes('', 'updated', true, 0, WIDGET_NOTES);
    const items = (answer && answer.items) || [];
    notes = items.map((n) => ({ id: n.id, title: n.title || tr('Untitled') }));
  }
  await androidWidgetPublish(notes);
}

function installPhoneWidget() {
  let timer = null;
  const trigger = () => {
    clearTimeout(timer);
    timer = setTimeout(() => publishWidget().catch(() => {}), WIDGET_DELAY_MS);
  };
  trigger();
  window.addEventListener('orvik-widget-refresh', trigger);
  subscribe('refresh', trigger);
  subscribe('saved', trigger);
}

// ---- Diagnostic run ----

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));

function line(text) {
  logUi(text).catch(() => {});
}

function noteContent() {
  return document.querySelector('.note-col .ProseMirror');
}

function noteScroller() {
  const content = noteContent();
  for (let el = content && content.parentElement; el; el = el.parentElement) {
    const overflow = getComputedStyle(el).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') return el;
  }
  return null;
}

async function reportImages() {
  const content = noteContent();
  const images = content ? [...content.querySelectorAll('img')] : [];
  for (const img of images.slice(0, 5)) {
    img.scrollIntoView({ block: 'center' });
    await sleep(400);
  }
  line(`first5: ${images.slice(0, 5).map((img) => `${img.naturalWidth}x${img.naturalHeight}`).join(' ')}`);
  const loaded = images.filter((img) => img.complete && img.naturalWidth > 0).length;
  const tables = content ? content.querySelectorAll('table').length : 0;
  const rows = content ? content.querySelectorAll('tr').length : 0;
  const attachments = content ? content.querySelectorAll('.attachment').length : 0;
  line(`inserted: images=${images.length} loaded=${loaded} tables=${tables} rows=${rows} attachments=${attachments}`);
}

async function scrollTest() {
  const scroller = noteScroller();
  if (!scroller) {
    line('scroll: no container');
    return;
  }
  scroller.scrollTop = 0;
  let jumps = 0;
  for (let n = 1; n <= 40; n++) {
    const before = scroller.scrollHeight;
    const top = scroller.scrollTop;
    const started = performance.now();
    scroller.scrollTop = top + 1500;
    const moved = scroller.scrollTop - top;
    await frame();
    await frame();
    const frameMs = Math.round(performance.now() - started);
    await sleep(500);
    const after = scroller.scrollHeight;
    if (scroller.scrollTop !== top + moved || after !== before) jumps += 1;
    line(`scroll ${n} top=${scroller.scrollTop} moved=${moved} height=${before}→${after} frame=${frameMs}ms`);
  }
  line(`scroll done: jumps=${jumps}/40`);
}

export async function runDiagnostics() {
  const id = await debugOpenNote().catch(() => null);
  if (!id) return;
  const started = Date.now();
  let n = 0;
  const pulse = setInterval(() => {
    n += 1;
    const content = noteContent();
    line(`pulse ${n} t=${Date.now() - started} open=${uiState.openNoteId || '-'} editor=${!!content} blocks=${content ? content.childElementCount : 0}`);
  }, 1000);
  setTimeout(() => {
    line(`opening ${id}`);
    uiState.openNoteId = id;
    publish('open', id);
  }, 3000);
  const insert = await debugInsertFile().catch(() => null);
  setTimeout(() => {
    if (!insert) return;
    line(`inserting ${insert}`);
    if (insert === 'reimport') publish('debugReimport');
    else publish('filesInto', { id, paths: [insert] });
  }, 5000);
  setTimeout(() => scrollTest().catch(() => {}), 6000);
  setTimeout(() => reportImages().catch(() => {}).finally(() => clearInterval(pulse)), 20000);
}
