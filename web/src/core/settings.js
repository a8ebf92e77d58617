// The page's own settings (look, editor, list, search, keyboard shortcuts): one object kept in web
// storage under "t4vlen.settings", filled over the shipped defaults, written back on every change
// and turned into the root element's attributes and stylesheet variables. Also the changeable
// keyboard shortcuts and the registry of open editors that must save before the program restarts.
//
// Exports:
//   settings                   the live object, read directly by every module
//   defaults()                 a fresh object of the shipped defaults
//   loadSettings(text)         the settings a stored text gives (defaults when absent or unreadable)
//   patch(change)              change(settings), then apply, save and publish "settings"
//   saveSettings(), applySettings(), effectiveTheme(), initSettings()
//   KRAFT, MOD, HOTKEYS, menuOwns(action), comboOf(event), comboLabel(combo), runHotkey(event)
//   themeMember(), nextTheme(), cycleTheme(), cardHeight(), sidebarRowHeight(), openSettings(section)
//   installSettingsOpener(open)   open(section) shows the settings pages (nothing until installed)
//   registerEditor(editor), settleEditors(), flushEditors(), unfreezeEditors()
//     editor: {settle() -> null | error text (may be async), freeze(on)}
import { publish, uiState } from './appContext.js';
import { isApple as apple, trKey } from './i18n.js';
import { inShell, setWindowBackground } from './api.js';
import { isMobile, store } from './uiHelpers.js';
import { setNativeTheme } from './windowChrome.js';

export const MOD = apple ? 'Meta' : 'Ctrl';

export const KRAFT = Object.freeze({ bg: '#f5f0e7', text: '#1d1d1b', accent: '#243a73' });

const UI_FONT_STACK = '-apple-system, BlinkMacSystemFont, "SF Pro Text", "Segoe UI", Roboto, sans-serif';
const CODE_FONT_STACK = 'Menlo, Consolas, monospace';

// The shortcut table, in the order a key press is matched against it: action id, label (a
// translation key, translated where it is shown) and default combination.
const SHORTCUTS = {
  search: [trKey('Focus search'), `${MOD}+F`],
  findInNote: [trKey('Find in note'), `${MOD}+F`],
  builder: [trKey('Search builder'), `${MOD}+Alt+F`],
  newNote: [trKey('New note'), `${MOD}+N`],
  save: [trKey('Save note now'), `${MOD}+S`],
  toggleTheme: [trKey('Switch theme'), `${MOD}+Shift+L`],
  settings: [trKey('Open settings'), `${MOD}+Comma`],
  syncNow: [trKey('Sync now'), `${MOD}+Shift+S`],
  aiEdit: [trKey('Edit text (replace, delete lines, cut)'), `${MOD}+Shift+A`],
  insertFile: [trKey('Insert a file into the note'), `${MOD}+Shift+I`],
  tagCleanup: [trKey('Tag cleanup'), `${MOD}+Shift+T`],
  nextNote: [trKey('Next note in the list'), 'Alt+ArrowDown'],
  prevNote: [trKey('Previous note in the list'), 'Alt+ArrowUp'],
  toggleSidebar: [trKey('Show or hide the sidebar'), `${MOD}+Alt+S`],
};

export const HOTKEYS = Object.freeze(
  Object.entries(SHORTCUTS).map(([id, [label, combo]]) => Object.freeze({ id, label, combo })),
);

export function defaults() {
  return {
    theme: 'light',
    buttons: 'both',
    uiFont: '',
    uiSize: 14,
    density: 'normal',
    accent: '#2d6cdf',
    paper: { light: { bg: '#ffffff', text: '#000000' }, dark: { bg: '#000000', text: '#ffffff' } },
    editor: {
      font: '',
      size: 15,
      zoom: 1,
      codeFont: CODE_FONT_STACK,
      lineHeight: 1.5,
      width: 860,
      autosaveMs: 1500,
      spellcheck: true,
      overrideNoteFormatting: false,
      autoTitle: true,
    },
    list: { snippetLines: 3, thumbnails: true, sort: 'updated', desc: true, groupByDate: true },
    search: { scope: 'all', pageSize: 100 },
    newNotebook: '',
    keys: Object.fromEntries(HOTKEYS.map((k) => [k.id, k.combo])),
  };
}

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const group = (value) => (isObject(value) ? value : {});

// Stored values overlay the defaults one level deeper for the groups; unknown keys are kept and
// values are not checked, so a later version's settings survive a round trip.
function mergeOverDefaults(stored) {
  const base = defaults();
  if (!isObject(stored)) return base;
  const merged = { ...base, ...stored };
  const paper = group(stored.paper);
  merged.paper = {
    ...paper,
    light: { ...base.paper.light, ...group(paper.light) },
    dark: { ...base.paper.dark, ...group(paper.dark) },
  };
  // The other groups (editor, list, search, keys) are one level deep.
  for (const [name, value] of Object.entries(base)) {
    if (name !== 'paper' && isObject(value)) merged[name] = { ...value, ...group(stored[name]) };
  }
  return merged;
}

export function loadSettings(text) {
  if (text == null) return defaults();
  try {
    return mergeOverDefaults(JSON.parse(text));
  } catch {
    return defaults();
  }
}

export const settings = loadSettings(store.get('settings'));

export function saveSettings() {
  store.set('settings', JSON.stringify(settings));
}

export function patch(change) {
  change(settings);
  applySettings();
  saveSettings();
  publish('settings');
}

function systemIsDark() {
  return typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches;
}

export function effectiveTheme() {
  if (settings.theme === 'system') return systemIsDark() ? 'dark' : 'light';
  return settings.theme === 'dark' ? 'dark' : 'light';
}

// Each channel moves towards the target by the factor; anything but six hex digits stays as given.
function mixColour(colour, target, factor) {
  const m = /^#?([0-9a-f]{6})$/i.exec(String(colour));
  if (!m) return colour;
  let out = '#';
  for (let i = 0; i < 6; i += 2) {
    const c = parseInt(m[1].slice(i, i + 2), 16);
    out += Math.round(c + (target - c) * factor).toString(16).padStart(2, '0');
  }
  return out;
}

export function applySettings() {
  const root = document.documentElement;
  const style = root.style;
  const theme = effectiveTheme();
  const dark = theme === 'dark';
  const kraft = settings.theme === 'kraft';
  const editor = group(settings.editor);
  const list = group(settings.list);

  root.setAttribute('data-theme', theme);
  setNativeTheme(theme);
  if (typeof window !== 'undefined' && window.TlInsets && typeof window.TlInsets.setDark === 'function') {
    try {
      window.TlInsets.setDark(dark);
    } catch {
      // A phone host without the call keeps its own look.
    }
  }

  root.setAttribute('data-density', settings.density);
  root.setAttribute('data-palette', kraft ? 'kraft' : '');
  root.setAttribute('data-buttons', settings.buttons);
  root.setAttribute('data-note-override', editor.overrideNoteFormatting ? 'on' : 'off');

  const vars = {
    '--font-ui': settings.uiFont || UI_FONT_STACK,
    '--font-size-ui': `${settings.uiSize}px`,
    '--font-note': editor.font || 'var(--font-ui)',
    '--font-size-note': `${editor.size}px`,
    '--note-zoom': String(editor.zoom || 1),
    '--font-code': editor.codeFont || CODE_FONT_STACK,
    '--line-height-note': String(editor.lineHeight),
    '--note-width': `${editor.width}px`,
    '--note-weight': editor.bold ? '600' : '400',
    '--note-letter': `${editor.letterSpacing || 0}em`,
    '--note-word': `${editor.wordSpacing || 0}em`,
    '--note-align': editor.justify ? 'justify' : 'start',
    '--note-margin': `${editor.margin ?? 20}px`,
    '--snippet-lines': String(list.snippetLines),
  };

  const accent = kraft ? KRAFT.accent : settings.accent;
  vars['--accent'] = accent;
  vars['--accent-2'] = dark ? mixColour(accent, 255, 0.35) : mixColour(accent, 0, 0.25);
  vars['--accent-soft'] = `${accent}${dark ? '26' : '1f'}`;

  const paper = kraft ? KRAFT : group(group(settings.paper)[theme]);
  vars['--paper-bg'] = paper.bg;
  vars['--paper-text'] = paper.text;
  for (const [name, value] of Object.entries(vars)) style.setProperty(name, value);

  const background = kraft ? KRAFT.bg : dark ? '#000000' : '#ffffff';
  const meta = document.querySelector('meta[name="theme-color"]');
  if (meta) meta.setAttribute('content', background);
  setWindowBackground(background);
}

let initialised = false;

export function initSettings() {
  applySettings();
  if (!initialised && typeof matchMedia === 'function') {
    initialised = true;
    matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => {
      if (settings.theme === 'system') applySettings();
    });
  }
  const list = group(settings.list);
  if (!store.get('sort')) uiState.sort = list.sort;
  if (store.get('desc') === null) uiState.desc = list.desc;
}

// ---- Shortcuts ----

const MENU_OWNED = new Set(['newNote', 'save', 'toggleTheme', 'settings', 'toggleSidebar']);

// Inside the shell the native menu carries these accelerators; the page leaves them to it.
export function menuOwns(action) {
  return inShell && MENU_OWNED.has(action);
}

const KEY_NAMES = { ' ': 'Space', ',': 'Comma', '.': 'Period', '/': 'Slash' };
const MODIFIER_KEYS = new Set(['Meta', 'Control', 'Alt', 'Shift']);

export function comboOf(event) {
  const parts = [];
  if (event.metaKey) parts.push('Meta');
  if (event.ctrlKey) parts.push('Ctrl');
  if (event.altKey) parts.push('Alt');
  if (event.shiftKey) parts.push('Shift');
  let key = String(event.key ?? '');
  if (!MODIFIER_KEYS.has(key) && key) {
    const single = [...key].length === 1;
    // Alt turns letters into other characters on some layouts (Option+F is "ƒ"); the physical key
    // still names the shortcut.
    if (event.altKey && single && /[^\x00-\x7f]/.test(key)) {
      const code = /^(?:Key([A-Z])|Digit([0-9]))$/.exec(String(event.code ?? ''));
      if (code) key = code[1] || code[2];
    }
    if (KEY_NAMES[key]) key = KEY_NAMES[key];
    else if ([...key].length === 1) key = key.toUpperCase();
    parts.push(key);
  }
  return parts.join('+');
}

function splitCombo(combo) {
  const text = String(combo ?? '');
  // A "+" key at the end ("Ctrl++") is a key of its own, not a separator.
  if (text.endsWith('++')) return [...text.slice(0, -2).split('+'), '+'];
  return text === '+' ? ['+'] : text.split('+');
}

const LABELS = {
  Meta: ['⌘', 'Win'],
  Ctrl: ['⌃', 'Ctrl'],
  Alt: ['⌥', 'Alt'],
  Shift: ['⇧', 'Shift'],
  Comma: [',', ','],
  Period: ['.', '.'],
  Slash: ['/', '/'],
};

export function comboLabel(combo) {
  const parts = splitCombo(combo);
  for (const [name, [appleLabel, otherLabel]] of Object.entries(LABELS)) {
    const at = parts.indexOf(name);
    if (at >= 0) parts[at] = apple ? appleLabel : otherLabel;
  }
  return parts.join(apple ? '' : '+');
}

let lastPointerTarget = null;
if (typeof document !== 'undefined') {
  document.addEventListener('pointerdown', (event) => { lastPointerTarget = event.target; }, true);
}

function visibleNotePane() {
  for (const pane of document.querySelectorAll('.note-pane')) {
    if (!pane.classList.contains('hidden') && pane.getClientRects().length > 0) return pane;
  }
  return null;
}

// The note pane has the user's attention when it is shown and, where the same keys also focus the
// search field, the focus (or, with nothing focused, the last pointer press) is inside it.
function notePaneHasAttention(sharedWithSearch) {
  const pane = visibleNotePane();
  if (!pane) return false;
  if (!sharedWithSearch) return true;
  const active = document.activeElement;
  if (active && active !== document.body && active !== document.documentElement) return pane.contains(active);
  return !!lastPointerTarget && pane.contains(lastPointerTarget);
}

// The theme cycle's current member: "kraft" by its setting, else the appearance in effect.
export function themeMember() {
  return settings.theme === 'kraft' ? 'kraft' : effectiveTheme();
}

export function nextTheme() {
  return { light: 'dark', dark: 'kraft', kraft: 'light' }[themeMember()];
}

export function cycleTheme() {
  const next = nextTheme();
  patch((s) => {
    s.theme = next;
  });
}

// The settings pages live in a layer above this store; the page's entry module installs them.
let settingsOpener = () => {};

export function installSettingsOpener(open) {
  settingsOpener = open;
}

export function openSettings(section) {
  return settingsOpener(section);
}

const EFFECTS = {
  search: () => publish('focusSearch'),
  builder: () => publish('builder'),
  newNote: () => publish('newNote'),
  save: () => publish('saveNow'),
  toggleTheme: () => cycleTheme(),
  settings: () => openSettings(),
  syncNow: () => publish('syncNow'),
  aiEdit: () => publish('aiEdit'),
  insertFile: () => publish('insertFile'),
  tagCleanup: () => publish('tagCleanup'),
  nextNote: () => publish('moveInList', 1),
  prevNote: () => publish('moveInList', -1),
  // Outside the shell the combination is consumed and nothing happens.
  toggleSidebar: () => {},
};

export function runHotkey(event) {
  const combo = comboOf(event);
  if (!combo.includes('+')) return false;
  const keys = group(settings.keys);
  if (combo === keys.findInNote && notePaneHasAttention(combo === keys.search)) {
    event.preventDefault();
    publish('findInNote');
    return true;
  }
  for (const { id } of HOTKEYS) {
    if (id === 'findInNote' || keys[id] !== combo) continue;
    if (menuOwns(id)) return false;
    event.preventDefault();
    EFFECTS[id]();
    return true;
  }
  return false;
}

// ---- Row heights of the virtual lists ----

export function sidebarRowHeight() {
  const compact = settings.density === 'compact';
  return Math.max(isMobile() ? 40 : 22, Math.round(settings.uiSize * (compact ? 1.86 : 2.14)));
}

export function cardHeight() {
  const m = isMobile();
  const s = settings.uiSize;
  const compact = settings.density === 'compact';
  const list = group(settings.list);
  const title = Math.round(s * (m ? 1.14 : 1.07) * 1.4);
  const snippet = Math.round(s * (m ? 1 : 0.93) * 1.45);
  const meta = Math.round(s * (m ? 1 : 0.86)) + (compact ? 9 : 14);
  const tag = Math.round(s * 0.86 * 1.5);
  const padding = compact ? 22 : 28;
  const text = padding + title + 3 + list.snippetLines * snippet + meta + tag;
  if (!list.thumbnails) return text;
  const thumb = compact ? 64 : m ? 96 : 84;
  return Math.max(text, thumb + padding);
}

// ---- Pending edits ----

const editors = [];
let frozen = false;

export function registerEditor(editor) {
  editors.push(editor);
}

function freezeAll(on) {
  for (const editor of editors) {
    try {
      editor.freeze(on);
    } catch (error) {
      // One editor that cannot change its state must not keep the others from changing theirs.
      console.warn(error);
    }
  }
}

async function settleAll() {
  for (const editor of editors) {
    try {
      const answer = await editor.settle();
      if (answer != null) return String(answer);
    } catch (error) {
      return String(error && error.message !== undefined ? error.message : error);
    }
  }
  return null;
}

export async function settleEditors() {
  frozen = true;
  freezeAll(true);
  // Blurring commits what a field still holds before the editors save.
  const active = document.activeElement;
  if (active && typeof active.blur === 'function') active.blur();
  const error = await settleAll();
  if (error !== null) unfreezeEditors();
  return error;
}

export function flushEditors() {
  return settleAll();
}

export function unfreezeEditors() {
  if (!frozen) return;
  frozen = false;
  freezeAll(false);
}
