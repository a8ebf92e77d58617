// New notes and the note list's surroundings: creating a note (menu, hot-key, buttons, files),
// tidying away a new note that was left untouched and, once per page, old empty notes; turning
// files of the `files` topic into notes; the sync note above the list; and the phone layout's
// action area, floating button, folding header, few-rows class and robot picture.
//
// Exports:
//   isEmptyNote(note)                          no title, text, attachment, picture, encrypted
//                                              passage or tag, and not locked
//   chooseNotebook(query, notebooks, preferred) -> notebook | null
//       the notebook a whole-query notebook: term names, else the preferred one (by id), else
//       "inbox", else the first
//   sweepCandidates(items, {newId, openId, now}) -> ids   the loaded results worth reading
//   syncNoteText(status, hasResults) -> text | null
//   MY_NOTEBOOK, SWEEP_AGE_MS, SWEEP_LIMIT
//   mountNewNotes({getList, folderImportDialog}) ->
//     {newNote(), syncNote, phoneActions, fab, deskRobot, evaluate(), listLoaded()}
//       folderImportDialog(paths) -> null | {mode, files, title} (null: no choice offered)
import { publish, reloadMeta, settleNote, subscribe, uiState } from '../core/appContext.js';
import {
  inShell, logUi, noteCreate, noteGet, notePurge, noteTrash, notebookSave, onSyncStatus, syncStatus,
} from '../core/api.js';
import { localeTag, plural, tr } from '../core/i18n.js';
import { settings } from '../core/settings.js';
import { errText, h, isMobile, onMobileChange, progressDialog, toast } from '../core/uiHelpers.js';
import { LOCKED_NOTEBOOK_TEXT } from './moveNotes.js';
import { currentSecureView } from '../locks/secureViews.js';
import { docFlatText } from './docFlatText.js';
import { notebookOfQuery } from './lockedViewHelpers.js';
import { newNotebook } from './notebookActions.js';

export const MY_NOTEBOOK = 'My notebook';
export const SWEEP_AGE_MS = 120000;
export const SWEEP_LIMIT = 300;
const META_WAIT_MS = 200;
const META_WAIT_TIMES = 600;
const PHONE_AREA_START = 140;
const FOLD_QUIET_MS = 400;
const FOLD_MIN_SCROLL = 240;
const FOLD_AFTER = 64;
const FOLD_STEP = 24;
const FEW_MARGIN = 24;

// Nodes that make a note worth keeping even without text: pictures, files and encrypted passages
// (an untitled note holding only an imported encrypted passage has no text of its own).
const KEEPING_NODES = new Set(['attachment', 'image', 'encrypted']);

function holdsKeepingNode(node) {
  if (!node || typeof node !== 'object') return false;
  if (KEEPING_NODES.has(node.type)) return true;
  return Array.isArray(node.content) && node.content.some(holdsKeepingNode);
}

export function isEmptyNote(note) {
  if (!note || note.locked || note.lockedView) return false;
  if (String(note.title ?? '').trim()) return false;
  if (Array.isArray(note.tags) && note.tags.length) return false;
  if (docFlatText(note.doc)) return false;
  return !holdsKeepingNode(note.doc);
}

export function chooseNotebook(query, notebooks, preferred) {
  const list = (notebooks || []).filter(Boolean);
  const named = notebookOfQuery(query, list);
  if (named) return named;
  const chosen = preferred ? list.find((nb) => nb.id === preferred) : null;
  if (chosen) return chosen;
  return list.find((nb) => String(nb.name).toLowerCase() === 'inbox') || list[0] || null;
}

export function sweepCandidates(items, { newId = null, openId = null, now = Date.now() } = {}) {
  const out = [];
  for (const item of items || []) {
    if (!item || item.id === newId || item.id === openId) continue;
    if (String(item.title ?? '').trim() || String(item.snippet ?? '').trim()) continue;
    if ((item.tags || []).length || item.thumb || item.deletedAt != null || item.remote || item.locked) continue;
    if (!(now - Number(item.updated) > SWEEP_AGE_MS)) continue;
    out.push(item.id);
    if (out.length === SWEEP_LIMIT) break;
  }
  return out;
}

const BUSY = new Set(['pulling', 'pushing']);

export function syncNoteText(status, hasResults) {
  if (!status || typeof status !== 'object') return null;
  const stage = status.stage;
  const fmt = (n) => new Intl.NumberFormat(localeTag).format(Number(n) || 0);
  if (BUSY.has(status.state) && stage && stage.name === 'catalog' && Number(stage.total) > 0) {
    return tr('Loading note titles from the server: {0} of {1}. The list fills in as they arrive.', fmt(stage.done), fmt(stage.total));
  }
  if (!hasResults && status.state === 'pulling' && Number(status.pending) > 0) {
    return tr('Reading the server log: {0} entries left. Note titles come right after.', fmt(status.pending));
  }
  return null;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A small robot of our own, drawn with the theme's colours.
function robotPicture(className) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 64 64');
  svg.setAttribute('class', className);
  svg.setAttribute('aria-hidden', 'true');
  const shapes = [
    ['line', { x1: 32, y1: 6, x2: 32, y2: 14 }],
    ['circle', { cx: 32, cy: 5, r: 3 }],
    ['rect', { x: 14, y: 14, width: 36, height: 26, rx: 8 }],
    ['circle', { cx: 25, cy: 27, r: 4, class: 'eye' }],
    ['circle', { cx: 39, cy: 27, r: 4, class: 'eye' }],
    ['path', { d: 'M26 34 q6 4 12 0' }],
    ['rect', { x: 20, y: 42, width: 24, height: 16, rx: 5 }],
    ['line', { x1: 20, y1: 48, x2: 12, y2: 54 }],
    ['line', { x1: 44, y1: 48, x2: 52, y2: 54 }],
  ];
  for (const [tag, attrs] of shapes) {
    const el = document.createElementNS(ns, tag);
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
    svg.append(el);
  }
  return svg;
}

function waitForFilesDone(id) {
  return new Promise((resolve) => {
    const off = subscribe('filesDone', (detail) => {
      const done = detail && typeof detail === 'object' ? detail.id : detail;
      if (done !== id) return;
      off();
      resolve();
    });
  });
}

async function waitForNotebooks() {
  for (let i = 0; i < META_WAIT_TIMES && !uiState.metaLoaded; i++) await sleep(META_WAIT_MS);
}

export function mountNewNotes({ getList, folderImportDialog = null }) {
  let newId = null;
  let swept = false;
  const phone = { areaHeight: PHONE_AREA_START, lastScroll: 0, foldQuietUntil: 0 };

  // ---- New note ----

  async function notebookForNewNote() {
    const found = chooseNotebook(uiState.query, uiState.notebooks, settings.newNotebook);
    if (found) return found;
    return notebookSave({ id: '', name: MY_NOTEBOOK, stack: null });
  }

  async function newNote() {
    const view = currentSecureView();
    const secure = view ? (uiState.secure || []).find((nb) => nb.id === view.id) : null;
    if (view && !(secure && secure.open)) {
      toast(tr(LOCKED_NOTEBOOK_TEXT), 'err');
      return null;
    }
    try {
      const notebook = secure || await notebookForNewNote();
      const note = await noteCreate(notebook.id);
      await leaveNewNote();
      newId = note.id;
      uiState.openNoteId = note.id;
      publish('open', note.id);
      const list = getList();
      if (list) list.fullLoad(true);
      if (!secure) reloadMeta().catch(() => {});
      return note.id;
    } catch (error) {
      toast(errText(error), 'err');
      return null;
    }
  }

  // The new note goes to Trash and is deleted for good only when it was never changed and is
  // still empty; a note typed into and emptied again stays.
  async function leaveNewNote() {
    const id = newId;
    if (!id) return;
    newId = null;
    try {
      if (!(await settleNote(id))) return;
      const note = await noteGet(id);
      if (!isEmptyNote(note) || note.updated !== note.created) return;
      await noteTrash(id);
      await notePurge(id);
      const list = getList();
      if (list) list.refresh();
      reloadMeta().catch(() => {});
    } catch {
      // Tidying up never troubles the user.
    }
  }

  async function sweepEmptyNotes() {
    const list = getList();
    if (!list) return;
    const items = [];
    for (let i = 0; i < list.total && list.hasPage(Math.floor(i / list.pageSize)); i++) items.push(list.itemAt(i));
    const ids = sweepCandidates(items, { newId, openId: uiState.openNoteId });
    let moved = 0;
    for (const id of ids) {
      try {
        const note = await noteGet(id);
        if (!isEmptyNote(note) || note.deletedAt != null) continue;
        await noteTrash(id);
        moved += 1;
      } catch {
        // This note stays; the others are still looked at.
      }
    }
    if (!moved) return;
    list.refresh();
    reloadMeta().catch(() => {});
  }

  function listLoaded() {
    if (!swept && !uiState.advanced && !String(uiState.query ?? '').trim()) {
      swept = true;
      sweepEmptyNotes().catch(() => {});
    }
    evaluate();
  }

  // ---- Files into notes ----

  async function filesIntoNotes(paths) {
    const given = Array.isArray(paths) ? paths.filter(Boolean) : [];
    if (!given.length) return;
    await waitForNotebooks();
    let choice = null;
    try {
      choice = folderImportDialog ? await folderImportDialog(given) : null;
    } catch (error) {
      toast(errText(error), 'err');
      return;
    }
    if (choice && !(choice.files || []).length) return;
    if (choice && choice.mode === 'each') {
      await notePerFile(choice.files);
      return;
    }
    const id = await newNote();
    if (!id) return;
    publish('filesInto', choice ? { id, paths: choice.files, title: choice.title } : { id, paths: given });
  }

  async function notePerFile(files) {
    let stopped = false;
    const dialog = progressDialog(tr('Importing documents'), () => { stopped = true; });
    let made = 0;
    try {
      for (const file of files) {
        if (stopped) break;
        dialog.set(made, files.length, String(file).split(/[\\/]/).pop());
        const id = await newNote();
        if (!id) break;
        const done = waitForFilesDone(id);
        publish('filesInto', { id, paths: [file] });
        await done;
        made += 1;
      }
    } finally {
      dialog.close();
    }
    publish('saveNow');
    toast(tr('✓ {0} {1} created', made, plural(made, 'note', 'notes')));
    logUi(`folder import: ${made} of ${files.length} notes`).catch(() => {});
  }

  // ---- Sync note ----

  const syncNote = h('div', { class: 'list-sync-note', hidden: true });
  let lastSync = null;
  const showSync = (status) => {
    lastSync = status;
    const list = getList();
    const text = syncNoteText(status, !!(list && list.total > 0));
    syncNote.hidden = !text;
    syncNote.textContent = text || '';
  };
  if (inShell) {
    syncStatus().then(showSync, () => {});
    Promise.resolve().then(() => onSyncStatus(showSync)).catch(() => {});
  }

  // ---- Phone extras ----

  const phoneRobot = robotPicture('phone-robot');
  phoneRobot.style.display = 'none';
  const phoneNew = h('button', { type: 'button', class: 'phone-new', 'data-noicon': true, onclick: () => newNote() },
    h('span', { class: 'phone-plus' }, '+'), tr('New note'));
  const phoneNewNotebook = h('button', { type: 'button', class: 'phone-new-nb', 'data-noicon': true, onclick: () => newNotebook() },
    h('span', { class: 'phone-plus' }, '+'), tr('New notebook'));
  const phoneActions = h('div', { class: 'phone-actions' }, phoneRobot, h('div', { class: 'phone-buttons' }, phoneNew, phoneNewNotebook));
  const fab = h('button', { type: 'button', class: 'fab-new', title: tr('New note'), 'aria-label': tr('New note'), 'data-noicon': true, onclick: () => newNote() },
    h('span', { class: 'phone-plus' }, '+'), tr('New note'));
  const deskRobot = robotPicture('desk-robot');
  deskRobot.style.display = 'none';

  const visible = (el) => !!el && el.getClientRects().length > 0 && getComputedStyle(el).display !== 'none';

  function rowsHeight(list) {
    return list && list.vlist && typeof list.vlist.offsetOf === 'function' ? list.vlist.offsetOf(list.total) : 0;
  }

  function evaluate() {
    const list = getList();
    const body = document.body;
    if (!list) return;
    const mobile = isMobile();
    const listHeight = list.el.clientHeight;
    const rows = rowsHeight(list);
    const empty = document.querySelector('.phone-empty:not(.hidden)');
    // A picture that shows takes its room from the list: that room still counts as free, or the
    // picture would hide itself again at the next measure.
    const own = (picture) => {
      if (picture.style.display === 'none') return 0;
      const style = getComputedStyle(picture);
      return picture.getBoundingClientRect().height + parseFloat(style.marginTop) + parseFloat(style.marginBottom);
    };
    if (visible(phoneActions) && phoneActions.offsetHeight) phone.areaHeight = phoneActions.offsetHeight - own(phoneRobot);
    if (mobile) {
      const few = body.classList.contains('phone-few');
      const need = rows + phone.areaHeight + (few ? 0 : FEW_MARGIN);
      const room = listHeight + (few ? phone.areaHeight + own(phoneRobot) : 0);
      body.classList.toggle('phone-few', !!empty || need <= room);
    } else {
      body.classList.remove('phone-few');
    }
    const free = empty ? empty.offsetHeight - 56 : listHeight - rows;
    if (mobile && visible(phoneActions)) {
      const roomFor = (window.innerWidth <= 340 ? 84 : 116) * 1.5;
      phoneRobot.style.display = free + own(phoneRobot) >= roomFor + 8 ? '' : 'none';
      deskRobot.style.display = 'none';
    } else {
      phoneRobot.style.display = 'none';
      deskRobot.style.display = !mobile && visible(list.el) && free + own(deskRobot) >= 156 + 8 ? '' : 'none';
    }
  }

  function onListScroll() {
    const list = getList();
    if (!list) return;
    const body = document.body;
    const top = list.el.scrollTop;
    if (!isMobile()) {
      body.classList.remove('top-folded');
      phone.lastScroll = top;
      return;
    }
    const now = Date.now();
    const previous = phone.lastScroll;
    phone.lastScroll = top;
    if (now < phone.foldQuietUntil) return;
    const folded = body.classList.contains('top-folded');
    let next = folded;
    if (list.el.scrollHeight - list.el.clientHeight < FOLD_MIN_SCROLL) next = false;
    else if (top > FOLD_AFTER && top > previous + FOLD_STEP) next = true;
    else if (top < previous - FOLD_STEP || top <= FOLD_STEP) next = false;
    if (next !== folded) {
      body.classList.toggle('top-folded', next);
      phone.foldQuietUntil = now + FOLD_QUIET_MS;
    }
  }

  // ---- Wiring ----

  subscribe('newNote', () => newNote());
  subscribe('files', (paths) => filesIntoNotes(paths));
  subscribe('open', (id) => {
    if (newId && id !== newId) leaveNewNote();
  });
  subscribe('screen', (screen) => {
    if (screen === 'list' && isMobile()) leaveNewNote();
  });
  onMobileChange(() => evaluate());

  let observed = false;
  function observe() {
    const list = getList();
    if (observed || !list) return;
    observed = true;
    list.el.addEventListener('scroll', onListScroll, { passive: true });
    if (typeof ResizeObserver === 'function') {
      const observer = new ResizeObserver(() => evaluate());
      observer.observe(list.el);
      observer.observe(phoneActions);
    }
  }

  return {
    newNote,
    syncNote,
    phoneActions,
    fab,
    deskRobot,
    evaluate() {
      observe();
      evaluate();
      if (lastSync) showSync(lastSync);
    },
    listLoaded() {
      observe();
      listLoaded();
      if (lastSync) showSync(lastSync);
    },
  };
}
