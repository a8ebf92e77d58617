// Find in note: the bar above the text, the folded text index of a document, the matches and the
// decorations that draw them near the visible part of the text.
//
// Exports:
//   buildFindIndex(doc)     {text, blocks: [{offset, pos}]}: the text blocks joined by line feeds,
//                           a line break as a line feed and any other inline node as U+FFFC
//                           repeated over the positions it occupies; folded with the text fold
//   indexPosition(index, offset)   the document position of an offset of the index text
//   findMatches(index, query)      [{from, to}] non-overlapping, left to right; [] for an empty
//                           query or one holding a line feed
//   decoratedRange(matches, first, last, current)  the indexes [start, end) of the matches to draw
//   createFindInNote({editor: () => editor, area, onClose}) -> {bar, extension, open(), show(text),
//                           has(text), refresh(keepPlace), recenter(), close(), isOpen(), state}
import { Extension } from '@tiptap/core';
import { Plugin, PluginKey } from '@tiptap/pm/state';
import { Decoration, DecorationSet } from '@tiptap/pm/view';
import { foldDiacritics } from '../core/tagMatch.js';
import { tr } from '../core/i18n.js';
import { fmtCount, h, isMobile } from '../core/uiHelpers.js';

const OBJECT = '\uFFFC';
const INPUT_WAIT = 120;
const SCROLL_WAIT = 80;
const BEFORE = 3000;
const AFTER = 3400;
export const DRAW_LIMIT = 1999;
const READING_OFFSET = 12;

export function buildFindIndex(doc) {
  const parts = [];
  const blocks = [];
  let offset = 0;
  doc.descendants((node, pos) => {
    if (!node.isTextblock) return true;
    if (blocks.length) {
      parts.push('\n');
      offset += 1;
    }
    blocks.push({ offset, pos: pos + 1 });
    let line = '';
    node.forEach((child) => {
      if (child.isText) line += child.text;
      else if (child.type.name === 'hardBreak') line += '\n';
      else line += OBJECT.repeat(child.nodeSize);
    });
    parts.push(line);
    offset += line.length;
    return false;
  });
  return { text: foldDiacritics(parts.join('')), blocks };
}

export function indexPosition(index, offset) {
  const { blocks } = index;
  let lo = 0;
  let hi = blocks.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (blocks[mid].offset <= offset) lo = mid;
    else hi = mid - 1;
  }
  const block = blocks[lo];
  return block ? block.pos + (offset - block.offset) : 0;
}

export function foldQuery(query) {
  return foldDiacritics(String(query ?? '').normalize('NFC'));
}

export function findMatches(index, query) {
  const needle = foldQuery(query);
  if (!needle || needle.includes('\n')) return [];
  const matches = [];
  let at = index.text.indexOf(needle);
  while (at >= 0) {
    const from = indexPosition(index, at);
    matches.push({ from, to: from + needle.length });
    at = index.text.indexOf(needle, at + needle.length);
  }
  return matches;
}

function firstAtOrAfter(matches, pos) {
  let lo = 0;
  let hi = matches.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (matches[mid].from < pos) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// Matches from 3000 positions before the first visible one to 3400 after the last; more than the
// limit gives a window of that many consecutive matches centred on the visible part.
export function decoratedRange(matches, first, last) {
  const start = firstAtOrAfter(matches, first - BEFORE);
  const end = firstAtOrAfter(matches, last + AFTER + 1);
  if (end - start <= DRAW_LIMIT) return [start, end];
  const centre = firstAtOrAfter(matches, Math.round((first + last) / 2));
  let from = Math.max(0, centre - Math.floor(DRAW_LIMIT / 2));
  from = Math.min(from, Math.max(0, matches.length - DRAW_LIMIT));
  return [from, Math.min(matches.length, from + DRAW_LIMIT)];
}

const findKey = new PluginKey('findInNote');

export function createFindInNote({ editor: editorOf, area, onClose } = {}) {
  const state = {
    open: false,
    matches: [],
    current: -1,
    reading: 0,
    index: null,
    indexDoc: null,
    drawn: null, // {first, last} of the decorated window, in positions
    inputTimer: null,
    scrollTimer: null,
    pending: false,
  };
  const hasIndexes = new WeakMap();

  const field = h('input', { type: 'search', class: 'find-field', placeholder: tr('Find in note'), spellcheck: false, 'aria-label': tr('Find in note') });
  const count = h('span', { class: 'find-count', role: 'status' });
  const prev = h('button', { type: 'button', class: 'btn secondary find-prev', title: tr('Previous match (⇧Enter)'), 'data-noicon': '', onclick: () => move(-1) }, '↑');
  const next = h('button', { type: 'button', class: 'btn secondary find-next', title: tr('Next match (Enter)'), 'data-noicon': '', onclick: () => move(1) }, '↓');
  const closeButton = h('button', { type: 'button', class: 'btn secondary find-close', title: tr('Close (Esc)'), 'data-noicon': '', onclick: () => close() }, '✕');
  const bar = h('div', { class: 'find-bar', hidden: true }, field, count, prev, next, closeButton);

  const currentEditor = () => {
    const editor = editorOf ? editorOf() : null;
    return editor && !editor.isDestroyed ? editor : null;
  };

  function indexOf(editor) {
    if (state.index && state.indexDoc === editor.state.doc) return state.index;
    state.index = buildFindIndex(editor.state.doc);
    state.indexDoc = editor.state.doc;
    return state.index;
  }

  // The document position 12 pixels below the top of the visible text; 0 when not scrolled.
  function readingPosition(editor) {
    if (!area || area.scrollTop <= 0) return 0;
    try {
      const box = area.getBoundingClientRect();
      const dom = editor.view.dom.getBoundingClientRect();
      const found = editor.view.posAtCoords({ left: dom.left + Math.min(40, dom.width / 2), top: box.top + READING_OFFSET });
      return found ? found.pos : 0;
    } catch {
      return 0;
    }
  }

  function visibleRange(editor) {
    const size = editor.state.doc.content.size;
    if (!area) return { first: 0, last: size };
    try {
      const box = area.getBoundingClientRect();
      if (!(box.height > 0)) return { first: 0, last: size };
      const dom = editor.view.dom.getBoundingClientRect();
      const left = dom.left + Math.min(40, dom.width / 2);
      const top = editor.view.posAtCoords({ left, top: Math.max(box.top, dom.top) + 1 });
      const bottom = editor.view.posAtCoords({ left, top: Math.min(box.bottom, dom.bottom) - 1 });
      return { first: top ? top.pos : 0, last: bottom ? bottom.pos : size };
    } catch {
      return { first: 0, last: size };
    }
  }

  function drawWindow(editor) {
    if (!state.matches.length) {
      state.drawn = null;
      return { list: [], current: null };
    }
    const { first, last } = visibleRange(editor);
    const [start, end] = decoratedRange(state.matches, first, last);
    state.drawn = { first: start < end ? state.matches[start].from : first, last: start < end ? state.matches[end - 1].to : last, start, end };
    return { start, end };
  }

  function decorations(doc) {
    if (!state.open || !state.matches.length || !state.drawn) return DecorationSet.empty;
    const size = doc.content.size;
    const list = [];
    const { start, end } = state.drawn;
    const add = (i, cls) => {
      const match = state.matches[i];
      if (match && match.to <= size) list.push(Decoration.inline(match.from, match.to, { class: cls }));
    };
    for (let i = start; i < end; i++) add(i, i === state.current ? 'find-hit find-current' : 'find-hit');
    if (state.current >= 0 && (state.current < start || state.current >= end)) add(state.current, 'find-hit find-current');
    return DecorationSet.create(doc, list);
  }

  function redraw(editor) {
    if (!editor) return;
    drawWindow(editor);
    editor.view.dispatch(editor.state.tr.setMeta(findKey, { redraw: true }).setMeta('addToHistory', false));
  }

  function showCount() {
    const total = state.matches.length;
    const query = field.value;
    count.classList.toggle('none', !!query && total === 0);
    if (!query) count.textContent = '';
    else if (!total) count.textContent = tr('No matches');
    else count.textContent = tr('{0} of {1}', fmtCount(state.current + 1), fmtCount(total));
    prev.disabled = total < 2;
    next.disabled = total < 2;
  }

  function scrollToCurrent(editor) {
    const match = state.matches[state.current];
    if (!match || !area) return false;
    try {
      const coords = editor.view.coordsAtPos(match.from);
      const box = area.getBoundingClientRect();
      const middle = (coords.top + coords.bottom) / 2;
      area.scrollTop += middle - (box.top + box.height / 2);
    } catch {
      return false;
    }
    return true;
  }

  function search() {
    clearTimeout(state.inputTimer);
    state.inputTimer = null;
    state.pending = false;
    const editor = currentEditor();
    if (!editor) return;
    const index = indexOf(editor);
    state.matches = findMatches(index, field.value);
    state.current = state.matches.length ? firstAtOrAfter(state.matches, state.reading) : -1;
    if (state.current >= state.matches.length) state.current = 0;
    showCount();
    if (state.current >= 0) scrollToCurrent(editor);
    redraw(editor);
  }

  function move(step) {
    if (state.pending) {
      search();
      return;
    }
    const total = state.matches.length;
    if (!total) return;
    state.current = (state.current + step + total) % total;
    state.reading = state.matches[state.current].from;
    showCount();
    const editor = currentEditor();
    if (!editor) return;
    scrollToCurrent(editor);
    redraw(editor);
  }

  function searchSoon() {
    state.pending = true;
    clearTimeout(state.inputTimer);
    state.inputTimer = setTimeout(search, INPUT_WAIT);
  }

  field.addEventListener('input', searchSoon);
  field.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.isComposing) {
      event.preventDefault();
      if (state.pending) search();
      else move(event.shiftKey ? -1 : 1);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      close(true);
    }
  });

  if (area) {
    area.addEventListener('scroll', () => {
      if (!state.open || !state.matches.length) return;
      clearTimeout(state.scrollTimer);
      state.scrollTimer = setTimeout(() => {
        const editor = currentEditor();
        if (!editor || !state.drawn) return;
        const { first, last } = visibleRange(editor);
        if (first < state.drawn.first - BEFORE || last > state.drawn.last + AFTER || first > state.drawn.last || last < state.drawn.first) redraw(editor);
      }, SCROLL_WAIT);
    }, { passive: true });
  }

  function open() {
    const editor = currentEditor();
    bar.hidden = false;
    state.open = true;
    state.reading = editor ? readingPosition(editor) : 0;
    state.index = null;
    if (editor) indexOf(editor);
    if (field.value) search();
    else showCount();
    field.focus();
    field.select();
  }

  function show(text) {
    bar.hidden = false;
    state.open = true;
    state.reading = 0;
    state.index = null;
    field.value = String(text ?? '');
    search();
  }

  function has(text) {
    const editor = currentEditor();
    if (!editor) return false;
    const needle = foldQuery(text);
    if (!needle || needle.includes('\n')) return false;
    let entry = hasIndexes.get(editor);
    if (!entry || entry.doc !== editor.state.doc) {
      entry = { doc: editor.state.doc, index: buildFindIndex(editor.state.doc) };
      hasIndexes.set(editor, entry);
    }
    return entry.index.text.includes(needle);
  }

  // Another document in the editor (a note opened while the bar shows): search it again, from its
  // start or, for the same note opened again, from the current match's place.
  function refresh(keepPlace = false) {
    if (!state.open) return;
    state.index = null;
    if (!keepPlace) state.reading = 0;
    if (field.value) search();
    else showCount();
  }

  function recenter() {
    const editor = currentEditor();
    if (!editor || !state.open || state.current < 0) return false;
    const moved = scrollToCurrent(editor);
    redraw(editor);
    return moved;
  }

  function close(byEscape = false) {
    const hadFocus = bar.contains(document.activeElement);
    clearTimeout(state.inputTimer);
    clearTimeout(state.scrollTimer);
    state.pending = false;
    bar.hidden = true;
    const wasOpen = state.open;
    state.open = false;
    state.matches = [];
    state.current = -1;
    state.drawn = null;
    count.textContent = '';
    const editor = currentEditor();
    if (wasOpen && editor) editor.view.dispatch(editor.state.tr.setMeta(findKey, { redraw: true }).setMeta('addToHistory', false));
    if (hadFocus) {
      if (byEscape && editor && editor.isEditable && !isMobile()) editor.commands.focus(undefined, { scrollIntoView: false });
      else if (document.activeElement && bar.contains(document.activeElement)) document.activeElement.blur();
    }
    if (wasOpen && onClose) onClose();
  }

  // The document changed: the index is dropped and, while the bar shows a query, the search runs
  // again a moment later; until then the decorations move with the change.
  function docChanged() {
    state.index = null;
    if (state.open && field.value) searchSoon();
  }

  const extension = Extension.create({
    name: 'findInNote',
    addProseMirrorPlugins() {
      return [new Plugin({
        key: findKey,
        state: {
          init: () => DecorationSet.empty,
          apply: (tr, set, oldState, newState) => {
            if (tr.getMeta(findKey)) return decorations(newState.doc);
            if (tr.docChanged) {
              docChanged();
              return set.map(tr.mapping, tr.doc);
            }
            return set;
          },
        },
        props: {
          decorations: (editorState) => findKey.getState(editorState),
          handleKeyDown: (view, event) => {
            if (event.key === 'Escape' && state.open) {
              close(true);
              return true;
            }
            return false;
          },
        },
      })];
    },
  });

  return { bar, field, extension, open, show, has, refresh, recenter, close, isOpen: () => state.open, state };
}
