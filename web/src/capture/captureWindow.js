// The capture window's page: the one capture waiting to become a note, with its title, notebook,
// tags, PDF attachment and content mode for the user to check, and Save and Cancel.
//
// The back end tells the page only "capture-ready" (no payload); the page then asks for the pending
// capture. A newer load always wins over an older one still in flight (the load number), and any
// late answer about a capture that is no longer shown is dropped.
//
// Values that come from captured pages and programs (titles, addresses, application names,
// warnings, picture names) are set as text, never parsed as markup.
//
// Exports:
//   startCaptureWindow(root)   builds the page into `root`, loads the pending capture and listens
//                              for "capture-ready"
//   imageName(address)         the name a picture address shows in the list
//   previewLine(capture, mode) the line above the preview (empty when there is none)
import {
  captureCancel, captureCommit, captureHideIfEmpty, capturePending, capturePermissionFix, listenPayload, localFileUrl,
  notebooksList, setWindowTitle, tagsList,
} from '../core/api.js';
import { localeTag, plural, tr, trMessage } from '../core/i18n.js';
import { createTagField } from '../core/tagField.js';
import { sameTagName } from '../core/tagMatch.js';
import { errText, fmtCount, h, store } from '../core/uiHelpers.js';

const SHOWN_IMAGES = 8;
const SOURCE_SHOWN = 90;

// ---- Texts of the preview ----

const wordCount = (n) => `${fmtCount(n)} ${plural(n, 'word', 'words')}`;
const imageCount = (n) => `${fmtCount(n)} ${plural(n, 'image', 'images')}`;
const tableCount = (n) => `${fmtCount(n)} ${plural(n, 'table', 'tables')}`;
const numberOf = (value) => (Number.isFinite(Number(value)) && Number(value) > 0 ? Math.floor(Number(value)) : 0);
const images = (capture) => (Array.isArray(capture.imageUrls) ? capture.imageUrls.filter((u) => typeof u === 'string') : []);
const hasHtml = (capture) => typeof capture.html === 'string' && capture.html !== '';
const hasText = (value) => typeof value === 'string' && value.trim() !== '';

function sourceName(capture) {
  if (capture.source === 'selection') return tr('Selection');
  if (capture.source === 'page') return tr('Whole page');
  return '';
}

export function previewLine(capture, mode) {
  const source = sourceName(capture);
  const words = wordCount(numberOf(capture.words));
  if (hasHtml(capture) && !capture.imagePath) {
    const pictures = images(capture).length;
    const tables = numberOf(capture.tableCount);
    const imageText = imageCount(pictures);
    const tableText = tableCount(tables);
    if (mode === 'text') {
      const left = [pictures ? imageText : null, tables ? tableText : null].filter(Boolean);
      const tail = left.length ? tr(', {0} left out.', left.join(tr(' and '))) : '.';
      return tr('{0}: {1} as plain text', source || tr('Content'), words) + tail;
    }
    const parts = [words, imageText];
    if (tables) parts.push(tableText);
    const tail = pictures === 1 ? tr(', the image will be downloaded.') : pictures > 1 ? tr(', the images will be downloaded.') : '.';
    return tr('{0}: {1}. Formatting kept', source || tr('Content'), parts.join(', ')) + tail;
  }
  if (source && hasText(capture.text)) return tr('{0}: {1} as plain text.', source, words);
  return '';
}

export function imageName(address) {
  const text = String(address);
  const path = text.split(/[?#]/)[0];
  const last = path.slice(path.lastIndexOf('/') + 1);
  if (!last) return text;
  try {
    return decodeURIComponent(last);
  } catch {
    return last;
  }
}

function shortened(text) {
  if (text.length <= SOURCE_SHOWN) return text;
  const head = Math.ceil((SOURCE_SHOWN - 1) * 0.65);
  return `${text.slice(0, head)}…${text.slice(text.length - (SOURCE_SHOWN - 1 - head))}`;
}

// The stored look: "system" follows the system's appearance, "dark" is dark, anything else light.
function applyTheme() {
  let theme = null;
  try {
    const saved = JSON.parse(store.get('settings') || 'null');
    theme = saved && typeof saved === 'object' ? saved.theme : null;
  } catch {
    theme = null;
  }
  const systemDark = typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches;
  const dark = theme === 'dark' || (theme === 'system' && systemDark);
  document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
}

// ---- The page ----

export function startCaptureWindow(root) {
  const state = {
    capture: null, // the capture shown
    seq: 0, // the load number
    saving: false,
    loading: false,
    mode: 'full',
    choice: null, // the notebook choice in progress {wanted, changes, id}
    changes: 0, // the user's changes of the notebook selector
    tags: [],
    saveAllowed: false,
  };

  const head = h('div', { class: 'cw-head' });
  const boxes = h('div', { class: 'cw-boxes' });
  const rows = h('div', { class: 'cw-rows' });
  const preview = h('div', { class: 'cw-preview' });
  const status = h('div', { class: 'cw-status', role: 'status' });
  const cancelButton = h('button', { class: 'btn secondary cw-cancel', type: 'button', onclick: () => cancel() }, tr('Cancel'));
  const saveButton = h('button', { class: 'btn cw-save', type: 'button', onclick: () => save() }, tr('Save'));
  const actions = h('div', { class: 'cw-actions' }, cancelButton, saveButton);
  root.replaceChildren(h('div', { class: 'cw' }, head, boxes, rows, preview, status, actions));

  // The row widgets of the capture shown.
  let titleInput = null;
  let notebookSelect = null;
  let tagField = null;
  let attachBox = null;

  function clearPage() {
    head.replaceChildren();
    boxes.replaceChildren();
    rows.replaceChildren();
    preview.replaceChildren();
    status.textContent = '';
    titleInput = null;
    notebookSelect = null;
    tagField = null;
    attachBox = null;
    state.choice = null;
    state.saveAllowed = false;
    saveButton.disabled = true;
  }

  function setButtons() {
    saveButton.disabled = state.loading || state.saving || !state.capture || !state.saveAllowed;
    cancelButton.disabled = state.loading || state.saving;
  }

  // ---- Loading ----

  async function load() {
    const n = ++state.seq;
    state.loading = true;
    setButtons();
    applyTheme();
    let capture;
    try {
      capture = await capturePending();
    } catch (error) {
      if (n !== state.seq) return;
      state.loading = false;
      state.capture = null;
      clearPage();
      boxes.append(h('div', { class: 'cw-box warn' }, errText(error)));
      setButtons();
      return;
    }
    let tags = [];
    try {
      const list = await tagsList();
      tags = Array.isArray(list) ? list : [];
    } catch {
      tags = [];
    }
    if (n !== state.seq) return;
    state.tags = tags;
    state.capture = capture && typeof capture === 'object' ? capture : null;
    state.loading = false;
    if (state.capture) {
      render(state.capture, n);
    } else {
      clearPage();
      captureHideIfEmpty().catch(() => {});
    }
    setButtons();
  }

  // ---- Rendering ----

  function render(capture, n) {
    clearPage();
    const saved = capture.saveError != null && capture.saveFields && typeof capture.saveFields === 'object' ? capture.saveFields : null;
    const pick = (key) => (saved && saved[key] != null ? saved[key] : capture[key]);
    state.mode = pick('mode') === 'text' ? 'text' : 'full';

    const source = [capture.url, capture.filePath, capture.windowTitle].find((v) => typeof v === 'string' && v !== '') || '';
    head.append(h('div', { class: 'cw-app' }, typeof capture.application === 'string' && capture.application ? capture.application : tr('Capture')));
    if (source) head.append(h('div', { class: 'cw-source', title: source }, shortened(source)));

    for (const entry of Array.isArray(capture.missing) ? capture.missing : []) {
      if (!entry || typeof entry !== 'object') continue;
      const fix = h('button', { class: 'btn small', type: 'button', onclick: () => fixPermission(capture, entry.kind) }, tr('Open System Settings'));
      boxes.append(h('div', { class: 'cw-box warn' }, h('span', {}, trMessage(String(entry.label ?? ''))), fix));
    }
    for (const warning of Array.isArray(capture.warnings) ? capture.warnings : []) {
      boxes.append(h('div', { class: 'cw-box note' }, trMessage(String(warning))));
    }

    const title = pick('title');
    titleInput = h('input', { class: 'field cw-title', type: 'text', value: typeof title === 'string' ? title : '' });
    notebookSelect = h('select', { class: 'field cw-notebook', onchange: () => { state.changes += 1; } });
    const tagNames = Array.isArray(pick('tags')) ? pick('tags') : [];
    tagField = createTagField({
      source: () => state.tags,
      placeholder: tr('Type to find a tag'),
      value: tagNames.map((name) => {
        const known = state.tags.find((tag) => tag && sameTagName(tag.name, name));
        return known ? { id: known.id, name: known.name } : { id: null, name: String(name) };
      }),
    });
    rows.append(row(tr('Title'), titleInput), row(tr('Notebook'), notebookSelect), row(tr('Tags'), tagField.el));
    if (capture.isPdf === true) {
      attachBox = h('input', { type: 'checkbox', class: 'cw-attach', checked: pick('attach') === true });
      rows.append(h('label', { class: 'cw-check' }, attachBox, tr('Attach the PDF file to the note')));
    }
    if (hasHtml(capture) && !capture.imagePath) {
      const full = h('button', { class: 'btn small secondary cw-mode', type: 'button', 'data-mode': 'full', onclick: () => setMode('full') }, tr('Full page'));
      const text = h('button', { class: 'btn small secondary cw-mode', type: 'button', 'data-mode': 'text', onclick: () => setMode('text') }, tr('Text only'));
      rows.append(row(tr('Content'), h('div', { class: 'cw-modes' }, full, text)));
    }
    markMode();
    drawPreview(capture);
    status.textContent = capture.saveError != null ? `⚠ ${errText(capture.saveError)}` : '';
    state.saveAllowed = !(capture.kind === 'area' && !capture.imagePath);
    fillNotebooks(capture, pick('notebook'), n);
    titleInput.focus();
    titleInput.select();
  }

  function row(label, control) {
    return h('div', { class: 'cw-row' }, h('span', { class: 'cw-label' }, label), control);
  }

  function markMode() {
    for (const button of rows.querySelectorAll('.cw-mode')) {
      const on = button.dataset.mode === state.mode;
      button.classList.toggle('active', on);
      button.setAttribute('aria-pressed', on ? 'true' : 'false');
    }
  }

  function setMode(mode) {
    state.mode = mode;
    markMode();
    if (state.capture) drawPreview(state.capture);
  }

  function drawPreview(capture) {
    const line = previewLine(capture, state.mode);
    const parts = [];
    if (line) parts.push(h('div', { class: 'cw-line' }, line));
    if (typeof capture.imagePath === 'string' && capture.imagePath) {
      parts.push(h('img', { class: 'cw-shot', src: localFileUrl(capture.imagePath), alt: tr('Screenshot') }));
    } else if (hasText(capture.preview)) {
      parts.push(h('pre', { class: 'cw-text' }, capture.preview));
    } else {
      const empty = capture.url ? tr('Only the address and title will be saved.')
        : capture.filePath ? tr('The file path will be saved.') : tr('Nothing to save beyond the title.');
      parts.push(h('div', { class: 'cw-empty' }, empty));
    }
    const pictures = images(capture);
    if (state.mode === 'full' && pictures.length) {
      const list = h('ul', { class: 'cw-images' });
      for (const address of pictures.slice(0, SHOWN_IMAGES)) list.append(h('li', { title: address }, `▫ ${imageName(address)}`));
      if (pictures.length > SHOWN_IMAGES) list.append(h('li', { class: 'cw-more' }, tr('… and {0} more', fmtCount(pictures.length - SHOWN_IMAGES))));
      parts.push(list);
    }
    preview.replaceChildren(...parts);
  }

  // ---- The notebook selector ----

  function notebookOption(value, label) {
    return h('option', { value }, label);
  }

  async function fillNotebooks(capture, wanted, n) {
    const select = notebookSelect;
    select.replaceChildren(notebookOption('', tr('Default clip notebook')));
    const choice = { wanted: wanted ?? null, changes: state.changes, id: capture.id };
    state.choice = choice;
    let notebooks;
    try {
      const list = await notebooksList();
      notebooks = Array.isArray(list) ? list : [];
    } catch {
      notebooks = null;
    }
    if (n !== state.seq || state.capture !== capture || state.choice !== choice || notebookSelect !== select) return;
    state.choice = null;
    if (!notebooks) return;
    const seen = new Set();
    const sorted = notebooks
      .filter((nb) => nb && typeof nb.id === 'string' && nb.id !== '' && !seen.has(nb.id) && seen.add(nb.id))
      .sort((a, b) => String(a.name ?? '').localeCompare(String(b.name ?? ''), localeTag));
    let value;
    if (state.changes === choice.changes) {
      const text = choice.wanted == null ? '' : String(choice.wanted);
      const lower = text.toLocaleLowerCase();
      const match = text ? sorted.find((nb) => nb.id === text || String(nb.name ?? '').toLocaleLowerCase() === lower) : null;
      value = match ? match.id : '';
    } else {
      value = select.value;
    }
    select.replaceChildren(notebookOption('', tr('Default clip notebook')), ...sorted.map((nb) => notebookOption(nb.id, String(nb.name ?? ''))));
    select.value = value;
  }

  function chosenNotebook(capture) {
    const choice = state.choice;
    if (choice && choice.id === capture.id && state.changes === choice.changes) return choice.wanted;
    return notebookSelect && notebookSelect.value ? notebookSelect.value : null;
  }

  // ---- Save, Cancel and the permission fix ----

  async function save() {
    const capture = state.capture;
    if (!capture || state.saving || state.loading || saveButton.disabled) return;
    state.saving = true;
    setButtons();
    try {
      const notebook = chosenNotebook(capture);
      const title = titleInput ? titleInput.value.trim() : '';
      const attach = attachBox ? attachBox.checked : capture.attach === true;
      const mode = state.mode;
      if (tagField) await tagField.commit();
      const tags = tagField ? tagField.items().map((tag) => tag.name) : [];
      const pictures = images(capture).length;
      status.textContent = mode === 'full' && hasHtml(capture) && pictures
        ? tr('Saving, downloading {0}…', imageCount(pictures))
        : tr('Saving…');
      try {
        await captureCommit(capture.id, title, notebook, tags, attach, mode);
      } catch (error) {
        if (state.capture === capture) status.textContent = `⚠ ${errText(error)}`;
        return;
      }
      if (state.capture === capture) {
        state.capture = null;
        clearPage();
      }
      state.saving = false;
      load();
    } finally {
      state.saving = false;
      setButtons();
    }
  }

  async function cancel() {
    if (state.saving || state.loading) return;
    const id = state.capture ? state.capture.id ?? null : null;
    state.capture = null;
    clearPage();
    setButtons();
    let answer;
    try {
      answer = await captureCancel(id);
    } catch {
      return;
    }
    if (answer && answer.next === true) load();
  }

  async function fixPermission(capture, kind) {
    let text;
    try {
      await capturePermissionFix(kind);
      text = tr('After allowing it, press the shortcut again.');
    } catch (error) {
      text = errText(error);
    }
    if (state.capture === capture) status.textContent = text;
  }

  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      cancel();
    } else if (event.key === 'Enter' && (event.metaKey || event.ctrlKey)) {
      event.preventDefault();
      save();
    }
  });

  setWindowTitle(tr('Clip to ORVIK Archive'));
  listenPayload('capture-ready', () => load());
  load();
}
