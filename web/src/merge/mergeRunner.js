// Merging notes: the protocol around the back end's merge, shared by the list's merge and the
// merge of notes inside an encrypted notebook. The back end's merge can outlive the call (the page
// may lose the answer while the back end finishes), so every merge carries an operation id and a
// failed call is followed by asking for the outcome of that id: a lost answer never leads to a
// second merge.
//
// Exports:
//   createMergeRunner(ops, texts, {rounds, waitMs, sleep}) -> merge(ids, untitled, stillValid)
//     ops: order(ids) -> ids in list order | null; hold(ids) -> {release(trashedIds)} | error text;
//          fingerprints(ids) -> expected; merge(ids, expected, untitled, op) -> MergeResult;
//          outcome(op) -> {state, result | error} (optional)
//     texts: {busy, listChanged, unknown}
//     merge answers {ok: true, result} or {ok: false, error, unknown?}
//   mergeTexts()                    the runner's texts in the interface language
//   newOperationId(now)             "m<ms base 36>-<counter base 36>-<6 random base-36 characters>"
//   holdOpenNote(port, ids, closedText)   the note pane's hold: port {open, freeze, inflight,
//                                   flush, seal, unsaved, retire}; answers a hold {release(ids)}
//                                   or the text that says why the notes cannot be held
//   classifyRefusal(text) -> code | null; splitRefusal(text) -> {main, resume}
//   orderByPositions(ids, positionOf) -> ids sorted by list position | null
//   readWholeList(readPage, {pageSize, total, stillSame}) -> every id of a paged list | null
//     readPage(offset, limit) -> {total, ids}
//   MERGE_LIMIT, MERGE_POLL_ROUNDS, MERGE_POLL_MS
import { tr, trKey } from '../core/i18n.js';

export const MERGE_LIMIT = 1000;
export const MERGE_POLL_ROUNDS = 480;
export const MERGE_POLL_MS = 250;

const TEXTS = {
  busy: trKey('A merge is already running'),
  listChanged: trKey('the list changed while it was read; select the notes again'),
  unknown: trKey('the result of the merge is unknown; check the list and Trash before merging again'),
};

export function mergeTexts() {
  return { busy: tr(TEXTS.busy), listChanged: tr(TEXTS.listChanged), unknown: tr(TEXTS.unknown) };
}

// Failures keep the back end's own text: the refusal classifier reads it untranslated.
const rawText = (error) => (typeof error === 'string' ? error : String(error && error.message !== undefined ? error.message : error));

const sleepMs = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- Operation ids ----

let opCounter = 0;

function randomBase36(count) {
  const bytes = new Uint8Array(count);
  if (globalThis.crypto && typeof globalThis.crypto.getRandomValues === 'function') globalThis.crypto.getRandomValues(bytes);
  else for (let i = 0; i < count; i++) bytes[i] = Math.floor(Math.random() * 256);
  return Array.from(bytes, (b) => (b % 36).toString(36)).join('');
}

export function newOperationId(now = Date.now()) {
  opCounter += 1;
  return `m${Math.floor(now).toString(36)}-${opCounter.toString(36)}-${randomBase36(6)}`;
}

// ---- Refusals ----

const RESUME_MARK = '\nORVIK Sync could not be resumed: ';

const REFUSALS = [
  ['a selected note or its notebook is encrypted', 'encrypted', false],
  ['only notes of one open encrypted notebook can be merged together', 'oneNotebook', false],
  ['SECURE_LOCKED', 'locked', true],
  ['the merged note did not match the originals; nothing was changed', 'notMatched', false],
  ['a selected note could not be read', 'notRead', false],
  ['a selected note changed after it was read; try again', 'changed', false],
  ['a selected note is in Trash', 'inTrash', false],
  ['a file of a selected note is not on this device', 'missingFile', true],
  ['ORVIK Sync could not be paused for the merge', 'pause', true],
];

export function splitRefusal(text) {
  const whole = String(text ?? '');
  const at = whole.indexOf(RESUME_MARK);
  if (at < 0) return { main: whole, resume: null };
  return { main: whole.slice(0, at), resume: whole.slice(at + RESUME_MARK.length) };
}

export function classifyRefusal(text) {
  const main = String(text ?? '');
  for (const [pattern, code, prefix] of REFUSALS) {
    if (prefix ? main.startsWith(pattern) : main === pattern) return code;
  }
  return null;
}

// ---- List order ----

// The ids sorted by their list position, or null when one has none or two share one.
export function orderByPositions(ids, positionOf) {
  const at = new Map();
  const taken = new Set();
  for (const id of ids) {
    const position = positionOf(id);
    if (!(Number.isInteger(position) && position >= 0) || taken.has(position)) return null;
    taken.add(position);
    at.set(id, position);
  }
  return [...ids].sort((a, b) => at.get(a) - at.get(b));
}

// Every id of a paged list, read from offset 0 on; null when the list moved meanwhile.
export async function readWholeList(readPage, { pageSize, total, stillSame = () => true }) {
  const ids = [];
  const seen = new Set();
  for (let offset = 0; offset < total; offset += pageSize) {
    const page = await readPage(offset, pageSize);
    if (!stillSame()) return null;
    if (!page || Number(page.total) !== total) return null;
    const got = Array.isArray(page.ids) ? page.ids : [];
    for (const id of got) {
      if (seen.has(id)) return null;
      seen.add(id);
      ids.push(id);
    }
    if (got.length < Math.min(pageSize, total - offset)) break;
  }
  return ids.length === total ? ids : null;
}

// ---- Holding the open note ----

export async function holdOpenNote(port, ids, closedText = 'the open note was closed') {
  port.freeze(true);
  const open = port.open();
  if (!open) {
    let released = false;
    return {
      release() {
        if (released) return;
        released = true;
        port.freeze(false);
      },
    };
  }
  try {
    while (port.inflight()) await sleepMs(50);
    await port.flush();
  } catch (error) {
    port.freeze(false);
    return rawText(error);
  }
  const now = port.open();
  if (!now || now.ref !== open.ref) {
    port.freeze(false);
    return closedText;
  }
  const why = port.unsaved();
  if (why) {
    port.freeze(false);
    return String(why);
  }
  port.seal(true);
  const held = new Set(ids || []);
  let released = false;
  return {
    release(gone) {
      if (released) return;
      released = true;
      port.seal(false);
      const still = port.open();
      const trashed = new Set(gone || []);
      if (still && still.ref === open.ref && held.has(open.id) && trashed.has(open.id)) port.retire();
      port.freeze(false);
    },
  };
}

// ---- The runner ----

export function createMergeRunner(ops, texts = mergeTexts(), { rounds = MERGE_POLL_ROUNDS, waitMs = MERGE_POLL_MS, sleep = sleepMs } = {}) {
  let running = false;
  const unknown = { ok: false, error: texts.unknown, unknown: true };

  async function poll(op, failureText) {
    if (typeof ops.outcome !== 'function') return { ok: false, error: failureText };
    for (let round = 0; round < rounds; round++) {
      if (round > 0) await sleep(waitMs);
      let answer;
      try {
        answer = await ops.outcome(op);
      } catch {
        return unknown;
      }
      const state = answer && answer.state;
      if (state === 'done') return { ok: true, result: answer.result };
      if (state === 'refused') return { ok: false, error: String(answer.error ?? failureText) };
      if (state !== 'running') return unknown;
    }
    return unknown;
  }

  return async function merge(ids, untitled, stillValid = () => true) {
    if (running) return { ok: false, error: texts.busy };
    if (!Array.isArray(ids) || ids.length < 2) return { ok: false, error: 'fewer than two notes' };
    running = true;
    let hold = null;
    let trashed = [];
    try {
      const ordered = await ops.order(ids);
      if (!ordered) return { ok: false, error: texts.listChanged };
      const held = await ops.hold(ordered);
      if (!held || typeof held !== 'object') return { ok: false, error: String(held ?? texts.listChanged) };
      hold = held;
      if (!(await stillValid())) return { ok: false, error: texts.listChanged };
      const expected = await ops.fingerprints(ordered);
      if (!(await stillValid())) return { ok: false, error: texts.listChanged };
      const op = newOperationId();
      let outcome;
      try {
        outcome = { ok: true, result: await ops.merge(ordered, expected, untitled, op) };
      } catch (error) {
        outcome = await poll(op, rawText(error));
      }
      if (outcome.ok) trashed = (outcome.result && Array.isArray(outcome.result.trashed)) ? outcome.result.trashed : [];
      return outcome;
    } catch (error) {
      return { ok: false, error: rawText(error) };
    } finally {
      if (hold && typeof hold.release === 'function') {
        try {
          hold.release(trashed);
        } catch (error) {
          console.warn(error);
        }
      }
      running = false;
    }
  };
}
