// The formatting bar above the note text: the Insert and More menus, undo and redo, the format
// painter, paragraph style, font family and size, text colour, bold, italic, underline, three
// highlight slots with a sticky painting mode, the lists and Delete. The pane builds one bar for
// the window and attaches it to each editor it creates.
//
// Exports:
//   createEditorToolbar(host, providers) -> toolbar
//     providers: {isSecure(): bool, insertItems(): [{label, run}], askLink(): void,
//                 openBatch(), openSummary(), lookOf(element)}
//     toolbar: {el, attach(editor, readOnly, md), use(editor, readOnly, md), setReadOnly(on),
//               copyStyle(), pasteStyle(), escape(event): bool, refresh(), state, popups}
//   linkPrompt(editor, ask = askText)   the "Link…" prompt on the editor's selection
//
// The bar refreshes at most once per animation frame after a change of the editor. Escape is
// caught on the window before anything else: an open pop-up closes, else a running painter stops,
// else a sticky highlight ends.
import { publish, subscribe } from '../core/appContext.js';
import { tr, trKey } from '../core/i18n.js';
import { iconElement } from '../core/buttonIcons.js';
import { symbol } from '../core/symbols.js';
import { askText, h, isMobile, toast } from '../core/uiHelpers.js';
import { secureFeatureOffered } from '../locks/secureViews.js';
import { isUnsafeLinkTarget } from '../document/schema.js';
import { createPopups } from './toolbarPopup.js';
import {
  FONT_FAMILIES, FONT_SIZES, HIGHLIGHTS, PARAGRAPH_STYLES, TEXT_COLORS,
  copyStyleOf, highlightColor, loadSlots, pasteStyleOn, saveSlots,
} from './toolbarStyle.js';

const SETTLE_MS = 180;
const HOLD_MS = 2000;
const HOLD_SLOP = 10;
const STICKY_CLICK_MS = 400;
const SHEET_WIDTH = 899;

// Escape ends a sticky highlight only when nothing else on the page is the user's focus.
const BUSY_SELECTOR = '.modal-overlay, .settings-overlay, .builder-panel, .ctx-menu, .image-viewer, .shortcut-sheet, .find-bar:not([hidden])';

const SLOT_TITLE_MOUSE = trKey('Highlight {0}: click paints the selection. Click with nothing selected to keep it on: every selection is painted until you click the button again or press Escape. Holding the mouse button for 2 seconds does the same; right-click for colors');
const SLOT_TITLE_TOUCH = trKey('Highlight {0}: tap paints the selection. Tap with nothing selected to keep it on: every selection is painted until you tap again. Hold for colors');

const coarsePointer = () => typeof matchMedia === 'function' && matchMedia('(pointer: coarse)').matches;
const unquoted = (family) => String(family).split(',')[0].trim().replace(/^['"]|['"]$/g, '');

export async function linkPrompt(editor, ask = askText) {
  if (!editor || !editor.isEditable) return;
  const { from, to, empty } = editor.state.selection;
  const current = editor.getAttributes('link').href;
  const answer = await ask(tr('Link'), current || 'https://', 'https://', { allowEmpty: true });
  if (editor.isDestroyed) return;
  const chain = () => editor.chain().focus().setTextSelection({ from, to });
  if (answer == null) {
    chain().run();
    return;
  }
  const address = answer.trim();
  if (address === '' || address === 'https://') {
    chain().extendMarkRange('link').unsetLink().run();
    return;
  }
  // An address that would run code when clicked never becomes a link.
  if (isUnsafeLinkTarget(address)) {
    chain().run();
    toast(tr('This address cannot be a link'), 'err');
    return;
  }
  if (empty) {
    chain().insertContent({ type: 'text', text: address, marks: [{ type: 'link', attrs: { href: address } }] }).run();
  } else {
    chain().setLink({ href: address }).run();
  }
}

export function createEditorToolbar(host, providers = {}) {
  const popups = createPopups();
  const frame = (fn) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(fn) : setTimeout(fn, 16));
  const state = {
    editor: null,
    readOnly: true,
    md: false,
    sticky: null,
    painter: 'off',
    painterClickAt: 0,
    painterSel: null,
    copied: null,
    slots: loadSlots(),
    refreshQueued: false,
    settleTimer: null,
    pointerDown: false,
  };
  const attached = new WeakSet();

  const button = (cls, text, title, onclick, extra = {}) => h('button', {
    type: 'button', class: `tb-btn tb-${cls}`, title: title ? tr(title) : null, onclick, ...extra,
  }, text);
  const select = (cls, title, options, onchange) => {
    const el = h('select', { class: `tb-select tb-${cls}`, title: tr(title), 'aria-label': tr(title) },
      ...options.map((o) => h('option', { value: o.value }, o.label)));
    el.addEventListener('change', () => onchange(el.value));
    return el;
  };
  const sep = () => h('span', { class: 'tb-sep', 'aria-hidden': 'true' });
  const run = (fn) => {
    const editor = state.editor;
    if (!editor || editor.isDestroyed || state.readOnly) return;
    fn(editor.chain().focus()).run();
  };

  const insert = button('insert', tr('Insert'), trKey('Insert'), (event) => openInsertMenu(event.currentTarget));
  const batch = button('batch', tr('Edit text'), trKey('Edit text: replace or delete a phrase, delete lines, cut everything above a line, add to each line'), () => {
    if (providers.openBatch) providers.openBatch();
    else publish('aiEdit');
  });
  const summary = button('summary', tr('Summary'), trKey('A short summary of this note, written by the model from Settings → AI'), () => {
    if (providers.isSecure && providers.isSecure() && !secureFeatureOffered('summary')) toast(tr('Not available in encrypted notebooks'));
    else if (providers.openSummary) providers.openSummary();
  });
  const undo = button('undo', iconElement('undo'), trKey('Undo (⌘Z)'), () => run((c) => c.undo()));
  const redo = button('redo', iconElement('redo'), trKey('Redo (⇧⌘Z)'), () => run((c) => c.redo()));
  const painter = button('painter', symbol('textformat'), trKey('Format Painter: copies the formatting of the text at the cursor; select text to apply it. Double-click to keep it on, Esc to stop'), () => painterClick());
  const paragraph = select('paragraph', trKey('Paragraph style'), PARAGRAPH_STYLES.map((s) => ({ value: s.value, label: tr(s.label) })), (value) => {
    run((c) => (value === '0' ? c.setParagraph() : c.setHeading({ level: Number(value) })));
  });
  const family = select('family', trKey('Font family'), FONT_FAMILIES.map((f) => ({ value: f.value, label: tr(f.label) })), (value) => {
    run((c) => (value ? c.setFontFamily(value) : c.unsetFontFamily()));
  });
  const size = select('size', trKey('Font size'), FONT_SIZES.map((s) => ({ value: s, label: s ? s.replace('px', '') : tr('Size') })), (value) => {
    run((c) => (value ? c.setFontSize(value) : c.unsetFontSize()));
  });
  const color = button('color', 'A', trKey('Text color'), (event) => openColorPalette(event.currentTarget));
  const bold = button('bold', 'B', trKey('Bold'), () => run((c) => c.toggleBold()));
  const italic = button('italic', 'I', trKey('Italic'), () => run((c) => c.toggleItalic()));
  const underline = button('underline', 'U', trKey('Underline'), () => run((c) => c.toggleUnderline()));
  const slotButtons = [0, 1, 2].map((i) => slotButton(i));
  const bullets = button('bullets', '•', trKey('Bulleted list'), () => run((c) => c.toggleBulletList()));
  const numbers = button('numbers', '1.', trKey('Numbered list'), () => run((c) => c.toggleOrderedList()));
  const checks = button('checks', '✓', trKey('Checklist'), () => run((c) => c.toggleTaskList()));
  const remove = button('delete', '⌫', trKey('Delete the selected text'), () => deleteSelection());
  const more = button('more', '⋯', trKey('More formatting'), (event) => openMoreMenu(event.currentTarget));

  const controls = [insert, batch, summary, undo, redo, painter, paragraph, family, size, color, bold, italic, underline, ...slotButtons, bullets, numbers, checks, remove, more];
  const el = h('div', { class: 'editor-toolbar', role: 'toolbar', 'aria-label': tr('Formatting') },
    insert, batch, summary, sep(), undo, redo, painter, sep(), paragraph, family, size, color, sep(),
    bold, italic, underline, ...slotButtons, sep(), bullets, numbers, checks, remove, sep(), more);
  host.append(el);

  // ---- Highlight slots ----

  function slotButton(i) {
    const el = h('button', { type: 'button', class: 'tb-btn tb-slot', 'data-slot': String(i + 1), 'data-noicon': '' }, h('span', { class: 'tb-slot-swatch' }));
    let hold = null;
    let holdFired = false;
    el.addEventListener('pointerdown', (event) => {
      holdFired = false;
      if (event.button !== 0 || state.readOnly) return;
      const touch = event.pointerType !== 'mouse';
      const start = { x: event.clientX, y: event.clientY };
      const cancel = () => {
        clearTimeout(hold?.timer);
        hold = null;
        el.removeEventListener('pointermove', moved);
      };
      const moved = (move) => {
        if (Math.hypot(move.clientX - start.x, move.clientY - start.y) > HOLD_SLOP) cancel();
      };
      hold = {
        timer: setTimeout(() => {
          cancel();
          holdFired = true;
          if (touch) openSlotPalette(i);
          else if (state.sticky === i) setSticky(null);
          else {
            setSticky(i);
            paintSelection(i);
          }
        }, HOLD_MS),
      };
      el.addEventListener('pointermove', moved);
      el.addEventListener('pointerup', cancel, { once: true });
      el.addEventListener('pointercancel', cancel, { once: true });
      el.addEventListener('pointerleave', cancel, { once: true });
    });
    el.addEventListener('click', () => {
      if (holdFired) {
        holdFired = false;
        return;
      }
      slotClick(i);
    });
    el.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      if (!state.readOnly) openSlotPalette(i);
    });
    return el;
  }

  function slotClick(i) {
    const editor = state.editor;
    if (!editor || state.readOnly) return;
    const color = highlightColor(state.slots[i]);
    const { empty } = editor.state.selection;
    if (empty) {
      setSticky(state.sticky === i ? null : i);
      return;
    }
    if (state.sticky === i) {
      setSticky(null);
      if (editor.isActive('highlight', { color })) editor.chain().focus().unsetHighlight().run();
      return;
    }
    editor.chain().focus().toggleHighlight({ color }).run();
  }

  function paintSelection(i) {
    const editor = state.editor;
    if (!editor || state.readOnly || editor.state.selection.empty) return;
    const color = highlightColor(state.slots[i]);
    if (!editor.isActive('highlight', { color })) editor.chain().setHighlight({ color }).run();
  }

  function setSticky(slot) {
    state.sticky = slot;
    slotButtons.forEach((b, i) => b.classList.toggle('sticky', i === slot));
    if (state.editor && !state.editor.isDestroyed) state.editor.view.dom.classList.toggle('highlight-painting', slot != null);
  }

  function drawSlots() {
    const touch = coarsePointer();
    slotButtons.forEach((b, i) => {
      const name = state.slots[i];
      b.style.setProperty('--swatch', `var(--hl-${name})`);
      b.title = tr(touch ? SLOT_TITLE_TOUCH : SLOT_TITLE_MOUSE, tr(name));
      b.setAttribute('aria-label', `${tr('Highlight')} ${tr(name)}`);
      b.dataset.name = name;
    });
  }

  // ---- Palettes and menus ----

  function swatchRow(entries, choose, noneLabel, onNone) {
    const row = h('div', { class: 'tb-palette' },
      ...entries.map((entry) => h('button', {
        type: 'button', class: 'tb-swatch', title: entry.title, 'data-value': entry.value, 'data-noicon': '',
        style: `--swatch: ${entry.paint}`,
        onclick: () => {
          popups.close();
          choose(entry.value);
        },
      })),
      h('button', { type: 'button', class: 'tb-swatch-none', 'data-noicon': '', onclick: () => {
        popups.close();
        onNone();
      } }, tr(noneLabel)));
    return row;
  }

  function openSlotPalette(i) {
    const anchor = slotButtons[i];
    if (popups.toggleFrom(anchor)) return;
    const entries = HIGHLIGHTS.map((entry) => ({ value: entry.name, title: tr(entry.name), paint: `var(--hl-${entry.name})` }));
    popups.open(anchor, swatchRow(entries, (name) => {
      state.slots[i] = name;
      saveSlots(state.slots);
      drawSlots();
      const editor = state.editor;
      if (editor && !state.readOnly && !editor.state.selection.empty) editor.chain().focus().setHighlight({ color: highlightColor(name) }).run();
      scheduleRefresh();
    }, '✕ None', () => run((c) => c.unsetHighlight())));
  }

  function openColorPalette(anchor) {
    if (popups.toggleFrom(anchor)) return;
    const entries = TEXT_COLORS.map((value) => ({ value, title: value, paint: value }));
    popups.open(anchor, swatchRow(entries, (value) => run((c) => c.setColor(value)), '✕ None', () => run((c) => c.unsetColor())));
  }

  function menuList(items) {
    return h('div', { class: 'tb-menu' }, ...items.map((item) => (item.sep
      ? h('div', { class: 'tb-menu-sep' })
      : h('button', {
        type: 'button', class: 'tb-menu-item', disabled: !!item.disabled, 'data-noicon': '',
        onclick: () => {
          popups.close();
          item.run();
        },
      }, item.label))));
  }

  function openInsertMenu(anchor) {
    if (popups.toggleFrom(anchor)) return;
    const own = providers.insertItems ? providers.insertItems() || [] : [];
    const items = [
      ...own,
      { label: tr('Table 3 × 3'), run: () => run((c) => c.insertTable({ rows: 3, cols: 3, withHeaderRow: true })) },
      { label: tr('Checklist'), run: () => run((c) => c.toggleTaskList()) },
      { label: tr('Divider'), run: () => run((c) => c.setHorizontalRule()) },
      { label: tr('Link…'), run: () => providers.askLink && providers.askLink() },
    ];
    popups.open(anchor, menuList(items), { sheet: window.innerWidth <= SHEET_WIDTH });
  }

  function moreItems() {
    const item = (label, fn) => ({ label: tr(label), run: () => run(fn) });
    const items = [];
    if (isMobile()) {
      items.push(item(trKey('Underline'), (c) => c.toggleUnderline()), item(trKey('Numbered list'), (c) => c.toggleOrderedList()),
        item(trKey('Checklist'), (c) => c.toggleTaskList()), { label: tr('Delete the selected text'), run: deleteSelection }, { sep: true });
    }
    items.push(
      { label: tr('Copy Style'), run: copyStyle },
      { label: tr('Paste Style'), run: pasteStyle, disabled: !state.copied || state.readOnly },
      { sep: true },
      item(trKey('Strikethrough'), (c) => c.toggleStrike()), item(trKey('Subscript'), (c) => c.toggleSubscript()),
      item(trKey('Superscript'), (c) => c.toggleSuperscript()), item(trKey('Quote'), (c) => c.toggleBlockquote()),
      item(trKey('Code block'), (c) => c.toggleCodeBlock()),
      { sep: true },
      item(trKey('Align left'), (c) => c.setTextAlign('left')), item(trKey('Align center'), (c) => c.setTextAlign('center')),
      item(trKey('Align right'), (c) => c.setTextAlign('right')), item(trKey('Justify'), (c) => c.setTextAlign('justify')),
      { sep: true },
      item(trKey('Add row below'), (c) => c.addRowAfter()), item(trKey('Add row above'), (c) => c.addRowBefore()),
      item(trKey('Delete row'), (c) => c.deleteRow()), item(trKey('Add column right'), (c) => c.addColumnAfter()),
      item(trKey('Add column left'), (c) => c.addColumnBefore()), item(trKey('Delete column'), (c) => c.deleteColumn()),
      item(trKey('Merge cells'), (c) => c.mergeCells()), item(trKey('Split cell'), (c) => c.splitCell()),
      item(trKey('Toggle header row'), (c) => c.toggleHeaderRow()), item(trKey('Delete table'), (c) => c.deleteTable()),
      { sep: true },
      item(trKey('Clear formatting'), (c) => c.unsetAllMarks().clearNodes()),
    );
    return items;
  }

  function openMoreMenu(anchor) {
    if (popups.toggleFrom(anchor)) return;
    popups.open(anchor, menuList(moreItems()));
  }

  function deleteSelection() {
    const editor = state.editor;
    if (!editor || state.readOnly || editor.state.selection.empty) return;
    editor.chain().focus().deleteSelection().run();
  }

  // ---- Copy Style, Paste Style, the format painter ----

  function copyStyle() {
    const editor = state.editor;
    if (!editor || editor.isDestroyed) return null;
    state.copied = copyStyleOf(editor, providers.lookOf);
    return state.copied;
  }

  function pasteStyle() {
    if (!state.copied || state.readOnly) return false;
    return pasteStyleOn(state.editor, state.copied);
  }

  const selectionKey = (editor) => {
    const { from, to } = editor.state.selection;
    return `${from}:${to}`;
  };

  function setPainter(mode) {
    state.painter = mode;
    painter.classList.toggle('on', mode !== 'off');
    painter.classList.toggle('sticky', mode === 'sticky');
    if (state.editor && !state.editor.isDestroyed) state.editor.view.dom.classList.toggle('format-painting', mode !== 'off');
  }

  function painterClick() {
    const editor = state.editor;
    if (!editor || state.readOnly) return;
    const now = Date.now();
    if (state.painter === 'on' && now - state.painterClickAt <= STICKY_CLICK_MS) {
      setPainter('sticky');
      return;
    }
    if (state.painter !== 'off') {
      setPainter('off');
      return;
    }
    copyStyle();
    state.painterClickAt = now;
    state.painterSel = selectionKey(editor);
    setPainter('on');
  }

  // ---- The selection settling in the text (sticky modes) ----

  function settleSoon() {
    clearTimeout(state.settleTimer);
    state.settleTimer = setTimeout(settled, SETTLE_MS);
  }

  function settled() {
    state.settleTimer = null;
    const editor = state.editor;
    if (!editor || editor.isDestroyed || state.readOnly || state.pointerDown) return;
    if (editor.state.selection.empty) return;
    if (state.painter !== 'off') {
      const key = selectionKey(editor);
      if (key !== state.painterSel) {
        pasteStyle();
        state.painterSel = selectionKey(editor);
        if (state.painter === 'on') setPainter('off');
      }
    }
    if (state.sticky != null) paintSelection(state.sticky);
  }

  // ---- Refreshing ----

  function scheduleRefresh() {
    if (state.refreshQueued) return;
    state.refreshQueued = true;
    frame(() => {
      state.refreshQueued = false;
      refresh();
    });
  }

  function showValue(selectEl, value, label) {
    for (const extra of selectEl.querySelectorAll('option[data-extra]')) extra.remove();
    if (value && ![...selectEl.options].some((o) => o.value === value)) {
      selectEl.append(h('option', { value, 'data-extra': '' }, label));
    }
    selectEl.value = value || '';
  }

  function refresh() {
    const editor = state.editor;
    drawSlots();
    if (!editor || editor.isDestroyed) return;
    const active = (name, attrs) => editor.isActive(name, attrs);
    bold.classList.toggle('active', active('bold'));
    italic.classList.toggle('active', active('italic'));
    underline.classList.toggle('active', active('underline'));
    bullets.classList.toggle('active', active('bulletList'));
    numbers.classList.toggle('active', active('orderedList'));
    checks.classList.toggle('active', active('taskList'));
    slotButtons.forEach((b, i) => b.classList.toggle('active', active('highlight', { color: highlightColor(state.slots[i]) })));
    const text = editor.getAttributes('textStyle');
    showValue(family, text.fontFamily || '', text.fontFamily ? unquoted(text.fontFamily) : '');
    showValue(size, text.fontSize || '', text.fontSize ? String(text.fontSize).replace(/px$/, '') : '');
    color.style.setProperty('--swatch', text.color || 'currentColor');
    const level = editor.state.selection.$from.parent.type.name === 'heading' ? editor.state.selection.$from.parent.attrs.level : 0;
    paragraph.value = level >= 1 && level <= 3 ? String(level) : '0';
  }

  // ---- Attaching ----

  function setReadOnly(on) {
    state.readOnly = !!on;
    el.classList.toggle('disabled', state.readOnly);
    for (const control of controls) control.disabled = state.readOnly;
    if (state.readOnly) {
      if (!state.md) setSticky(null);
      setPainter('off');
      popups.close();
    }
  }

  function use(editor, readOnly, md = false) {
    state.editor = editor;
    state.md = !!md;
    el.classList.toggle('md-doc', state.md);
    setReadOnly(readOnly);
    scheduleRefresh();
  }

  function attach(editor, readOnly, md = false) {
    if (!attached.has(editor)) {
      attached.add(editor);
      editor.on('transaction', () => {
        if (state.editor === editor) scheduleRefresh();
      });
      editor.on('selectionUpdate', () => {
        if (state.editor === editor && (state.painter !== 'off' || state.sticky != null)) settleSoon();
      });
      const dom = editor.view.dom;
      dom.addEventListener('pointerdown', () => {
        state.pointerDown = true;
      });
      const released = () => {
        if (!state.pointerDown) return;
        state.pointerDown = false;
        if (state.editor === editor) settleSoon();
      };
      document.addEventListener('pointerup', released, true);
      dom.addEventListener('keyup', () => {
        if (state.editor === editor) settleSoon();
      });
      editor.on('destroy', () => {
        document.removeEventListener('pointerup', released, true);
        if (state.editor !== editor) return;
        if (!md) setSticky(null);
        setPainter('off');
        popups.close();
        state.editor = null;
      });
    }
    use(editor, readOnly, md);
  }

  function escape(event) {
    if (popups.isOpen()) {
      popups.close();
      return true;
    }
    if (state.painter !== 'off') {
      setPainter('off');
      return true;
    }
    if (state.sticky == null) return false;
    if (document.querySelector(BUSY_SELECTOR)) return false;
    const target = event && event.target;
    if (target && target.closest && target.closest('input, textarea, select')) return false;
    setSticky(null);
    return true;
  }

  window.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || event.defaultPrevented) return;
    if (escape(event)) {
      event.preventDefault();
      event.stopPropagation();
    }
  }, true);

  subscribe('copyStyle', () => copyStyle());
  subscribe('pasteStyle', () => pasteStyle());

  drawSlots();
  setReadOnly(true);

  return { el, attach, use, setReadOnly, copyStyle, pasteStyle, escape, refresh, state, popups, controls: { painter, slots: slotButtons, paragraph, family, size, color } };
}
