// Adding tags to notes and taking them off, one tag or several chosen in the tag dialog (new tags
// are made first), with an undo entry per run that undoes exactly the notes each tag changed.
//
// Exports:
//   changeTags(ids, adding, ticket) (the tag chooser asks), changeOneTag(ids, tag, adding, ticket),
//   chooseTags(adding), tagUndoEntry(changedByTag, adding, count)
//   decisions, tested as tables: tagResultText(changed, failed, unchanged)
import { tagSave } from '../core/api.js';
import { publish, reloadMeta, uiState } from '../core/appContext.js';
import { tr } from '../core/i18n.js';
import { notesWord } from '../core/names.js';
import { createTagField } from '../core/tagField.js';
import { errText, fmtCount, toast, toastAction } from '../core/uiHelpers.js';
import { undoEntry, undoStack } from '../core/undoStack.js';
import {
  bulkUpdateInBatches, bulkUpdateWithProgress, cleanIds, formDialog, mergeRunning, NOTHING_CHANGED, ticketHolds,
} from './bulkNoteActions.js';

// ---- Tags ----

const quotedNames = (tags) => tags.map((t) => `"${t.name}"`).join(', ');

// The chosen tags, new ones created first; null when the dialog was cancelled.
export function chooseTags(adding) {
  const field = createTagField({
    allowCreate: adding,
    placeholder: adding ? tr('Type to find a tag or name a new one') : tr('Type to find a tag'),
    source: () => uiState.tags,
  });
  field.el.classList.add('boxed');
  const submit = async (finish) => {
    await field.commit();
    const chips = field.items();
    const chosen = [];
    const kept = [];
    let failure = null;
    for (const chip of chips) {
      if (chip.id != null) {
        chosen.push(chip);
        kept.push(chip);
        continue;
      }
      const now = Date.now();
      try {
        const saved = await tagSave({ id: '', name: chip.name, parent: null, synonyms: [], created: now, updated: now });
        const made = { id: saved.id, name: saved.name ?? chip.name };
        uiState.tags = [...uiState.tags, { ...made, parent: null, synonyms: [], count: 0 }];
        chosen.push(made);
        kept.push(made);
      } catch (e) {
        failure = failure || errText(e);
        kept.push(chip);
      }
    }
    if (!failure) {
      finish(chosen);
      return;
    }
    // The dialog stays with what was typed; the tags made so far keep their ids.
    field.set(kept);
    toast(failure, 'err');
  };
  return formDialog(adding ? tr('Add tags to notes') : tr('Remove tags from notes'), [field.el], adding ? tr('Add') : tr('Remove'), submit, field);
}

export async function changeTags(ids, adding, ticket) {
  if (mergeRunning()) return;
  const list = cleanIds(ids);
  if (!list.length) return;
  const tags = await chooseTags(adding);
  if (!tags || !tags.length || !ticketHolds(ticket)) return;
  await runTagSteps(list, tags, adding, ticket, adding ? tr('Adding {0}', quotedNames(tags)) : tr('Removing {0}', quotedNames(tags)));
}

export async function changeOneTag(ids, tag, adding, ticket) {
  if (mergeRunning()) return;
  const list = cleanIds(ids);
  if (!list.length || !tag || !ticketHolds(ticket)) return;
  await runTagSteps(list, [tag], adding, ticket, adding ? tr('Adding "{0}"', tag.name) : tr('Removing "{0}"', tag.name));
}

const tagSet = (tagId, adding) => (adding ? { addTags: [tagId] } : { removeTags: [tagId] });

// The result line of a tag change and whether it is an error; `changed` distinct notes changed.
export function tagResultText(changed, failed, unchanged) {
  if (failed) return { text: tr('⚠ {0} notes updated, {1} failed (see the app log)', fmtCount(changed), fmtCount(failed)), err: true };
  if (!changed && unchanged) return { text: tr('✓ {0} notes updated, {1} already as asked', 0, fmtCount(unchanged)), err: false };
  return { text: tr('✓ {0} notes updated', fmtCount(changed)), err: false };
}

// Each tag in turn: one bulk update of all the ids, in batches; Stop ends the run after the batch
// under way. The entry undoes and redoes per tag exactly the notes that tag changed. The lists
// reload once, after the last step: a refresh between the steps would send the selection back to
// its check and void the ticket the later steps hold. A step that cannot run (the selection
// really changed meanwhile) counts its notes as failed.
async function runTagSteps(ids, tags, adding, ticket, title) {
  const changedByTag = new Map();
  const changed = new Set();
  let failed = 0;
  let unchanged = 0;
  let wrote = false;
  for (const [step, tag] of tags.entries()) {
    let answer;
    // The first step keeps the plain refusal: nothing has been written yet.
    const stale = step === 0 ? null : () => console.warn(`tag "${tag.name}" not changed on ${ids.length} notes: the selection changed during the run`);
    try {
      answer = await bulkUpdateWithProgress(ids, tagSet(tag.id, adding), title, ticket, stale);
    } catch (e) {
      toast(tr(NOTHING_CHANGED, errText(e)), 'err');
      console.warn(`tag change of ${ids.length} notes failed: ${errText(e)}`);
      failed += ids.length;
      continue;
    }
    if (!answer) {
      if (step === 0) return;
      failed += ids.length;
      continue;
    }
    wrote = true;
    const got = (Array.isArray(answer.receipts) ? answer.receipts : []).map((r) => r.id);
    if (got.length) changedByTag.set(tag.id, got);
    for (const id of got) changed.add(id);
    unchanged += Number(answer.unchanged) || 0;
    failed += Number(answer.errors) || 0;
    // Stopped: the notes done stay done, and the later tags are not started.
    if (answer.stopped) break;
  }
  if (wrote) {
    await reloadMeta().catch(() => {});
    publish('refresh');
  }
  const { text, err } = tagResultText(changed.size, failed, unchanged);
  if (!changed.size) {
    toast(text, err ? 'err' : 'ok');
    return;
  }
  const entry = tagUndoEntry(changedByTag, adding, changed.size);
  undoStack.push(entry);
  if (err) toast(text, 'err');
  else toastAction(text, tr('Undo'), () => undoEntry(entry), 15000);
}

export function tagUndoEntry(changedByTag, adding, count) {
  const replay = async (add, doneText) => {
    const touched = new Set();
    for (const [tagId, noteIds] of changedByTag) {
      try {
        const answer = await bulkUpdateInBatches(noteIds, tagSet(tagId, add));
        for (const r of Array.isArray(answer?.receipts) ? answer.receipts : []) touched.add(r.id);
      } catch (e) {
        toast(tr(NOTHING_CHANGED, errText(e)), 'err');
      }
    }
    await reloadMeta().catch(() => {});
    publish('refresh');
    if (touched.size) toast(doneText(touched.size));
    else toast(tr('Nothing was changed'));
    return touched.size > 0;
  };
  return {
    label: adding ? tr('Add tag to {0} {1}', count, notesWord(count)) : tr('Remove tag from {0} {1}', count, notesWord(count)),
    undo: () => replay(!adding, () => tr('✓ Tag change undone')),
    redo: () => replay(adding, (n) => tr('✓ {0} notes updated', fmtCount(n))),
  };
}
