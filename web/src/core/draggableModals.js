// Dialogs moved by their title. Each `.modal` is prepared once (data-drag "on"); its `.modal-title`
// (or the whole dialog) is the handle. The dialog moves by a CSS translation and always keeps a
// reachable part inside the window: its left edge at least 24 pixels inside the right window edge,
// its right edge at least 48 pixels from the left one, and the same vertically. Not on devices
// whose primary pointer cannot hover.
//
// Exports:
//   makeModalDraggable(modal)    prepares one dialog
//   installDraggableModals()     prepares every `.modal` now and whenever one is added
//   DRAG_MARGINS                 {near: 24, far: 48}

export const DRAG_MARGINS = Object.freeze({ near: 24, far: 48 });

const NOT_A_HANDLE = 'button, input, select, textarea, a, .btn';

function canHover() {
  return !(typeof matchMedia === 'function' && matchMedia('(hover: none)').matches);
}

function translationOf(modal) {
  return { x: Number(modal.dataset.dragX) || 0, y: Number(modal.dataset.dragY) || 0 };
}

function clamp(value, low, high) {
  return Math.min(Math.max(value, low), high);
}

function startDrag(modal, event) {
  const start = translationOf(modal);
  const rect = modal.getBoundingClientRect();
  const x0 = event.clientX;
  const y0 = event.clientY;
  modal.classList.add('dragging');
  const move = (e) => {
    const dx = clamp(e.clientX - x0, DRAG_MARGINS.far - rect.right, window.innerWidth - DRAG_MARGINS.near - rect.left);
    const dy = clamp(e.clientY - y0, DRAG_MARGINS.far - rect.bottom, window.innerHeight - DRAG_MARGINS.near - rect.top);
    const x = Math.round(start.x + dx);
    const y = Math.round(start.y + dy);
    modal.dataset.dragX = String(x);
    modal.dataset.dragY = String(y);
    modal.style.transform = `translate(${x}px, ${y}px)`;
  };
  const up = () => {
    modal.classList.remove('dragging');
    window.removeEventListener('mousemove', move);
    window.removeEventListener('mouseup', up);
  };
  window.addEventListener('mousemove', move);
  window.addEventListener('mouseup', up);
}

export function makeModalDraggable(modal) {
  if (!modal || modal.dataset.drag === 'on') return;
  modal.dataset.drag = 'on';
  const handle = modal.querySelector('.modal-title') || modal;
  handle.classList.add('drag-handle');
  handle.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || (event.target.closest && event.target.closest(NOT_A_HANDLE))) return;
    event.preventDefault();
    startDrag(modal, event);
  });
}

let observer = null;

function prepareWithin(node) {
  if (node.nodeType !== 1) return;
  if (node.classList.contains('modal')) makeModalDraggable(node);
  for (const modal of node.querySelectorAll('.modal')) makeModalDraggable(modal);
}

export function installDraggableModals() {
  if (observer || !canHover() || !document.body) return;
  prepareWithin(document.body);
  observer = new MutationObserver((records) => {
    for (const record of records) for (const node of record.addedNodes) prepareWithin(node);
  });
  observer.observe(document.body, { childList: true, subtree: true });
}
