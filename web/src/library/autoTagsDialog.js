// "Tags from the text": proposes existing tags for notes that lack them, found by tag names in the
// text, by the notes closest in meaning, or by a language model, and puts the chosen ones on the
// notes. Every step's progress dialog and event listener goes away however the step ends.
//
// Exports: openAutoTagsDialog(), statsLine(tab, result)
import {
  aiEngineStatus, embedPending, listenPayload, onAutotagProgress, semanticStatus, tagsAutoApply, tagsAutoScan, tagsModelRun,
  tagsModelScan, tagsSimilarScan,
} from '../core/api.js';
import { publish, reloadMeta } from '../core/appContext.js';
import { tr } from '../core/i18n.js';
import { confirmDialog, errText, fmtCount, h, openModal, progressDialog, toast } from '../core/uiHelpers.js';

const HINTS = {
  names: 'A tag is offered when its name is in the title, or occurs three times in the text.',
  similar: 'A tag is offered when at least 4 of the 10 notes closest in meaning carry it. Works across languages.',
  model: 'A language model reads notes that have no tags and picks from tags you already have. With Ollama nothing leaves this Mac. With your API key the title and the first 1,500 characters of each note go to the provider.',
};

export function statsLine(tab, result) {
  return tr('{0} {1}. {2} tags fit {3} notes they are not on yet.', fmtCount(Number(result?.scanned) || 0),
    tab === 'model' ? tr('notes read by the model') : tr('notes read'), (result?.tags || []).length, fmtCount(Number(result?.pairs) || 0));
}

// Runs work with a progress dialog that follows a listener; both go away in every case.
async function withProgress(title, text, listen, onEvent, work, start = [0, 1]) {
  const progress = progressDialog(title);
  progress.set(start[0], start[1], null, text);
  let unlisten = null;
  try {
    unlisten = await listen((p) => onEvent(progress, p));
    return await work(progress);
  } finally {
    if (typeof unlisten === 'function') unlisten();
    progress.close();
  }
}

export function openAutoTagsDialog() {
  let tab = 'names';
  let result = null;
  const selected = new Set();
  const tabs = {};
  const hint = h('div', { class: 'auto-hint' });
  const stats = h('div', { class: 'auto-stats' });
  const tools = h('div', { class: 'auto-tools' });
  const body = h('div', { class: 'auto-body' });
  const applyButton = h('button', { type: 'button', class: 'btn', disabled: true }, tr('Apply selected'));
  const closeButton = h('button', { type: 'button', class: 'btn secondary' }, tr('Close'));
  for (const [key, label] of [['names', 'Names in text'], ['similar', 'Similar notes'], ['model', 'Local model']]) {
    tabs[key] = h('button', { type: 'button', class: 'btn secondary small auto-tab', 'data-noicon': '', 'data-tab': key, onclick: () => show(key) }, tr(label));
  }
  tabs.model.hidden = true;
  const dialog = openModal({
    title: tr('Tags from the text'),
    body: [h('div', { class: 'auto-tabs' }, tabs.names, tabs.similar, tabs.model), hint, stats, tools, body],
    actions: [closeButton, applyButton],
    cancel: () => dialog.close(),
  });
  dialog.modal.classList.add('auto-modal');
  closeButton.addEventListener('click', () => dialog.close());
  applyButton.addEventListener('click', apply);

  aiEngineStatus().then((status) => {
    const engine = status?.engine;
    if (engine === 'api') tabs.model.textContent = tr("Provider's model");
    if (engine === 'api' || engine === 'ollama') tabs.model.hidden = false;
  }, () => {});

  function setApply() {
    const n = selected.size;
    applyButton.disabled = n === 0;
    applyButton.textContent = n ? tr('Apply {0} tags', n) : tr('Apply selected');
  }

  function draw() {
    stats.textContent = statsLine(tab, result);
    selected.clear();
    setApply();
    const tags = result?.tags || [];
    if (!tags.length) {
      body.replaceChildren(h('div', { class: 'auto-none' }, tab === 'model' ? tr('No proposals yet') : tr('Nothing to add')));
      return;
    }
    body.replaceChildren(...tags.map((tag) => {
      const box = h('input', { type: 'checkbox' });
      box.addEventListener('change', () => {
        if (box.checked) selected.add(tag.id);
        else selected.delete(tag.id);
        setApply();
      });
      const head = h('label', { class: 'auto-head' }, box, h('span', { class: 'auto-name' }, String(tag.name ?? '')),
        h('span', { class: 'auto-count' }, tr('{0} notes', fmtCount(Number(tag.count) || 0))));
      if (tab === 'names') head.append(h('span', { class: 'auto-titled' }, tr('{0} by title', fmtCount(Number(tag.inTitle) || 0))));
      if (tab === 'similar') head.append(h('span', { class: 'auto-titled' }, tr('{0} with 7+ of 10 neighbours', fmtCount(Number(tag.strong) || 0))));
      const notes = h('div', { class: 'auto-notes', hidden: true }, ...(tag.sample || []).map((note) => {
        const el = h('div', { class: note.inTitle || Number(note.votes) >= 7 ? 'auto-note titled' : 'auto-note' });
        if (note.votes != null) el.append(h('span', { class: 'auto-votes' }, `${note.votes}/10`));
        el.append(h('span', { class: 'auto-note-title' }, String(note.title || '') || tr('Untitled')),
          h('button', { type: 'button', class: 'btn secondary small', onclick: () => { dialog.close(); publish('open', note.id); } }, tr('Open')));
        return el;
      }));
      const toggle = h('button', { type: 'button', class: 'btn secondary small' }, tr('Show notes'));
      toggle.addEventListener('click', () => {
        notes.hidden = !notes.hidden;
        toggle.textContent = notes.hidden ? tr('Show notes') : tr('Hide notes');
      });
      return h('div', { class: 'auto-row' }, head, toggle, notes);
    }));
  }

  async function vectorsReady() {
    const status = await semanticStatus();
    if (!status?.available) {
      body.replaceChildren(h('div', { class: 'auto-err' }, tr('The local model bge-m3 is not running. Start Ollama and run: ollama pull bge-m3')));
      return false;
    }
    let have = Number(status.withVectors) || 0;
    const total = Number(status.notes) || 0;
    if (have >= total) return true;
    await withProgress(tr('Building vectors of the notes'), tr('once for the whole archive, then only changed notes'),
      (cb) => listenPayload('embed-progress', cb), (progress, p) => progress.set(have + (Number(p?.done) || 0), total),
      async () => {
        for (;;) {
          const answer = await embedPending(500);
          const done = Number(answer?.done) || 0;
          have += done;
          if (!(Number(answer?.pending) > 0) || done === 0) break;
        }
      }, [have, total]);
    return true;
  }

  async function modelRunTools(pending) {
    const info = h('span', { class: 'auto-info' }, tr('about 3 seconds a note; answers are kept, so it can stop and go on later'));
    const stop = h('button', { type: 'button', class: 'btn secondary small', hidden: true }, tr('Stop'));
    const run = h('button', { type: 'button', class: 'btn small' }, tr('Let the model read {0} untagged notes', fmtCount(pending)));
    let stopping = false;
    stop.addEventListener('click', () => {
      stopping = true;
      stop.textContent = tr('Stopping…');
    });
    run.addEventListener('click', async () => {
      run.disabled = true;
      stop.hidden = false;
      let read = 0;
      let unlisten = null;
      try {
        unlisten = await listenPayload('model-progress', (p) => {
          info.textContent = tr('{0} of {1} read', fmtCount(read + (Number(p?.done) || 0)), fmtCount(pending));
        });
        while (!stopping) {
          const answer = await tagsModelRun(10);
          const done = Number(answer?.done) || 0;
          read += done;
          info.textContent = tr('{0} of {1} read', fmtCount(read), fmtCount(pending));
          if (!(Number(answer?.pending) > 0) || done === 0) break;
        }
      } catch (e) {
        toast(errText(e), 'err');
      } finally {
        if (typeof unlisten === 'function') unlisten();
      }
      show('model');
    });
    tools.replaceChildren(run, stop, info);
  }

  async function show(key) {
    tab = key;
    for (const [k, el] of Object.entries(tabs)) el.classList.toggle('active', k === key);
    hint.textContent = tr(HINTS[key]);
    stats.textContent = '';
    tools.replaceChildren();
    body.replaceChildren(h('div', { class: 'auto-wait' }, tr('Reading…')));
    result = null;
    selected.clear();
    setApply();
    const follow = (progress, p) => progress.set(Number(p?.done) || 0, Number(p?.total) || 1);
    try {
      let answer;
      if (key === 'names') {
        answer = await withProgress(tr('Reading the archive'), tr('every note is read once'), onAutotagProgress, follow, () => tagsAutoScan());
      } else {
        if (!(await vectorsReady())) return;
        if (key === 'similar') {
          answer = await withProgress(tr('Comparing every note with every other'), '', onAutotagProgress, follow, () => tagsSimilarScan());
        } else {
          answer = await tagsModelScan();
          if (Number(answer?.pending) > 0) modelRunTools(Number(answer.pending));
        }
      }
      if (tab !== key) return;
      result = answer;
      draw();
    } catch (e) {
      if (tab === key) body.replaceChildren(h('div', { class: 'auto-err' }, errText(e)));
    }
  }

  async function apply() {
    const chosen = (result?.tags || []).filter((t) => selected.has(t.id));
    if (!chosen.length) return;
    const notes = chosen.reduce((sum, t) => sum + (Number(t.count) || 0), 0);
    const ok = await confirmDialog(tr('Put these tags on the notes'), [
      tr('{0} tags go on {1} notes.', chosen.length, fmtCount(notes)),
      tr('Each note keeps the tags it already has; the new ones are added to them.'),
    ], tr('Apply'));
    if (!ok) return;
    const progress = progressDialog(tr('Tagging the notes'));
    progress.set(0, 1, null, tr('notes are rewritten one by one'));
    let answer;
    try {
      answer = await tagsAutoApply(chosen.map((t) => t.id));
    } catch (e) {
      toast(errText(e), 'err');
      return;
    } finally {
      progress.close();
    }
    await reloadMeta();
    publish('refresh');
    toast(tr('✓ {0} tags put on {1} notes', fmtCount(Number(answer?.tagsAdded) || 0), fmtCount(Number(answer?.notesChanged) || 0)));
    const applied = new Set(chosen.map((t) => t.id));
    result = { ...result, tags: result.tags.filter((t) => !applied.has(t.id)) };
    draw();
  }

  show('names');
  return dialog;
}
