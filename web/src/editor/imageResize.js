// Resize handles for pictures: a frame with four corner handles laid over the selected picture
// while the editor is editable. Dragging a corner changes the shown width; the release stores the
// width and the height that keeps the picture's proportions, as one undo step.
//
// Exports:
//   MIN_WIDTH (32)
//   dragWidth(startWidth, dx, corner, textWidth)   the shown width during a drag
//   resizedSize({width, textWidth, naturalWidth, naturalHeight, shownWidth, shownHeight, oldHeight})
//                           {width, height} to store on release
//   attachImageResize(editor, host) -> detach()
import { closeHistory } from '@tiptap/pm/history';
import { NodeSelection } from '@tiptap/pm/state';
import { h } from '../core/uiHelpers.js';

export const MIN_WIDTH = 32;
const CORNERS = ['nw', 'ne', 'sw', 'se'];

export function dragWidth(startWidth, dx, corner, textWidth) {
  const grown = corner.endsWith('e') ? startWidth + dx : startWidth - dx;
  return Math.max(MIN_WIDTH, Math.min(grown, Math.max(MIN_WIDTH, textWidth)));
}

export function resizedSize({ width, textWidth, naturalWidth, naturalHeight, shownWidth, shownHeight, oldHeight }) {
  const stored = Math.max(MIN_WIDTH, Math.min(Math.round(width), Math.max(MIN_WIDTH, Math.round(textWidth))));
  let ratio = null;
  if (naturalWidth > 0 && naturalHeight > 0) ratio = naturalHeight / naturalWidth;
  else if (shownWidth > 0 && shownHeight > 0) ratio = shownHeight / shownWidth;
  const height = ratio == null ? oldHeight ?? null : Math.round(stored * ratio);
  return { width: stored, height };
}

function selectedPicture(editor) {
  const { selection } = editor.state;
  if (!(selection instanceof NodeSelection) || selection.node.type.name !== 'image') return null;
  let dom = editor.view.nodeDOM(selection.from);
  if (dom && dom.nodeName !== 'IMG') dom = dom.querySelector ? dom.querySelector('img') : null;
  return dom ? { pos: selection.from, node: selection.node, img: dom } : null;
}

export function attachImageResize(editor, host) {
  const handles = CORNERS.map((corner) => h('span', { class: `img-resize-handle ${corner}`, 'data-corner': corner }));
  const frame = h('div', { class: 'img-resize img-resize-off', 'aria-hidden': 'true' }, ...handles);
  host.append(frame);
  let drag = null;
  let shown = null;

  function textWidth() {
    return editor.view.dom.clientWidth || editor.view.dom.getBoundingClientRect().width || MIN_WIDTH;
  }

  function place() {
    if (drag) return;
    shown = editor.isDestroyed || !editor.isEditable ? null : selectedPicture(editor);
    frame.classList.toggle('img-resize-off', !shown);
    if (!shown) return;
    const box = shown.img.getBoundingClientRect();
    const base = host.getBoundingClientRect();
    frame.style.left = `${box.left - base.left + host.scrollLeft}px`;
    frame.style.top = `${box.top - base.top + host.scrollTop}px`;
    frame.style.width = `${box.width}px`;
    frame.style.height = `${box.height}px`;
  }

  function finish(commit) {
    const current = drag;
    drag = null;
    document.removeEventListener('pointermove', moved, true);
    document.removeEventListener('pointerup', released, true);
    document.removeEventListener('pointercancel', cancelled, true);
    document.removeEventListener('keydown', escaped, true);
    if (!current) return;
    const { img, pos, startWidth, oldStyle } = current;
    const width = img.getBoundingClientRect().width;
    img.style.width = oldStyle;
    if (!commit || Math.abs(width - startWidth) < 1 || editor.isDestroyed) {
      place();
      return;
    }
    const node = editor.state.doc.nodeAt(pos);
    if (!node || node.type.name !== 'image') return;
    const size = resizedSize({
      width,
      textWidth: textWidth(),
      naturalWidth: img.naturalWidth,
      naturalHeight: img.naturalHeight,
      shownWidth: width,
      shownHeight: img.getBoundingClientRect().height,
      oldHeight: node.attrs.height,
    });
    const tr = editor.state.tr.setNodeMarkup(pos, undefined, { ...node.attrs, ...size });
    tr.setSelection(NodeSelection.create(tr.doc, pos));
    // Its own undo step: never merged with typing just before or after.
    editor.view.dispatch(closeHistory(tr));
    editor.view.dispatch(closeHistory(editor.state.tr));
    place();
  }

  function moved(event) {
    if (!drag) return;
    event.preventDefault();
    drag.img.style.width = `${dragWidth(drag.startWidth, event.clientX - drag.x, drag.corner, textWidth())}px`;
    const box = drag.img.getBoundingClientRect();
    frame.style.width = `${box.width}px`;
    frame.style.height = `${box.height}px`;
  }
  const released = () => finish(true);
  const cancelled = () => finish(false);
  const escaped = (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      finish(false);
    }
  };

  function pressed(event) {
    const corner = event.target.dataset && event.target.dataset.corner;
    if (!corner || !shown || (event.pointerType === 'mouse' && event.button !== 0)) return;
    event.preventDefault();
    event.stopPropagation();
    drag = {
      corner,
      x: event.clientX,
      img: shown.img,
      pos: shown.pos,
      startWidth: shown.img.getBoundingClientRect().width,
      oldStyle: shown.img.style.width,
    };
    document.addEventListener('pointermove', moved, true);
    document.addEventListener('pointerup', released, true);
    document.addEventListener('pointercancel', cancelled, true);
    document.addEventListener('keydown', escaped, true);
  }

  frame.addEventListener('pointerdown', pressed);
  const onLoad = (event) => {
    if (event.target && event.target.nodeName === 'IMG') place();
  };
  editor.view.dom.addEventListener('load', onLoad, true);
  editor.on('transaction', place);
  window.addEventListener('resize', place);
  const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(() => place()) : null;
  if (observer) observer.observe(host);
  place();

  return function detach() {
    finish(false);
    editor.off('transaction', place);
    if (!editor.isDestroyed) editor.view.dom.removeEventListener('load', onLoad, true);
    window.removeEventListener('resize', place);
    if (observer) observer.disconnect();
    frame.remove();
  };
}
