// Button icons: a line pictogram in front of every button whose label we know, in any language.
//
// Exports:
//   ICONS                  {name: inner SVG markup} on a 24 × 24 view box, drawn with strokes (the
//                          stylesheet's `.btn-icon` gives the stroke colour and width)
//   ICON_LABELS            {icon name: [English labels]}
//   iconElement(name)      a new `svg.btn-icon` (aria-hidden); empty for an unknown name
//   iconForLabel(label)    the icon name for an English label or its translation, else null. The
//                          map is built on first use in the current language; a leading "✎ ", "✓ ",
//                          "⟳ " or "⚠ " is ignored
//   decorateButton(button) puts the icon and a `.btn-label` span into a button with a known label
//   startButtonIcons()     decorates the page's buttons and keeps doing so as the page changes;
//                          buttons inside the editor (`.ProseMirror`) are never touched
//
// A decorated button carries class `has-icon`, data-icon-for (its label), aria-label, and a title
// unless the caller set its own (data-auto-title marks titles set here). `data-noicon` opts out.
import { tr, trKey } from './i18n.js';

const SVG_NS = 'http://www.w3.org/2000/svg';

const P = (d) => `<path d="${d}"/>`;
export const ICONS = Object.freeze({
  x: P('M6 6l12 12M18 6L6 18'),
  check: P('M5 12.5l4.5 4.5L19 7'),
  save: P('M5 4h11l3 3v13H5z') + P('M8 4v5h7V4M8 20v-6h8v6'),
  trash: P('M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6'),
  sync: P('M19 9a7.5 7.5 0 0 0-13.5-2M5 15a7.5 7.5 0 0 0 13.5 2M5 3v4h4M19 21v-4h-4'),
  search: '<circle cx="10.5" cy="10.5" r="6"/>' + P('M15 15l5 5'),
  plus: P('M12 5v14M5 12h14'),
  pin: P('M9 3h6M10 3v6l-4 5h12l-4-5V3M12 14v7'),
  folder: P('M3 6h6l2 2h10v11H3z'),
  folderIn: P('M3 6h6l2 2h10v11H3zM12 10v6M9 13l3 3 3-3'),
  download: P('M12 4v11M7 10l5 5 5-5M5 20h14'),
  upload: P('M12 15V4M7 9l5-5 5 5M5 20h14'),
  copy: '<rect x="8" y="8" width="12" height="12" rx="2"/>' + P('M16 8V4H4v12h4'),
  key: '<circle cx="8" cy="14" r="4"/>' + P('M11 11l8-8M16 6l3 3M14 8l2 2'),
  lock: '<rect x="5" y="11" width="14" height="9" rx="2"/>' + P('M8 11V8a4 4 0 0 1 8 0v3'),
  unlock: '<rect x="5" y="11" width="14" height="9" rx="2"/>' + P('M8 11V8a4 4 0 0 1 7.5-2'),
  eye: P('M2 12s4-7 10-7 10 7 10 7-4 7-10 7S2 12 2 12z') + '<circle cx="12" cy="12" r="3"/>',
  refresh: P('M20 12a8 8 0 1 1-2.3-5.7M20 4v5h-5'),
  undo: P('M9 8l-5 5 5 5M4 13h10a5 5 0 0 0 0-10h-3'),
  redo: P('M15 8l5 5-5 5M20 13H10a5 5 0 0 1 0-10h3'),
  moreV: '<circle cx="12" cy="5" r="1"/><circle cx="12" cy="12" r="1"/><circle cx="12" cy="19" r="1"/>',
  pause: P('M9 5v14M15 5v14'),
  stop: '<rect x="6" y="6" width="12" height="12" rx="1"/>',
  next: P('M9 5l7 7-7 7'),
  back: P('M15 5l-7 7 7 7'),
  tag: P('M3 12V4h8l10 10-8 8z') + '<circle cx="7.5" cy="8.5" r="1.5"/>',
  tagMinus: P('M3 12V4h8l10 10-8 8z') + P('M10 14h6'),
  move: P('M3 6h6l2 2h10v11H3zM9 13h8M14 10l3 3-3 3'),
  merge: P('M6 4v5a5 5 0 0 0 5 5h0a5 5 0 0 1 5 5v1M18 4v5a5 5 0 0 1-5 5'),
  pencil: P('M4 20l1-5L16 4l4 4L9 19zM14 6l4 4'),
  gear: '<circle cx="12" cy="12" r="3"/>' + P('M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1'),
  sun: '<circle cx="12" cy="12" r="4"/>' + P('M12 2v2M12 20v2M2 12h2M20 12h2M5 5l1.4 1.4M17.6 17.6L19 19M5 19l1.4-1.4M17.6 6.4L19 5'),
  moon: P('M20 14.5A8 8 0 1 1 9.5 4a6.5 6.5 0 0 0 10.5 10.5z'),
  page: P('M6 3h8l4 4v14H6zM14 3v4h4'),
  cloud: P('M7 18h10a4 4 0 0 0 .5-8 6 6 0 0 0-11.5 1.5A3.3 3.3 0 0 0 7 18z'),
  server: '<rect x="4" y="4" width="16" height="7" rx="1"/><rect x="4" y="13" width="16" height="7" rx="1"/>' + P('M8 7.5h.01M8 16.5h.01'),
  login: P('M14 4h5v16h-5M4 12h11M11 8l4 4-4 4'),
  sparkles: P('M10 3l1.8 5.2L17 10l-5.2 1.8L10 17l-1.8-5.2L3 10l5.2-1.8zM18 15l.8 2.2L21 18l-2.2.8L18 21l-.8-2.2L15 18l2.2-.8z'),
  twin: '<rect x="3" y="5" width="8" height="14" rx="1"/><rect x="13" y="5" width="8" height="14" rx="1"/>',
  filter: P('M4 5h16l-6 7v6l-4 2v-8z'),
  sort: P('M7 4v16M3 8l4-4 4 4M17 20V4M13 16l4 4 4-4'),
  menu: P('M4 6h16M4 12h16M4 18h16'),
  builder: P('M4 6h10M18 6h2M4 12h4M12 12h8M4 18h12M20 18h0') + '<circle cx="16" cy="6" r="2"/><circle cx="10" cy="12" r="2"/><circle cx="18" cy="18" r="2"/>',
  code: P('M8 7l-5 5 5 5M16 7l5 5-5 5M14 4l-4 16'),
  shield: P('M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z'),
  archive: '<rect x="3" y="4" width="18" height="4" rx="1"/>' + P('M5 8v12h14V8M10 12h4'),
  text: P('M5 5h14M12 5v14M9 19h6'),
  info: '<circle cx="12" cy="12" r="9"/>' + P('M12 11v6M12 7.5h.01'),
  list: P('M9 6h11M9 12h11M9 18h11M4 6h.01M4 12h.01M4 18h.01'),
  play: P('M7 4l13 8-13 8z'),
  more: '<circle cx="5" cy="12" r="1"/><circle cx="12" cy="12" r="1"/><circle cx="19" cy="12" r="1"/>',
  insert: '<rect x="4" y="4" width="16" height="16" rx="2"/>' + P('M12 8v8M8 12h8'),
  star: P('M12 3l2.8 5.8 6.2.9-4.5 4.4 1 6.3L12 17.5 6.5 20.4l1-6.3L3 9.7l6.2-.9z'),
  clock: '<circle cx="12" cy="12" r="9"/>' + P('M12 7v5l3 2'),
  book: P('M4 5a2 2 0 0 1 2-2h14v16H6a2 2 0 0 0-2 2zM4 21V5M8 7h8'),
  grid: '<rect x="4" y="4" width="7" height="7"/><rect x="13" y="4" width="7" height="7"/><rect x="4" y="13" width="7" height="7"/><rect x="13" y="13" width="7" height="7"/>',
  heading: P('M6 4v16M18 4v16M6 12h12'),
  font: P('M5 20L12 4l7 16M8 14h8'),
  size: P('M3 7V5h10v2M8 5v14M6 19h4M14 12v-1h7v1M17.5 11v8M16 19h3'),
  bullets: P('M10 6h10M10 12h10M10 18h10') + '<circle cx="5" cy="6" r="1"/><circle cx="5" cy="12" r="1"/><circle cx="5" cy="18" r="1"/>',
  numbered: P('M10 6h10M10 12h10M10 18h10M4 4.5l1.5-1V8M3.5 10.5a1.5 1.5 0 0 1 3 .5L3.5 14h3M3.5 16.5h3l-1.5 1.5a1.5 1.5 0 1 1-1.5 2'),
  checklist: P('M3 6l2 2 3-3M3 13l2 2 3-3M11 7h10M11 14h10M11 20h10'),
  kraft: P('M4 4h16v16H4zM4 9h16M9 4v5'),
  summary: P('M4 5h16M4 10h16M4 15h10M4 20h7'),
  print: P('M7 9V3h10v6M7 17H4V9h16v8h-3M7 14h10v7H7z'),
});

export const ICON_LABELS = Object.freeze({
  x: [trKey('Cancel'), trKey('Close'), trKey('Clear')],
  save: [trKey('Save'), trKey('Save search')],
  login: [trKey('Connect'), trKey('Save and connect'), trKey('Log in'), trKey('Log in with Google')],
  pencil: [trKey('Change'), trKey('Rename…'), trKey('Change…'), trKey('Batch')],
  trash: [trKey('Trash'), trKey('Empty Trash'), trKey('Delete selected…'), trKey('Remove')],
  sync: [trKey('Sync index now'), trKey('Sync')],
  search: [trKey('Search')],
  refresh: [trKey('Reindex everything'), trKey('Retry'), trKey('Refresh'), trKey('Check for updates'), trKey('Check again')],
  folder: [trKey('Open'), trKey('Local folder'), trKey('Choose folder'), trKey('Choose another folder…')],
  check: [trKey('OK'), trKey('Done'), trKey('Apply')],
  clock: [trKey('Later')],
  cloud: [trKey('iCloud'), trKey('My cloud (WebDAV)'), trKey('Google Drive')],
  server: [trKey('Your own server')],
  key: [trKey('Use recovery key'), trKey('Set password'), trKey('Show recovery key'), trKey('Enter vault password'), trKey('Check the key and use'), trKey('Change password'), trKey('Use password')],
  unlock: [trKey('Unlock'), trKey('Remove encryption'), trKey('Grant storage access')],
  lock: [trKey('Encrypt'), trKey('Lock now'), trKey('Move to an encrypted notebook')],
  text: [trKey('Text only'), trKey('Show as text')],
  code: [trKey('Syntax')],
  stop: [trKey('Stop')],
  play: [trKey('Start with an empty vault')],
  eye: [trKey('Show')],
  undo: [trKey('Restore'), trKey('Undo')],
  redo: [trKey('Redo')],
  tagMinus: [trKey('Remove tag…')],
  pause: [trKey('Pause')],
  next: [trKey('Next')],
  plus: [trKey('New note'), trKey('Create vault')],
  move: [trKey('Move to…'), trKey('Move the archive from the previous version')],
  merge: [trKey('Merge selected…')],
  menu: [trKey('Menu')],
  list: [trKey('Index attachments')],
  download: [trKey('Import'), trKey('Download the models and use'), trKey('Import ENEX files…')],
  folderIn: [trKey('Import folder')],
  page: [trKey('Full page'), trKey('Light page'), trKey('Dark page')],
  upload: [trKey('Export…'), trKey('Export results')],
  archive: [trKey('Export archive…')],
  shield: [trKey('Encrypt the vault'), trKey('Enable encryption')],
  twin: [trKey('Duplicates'), trKey('Similar notes')],
  copy: [trKey('Copy')],
  sparkles: [trKey('Auto tags'), trKey('Suggest tags')],
  tag: [trKey('Add tag…')],
  sun: [trKey('Light')],
  moon: [trKey('Dark')],
  kraft: [trKey('Kraft')],
  gear: [trKey('Settings')],
  builder: [trKey('Builder')],
  print: [trKey('Print'), trKey('Print…')],
  insert: [trKey('Insert')],
  more: [trKey('More')],
  summary: [trKey('Summary')],
  bullets: [trKey('•')],
  numbered: [trKey('1.')],
  checklist: [trKey('✓')],
  back: [trKey('Back')],
});

// Shown as the icon alone.
const ICON_ONLY = new Set(['•', '1.', '✓']);
const MARK = /^[✎✓⟳⚠]\s*/u;

export function iconElement(name) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', 'btn-icon');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  svg.innerHTML = Object.hasOwn(ICONS, name) ? ICONS[name] : '';
  return svg;
}

let labelMap = null;

export function iconForLabel(label) {
  if (!labelMap) {
    labelMap = new Map();
    for (const [icon, labels] of Object.entries(ICON_LABELS)) {
      for (const english of labels) {
        if (!labelMap.has(english)) labelMap.set(english, icon);
        const translated = tr(english);
        if (!labelMap.has(translated)) labelMap.set(translated, icon);
      }
    }
  }
  const text = String(label ?? '').trim();
  if (labelMap.has(text)) return labelMap.get(text);
  // "✓" alone is an icon-only label; otherwise a leading mark is not part of the name.
  const bare = text.replace(MARK, '');
  return (bare && labelMap.get(bare)) || null;
}

function isUnchanged(button) {
  const first = button.firstChild;
  if (!first || first.nodeName.toLowerCase() !== 'svg' || !first.classList?.contains('btn-icon')) return false;
  const nodes = button.childNodes;
  if (nodes.length === 1) return ICON_ONLY.has(button.dataset.iconFor);
  return nodes.length === 2 && nodes[1].nodeType === 1 && nodes[1].classList.contains('btn-label');
}

function undecorate(button) {
  button.classList.remove('has-icon');
  delete button.dataset.iconFor;
}

export function decorateButton(button) {
  if (!button || button.dataset.noicon !== undefined) return;
  const decorated = button.classList.contains('has-icon');
  if (decorated && isUnchanged(button)) return;
  const nodes = button.childNodes;
  if (!decorated && !(nodes.length === 1 && nodes[0].nodeType === 3)) return;
  const text = button.textContent.trim();
  const label = decorated && !text ? button.dataset.iconFor || '' : text;
  const icon = iconForLabel(label);
  if (!icon) {
    if (decorated) undecorate(button);
    return;
  }
  const svg = iconElement(icon);
  if (ICON_ONLY.has(label)) {
    button.replaceChildren(svg);
  } else {
    const span = document.createElement('span');
    span.className = 'btn-label';
    span.textContent = label.replace(MARK, '');
    button.replaceChildren(svg, span);
  }
  button.classList.add('has-icon');
  button.dataset.iconFor = label;
  button.setAttribute('aria-label', label);
  if (!button.hasAttribute('title') || button.dataset.autoTitle !== undefined) {
    button.title = label;
    button.dataset.autoTitle = '';
  }
}

function decorateWithin(node) {
  if (node.nodeType !== 1 || node.closest('.ProseMirror')) return;
  if (node.tagName === 'BUTTON') decorateButton(node);
  for (const button of node.querySelectorAll('button')) {
    if (!button.closest('.ProseMirror')) decorateButton(button);
  }
}

let observer = null;

export function startButtonIcons() {
  if (observer || !document.body) return;
  decorateWithin(document.body);
  observer = new MutationObserver((records) => {
    for (const record of records) {
      const target = record.target.nodeType === 1 ? record.target : record.target.parentElement;
      const button = target?.closest?.('button');
      if (button && !button.closest('.ProseMirror')) decorateButton(button);
      for (const node of record.addedNodes) decorateWithin(node);
    }
  });
  observer.observe(document.body, { childList: true, subtree: true, characterData: true });
}
