// The settings window: the overlay with the list of sections and the pane, the general sections
// (Appearance, Editor, Notes list, Search, Shortcuts, About), and the hosting of the Storage,
// Clipper and Telegram sections. Every change goes through the settings store at once; only the
// window-geometry row and the interface language live elsewhere.
//
// Exports:
//   showSettings(section = "appearance")   opens the window at a section; one window at a time
//   SECTIONS                               [{key, title}] in the window's order
//
// Commands: window_state_get / window_state_set (settingsRows.js), attachments_index,
// attach_queue_status and vault_get; events attach-progress and attach-queue.
import { publish, uiState } from '../core/appContext.js';
import {
  attachQueueStatus, attachmentsIndex, isAndroid, onAttachProgress, onAttachQueue, openUrl, vaultGet, windowStateSet,
} from '../core/api.js';
import { APP_VERSION } from '../core/appLogo.js';
import { LANGUAGE_CHOICES, setLang, storedLangChoice, tr, trKey } from '../core/i18n.js';
import { PRODUCT_SITE_URL } from '../core/productSite.js';
import {
  HOTKEYS, comboLabel, comboOf, defaults, menuOwns, patch, settings,
} from '../core/settings.js';
import { confirmDialog, errText, h, progressDialog, toast } from '../core/uiHelpers.js';
import { renderClipperSection, renderTelegramSection } from './clipperSections.js';
import { openManual } from './manual.js';
import {
  checkboxControl, colourControl, fontControl, groupTitle, numberControl, row, selectControl, windowStateRow,
} from './settingsRows.js';
import { leaveStorageSection, storageSection } from './storageSection.js';
import { checkForUpdates } from './updates.js';

export const SECTIONS = Object.freeze([
  { key: 'appearance', title: trKey('Appearance') },
  { key: 'editor', title: trKey('Editor') },
  { key: 'list', title: trKey('Notes list') },
  { key: 'storage', title: trKey('Storage') },
  { key: 'search', title: trKey('Search') },
  { key: 'clipper', title: trKey('Clipper') },
  { key: 'telegram', title: trKey('Telegram') },
  { key: 'shortcuts', title: trKey('Shortcuts') },
  { key: 'about', title: trKey('About') },
]);

const ATTACH_BATCH = 400;

const options = (pairs) => pairs.map(([value, label]) => [value, tr(label)]);

// ---- Appearance ----

function languageRow() {
  const select = h('select', { class: 'field set-select set-language' });
  for (const { value, label } of LANGUAGE_CHOICES) select.append(h('option', { value }, tr(label)));
  select.value = storedLangChoice();
  select.addEventListener('change', () => {
    setLang(select.value);
    location.reload();
  });
  return row(tr('Language'), select, tr('The interface and the manual. The notes stay as they are.'));
}

function appearanceSection() {
  return [
    languageRow(),
    row(tr('Theme'), selectControl('theme', options([
      ['light', trKey('Light')], ['dark', trKey('Dark')], ['kraft', trKey('Kraft')], ['system', trKey('Match system')],
    ]))),
    row(tr('Buttons'), selectControl('buttons', options([['both', trKey('Icon and label')], ['icons', trKey('Icons only')]])),
      tr('With icons only, the label shows when you hold the pointer over a button.')),
    row(tr('Interface font'), fontControl('uiFont')),
    row(tr('Interface font size'), numberControl('uiSize', { min: 11, max: 20, unit: 'px' })),
    row(tr('List density'), selectControl('density', options([['normal', trKey('Normal')], ['compact', trKey('Compact')]]))),
    row(tr('Accent colour'), colourControl('accent'),
      tr('Links, selected rows, focus rings. The darker shade and the soft fill are derived from it.')),
    isAndroid ? null : windowStateRow(),
    groupTitle(tr('Note page, light theme')),
    row(tr('Page background'), colourControl('paper.light.bg')),
    row(tr('Note text'), colourControl('paper.light.text')),
    groupTitle(tr('Note page, dark theme')),
    row(tr('Page background'), colourControl('paper.dark.bg')),
    row(tr('Note text'), colourControl('paper.dark.text')),
  ];
}

// ---- Editor and Notes list ----

function editorSection() {
  return [
    row(tr('Note font'), fontControl('editor.font'),
      tr('Used where the note itself sets no font. Text that carries its own font keeps it.')),
    row(tr('Note font size'), numberControl('editor.size', { min: 11, max: 28, unit: 'px' })),
    row(tr('Note text scale'), numberControl('editor.zoom', { min: 50, max: 300, step: 10, unit: '%', scale: 100 }),
      tr('⌘+ and ⌘− change it too. It scales the text of the open note only; fonts of lists and panels are set above.')),
    row(tr('Code font'), fontControl('editor.codeFont')),
    row(tr('Line height'), numberControl('editor.lineHeight', { min: 1.1, max: 2.2, step: 0.05 })),
    row(tr('Text column width'), numberControl('editor.width', { min: 480, max: 1400, step: 20, unit: 'px' })),
    row(tr('Autosave delay'), numberControl('editor.autosaveMs', { min: 300, max: 10000, step: 100, unit: 'ms' }),
      tr('How long after the last keystroke the note is saved.')),
    row(tr('Spell checking'), checkboxControl('editor.spellcheck'), tr('Applies to notes opened after the change.')),
    row(tr('Title from imported text'), checkboxControl('editor.autoTitle'),
      tr('A note made from a file, a clip or Share gets its title from the first heading of the text, or from its first line. Off: the title is the file name.')),
    row(tr('Override note formatting'), checkboxControl('editor.overrideNoteFormatting'),
      tr('Clips from Evernote carry their own font and size inline. Off: such a note is shown as it was saved, and the settings above reach only text without its own size. On: the font and size above win over the note, headings and code keep their proportions. The note file is not changed either way.')),
  ];
}

function directionControl() {
  const select = h('select', { class: 'field set-select' });
  for (const [value, label] of [['desc', trKey('Newest first')], ['asc', trKey('Oldest first')]]) {
    select.append(h('option', { value }, tr(label)));
  }
  select.value = settings.list?.desc === false ? 'asc' : 'desc';
  select.addEventListener('change', () => patch((s) => {
    s.list = { ...s.list, desc: select.value === 'desc' };
  }));
  return select;
}

function byName(a, b) {
  return String(a.name ?? '').localeCompare(String(b.name ?? ''));
}

function listSection() {
  const notebooks = [...(uiState.notebooks || [])].sort(byName).map((nb) => [nb.id, String(nb.name ?? '')]);
  return [
    row(tr('Snippet lines'), numberControl('list.snippetLines', { min: 1, max: 6 })),
    row(tr('Show thumbnails'), checkboxControl('list.thumbnails')),
    row(tr('Default sort'), selectControl('list.sort', options([
      ['updated', trKey('Date updated')], ['created', trKey('Date created')], ['title', trKey('Title')],
      ['relevance', trKey('Relevance')],
    ]))),
    row(tr('Default direction'), directionControl()),
    row(tr('Group cards by date'), checkboxControl('list.groupByDate'),
      tr('Headings like Yesterday or September 2026 above the cards. Only for sorting by date.')),
    row(tr('Notebook for new notes'),
      selectControl('newNotebook', [['', tr('The open notebook, otherwise Inbox')], ...notebooks]),
      tr('Where the New note button and ⌘N put a note. The open notebook still wins: a note made while a notebook is open stays in it.')),
  ];
}

// ---- Search ----

async function indexAttachments(button) {
  button.disabled = true;
  const dialog = progressDialog(tr('Reading attachments'));
  const unlisten = await onAttachProgress((p) => {
    if (p) dialog.set(Number(p.done) || 0, Number(p.total) || 0);
  });
  let answer = null;
  let failure = null;
  try {
    do {
      answer = await attachmentsIndex(ATTACH_BATCH);
      dialog.set(0, 0, null, tr('{0} files read, {1} left', answer.done, answer.pending));
    } while (answer.pending > 0 && answer.done > 0);
  } catch (error) {
    failure = error;
  }
  unlisten();
  dialog.close();
  button.disabled = false;
  if (failure) toast(errText(failure), 'err');
  else if (answer.pending > 0) toast(tr('Stopped: {0} files left', answer.pending), 'err');
  else toast(tr('✓ Attachments indexed'));
  publish('refresh');
}

function attachQueueLine() {
  const line = h('div', { class: 'set-hint set-attach-queue', hidden: true });
  const show = (left) => {
    const count = Number(left) || 0;
    line.hidden = count === 0;
    line.textContent = count ? tr('Recognizing attachments: {0} left', count) : '';
  };
  attachQueueStatus().then((answer) => show(answer && answer.left), () => {});
  let unlisten = null;
  onAttachQueue((payload) => {
    if (!line.isConnected) {
      if (unlisten) unlisten();
      unlisten = () => {};
      return;
    }
    show(payload && payload.left);
  }).then((stop) => {
    if (unlisten) stop();
    else unlisten = stop;
  });
  return line;
}

function searchSection() {
  const button = h('button', { type: 'button', class: 'btn secondary set-index-attachments' }, tr('Index attachments'));
  button.addEventListener('click', () => indexAttachments(button));
  return [
    row(tr('Bare words search in'), selectControl('search.scope', options([
      ['all', trKey('Everything: title, body, tags, notebook, URL')], ['title', trKey('Titles only')],
    ])), tr('Titles only: a word without an operator is looked up in note titles.')),
    row(tr('Results per page'), numberControl('search.pageSize', { min: 20, max: 500, step: 20, unit: tr('notes') }),
      tr('How many notes the list loads at a time while you scroll.')),
    row(tr('Text inside attachments'), [button, attachQueueLine()],
      tr('New PDF files and pictures are read in the background after you save a note; the button reads the older notes. Text in images is recognised on a Mac and on Windows. Scanned PDFs without a text layer are not searched.')),
    row(tr('Case and diacritics'), h('span', { class: 'set-text' }, tr('Search ignores case and diacritics: «cafe» finds «Café».'))),
  ];
}

// ---- Shortcuts ----

function shortcutsSection(frame) {
  const rows = [h('div', { class: 'set-text set-lead' },
    tr('A shortcut needs a modifier. Escape cancels the capture. Rows marked “from the app menu” are set by the menu and cannot be changed here. Find in note and Focus search may share keys: in the open note they search the note, elsewhere the list.'))];
  for (const { id, label, combo: shipped } of HOTKEYS) {
    const shown = h('span', { class: 'set-combo' }, comboLabel(settings.keys?.[id] ?? shipped));
    const store = (combo) => {
      patch((s) => {
        s.keys = { ...s.keys, [id]: combo };
      });
      shown.textContent = comboLabel(combo);
    };
    if (menuOwns(id)) {
      rows.push(row(tr(label), [shown, h('span', { class: 'set-menu-owned' }, tr('from the app menu'))]));
      continue;
    }
    const change = h('button', { type: 'button', class: 'btn secondary' }, tr('Change'));
    change.addEventListener('click', () => {
      shown.textContent = tr('Press keys…');
      frame.capture((event) => {
        if (event.key === 'Escape') {
          shown.textContent = comboLabel(settings.keys?.[id] ?? shipped);
          return true;
        }
        const combo = comboOf(event);
        if (!combo.includes('+')) return false;
        store(combo);
        return true;
      });
    });
    const reset = h('button', { type: 'button', class: 'btn secondary', onclick: () => store(shipped) }, tr('Reset'));
    rows.push(row(tr(label), [shown, change, reset]));
  }
  return rows;
}

// ---- About ----

function aboutSection() {
  const vault = h('span', { class: 'set-text set-vault' }, '…');
  vaultGet().then(
    (answer) => {
      vault.textContent = answer && answer.path ? String(answer.path) : tr('no vault open');
    },
    () => {
      vault.textContent = tr('unknown');
    },
  );
  const button = (label, action, cls) => h('button', { type: 'button', class: `btn secondary ${cls}`, onclick: action }, tr(label));
  return [
    row(tr('Version'), [
      h('span', { class: 'set-text set-version' }, tr('ORVIK Archive {0}', APP_VERSION.replace(/^v/, ''))),
      button(trKey('Check for updates'), () => checkForUpdates(false), 'set-check-updates'),
    ], tr('The app also checks once, 30 seconds after it starts, and asks before downloading anything.')),
    row(tr('Vault'), vault),
    row(tr('Manual'), button(trKey('Open the manual'), () => openManual(), 'set-manual')),
    row(tr('Website'), button(trKey('Website'), () => openUrl(PRODUCT_SITE_URL), 'set-website')),
  ];
}

const RENDERERS = {
  appearance: () => appearanceSection(),
  editor: () => editorSection(),
  list: () => listSection(),
  storage: (frame) => {
    const section = storageSection();
    frame.onLeave(() => leaveStorageSection(section));
    return section;
  },
  search: () => searchSection(),
  clipper: () => renderClipperSection(),
  telegram: () => renderTelegramSection(),
  shortcuts: (frame) => shortcutsSection(frame),
  about: () => aboutSection(),
};

// ---- The window ----

let openFrame = null;

function topmostOverlay() {
  const overlays = document.querySelectorAll('.modal-overlay');
  return overlays[overlays.length - 1] || null;
}

// A secret typed into a section (the bot token) does not outlive the section on screen.
function forgetSecrets(pane) {
  for (const field of pane.querySelectorAll('input[type="password"]')) field.value = '';
}

function buildFrame(first) {
  const nav = h('nav', { class: 'set-nav' });
  const pane = h('div', { class: 'set-pane' });
  const back = h('button', { type: 'button', class: 'set-back', title: tr('Back') }, '‹');
  const close = h('button', { type: 'button', class: 'set-close', title: tr('Close settings') }, '✕');
  const reset = h('button', { type: 'button', class: 'btn secondary set-reset' }, tr('Reset to defaults'));
  const done = h('button', { type: 'button', class: 'btn set-done' }, tr('Done'));
  const win = h('div', { class: 'modal settings', role: 'dialog', 'aria-modal': 'true' },
    h('div', { class: 'set-head' }, back, h('div', { class: 'set-title' }, tr('Settings')), close),
    h('div', { class: 'set-body' }, nav, pane),
    h('div', { class: 'set-foot' }, reset, h('span', { class: 'set-foot-hint' }, tr('Changes apply at once and survive a restart')), done));
  const overlay = h('div', { class: 'modal-overlay settings-overlay' }, win);

  let current = first;
  let capturing = null;
  let leaving = null;
  const leave = () => {
    const done = leaving;
    leaving = null;
    if (done) done();
    forgetSecrets(pane);
  };
  const frame = {
    overlay,
    // What the shown section must stop when it goes (its trackers and listeners).
    onLeave(fn) {
      leaving = fn;
    },
    // The next key presses go to `take` until it answers true; nothing else sees them meanwhile.
    capture(take) {
      capturing = take;
    },
    close() {
      window.removeEventListener('keydown', onKey, true);
      leave();
      overlay.remove();
      if (openFrame === frame) openFrame = null;
    },
    show(key) {
      current = RENDERERS[key] ? key : 'appearance';
      capturing = null;
      for (const item of nav.children) item.classList.toggle('active', item.dataset.section === current);
      leave();
      pane.replaceChildren(...[].concat(RENDERERS[current](frame)).filter(Boolean));
      pane.scrollTop = 0;
      win.classList.add('pane-open');
    },
  };

  function onKey(event) {
    if (capturing) {
      event.preventDefault();
      event.stopPropagation();
      if (capturing(event)) capturing = null;
      return;
    }
    if (event.key === 'Escape' && topmostOverlay() === overlay) {
      event.preventDefault();
      event.stopPropagation();
      frame.close();
    }
  }

  for (const { key, title } of SECTIONS) {
    nav.append(h('button', { type: 'button', class: 'set-nav-item', 'data-section': key, 'data-noicon': true, onclick: () => frame.show(key) }, tr(title)));
  }
  back.addEventListener('click', () => win.classList.remove('pane-open'));
  close.addEventListener('click', () => frame.close());
  done.addEventListener('click', () => frame.close());
  overlay.addEventListener('mousedown', (event) => {
    if (event.target === overlay) frame.close();
  });
  reset.addEventListener('click', async () => {
    const yes = await confirmDialog(tr('Reset settings'), [tr('Every setting goes back to the values shipped with the app.')], tr('Reset'));
    if (!yes) return;
    const shipped = defaults();
    patch((s) => {
      for (const key of Object.keys(s)) delete s[key];
      Object.assign(s, shipped);
    });
    windowStateSetOn();
    if (overlay.isConnected) frame.show(current);
    toast(tr('✓ Settings reset'));
  });
  window.addEventListener('keydown', onKey, true);
  return frame;
}

// The window-geometry memory goes back on with the other settings; a failure leaves it as it was.
function windowStateSetOn() {
  windowStateSet(true).catch(() => {});
}

export function showSettings(section = 'appearance') {
  if (openFrame) openFrame.close();
  const frame = buildFrame(section || 'appearance');
  openFrame = frame;
  document.body.append(frame.overlay);
  frame.show(section || 'appearance');
  return frame;
}
