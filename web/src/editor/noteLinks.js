// Links between notes: the "[[" picker, pasted link lines and dropped note cards that become
// links and the "Linked from" strip under the text. The link address, the table of contents and the
// source address on the clipboard, which the note cards' menu uses too, are links/linkNotes.js.
//
// Exports:
//   INTERNAL_LINE_RE, isInternalLinkLine(line), linkLineIds(text)   the pasted-line rule: ids of a
//                         text whose every non-empty line is an internal link, else null
//   createNoteLinks({noteId: () => id, commands}) -> {extension, insertLinks(editor, ids, pos),
//                         openPicker(editor, pos), closePicker(), pickerOpen()}
//   createLinkedFrom({commands}) -> {el, load(noteId), clear()}
import { Extension } from '@tiptap/core';
import { Plugin, PluginKey } from '@tiptap/pm/state';
import { NOTE_DRAG_TYPE, publish } from '../core/appContext.js';
import { tr } from '../core/i18n.js';
import { errText, h } from '../core/uiHelpers.js';
import { defaultCommands, linkedText, titleOf } from '../links/linkNotes.js';

export const INTERNAL_LINE_RE = /^t4vlen:\/\/note\/([0-9a-z-]{8,})\s*$/i;
const PICKER_LIMIT = 12;
const LINKED_SHOWN = 30;

export function isInternalLinkLine(line) {
  return INTERNAL_LINE_RE.test(String(line ?? '').trim());
}

export function linkLineIds(text) {
  const lines = String(text ?? '').split(/\r?\n|\r/).map((line) => line.trim()).filter(Boolean);
  if (!lines.length) return null;
  const ids = [];
  for (const line of lines) {
    const match = INTERNAL_LINE_RE.exec(line);
    if (!match) return null;
    ids.push(match[1]);
  }
  return ids;
}

function linkContent(entries) {
  if (entries.length === 1) return [linkedText(entries[0].title, entries[0].id)];
  return [{
    type: 'bulletList',
    content: entries.map((entry) => ({ type: 'listItem', content: [{ type: 'paragraph', content: [linkedText(entry.title, entry.id)] }] })),
  }];
}

const pickerKey = new PluginKey('noteLinks');

export function createNoteLinks({ noteId = () => null, commands: given } = {}) {
  const commands = { ...defaultCommands(), ...(given || {}) };
  let picker = null; // {el, field, list, editor, pos, rows, choice, ticket}
  let ticket = 0;

  async function insertLinks(editor, ids, pos) {
    const own = noteId();
    const wanted = [...new Set(ids)].filter((id) => id && id !== own);
    if (!wanted.length || !editor || editor.isDestroyed || !editor.isEditable) return false;
    const entries = [];
    for (const id of wanted) entries.push({ id, title: await titleOf(id, commands) });
    if (editor.isDestroyed || !editor.isEditable) return false;
    const at = Math.max(0, Math.min(pos ?? editor.state.selection.from, editor.state.doc.content.size));
    const content = linkContent(entries);
    const chain = editor.chain().focus();
    if (pos == null) chain.insertContent(content);
    else chain.insertContentAt(at, content);
    chain.scrollIntoView().run();
    return true;
  }

  // ---- The picker ----

  function closePicker(refocus = false) {
    if (!picker) return;
    const { el, editor } = picker;
    picker = null;
    el.remove();
    document.removeEventListener('pointerdown', outside, true);
    if (refocus && editor && !editor.isDestroyed) editor.commands.focus(undefined, { scrollIntoView: false });
  }

  function outside(event) {
    if (picker && !picker.el.contains(event.target)) closePicker();
  }

  function drawRows(rows, message) {
    if (!picker) return;
    picker.rows = rows;
    picker.choice = rows.length ? 0 : -1;
    if (message != null) {
      picker.list.replaceChildren(h('div', { class: 'link-picker-empty' }, message));
      return;
    }
    picker.list.replaceChildren(...rows.map((row, i) => h('div', {
      class: `link-picker-row${i === 0 ? ' chosen' : ''}`, role: 'option', 'data-id': row.id,
      onmousedown: (event) => event.preventDefault(),
      onclick: () => take(i),
    }, row.title || tr('Untitled'))));
  }

  function markChoice() {
    if (!picker) return;
    [...picker.list.children].forEach((row, i) => row.classList.toggle('chosen', i === picker.choice));
    picker.list.children[picker.choice]?.scrollIntoView?.({ block: 'nearest' });
  }

  async function lookUp() {
    if (!picker) return;
    const mine = ++ticket;
    const q = picker.field.value;
    try {
      const answer = await commands.notesByTitle(q, PICKER_LIMIT);
      if (mine !== ticket || !picker) return;
      const own = noteId();
      const rows = (Array.isArray(answer) ? answer : []).filter((row) => row && row.id && row.id !== own);
      drawRows(rows, rows.length ? null : tr('No note with that title'));
    } catch (error) {
      if (mine !== ticket || !picker) return;
      drawRows([], errText(error));
    }
  }

  async function take(i) {
    if (!picker) return;
    const row = picker.rows[i];
    if (!row) return;
    const { editor, pos } = picker;
    closePicker();
    if (!editor || editor.isDestroyed || !editor.isEditable) return;
    const title = (row.title || '').trim() || tr('Untitled');
    const size = editor.state.doc.content.size;
    const at = Math.min(pos, size);
    const brackets = at + 2 <= size && editor.state.doc.textBetween(at, at + 2, '', '') === '[[';
    const chain = editor.chain().focus();
    if (brackets) chain.insertContentAt({ from: at, to: at + 2 }, linkedText(title, row.id));
    else chain.insertContentAt(at, linkedText(title, row.id));
    chain.run();
  }

  function openPicker(editor, pos) {
    closePicker();
    const field = h('input', { type: 'text', class: 'field link-picker-field', placeholder: tr('Link to note: type a title…'), spellcheck: false });
    const list = h('div', { class: 'link-picker-list', role: 'listbox' });
    const el = h('div', { class: 'link-picker' }, field, list);
    picker = { el, field, list, editor, pos, rows: [], choice: -1 };
    let left = 8;
    let top = 8;
    try {
      const coords = editor.view.coordsAtPos(pos);
      left = coords.left;
      top = coords.bottom + 4;
    } catch {
      // Without layout the picker opens at the corner.
    }
    el.style.left = `${Math.round(Math.max(8, Math.min(left, window.innerWidth - 380)))}px`;
    el.style.top = `${Math.round(Math.max(0, Math.min(top, window.innerHeight - 320)))}px`;
    document.body.append(el);
    field.addEventListener('input', lookUp);
    field.addEventListener('keydown', (event) => {
      if (!picker) return;
      if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
        event.preventDefault();
        const total = picker.rows.length;
        if (!total) return;
        picker.choice = (picker.choice + (event.key === 'ArrowDown' ? 1 : -1) + total) % total;
        markChoice();
      } else if (event.key === 'Enter' && !event.isComposing) {
        event.preventDefault();
        take(picker.choice);
      } else if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        closePicker(true);
      }
    });
    document.addEventListener('pointerdown', outside, true);
    field.focus();
    lookUp();
  }

  const extension = Extension.create({
    name: 'noteLinks',
    addProseMirrorPlugins() {
      const editor = this.editor;
      return [new Plugin({
        key: pickerKey,
        props: {
          handleTextInput: (view, from, to, text) => {
            if (text !== '[' || from < 1) return false;
            const before = view.state.doc.textBetween(from - 1, from, '', '');
            if (before !== '[') return false;
            // The second bracket is typed as usual; the picker opens after it lands.
            setTimeout(() => {
              if (!editor.isDestroyed && editor.isEditable) openPicker(editor, from - 1);
            }, 0);
            return false;
          },
          handlePaste: (view, event) => {
            const text = event.clipboardData ? event.clipboardData.getData('text/plain') : '';
            const ids = linkLineIds(text);
            if (!ids) return false;
            event.preventDefault();
            const { from, to } = view.state.selection;
            if (from !== to) view.dispatch(view.state.tr.deleteSelection());
            insertLinks(editor, ids, null);
            return true;
          },
          handleDrop: (view, event) => {
            const data = event.dataTransfer;
            if (!data || ![...(data.types || [])].includes(NOTE_DRAG_TYPE)) return false;
            event.preventDefault();
            let ids = [];
            try {
              const parsed = JSON.parse(data.getData(NOTE_DRAG_TYPE) || '[]');
              ids = Array.isArray(parsed) ? parsed.filter((id) => typeof id === 'string') : [];
            } catch {
              ids = [];
            }
            const found = view.posAtCoords({ left: event.clientX, top: event.clientY });
            insertLinks(editor, ids, found ? found.pos : null);
            return true;
          },
        },
      })];
    },
    onDestroy() {
      if (picker && picker.editor === this.editor) closePicker();
    },
  });

  return { extension, insertLinks, openPicker, closePicker, pickerOpen: () => !!picker, take: (i) => take(i) };
}

export function createLinkedFrom({ commands: given } = {}) {
  const commands = { ...defaultCommands(), ...(given || {}) };
  const label = h('span', { class: 'linked-from-label' }, tr('Linked from'));
  const list = h('span', { class: 'linked-from-list' });
  const el = h('div', { class: 'linked-from', hidden: true }, label, list);
  let ticket = 0;

  function clear() {
    ticket += 1;
    el.hidden = true;
    list.replaceChildren();
  }

  async function load(noteId) {
    const mine = ++ticket;
    el.hidden = true;
    list.replaceChildren();
    if (!noteId) return;
    let answer;
    try {
      answer = await commands.noteBacklinks(noteId);
    } catch {
      return;
    }
    if (mine !== ticket) return;
    const entries = Array.isArray(answer) ? answer.filter((entry) => entry && entry.id) : [];
    if (!entries.length) return;
    const buttons = entries.slice(0, LINKED_SHOWN).map((entry) => h('button', {
      type: 'button', class: 'linked-from-note', title: tr('Open'), 'data-id': entry.id, 'data-noicon': '',
      onclick: () => publish('open', entry.id),
    }, (entry.title || '').trim() || tr('Untitled')));
    list.replaceChildren(...buttons);
    if (entries.length > LINKED_SHOWN) list.append(h('span', { class: 'linked-from-more' }, `+${entries.length - LINKED_SHOWN}`));
    el.hidden = false;
  }

  return { el, load, clear };
}
