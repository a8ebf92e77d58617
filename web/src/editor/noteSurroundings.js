// What the note pane does around the text: clicks on links, clicks beside the text and pinch zoom.
//
// Exports:
//   NOTE_LINK_RE                       t4vlen://note/<id>
//   noteLinkId(address)                the id of an internal note link, else null
//   mayOpenOutside(address)            true only for http, https and mailto addresses
//   openAddress(address)               hands an outside address to the system opener when allowed
//   handleLinkClick(pane, event)       true when the click was a link the pane acted on
//   handleEditorClick(pane, event)     a click in the empty part of the area puts the caret
//   installPinchZoom(area)             two fingers scale the note text (0.6 to 3)
import { openUrl } from '../core/api.js';
import { publish } from '../core/appContext.js';
import { patch, settings } from '../core/settings.js';
import { isMobile } from '../core/uiHelpers.js';

export const NOTE_LINK_RE = /^t4vlen:\/\/note\/([0-9a-z-]+)\/?$/i;

export function noteLinkId(address) {
  const match = NOTE_LINK_RE.exec(String(address ?? '').trim());
  return match ? match[1] : null;
}

// Addresses from note content can be anything an import carried; the desktop opener may turn
// file:, smb: or a custom handler into running a program, so only web and mail addresses leave.
export function mayOpenOutside(address) {
  return /^(https?|mailto):/i.test(String(address ?? '').trim());
}

export function openAddress(address) {
  if (!mayOpenOutside(address)) return false;
  openUrl(String(address).trim()).catch(() => {});
  return true;
}

export function handleLinkClick(pane, event) {
  const link = event.target && event.target.closest ? event.target.closest('a[href]') : null;
  if (!link) return false;
  const href = link.getAttribute('href');
  const id = noteLinkId(href);
  if (id) {
    event.preventDefault();
    publish('open', id);
    return true;
  }
  event.preventDefault();
  if (pane.isReadOnly() || event.metaKey || event.ctrlKey || isMobile()) {
    openAddress(href);
    return true;
  }
  return false;
}

export function handleEditorClick(pane, event) {
  const editor = pane.editor();
  if (!editor || pane.isReadOnly() || event.button !== 0 || event.detail > 1) return;
  if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
  const dom = editor.view.dom;
  const target = event.target;
  const line = target && target.parentElement === dom ? target : null;
  const onlyPictures = line && line.textContent.trim() === '' && line.querySelector('img');
  if (!(target === pane.scrollArea || target === dom.parentElement || target === dom || onlyPictures)) return;
  const area = pane.scrollArea.getBoundingClientRect();
  if (event.clientX < area.left || event.clientX > area.right || event.clientY < area.top || event.clientY > area.bottom) return;
  const selection = editor.state.selection;
  if (!selection.empty && !selection.node) return;
  const box = dom.getBoundingClientRect();
  let pos;
  if (event.clientY < box.top) pos = 0;
  else {
    const found = event.clientY <= box.bottom ? editor.view.posAtCoords({ left: Math.min(Math.max(event.clientX, box.left + 1), box.right - 1), top: event.clientY }) : null;
    pos = found ? found.pos : editor.state.doc.content.size;
  }
  event.preventDefault();
  editor.chain().setTextSelection(pos).focus(undefined, { scrollIntoView: false }).run();
}

export function installPinchZoom(area) {
  let start = null;
  let zoom = null;
  const distance = (touches) => Math.hypot(touches[0].clientX - touches[1].clientX, touches[0].clientY - touches[1].clientY);
  area.addEventListener('touchstart', (event) => {
    if (event.touches.length === 2) start = { d: distance(event.touches), zoom: Number(settings.editor?.zoom) || 1 };
  }, { passive: true });
  area.addEventListener('touchmove', (event) => {
    if (!start || event.touches.length !== 2) return;
    zoom = Math.round(Math.min(3, Math.max(0.6, (start.zoom * distance(event.touches)) / start.d)) * 100) / 100;
    document.documentElement.style.setProperty('--note-zoom', String(zoom));
  }, { passive: true });
  area.addEventListener('touchend', () => {
    if (start && zoom != null && Math.abs(zoom - (Number(settings.editor?.zoom) || 1)) > 0.01) {
      const value = zoom;
      patch((s) => {
        s.editor.zoom = value;
      });
    }
    start = null;
    zoom = null;
  });
}
