// Acting on the selection of the note list: selection mode, the bar between the list header and the
// list (the count, whether the selection is checked against the search, Select all, Clear, Done and
// the actions that fit the view), select all, the ticket every bulk action takes first, the texts
// of the selection engine's reports, and the merge of the selected notes.
//
// Exports:
//   createSelectionControls(list) -> controls
//     controls: bar (element), redraw(), kind(), enter(), leave({stay}), selectAll(),
//               merge(ids, ticket), actionTicket() -> ticket | null (says why when null),
//               chosenIds()
//   barKind({query, desktop}) -> 'normal' | 'trash' | 'secure' | 'secure-trash' (+ '-touch' off the
//                                desktop layout for normal and secure)
//   reportText(kind, detail)   the engine's reports as the user reads them
//   mergeFailureText(error)    "Notes not merged: " and the reason of a refused merge
//   SELECT_ALL_ASK_ABOVE, MERGE_LIMIT
//
// The page-wide DOM event `orvik-clear-selection` on the document leaves selection.
import { notesFingerprints, notesMerge, notesMergeOutcome } from '../core/api.js';
import { holdNotes, mergeState, publish, reloadMeta, uiState } from '../core/appContext.js';
import { iconElement } from '../core/buttonIcons.js';
import { SEP, showContextMenu } from '../core/contextMenu.js';
import { tr, trKey, trMessage } from '../core/i18n.js';
import { confirmDialog, errText, fmtCount, h, isMobile, progressDialog, toast, toastAction } from '../core/uiHelpers.js';
import { SELECTION_CHANGED, undoEntry, undoStack } from '../core/undoStack.js';
import {
  MERGE_LIMIT, classifyRefusal, createMergeRunner, mergeTexts, orderByPositions, readWholeList, splitRefusal,
} from '../merge/mergeRunner.js';
import {
  deletePermanently, mergeUndoEntry, moveNotesToNotebook, moveToTrash, restoreFromTrash, secureMoveMenu,
} from './bulkNoteActions.js';
import { changeTags } from './noteTagActions.js';
import { currentSecureView, parseSecureView } from '../locks/secureViews.js';
import { secureMerge, secureMergeFingerprints } from '../core/secureApi.js';

export { MERGE_LIMIT };
export const SELECT_ALL_ASK_ABOVE = 1000;

const CHECK_FAILED = trKey('Could not check the selection against the list: {0}');

export function reportText(kind, detail) {
  switch (kind) {
    case 'range-failed':
    case 'load-failed':
      return tr('Could not load every note between the ends of the range; nothing was selected');
    case 'anchor-lost':
      return tr('The start of the range is no longer in the list; click that note again');
    case 'select-failed':
      return tr('Could not select every note: {0}', detail ? String(detail) : tr('the list kept changing'));
    default:
      return tr(CHECK_FAILED, detail ? String(detail) : '');
  }
}

const TRASH_TERM = /(^|\s)trash:true(\s|$)/i;

export function barKind({ query, desktop }) {
  const view = parseSecureView(query);
  if (view) return view.trash ? 'secure-trash' : desktop ? 'secure' : 'secure-touch';
  if (TRASH_TERM.test(String(query ?? ''))) return 'trash';
  return desktop ? 'normal' : 'normal-touch';
}

const REASONS = {
  encrypted: trKey('Remove encryption first'),
  changed: trKey('a selected note changed; try again'),
  inTrash: trKey('a selected note is in Trash'),
  missingFile: trKey('a file of a selected note is not on this device'),
  pause: trKey('ORVIK Sync could not be paused for the merge'),
  oneNotebook: trKey('only notes of one open encrypted notebook can be merged together'),
  locked: trKey('The notebook is locked. Open it with its password first.'),
  notMatched: trKey('the merged note did not match the originals; nothing was changed'),
  notRead: trKey('a selected note could not be read'),
};

export function mergeFailureText(error) {
  const { main, resume } = splitRefusal(error);
  const code = classifyRefusal(main);
  let text = tr('Notes not merged: {0}', code ? tr(REASONS[code]) : trMessage(main));
  if (resume) text += `; ${tr('Could not confirm that ORVIK Sync resumed: {0}', trMessage(resume))}`;
  return text;
}

const desktopLayout = () => !isMobile();
const phoneLayout = () => document.body.dataset.layout === 'phone';

export function createSelectionControls(list) {
  const engine = list.engine;
  let shownKind = null;

  const count = h('span', { class: 'bulk-count' });
  const check = h('span', { class: 'bulk-check', role: 'status' });
  const retry = h('button', {
    type: 'button', class: 'btn secondary small bulk-retry', title: tr('Check the selection against the list again'), onclick: () => engine.retry(),
  }, tr('Retry'));
  const all = h('button', { type: 'button', class: 'btn secondary small bulk-all', title: tr('Select every note of the list'), onclick: () => selectAll() }, tr('Select all'));
  const clear = h('button', { type: 'button', class: 'btn secondary small bulk-clear', title: tr('Deselect every note'), onclick: () => leave({ stay: true }) }, tr('Clear'));
  const done = h('button', { type: 'button', class: 'btn secondary small bulk-done', title: tr('Leave selection'), onclick: () => leave() }, tr('Done'));
  const slot = h('div', { class: 'bulk-slot' });
  const bar = h('div', { class: 'bulk-bar', hidden: true },
    h('div', { class: 'bulk-info' }, count, check, retry),
    h('div', { class: 'bulk-buttons' }, all, clear, done),
    slot);

  const chosenIds = () => [...engine.sel.ids];

  // Every bulk action takes a ticket first: none while the selection is not checked.
  function actionTicket() {
    if (!engine.ready) {
      toast(engine.check === 'error'
        ? tr('The selection could not be checked against the list. Press Retry.')
        : tr('Checking the selection against the list. Try again in a moment.'), 'err');
      return null;
    }
    return engine.ticket();
  }

  // Runs action(ids, ticket) on the selection when a ticket can be had.
  const onSelection = (action) => () => {
    const ticket = actionTicket();
    if (!ticket) return;
    action(ticket.ids, ticket);
  };

  function lockedChosen() {
    return chosenIds().some((id) => {
      const index = list.indexOfId(id);
      const item = index >= 0 ? list.itemAt(index) : null;
      return !!(item && item.locked);
    });
  }

  // The Merge buttons' state: null when enabled, else the reason shown as tooltip.
  function mergeBlock() {
    if (engine.sel.size < 2) return tr('Select several notes first');
    if (!currentSecureView() && lockedChosen()) return tr('Remove encryption first');
    return null;
  }

  const textButton = (label, tooltip, run, extra = '') => h('button', { type: 'button', class: `btn small bulk-act ${extra}`.trim(), title: tooltip, onclick: run }, label);
  const iconButton = (icon, tooltip, run, extra = '') => h('button', {
    type: 'button', class: `btn small bulk-ic ${extra}`.trim(), title: tooltip, 'aria-label': tooltip, 'data-noicon': true, onclick: run,
  }, iconElement(icon));

  function moreMenu(button) {
    const first = chosenIds()[0];
    const index = first != null ? list.indexOfId(first) : -1;
    const item = index >= 0 ? list.itemAt(index) : null;
    const rect = button.getBoundingClientRect();
    const lead = [{ label: tr('Clear'), run: () => leave({ stay: true }) }, SEP];
    if (item && list.noteMenu) list.noteMenu(item, rect.right, rect.top, lead);
    else showContextMenu(rect.right, rect.top, lead);
  }

  function buildButtons(kind) {
    const merge = () => onSelection((ids, ticket) => mergeSelected(ids, ticket))();
    const secureMove = (button) => onSelection((ids, t) => {
      const rect = button.getBoundingClientRect();
      showContextMenu(rect.left, rect.bottom + 4, secureMoveMenu(ids, currentSecureView()?.id, t));
    })();
    if (kind === 'secure' || kind === 'secure-touch') {
      const moveTip = tr('Move the selected notes to another notebook');
      if (kind === 'secure-touch') {
        const move = iconButton('folder', moveTip, () => secureMove(move));
        const more = iconButton('more', tr('More'), () => moreMenu(more), 'bulk-more');
        return [move, iconButton('trash', tr('Move the selected notes to Trash'), onSelection(moveToTrash), 'ios-destructive'), more];
      }
      const move = textButton(tr('Move to…'), moveTip, () => secureMove(move));
      return [move, textButton(tr('Merge'), tr('Merge the selected notes into one'), merge, 'bulk-merge'), textButton(tr('Trash'), tr('Move the selected notes to Trash'), onSelection(moveToTrash))];
    }
    if (kind === 'trash' || kind === 'secure-trash') {
      return [
        textButton(tr('Restore'), tr('Restore the selected notes'), onSelection(restoreFromTrash)),
        textButton(tr('Delete permanently'), tr('Delete the selected notes permanently'), onSelection(deletePermanently), 'danger'),
      ];
    }
    if (kind === 'normal-touch') {
      const more = iconButton('more', tr('More'), () => moreMenu(more), 'bulk-more');
      return [
        iconButton('folder', tr('Move the selected notes to a notebook'), onSelection((ids, t) => moveNotesToNotebook(ids, null, t))),
        iconButton('tag', tr('Add a tag to the selected notes'), onSelection((ids, t) => changeTags(ids, true, t))),
        iconButton('trash', tr('Move the selected notes to Trash'), onSelection(moveToTrash), 'ios-destructive'),
        more,
      ];
    }
    return [
      textButton(tr('Move to…'), tr('Move the selected notes to a notebook'), onSelection((ids, t) => moveNotesToNotebook(ids, null, t))),
      textButton(tr('Add tag…'), tr('Add a tag to the selected notes'), onSelection((ids, t) => changeTags(ids, true, t))),
      textButton(tr('Trash'), tr('Move the selected notes to Trash'), onSelection(moveToTrash)),
      textButton(tr('Remove tag…'), tr('Remove a tag from the selected notes'), onSelection((ids, t) => changeTags(ids, false, t))),
      textButton(tr('Merge'), tr('Merge the selected notes into one'), merge, 'bulk-merge'),
    ];
  }

  const kind = () => barKind({ query: uiState.query, desktop: desktopLayout() });

  function redraw() {
    const selecting = list.inSelection();
    bar.hidden = !selecting;
    list.el.classList.toggle('selecting', selecting);
    if (!selecting) return;
    const k = kind();
    if (k !== shownKind) {
      shownKind = k;
      slot.replaceChildren(...buildButtons(k));
      bar.classList.toggle('bulk-touch', k.endsWith('-touch'));
    }
    const size = engine.sel.size;
    const state = engine.check;
    count.textContent = tr('{0} selected', fmtCount(size));
    check.textContent = size && state === 'checking' ? tr('Checking selection…') : state === 'error' ? tr('Could not check the selection') : '';
    check.hidden = !check.textContent;
    retry.hidden = state !== 'error';
    all.disabled = list.total > 0 && size >= list.total;
    clear.disabled = size === 0;
    const idle = size === 0 || !engine.ready;
    for (const button of slot.querySelectorAll('button')) button.disabled = idle;
    const mergeButton = slot.querySelector('.bulk-merge');
    if (mergeButton) {
      const why = mergeBlock();
      mergeButton.disabled = idle || !!why;
      mergeButton.title = why || tr('Merge the selected notes into one');
    }
  }

  function enter() {
    if (!(list.total > 0)) return;
    list.selecting = true;
    redraw();
  }

  function leave({ stay = false } = {}) {
    engine.cancel();
    engine.sel.clear();
    engine.resetCheck();
    if (!stay) list.selecting = false;
    list.vlist.rerender();
    redraw();
  }

  async function selectAll() {
    const total = list.total;
    if (!(total > 0)) return;
    if (total > SELECT_ALL_ASK_ABOVE) {
      const ok = await confirmDialog(tr('Select all'), [
        tr('This search holds {0} notes.', fmtCount(total)),
        tr('Selecting them all reads the whole result set; a bulk action then writes every one of those notes.'),
      ], tr('Select all'));
      if (!ok) return;
    }
    if (phoneLayout()) list.selecting = true;
    const progress = progressDialog(tr('Selecting notes'));
    progress.set(0, total);
    list.onProgress = (doneCount, of) => progress.set(doneCount, of);
    try {
      await engine.chooseAll();
    } finally {
      list.onProgress = null;
      progress.close();
      const textSelection = window.getSelection && window.getSelection();
      if (textSelection) textSelection.removeAllRanges();
      redraw();
    }
  }

  // ---- Merge of the selected notes ----

  async function orderIds(ids, stillValid) {
    let ordered = orderByPositions(ids, (id) => list.indexOfId(id));
    if (!ordered) {
      const total = list.total;
      const whole = await readWholeList(async (offset, limit) => {
        const answer = await list.fetchSlice(offset, limit);
        return { total: Math.floor(Number(answer && answer.total) || 0), ids: ((answer && answer.items) || []).map((item) => item.id) };
      }, { pageSize: list.pageSize, total, stillSame: () => stillValid() && list.total === total });
      if (!whole) return null;
      const at = new Map(whole.map((id, i) => [id, i]));
      ordered = orderByPositions(ids, (id) => (at.has(id) ? at.get(id) : -1));
      if (!ordered) return null;
      const members = new Set(await list.membersOf(ordered));
      if (!ordered.every((id) => members.has(id))) return null;
      return ordered;
    }
    const members = new Set(await list.membersOf(ordered));
    return ordered.every((id) => members.has(id)) ? ordered : null;
  }

  async function mergeSelected(ids, ticket) {
    if (ids.length > MERGE_LIMIT) {
      toast(tr('Notes not merged: {0}', tr('at most {0} notes can be merged at once', MERGE_LIMIT)), 'err');
      return;
    }
    if (mergeState.merging) {
      toast(mergeTexts().busy, 'err');
      return;
    }
    const stale = () => toast(tr(SELECTION_CHANGED), 'err');
    if (ticket && !ticket.valid) {
      stale();
      return;
    }
    const n = ids.length;
    const secureId = currentSecureView()?.id ?? null;
    const ok = await confirmDialog(tr('Merge {0} notes', n), [
      tr('The text of {0} notes is combined into one new note.', n),
      secureId ? tr('The {0} originals go to the Trash of this notebook.', n) : tr('The {0} originals go to Trash. Undo brings them back.', n),
    ], tr('Merge'));
    if (!ok) return;
    if (ticket && !ticket.valid) {
      stale();
      return;
    }
    const gen = list.gen;
    const wanted = new Set(ids);
    const sameView = () => !secureId || currentSecureView()?.id === secureId;
    const stillValid = () => list.gen === gen && engine.sel.size === wanted.size && [...wanted].every((id) => engine.sel.has(id)) && (!ticket || ticket.valid) && sameView();
    const runner = createMergeRunner({
      order: (chosen) => orderIds(chosen, stillValid),
      hold: (ordered) => holdNotes(ordered, 'merge'),
      fingerprints: (ordered) => (secureId ? secureMergeFingerprints(secureId, ordered) : notesFingerprints(ordered)),
      merge: (ordered, expected, untitled, op) => (secureId ? secureMerge(secureId, ordered, expected, untitled, op) : notesMerge(ordered, expected, untitled, op)),
      outcome: (op) => notesMergeOutcome(op),
    });
    mergeState.merging = true;
    let outcome;
    try {
      outcome = await runner(ids, tr('Untitled'), stillValid);
    } finally {
      mergeState.merging = false;
    }
    if (!outcome.ok) {
      if (outcome.unknown) {
        toast(outcome.error, 'err');
        await Promise.all([reloadMeta().catch(() => {}), list.fullLoad(true)]).catch(() => {});
      } else {
        toast(mergeFailureText(outcome.error), 'err');
      }
      return;
    }
    await mergeDone(outcome.result || {}, !!secureId);
  }

  async function mergeDone(result, secure) {
    leave();
    if (result.id != null) {
      list.currentId = result.id;
      uiState.openNoteId = result.id;
      publish('open', result.id);
    }
    const parts = Number(result.parts) || 0;
    const trashed = Array.isArray(result.trashed) ? result.trashed : [];
    const failedMoves = Array.isArray(result.trashFailed) ? result.trashFailed.length : 0;
    if (result.status === 'unverified') {
      toast(tr('The merged note was saved but did not match the originals ({0}); the originals were left as they are', trMessage(String(result.problem ?? ''))), 'err');
    } else if (result.status === 'partial') {
      toast(tr('✓ {0} notes merged; {1} originals could not be moved to Trash', parts, failedMoves));
    } else if (secure) {
      toast(tr('✓ {0} notes merged; the originals are in Trash', parts));
    } else {
      const entry = mergeUndoEntry(result.id, trashed, parts);
      undoStack.push(entry);
      toastAction(tr('✓ {0} notes merged; the originals are in Trash', parts), tr('Undo'), () => undoEntry(entry), 15000);
    }
    if (result.indexError) toast(tr('The search index was not updated: {0}', trMessage(String(result.indexError))), 'err');
    if (result.syncResumeError) toast(tr('Could not confirm that ORVIK Sync resumed: {0}', trMessage(String(result.syncResumeError))), 'err');
    await reloadMeta().catch(() => {});
    try {
      await list.fullLoad(true);
    } catch (e) {
      toast(tr('The list was not refreshed: {0}', errText(e)), 'err');
    }
  }

  list.onSelectionChanged = redraw;
  list.onReport = (reportKind, detail) => toast(reportText(reportKind, detail), 'err');
  document.addEventListener('orvik-clear-selection', () => leave());
  redraw();

  return { bar, redraw, kind, enter, leave, selectAll, merge: mergeSelected, actionTicket, chosenIds };
}
