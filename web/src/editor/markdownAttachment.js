// A Markdown file attached to a note, read and edited under its card: "Text" shows it formatted in
// an editor of its own, "Markdown" as raw text. "Save" stores the text as a new attachment.
//
// Exports:
//   openMarkdownView(container, options) -> close()
//     options: {sha, name, readOnly, close(), openInApp(), save(text) -> Promise, toolbar}
//     toolbar (optional): the note's formatting bar, lent to the view's own editor:
//       {el, attach(editor), giveBack(editor)}: attach takes the editor (also when it was taken
//       before), giveBack returns the bar to the note's editor when it still serves this one
//   decodeText(bytes) -> string      BOMs, strict UTF-8, windows-1251, lenient UTF-8
//   readMarkdown(bytes) -> {text} | {tooLarge}   the size limit, then decodeText
//   docToMarkdownText(doc) -> string  our writer for the formatted text
//   MD_LIMIT                          2 MiB
import { Editor } from '@tiptap/core';
import { blobBytes } from '../document/blobBytes.js';
import * as api from '../core/api.js';
import { tr } from '../core/i18n.js';
import { confirmDialog, errText, h, isMobile, toast } from '../core/uiHelpers.js';
import { docExtensions } from '../document/schema.js';
import { textToNodes } from './textImport.js';

export const MD_LIMIT = 2097152;

export function decodeText(bytes) {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  if (b[0] === 0xef && b[1] === 0xbb && b[2] === 0xbf) return new TextDecoder('utf-8').decode(b.subarray(3));
  if (b[0] === 0xff && b[1] === 0xfe) return new TextDecoder('utf-16le').decode(b.subarray(2));
  if (b[0] === 0xfe && b[1] === 0xff) return new TextDecoder('utf-16be').decode(b.subarray(2));
  try {
    return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(b);
  } catch {
    // Not UTF-8: older Cyrillic files are most often windows-1251.
  }
  try {
    return new TextDecoder('windows-1251', { fatal: true }).decode(b);
  } catch {
    return new TextDecoder('utf-8', { ignoreBOM: true }).decode(b);
  }
}

// {text}, or {tooLarge: the message} for a file over the limit.
export function readMarkdown(bytes) {
  if (bytes.length > MD_LIMIT) return { tooLarge: tr('The file is large ({0} MB). Open it in another app.', (bytes.length / 1048576).toFixed(1)) };
  return { text: decodeText(bytes) };
}

// ---- Writing Markdown ----

function escapeText(text) {
  return text
    .replace(/[\\`*_[\]<>]/g, (c) => `\\${c}`)
    .replace(/^(\s*)(#{1,6}\s)/gm, '$1\\$2')
    .replace(/^(\s*)([-+]\s)/gm, '$1\\$2')
    .replace(/^(\s*)(\d+)([.)]\s)/gm, '$1$2\\$3')
    .replace(/^(\s*)>/gm, '$1\\>');
}

function codeSpan(text) {
  const fence = text.includes('`') ? '``' : '`';
  const pad = /^`|`$/.test(text) || (fence === '``' && (/^ /.test(text) || / $/.test(text))) ? ' ' : '';
  return `${fence}${pad}${text}${pad}${fence}`;
}

const escAttr = (text) => String(text).replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
const linkAddress = (href) => String(href ?? '').replace(/ /g, '%20').replace(/\(/g, '%28').replace(/\)/g, '%29');

// Wraps the text between its leading and trailing white space; white space alone stays bare.
function wrap(text, open, close) {
  const match = /^(\s*)([\s\S]*?)(\s*)$/.exec(text);
  if (!match[2]) return text;
  return `${match[1]}${open}${match[2]}${close}${match[3]}`;
}

function textWithMarks(node) {
  const marks = node.marks || [];
  const has = (type) => marks.find((m) => m.type === type);
  let text = has('code') ? codeSpan(node.text || '') : escapeText(node.text || '');
  if (has('bold')) text = wrap(text, '**', '**');
  if (has('italic')) text = wrap(text, '*', '*');
  if (has('strike')) text = wrap(text, '~~', '~~');
  const link = has('link');
  if (link) text = wrap(text, '[', `](${linkAddress(link.attrs?.href)})`);
  for (const mark of marks) {
    if (mark.type === 'underline') text = wrap(text, '<u>', '</u>');
    else if (mark.type === 'subscript') text = wrap(text, '<sub>', '</sub>');
    else if (mark.type === 'superscript') text = wrap(text, '<sup>', '</sup>');
    else if (mark.type === 'highlight') text = wrap(text, mark.attrs?.color ? `<mark data-color="${escAttr(mark.attrs.color)}">` : '<mark>', '</mark>');
    else if (mark.type === 'textStyle') {
      const style = [['color', 'color'], ['fontSize', 'font-size'], ['fontFamily', 'font-family']]
        .filter(([key]) => mark.attrs?.[key]).map(([key, prop]) => `${prop}: ${mark.attrs[key]}`).join('; ');
      if (style) text = wrap(text, `<span style="${escAttr(style)}">`, '</span>');
    }
  }
  return text;
}

function inline(nodes) {
  return (nodes || []).map((node) => {
    if (node.type === 'text') return textWithMarks(node);
    if (node.type === 'hardBreak') return '  \n';
    if (node.type === 'image') return `![${node.attrs?.alt || ''}](${node.attrs?.src || ''})`;
    return node.content ? inline(node.content) : escapeText(node.text || '');
  }).join('');
}

const indentRest = (text, pad) => text.split('\n').map((line, i) => (i && line ? pad + line : line)).join('\n');

function block(node) {
  switch (node.type) {
    case 'heading':
      return `${'#'.repeat(Math.min(6, node.attrs?.level || 1))} ${inline(node.content)}`;
    case 'paragraph': {
      const text = inline(node.content);
      return text.trim() ? text : '';
    }
    case 'codeBlock': {
      const code = (node.content || []).map((n) => n.text || '').join('');
      const fence = code.includes('```') ? '~~~~' : '```';
      return `${fence}${node.attrs?.language || ''}\n${code}\n${fence}`;
    }
    case 'blockquote':
      return (node.content || []).map(block).filter(Boolean).join('\n\n').split('\n').map((line) => (line ? `> ${line}` : '>')).join('\n');
    case 'horizontalRule':
      return '---';
    case 'bulletList':
    case 'orderedList': {
      const start = Number(node.attrs?.start ?? 1);
      return (node.content || []).map((item, i) => {
        const marker = node.type === 'bulletList' ? '- ' : `${start + i}. `;
        return marker + indentRest((item.content || []).map(block).filter(Boolean).join('\n'), ' '.repeat(marker.length));
      }).join('\n');
    }
    case 'taskList':
      return (node.content || []).map((item) => (item.attrs?.checked ? '- [x] ' : '- [ ] ') + indentRest((item.content || []).map(block).filter(Boolean).join('\n'), '  ')).join('\n');
    case 'table': {
      const rows = (node.content || []).map((row) => (row.content || []).map((cell) => (cell.content || []).map(block).join(' ').replace(/\n/g, ' ').replace(/\|/g, '\\|').trim()));
      if (!rows.length) return '';
      const width = Math.max(...rows.map((r) => r.length));
      const line = (cells) => `| ${[...cells, ...Array(width - cells.length).fill('')].join(' | ')} |`;
      return [line(rows[0]), `|${Array(width).fill('---').join('|')}|`, ...rows.slice(1).map(line)].join('\n');
    }
    default:
      if (!node.content) return escapeText(node.text || '');
      return node.content.some((c) => c.type === 'text' || c.type === 'hardBreak' || c.type === 'image') ? inline(node.content) : node.content.map(block).filter(Boolean).join('\n\n');
  }
}

export function docToMarkdownText(doc) {
  return `${(doc?.content || []).map(block).filter(Boolean).join('\n\n')}\n`;
}

// ---- The view ----

export function openMarkdownView(container, options) {
  const name = options.name || 'note.md';
  const readOnly = !!options.readOnly;
  const state = { saved: '', text: '', mode: 'rich', loaded: false, open: true, editor: null, changed: false };
  const unsaved = () => state.loaded && (state.changed || state.text !== state.saved);

  const modeButton = (label, mode) => h('button', { type: 'button', class: 'btn', 'data-mode': mode, onclick: () => setMode(mode) }, tr(label));
  const textButton = modeButton('Text', 'rich');
  const srcButton = readOnly ? null : modeButton('Markdown', 'src');
  const status = h('span', { class: 'pdfi-status' }, tr('Loading…'));
  const saveButton = readOnly ? null : h('button', { type: 'button', class: 'btn', disabled: '', onclick: () => save() }, tr('Save'));
  const bar = h('div', { class: 'pdfi-bar mdi-bar' },
    textButton, srcButton, h('span', { class: 'pdfi-spacer' }), status, saveButton,
    h('button', { type: 'button', class: 'btn secondary', onclick: () => options.openInApp() }, tr('Open in app…')),
    h('button', { type: 'button', class: 'btn secondary mdi-close', 'aria-label': tr('Close'), title: tr('Close'), onclick: () => askClose() }, '✕'));
  const body = h('div', { class: 'mdi-body' }, h('div', { class: 'mdi-msg' }, tr('Loading…')));
  container.classList.add('mdi');
  container.replaceChildren(bar, body);
  // The note's editor must not take presses meant for this view.
  container.addEventListener('mousedown', (event) => event.stopPropagation());

  function refresh() {
    for (const button of [textButton, srcButton]) if (button) button.classList.toggle('secondary', button.dataset.mode !== state.mode);
    if (!state.loaded) return;
    status.textContent = unsaved() ? tr('Unsaved changes') : '';
    if (saveButton) saveButton.disabled = !unsaved();
  }

  // The formatting bar serves the view's editor from the moment it takes the focus; focus that
  // moves to the bar itself (or to nothing) keeps it here, focus anywhere else in the page (the
  // note's text above all) takes it back. On phones, where the view fills the screen, the bar
  // moves into the view while the formatted text is shown.
  const toolbar = options.toolbar || null;
  let toolbarPlace = null;
  let focusAway = null;
  function lendToolbar(editor) {
    if (!toolbar) return;
    editor.on('focus', () => {
      toolbar.attach(editor);
      if (focusAway) return;
      focusAway = (event) => {
        if (container.contains(event.target) || (toolbar.el && toolbar.el.contains(event.target))) return;
        stopFocusWatch();
        toolbar.giveBack(editor);
      };
      document.addEventListener('focusin', focusAway, true);
    });
    if (isMobile() && toolbar.el && !toolbarPlace) {
      toolbarPlace = { parent: toolbar.el.parentNode, next: toolbar.el.nextSibling };
      container.insertBefore(toolbar.el, body);
    }
  }
  function stopFocusWatch() {
    if (focusAway) document.removeEventListener('focusin', focusAway, true);
    focusAway = null;
  }
  function takeBackToolbar(editor) {
    if (!toolbar) return;
    stopFocusWatch();
    toolbar.giveBack(editor);
    if (!toolbarPlace) return;
    const { parent, next } = toolbarPlace;
    toolbarPlace = null;
    if (parent) parent.insertBefore(toolbar.el, next && next.parentNode === parent ? next : null);
    else toolbar.el.remove();
  }

  function takeDownEditor() {
    if (!state.editor) return;
    if (state.changed) state.text = docToMarkdownText(state.editor.getJSON());
    takeBackToolbar(state.editor);
    state.editor.destroy();
    state.editor = null;
    state.changed = false;
  }

  function show() {
    if (!state.open || !state.loaded) return;
    takeDownEditor();
    if (state.mode === 'src') {
      const area = h('textarea', { class: 'field mdi-src', spellcheck: 'false', autocapitalize: 'off', autocomplete: 'off', autocorrect: 'off' });
      area.value = state.text;
      area.addEventListener('input', () => {
        state.text = area.value;
        refresh();
      });
      body.replaceChildren(area);
      if (window.innerWidth > 899) area.focus();
    } else {
      const host = h('div', { class: 'mdi-rich' });
      body.replaceChildren(host);
      try {
        state.editor = new Editor({
          element: host,
          extensions: docExtensions(),
          content: { type: 'doc', content: textToNodes(state.text, name, false) },
          editable: !readOnly,
          editorProps: {
            attributes: { class: 'note-content', spellcheck: 'false' },
            handleClickOn: () => false,
            handleDOMEvents: { click: (view, event) => linkClick(view, event) },
          },
          onUpdate: () => {
            state.changed = true;
            refresh();
          },
        });
        state.changed = false;
        lendToolbar(state.editor);
      } catch (error) {
        body.replaceChildren(h('div', { class: 'mdi-msg err' }, tr('The file could not be shown: {0}', errText(error))));
      }
    }
    refresh();
  }

  function linkClick(view, event) {
    const anchor = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!anchor) return false;
    event.preventDefault();
    const href = anchor.getAttribute('href') || '';
    if (!/^https?:/i.test(href)) return true;
    if (view.editable && !(event.ctrlKey || event.metaKey)) return true;
    Promise.resolve().then(() => api.openUrl(href)).catch((error) => toast(errText(error), 'err'));
    return true;
  }

  function setMode(mode) {
    if (mode === state.mode) return;
    if (state.editor && state.changed) state.text = docToMarkdownText(state.editor.getJSON());
    state.mode = mode;
    show();
  }

  async function save() {
    if (!unsaved()) return;
    saveButton.disabled = true;
    status.textContent = tr('Saving…');
    try {
      if (state.editor && state.changed) state.text = docToMarkdownText(state.editor.getJSON());
      if (!state.open) throw new Error(tr('The file was closed; nothing was saved'));
      await options.save(state.text);
      state.saved = state.text;
      state.changed = false;
      toast(tr('✓ File saved'));
    } catch (error) {
      toast(tr('Saving failed: {0}', errText(error)), 'err');
      if (state.editor) state.changed = true;
    }
    if (state.open) refresh();
  }

  async function askClose() {
    if (unsaved() && !(await confirmDialog(tr('Unsaved changes'), [tr('The changes to this file are not saved. Close without saving?')], tr('Close without saving')))) return;
    options.close();
  }

  (async () => {
    try {
      const read = readMarkdown(await blobBytes(options.sha));
      if (!state.open) return;
      if (read.tooLarge) {
        body.replaceChildren(h('div', { class: 'mdi-msg' }, read.tooLarge));
        status.textContent = '';
        return;
      }
      state.saved = read.text;
      state.text = state.saved;
      state.loaded = true;
      show();
    } catch (error) {
      if (!state.open) return;
      body.replaceChildren(h('div', { class: 'mdi-msg err' }, tr('The file could not be read: {0}', errText(error))));
      status.textContent = '';
    }
  })();

  refresh();
  return function close() {
    if (!state.open) return;
    state.open = false;
    if (state.editor) {
      takeBackToolbar(state.editor);
      state.editor.destroy();
    }
    state.editor = null;
    container.classList.remove('mdi');
    container.replaceChildren();
  };
}
