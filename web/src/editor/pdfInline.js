// A PDF attachment read inside the note, under its card: zoom, a page counter, and marks (text
// highlights, a pen, text notes, an eraser, a hand) that "Save to PDF" writes into a new file.
//
// Exports:
//   openPdfViewer(container, options) -> close()
//     options: {sha, name, readOnly, close(), openInApp(), save(bytes) -> Promise}
//   HIGHLIGHT_COLORS, INK_COLORS, clampScale(scale), zoomTarget(current, wanted)
//   caretAt(pages, x, y) -> {node, offset} | null   the text caret nearest to a point
//   correctLayerOffsets(event)   sets offsetX/offsetY of an event on an annotation layer in its
//                                layout pixels
import { blobBytes } from '../document/blobBytes.js';
import { tr } from '../core/i18n.js';
import { errText, h, isMobile, store, toast } from '../core/uiHelpers.js';
import { PDFJS_DOCUMENT_OPTIONS, pdfjsSetup } from './pdfjsSetup.js';

export const HIGHLIGHT_COLORS = [['yellow', '#FFFF98'], ['green', '#53FFBC'], ['blue', '#80EBFF'], ['pink', '#FFCBE6'], ['red', '#FF4F5F']];
export const INK_COLORS = ['#1D1D1F', '#E5352E', '#2D6CDF', '#1F9D55', '#F5A623'];
// Stored as "t4vlen.pdf.hl" and "t4vlen.pdf.ink" (the store adds the prefix).
const HL_KEY = 'pdf.hl';
const INK_KEY = 'pdf.ink';
export const MIN_SCALE = 0.3;
export const MAX_SCALE = 5;
const STEP = 1.2;

export const clampScale = (scale) => Math.min(MAX_SCALE, Math.max(MIN_SCALE, scale));

// The scale a pinch or a wheel step moves to, or null when the change is under 2 %: small steps
// would redraw every page for nothing.
export function zoomTarget(current, wanted) {
  const next = clampScale(wanted);
  return Math.abs(next - current) > current * 0.02 ? next : null;
}

const TOOLS = [
  ['select', 'Select text'],
  ['highlight', 'Highlighter: drag over the text. Click again for colours'],
  ['draw', 'Pen: draw on the page. Click again for colours'],
  ['text', 'Text: click the page to add a text note'],
  ['erase', 'Eraser: drag over a mark to remove it'],
  ['hand', 'Hand: drag to move the page'],
];

const TOOL_ICONS = {
  select: 'M5 3l12 9-5 1 3 6-2 1-3-6-4 4z',
  highlight: 'M4 20h8M14 4l6 6-9 9H5v-6z',
  draw: 'M4 20l4-1 11-11-3-3L5 16z',
  text: 'M5 5h14M12 5v14M9 19h6',
  erase: 'M8 20h12M4 15l9-9 6 6-8 8H8z',
  hand: 'M8 12V6a1.5 1.5 0 013 0v5V4a1.5 1.5 0 013 0v7V6a1.5 1.5 0 013 0v8a6 6 0 01-6 6h-1a6 6 0 01-5-3l-2-4a1.5 1.5 0 012.5-1.5z',
};

function toolIcon(name) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('width', '20');
  svg.setAttribute('height', '20');
  svg.setAttribute('aria-hidden', 'true');
  const path = document.createElementNS(ns, 'path');
  path.setAttribute('d', TOOL_ICONS[name]);
  path.setAttribute('fill', 'none');
  path.setAttribute('stroke', 'currentColor');
  path.setAttribute('stroke-width', '1.6');
  path.setAttribute('stroke-linejoin', 'round');
  path.setAttribute('stroke-linecap', 'round');
  svg.append(path);
  return svg;
}

// ---- Text under the pointer ----

const distance = (value, low, high) => (value < low ? low - value : value > high ? value - high : 0);

function charRect(text, index) {
  const range = document.createRange();
  range.setStart(text, index);
  range.setEnd(text, index + 1);
  return range.getBoundingClientRect();
}

// The caret {node, offset} nearest to a point in the text layers of `pages`: the page nearest in
// height, on it the text span nearest (vertical distance counting a thousand times the horizontal),
// and in the span the first character whose middle lies right of the point. Null without text.
export function caretAt(pages, x, y) {
  let page = null;
  let best = Infinity;
  for (const candidate of pages) {
    const rect = candidate.getBoundingClientRect();
    const d = distance(y, rect.top, rect.bottom);
    if (d < best) {
      best = d;
      page = candidate;
    }
  }
  if (!page) return null;
  let text = null;
  best = Infinity;
  for (const span of page.querySelectorAll('.textLayer span')) {
    const node = [...span.childNodes].find((child) => child.nodeType === 3 && child.data.length);
    if (!node) continue;
    const rect = span.getBoundingClientRect();
    const score = distance(y, rect.top, rect.bottom) * 1000 + distance(x, rect.left, rect.right);
    if (score < best) {
      best = score;
      text = node;
    }
  }
  if (!text) return null;
  let low = 0;
  let high = text.data.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    const rect = charRect(text, middle);
    if (x > rect.left + rect.width / 2) low = middle + 1;
    else high = middle;
  }
  return { node: text, offset: low };
}

// Pointer offsets on an annotation layer in the layer's layout pixels: the offset from its drawn
// corner scaled by layout size over drawn size.
export function correctLayerOffsets(event) {
  const layer = event.target instanceof Element && event.target.classList.contains('annotationEditorLayer') ? event.target : null;
  if (!layer) return;
  const rect = layer.getBoundingClientRect();
  if (!rect.width || !rect.height) return;
  const x = ((event.clientX - rect.left) * layer.offsetWidth) / rect.width;
  const y = ((event.clientY - rect.top) * layer.offsetHeight) / rect.height;
  Object.defineProperty(event, 'offsetX', { value: x, configurable: true });
  Object.defineProperty(event, 'offsetY', { value: y, configurable: true });
}

export function openPdfViewer(container, options) {
  const name = options.name || 'document.pdf';
  const readOnly = !!options.readOnly;
  let closed = false;
  let loadingTask = null;
  let pdf = null;
  let viewer = null;
  let eventBus = null;
  let lib = null;
  let tool = 'select';
  let widthTimer = 0;
  const offs = [];
  const hlColor = () => {
    const stored = store.get(HL_KEY);
    return HIGHLIGHT_COLORS.some(([, c]) => c === stored) ? stored : HIGHLIGHT_COLORS[0][1];
  };
  const inkColor = () => {
    const stored = store.get(INK_KEY);
    return INK_COLORS.includes(stored) ? stored : INK_COLORS[0];
  };

  const btn = (label, title, onclick, cls = 'btn secondary') => h('button', { type: 'button', class: cls, title: tr(title), onclick }, tr(label));
  const pages = h('span', { class: 'pdfi-pages' });
  const status = h('span', { class: 'pdfi-status' }, tr('Opening {0}…', name));
  const saveButton = readOnly ? null : btn('Save to PDF', 'Write the marks into the PDF file', () => save());
  if (saveButton) saveButton.disabled = true;
  const bar = h('div', { class: 'pdfi-bar' },
    btn('−', 'Smaller', () => setScale(clampScale(viewer.currentScale / STEP))),
    btn('+', 'Bigger', () => setScale(clampScale(viewer.currentScale * STEP))),
    btn('Fit width', 'Page as wide as the note', () => { if (viewer) viewer.currentScaleValue = 'page-width'; }),
    pages,
    saveButton,
    h('span', { class: 'pdfi-spacer' }),
    status,
    btn('Open in app', 'Open the file in the system app', () => options.openInApp()),
    btn('Close', 'Fold the PDF back into the card', () => options.close()),
  );
  const viewerEl = h('div', { class: 'pdfViewer' });
  const scroll = h('div', { class: 'pdfi-scroll' }, viewerEl);
  const box = h('div', { class: 'pdfi-box' }, scroll);
  const toolButtons = new Map();
  let palette = null;
  let colors = null;
  if (!readOnly) {
    palette = h('div', { class: 'pdfi-palette', role: 'toolbar', 'aria-orientation': 'vertical' });
    for (const [toolName, tip] of TOOLS) {
      const title = toolName === 'highlight' && isMobile() ? tr('Highlighter: select text on the page, then tap here') : tr(tip);
      const button = h('button', { type: 'button', class: 'pdfi-tool', 'data-tool': toolName, 'aria-pressed': 'false', title, 'aria-label': title }, toolIcon(toolName));
      if (toolName === 'highlight' || toolName === 'draw') button.append(h('span', { class: 'pdfi-dot' }));
      button.addEventListener('click', () => toolClicked(toolName));
      toolButtons.set(toolName, button);
      palette.append(button);
    }
    colors = h('div', { class: 'pdfi-colors', hidden: '' });
    for (const el of [palette, colors]) el.addEventListener('mousedown', (event) => event.preventDefault());
    box.append(palette, colors);
    paintDots();
  }
  container.classList.add('pdfi');
  container.replaceChildren(bar, box);

  function setStatus(text) {
    status.textContent = text;
  }

  function markUnsaved() {
    if (!saveButton) return;
    saveButton.disabled = false;
    setStatus(tr('Marks not saved yet'));
  }

  function paintDots() {
    toolButtons.get('highlight').querySelector('.pdfi-dot').style.background = hlColor();
    toolButtons.get('draw').querySelector('.pdfi-dot').style.background = inkColor();
  }

  function sendColors() {
    if (!viewer || !lib) return;
    const { AnnotationEditorParamsType: P } = lib;
    try {
      if (tool === 'highlight') viewer.annotationEditorParams = { type: P.HIGHLIGHT_COLOR, value: hlColor() };
      if (tool === 'draw') viewer.annotationEditorParams = { type: P.INK_COLOR, value: inkColor() };
    } catch {
      // No editor of that kind yet: the colour is taken when one starts.
    }
  }

  const MODES = { select: 'NONE', highlight: 'HIGHLIGHT', draw: 'INK', text: 'FREETEXT', erase: 'HIGHLIGHT', hand: 'NONE' };

  function chooseTool(next) {
    if (!viewer || !lib) return;
    colors.hidden = true;
    try {
      viewer.annotationEditorMode = { mode: lib.AnnotationEditorType[MODES[next]] };
    } catch (error) {
      toast(errText(error), 'err');
      return;
    }
    tool = next;
    for (const [toolName] of TOOLS) container.classList.toggle(`tool-${toolName}`, toolName === next);
    for (const [toolName, button] of toolButtons) {
      button.classList.toggle('on', toolName === next);
      button.setAttribute('aria-pressed', String(toolName === next));
    }
    sendColors();
  }

  function showColors(toolName) {
    if (!colors.hidden) {
      colors.hidden = true;
      return;
    }
    const list = toolName === 'highlight' ? HIGHLIGHT_COLORS.map(([, c]) => c) : INK_COLORS;
    const current = toolName === 'highlight' ? hlColor() : inkColor();
    colors.replaceChildren(...list.map((colour) => {
      const swatch = h('button', { type: 'button', class: `pdfi-swatch${colour === current ? ' on' : ''}`, title: colour, 'data-color': colour });
      swatch.style.background = colour;
      swatch.addEventListener('click', () => {
        store.set(toolName === 'highlight' ? HL_KEY : INK_KEY, colour);
        colors.hidden = true;
        paintDots();
        sendColors();
      });
      return swatch;
    }));
    const button = toolButtons.get(toolName);
    colors.style.top = `${button.offsetTop}px`;
    colors.hidden = false;
  }

  function toolClicked(toolName) {
    if (!viewer) return;
    if (toolName === tool && (toolName === 'highlight' || toolName === 'draw')) {
      showColors(toolName);
      return;
    }
    if (toolName === 'highlight' && isMobile()) {
      highlightOnPhone();
      return;
    }
    const selected = toolName === 'highlight' ? rangeOnPage(document.getSelection()) : null;
    if (selected) {
      highlightSelected(false, selected);
      return;
    }
    chooseTool(toolName);
  }

  // The viewer highlights a selection itself from the select tool: it asks for the highlight mode
  // (`showannotationeditorui`, answered by chooseTool) and adds the mark once the mode is on. From
  // another tool the page goes back to select first, keeping the selected range. Closing the
  // viewer ends every wait (the mode then never changes).
  const modeWaits = new Set();
  const modeChanged = (mode) => new Promise((resolve) => {
    const heard = (event) => {
      if (event && event.mode !== mode) return;
      eventBus.off('annotationeditormodechanged', heard);
      modeWaits.delete(heard);
      resolve();
    };
    modeWaits.add(heard);
    eventBus.on('annotationeditormodechanged', heard);
  });

  async function highlightSelected(thenSelect, kept) {
    if (tool !== 'select') {
      const wait = viewer.annotationEditorMode !== lib.AnnotationEditorType.NONE ? modeChanged(lib.AnnotationEditorType.NONE) : null;
      chooseTool('select');
      await wait;
      if (closed || !viewer) return;
    }
    const selection = document.getSelection();
    selection.removeAllRanges();
    selection.addRange(kept);
    const highlighted = modeChanged(lib.AnnotationEditorType.HIGHLIGHT);
    viewer._layerProperties.annotationEditorUIManager?.highlightSelection('main_toolbar');
    if (!thenSelect) return;
    await highlighted;
    // A phone user marks one selection at a time: the pointer goes back to selecting text.
    setTimeout(() => {
      if (!closed && viewer && tool === 'highlight') chooseTool('select');
    }, 50);
  }

  // Phones select text by holding a word and moving its handles; tapping the palette can drop
  // that selection, so the last one made on the page is kept and highlighted.
  let lastRange = null;
  let rangeAnnounced = false;
  function rangeOnPage(selection) {
    if (!selection || selection.isCollapsed || !selection.rangeCount) return null;
    const range = selection.getRangeAt(0);
    const node = range.commonAncestorContainer;
    const el = node.nodeType === 1 ? node : node.parentElement;
    return el && el.closest('.textLayer') && scroll.contains(el) ? range.cloneRange() : null;
  }
  function highlightOnPhone() {
    const range = rangeOnPage(document.getSelection()) || (lastRange && lastRange.startContainer.isConnected ? lastRange : null);
    if (!range) {
      toast(tr('Press and hold a word, move the handles, then tap Highlight'));
      return;
    }
    lastRange = null;
    highlightSelected(true, range);
  }

  // ---- Zoom ----

  function setScale(scale) {
    if (viewer) viewer.currentScale = scale;
  }

  let pending = null;
  let pendingTimer = 0;
  // Pinch and wheel steps arrive fast: the pages are redrawn once the fingers rest.
  function zoomTo(wanted) {
    if (!viewer) return;
    const next = zoomTarget(pending ?? viewer.currentScale, wanted);
    if (next == null) return;
    pending = next;
    clearTimeout(pendingTimer);
    pendingTimer = setTimeout(() => {
      const scale = pending;
      pending = null;
      if (!closed && viewer) setScale(scale);
    }, 400);
  }

  const on = (target, type, handler, opts) => {
    target.addEventListener(type, handler, opts);
    offs.push(() => target.removeEventListener(type, handler, opts));
  };
  on(scroll, 'wheel', (event) => {
    if (!event.ctrlKey || !viewer) return;
    event.preventDefault();
    zoomTo((pending ?? viewer.currentScale) * Math.exp(-event.deltaY / 100));
  }, { passive: false });
  let pinch = null;
  const fingers = (event) => Math.hypot(event.touches[0].clientX - event.touches[1].clientX, event.touches[0].clientY - event.touches[1].clientY);
  on(scroll, 'touchstart', (event) => {
    if (event.touches.length === 2 && viewer) pinch = { distance: fingers(event), scale: viewer.currentScale };
  }, { passive: true });
  on(scroll, 'touchmove', (event) => {
    if (!pinch || event.touches.length !== 2) return;
    event.preventDefault();
    zoomTo(pinch.scale * (fingers(event) / pinch.distance));
  }, { passive: false });
  on(scroll, 'touchend', () => {
    pinch = null;
  });

  // ---- Pointer tools: highlighter drag, eraser, hand ----

  let dragging = null;
  function eraseAt(x, y) {
    const manager = viewer?._layerProperties.annotationEditorUIManager;
    if (!manager || !pdf) return;
    for (let page = 0; page < pdf.numPages; page += 1) {
      for (const editor of manager.getEditors(page)) {
        const rect = editor.div?.getBoundingClientRect();
        if (!rect || x < rect.left - 3 || x > rect.right + 3 || y < rect.top - 3 || y > rect.bottom + 3) continue;
        manager.setSelected(editor);
        manager.delete();
        markUnsaved();
        return;
      }
    }
  }

  // The highlighter selects text itself, from the character under the press to the one under the
  // pointer: the browser's own selection jumps over whole blocks of a text layer whose spans are
  // placed absolutely. The viewer then marks the selection when the pointer is released.
  function highlightDrag(event) {
    if (event.button !== 0 || (event.pointerType !== 'mouse' && event.pointerType !== 'pen')) return false;
    const target = event.target instanceof Element ? event.target : null;
    if (!target || !target.closest('.page') || target.closest('.annotationEditorLayer > *')) return false;
    const anchor = caretAt(pageElements(), event.clientX, event.clientY);
    if (!anchor) return false;
    event.preventDefault();
    event.stopPropagation();
    dragging = { kind: 'highlight', anchor };
    scroll.setPointerCapture?.(event.pointerId);
    document.getSelection().setBaseAndExtent(anchor.node, anchor.offset, anchor.node, anchor.offset);
    return true;
  }
  const pageElements = () => [...viewerEl.querySelectorAll('.page')];

  on(scroll, 'pointerdown', (event) => {
    if (event.button !== 0) return;
    if (tool === 'highlight') highlightDrag(event);
    else if (tool === 'erase') {
      event.preventDefault();
      event.stopPropagation();
      dragging = { kind: 'erase' };
      scroll.setPointerCapture?.(event.pointerId);
      eraseAt(event.clientX, event.clientY);
    } else if (tool === 'hand') {
      event.preventDefault();
      dragging = { kind: 'hand', x: event.clientX, y: event.clientY };
      scroll.setPointerCapture?.(event.pointerId);
    }
  }, { capture: true });
  on(scroll, 'pointermove', (event) => {
    if (!dragging) return;
    if (dragging.kind === 'highlight') {
      const focus = caretAt(pageElements(), event.clientX, event.clientY);
      const { anchor } = dragging;
      if (focus) document.getSelection().setBaseAndExtent(anchor.node, anchor.offset, focus.node, focus.offset);
    } else if (dragging.kind === 'erase') eraseAt(event.clientX, event.clientY);
    else {
      scroll.scrollLeft -= event.clientX - dragging.x;
      scroll.scrollTop -= event.clientY - dragging.y;
      dragging.x = event.clientX;
      dragging.y = event.clientY;
    }
  }, { capture: true });
  on(scroll, 'pointerup', () => {
    dragging = null;
    if (tool !== 'select' && tool !== 'hand' && !readOnly) markUnsaved();
  }, { capture: true });

  // The annotation layer reads pointer offsets in its own (layout) pixels; when the page is drawn
  // zoomed those differ from the drawn ones, and marks would land away from the pointer.
  for (const type of ['pointerdown', 'pointermove', 'pointerup']) {
    on(scroll, type, (event) => correctLayerOffsets(event), { capture: true });
  }

  on(document, 'selectionchange', () => {
    if (!isMobile() || readOnly) return;
    const range = rangeOnPage(document.getSelection());
    if (!range) return;
    lastRange = range;
    if (!rangeAnnounced) {
      rangeAnnounced = true;
      toast(tr('Tap Highlight to mark the selected text'));
    }
  });

  // ---- Loading ----

  async function load() {
    try {
      const { pdfjsLib, viewer: component } = await pdfjsSetup();
      if (closed) return;
      lib = pdfjsLib;
      const data = await blobBytes(options.sha);
      if (closed) return;
      loadingTask = pdfjsLib.getDocument({ data, ...PDFJS_DOCUMENT_OPTIONS });
      const doc = await loadingTask.promise;
      if (closed) {
        loadingTask.destroy();
        return;
      }
      pdf = doc;
      eventBus = new component.EventBus();
      const linkService = new component.PDFLinkService({ eventBus });
      viewer = new component.PDFViewer({
        container: scroll,
        viewer: viewerEl,
        eventBus,
        linkService,
        annotationEditorMode: readOnly ? pdfjsLib.AnnotationEditorType.DISABLE : pdfjsLib.AnnotationEditorType.NONE,
        annotationEditorHighlightColors: HIGHLIGHT_COLORS.map(([n, c]) => `${n}=${c}`).join(','),
      });
      linkService.setViewer(viewer);
      eventBus.on('pagesinit', () => {
        viewer.currentScaleValue = 'page-width';
      });
      eventBus.on('pagechanging', (event) => {
        pages.textContent = tr('{0} of {1}', event.pageNumber, pdf.numPages);
      });
      eventBus.on('pagerendered', (event) => {
        if (event.error) setStatus(`⚠ ${tr('Page {0} could not be drawn: {1}', event.pageNumber, errText(event.error))}`);
      });
      // The viewer asks for a mode itself: a double click on a mark, or a selection it highlights.
      const modeAsked = (event) => {
        const match = Object.entries(MODES).find(([toolName, mode]) => toolName !== 'erase' && toolName !== 'hand' && lib.AnnotationEditorType[mode] === event.mode);
        if (match && match[0] !== tool) chooseTool(match[0]);
      };
      eventBus.on('switchannotationeditormode', modeAsked);
      eventBus.on('showannotationeditorui', modeAsked);
      pdf.annotationStorage.onSetModified = () => markUnsaved();
      pdf.annotationStorage.onResetModified = () => {
        if (saveButton) saveButton.disabled = true;
      };
      viewer.setDocument(pdf);
      linkService.setDocument(pdf);
      pages.textContent = tr('{0} of {1}', 1, pdf.numPages);
      setStatus('');
      if (!readOnly) {
        toolButtons.get('select').classList.add('on');
        toolButtons.get('select').setAttribute('aria-pressed', 'true');
        container.classList.add('tool-select');
      }
      // The fit once the panel has settled in the note. Not when the reader has zoomed already (it
      // would undo their scale) nor while a marking tool is on: a new scale ends the mark being made
      // and drops a text note that has no text yet.
      widthTimer = setTimeout(() => {
        if (closed || !viewer || tool !== 'select' || viewer.currentScaleValue !== 'page-width') return;
        viewer.currentScaleValue = 'page-width';
        viewer.update();
      }, 600);
    } catch (error) {
      if (!closed) setStatus(`⚠ ${tr('The PDF could not be opened: {0}', errText(error))}`);
    }
  }

  // ---- Saving ----

  async function save() {
    if (!pdf || !saveButton) return;
    if (tool !== 'select') {
      // The viewer writes the mark being made into the document as it leaves the marking mode.
      const left = viewer.annotationEditorMode !== lib.AnnotationEditorType.NONE ? modeChanged(lib.AnnotationEditorType.NONE) : null;
      chooseTool('select');
      if (tool === 'select') await left;
    }
    saveButton.disabled = true;
    setStatus(tr('Saving…'));
    try {
      if (closed) throw new Error(tr('The PDF was closed; nothing was saved'));
      const bytes = await pdf.saveDocument();
      if (closed) throw new Error(tr('The PDF was closed; nothing was saved'));
      await options.save(bytes);
      setStatus(tr('✓ Saved into the PDF'));
    } catch (error) {
      if (closed) {
        toast(tr('The PDF was closed; nothing was saved'), 'err');
        return;
      }
      setStatus(`⚠ ${errText(error)}`);
      saveButton.disabled = false;
    }
  }

  load();

  return function close() {
    if (closed) return;
    closed = true;
    clearTimeout(widthTimer);
    clearTimeout(pendingTimer);
    for (const off of offs) off();
    for (const heard of [...modeWaits]) heard(null);
    if (loadingTask) loadingTask.destroy();
    if (viewer) viewer.setDocument(null);
    viewer = null;
    pdf = null;
    container.classList.remove('pdfi', ...TOOLS.map(([toolName]) => `tool-${toolName}`));
    container.replaceChildren();
  };
}
