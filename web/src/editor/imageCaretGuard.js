// The picture caret guard: with a pen or a finger an inline picture is easy to select and then
// replace by the next key. While a picture is selected, typing, a composition or an inserting
// input first moves the caret to just after the picture; a tap selects a picture and a second
// tap on it opens it in the image viewer. A mouse is left alone.
//
// Exports:
//   createImageCaretGuard({touchFallback: () => bool, openImage(pos, node)}) -> tiptap extension
//     `imageCaretGuard` (priority 1000)
//   typesText(event)   true for a key that types (a printable key or Enter, without Ctrl, Cmd or Alt)
import { Extension } from '@tiptap/core';
import { NodeSelection, Plugin, PluginKey, TextSelection } from '@tiptap/pm/state';

const guardKey = new PluginKey('imageCaretGuard');
const TAP_SLOP = 10;
const TAP_MS = 500;
const SECOND_TAP_MS = 350;

export function typesText(event) {
  if (event.ctrlKey || event.metaKey || event.altKey) return false;
  return event.key === 'Enter' || (typeof event.key === 'string' && [...event.key].length === 1);
}

const isPicture = (node) => !!node && node.type.name === 'image';

function selectedPicture(state) {
  const { selection } = state;
  return selection instanceof NodeSelection && isPicture(selection.node) ? selection : null;
}

function caretAfter(view, selection) {
  const after = selection.from + selection.node.nodeSize;
  view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, after)));
}

function pictureAt(view, target) {
  const img = target && target.closest ? target.closest('img') : null;
  if (!img || !view.dom.contains(img)) return null;
  try {
    const pos = view.posAtDOM(img, 0);
    const node = view.state.doc.nodeAt(pos);
    if (isPicture(node)) return { pos, node };
    const before = view.state.doc.nodeAt(pos - 1);
    return isPicture(before) ? { pos: pos - 1, node: before } : null;
  } catch {
    return null;
  }
}

export function createImageCaretGuard({ touchFallback = () => false, openImage = () => {} } = {}) {
  return Extension.create({
    name: 'imageCaretGuard',
    priority: 1000,
    addProseMirrorPlugins() {
      let pointer = 'mouse';
      let tap = null; // {x, y, at, pos}
      let lastTap = null; // {pos, at}
      const active = (view) => view.editable && (pointer !== 'mouse' || touchFallback());
      const select = (view, pos) => view.dispatch(view.state.tr.setSelection(NodeSelection.create(view.state.doc, pos)));
      const guard = (view) => {
        if (!active(view)) return;
        const picture = selectedPicture(view.state);
        if (picture) caretAfter(view, picture);
      };
      return [new Plugin({
        key: guardKey,
        props: {
          handleClickOn: (view, pos, node, nodePos, event) => {
            if (!active(view) || !isPicture(node) || !node.type.spec.inline) return false;
            select(view, nodePos);
            event.preventDefault();
            return true;
          },
          handleKeyDown: (view, event) => {
            if (typesText(event) && !event.isComposing) guard(view);
            return false;
          },
          handleDOMEvents: {
            pointerdown: (view, event) => {
              pointer = event.pointerType || 'mouse';
              tap = pointer === 'mouse' || (event.isPrimary === false) ? null : { x: event.clientX, y: event.clientY, at: Date.now(), target: event.target };
              return false;
            },
            pointerup: (view, event) => {
              const start = tap;
              tap = null;
              if (!start || !active(view)) return false;
              if (Math.hypot(event.clientX - start.x, event.clientY - start.y) > TAP_SLOP || Date.now() - start.at > TAP_MS) return false;
              const picture = pictureAt(view, start.target);
              if (!picture) return false;
              const now = Date.now();
              if (lastTap && lastTap.pos === picture.pos && now - lastTap.at <= SECOND_TAP_MS) {
                lastTap = null;
                openImage(picture.pos, picture.node);
              } else {
                lastTap = { pos: picture.pos, at: now };
                select(view, picture.pos);
              }
              event.preventDefault();
              return true;
            },
            compositionstart: (view) => {
              guard(view);
              return false;
            },
            beforeinput: (view, event) => {
              if (String(event.inputType || '').startsWith('insert')) guard(view);
              return false;
            },
          },
        },
      })];
    },
  });
}
