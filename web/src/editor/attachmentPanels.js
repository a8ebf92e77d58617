// The views that open under an attachment card: the PDF viewer and the Markdown view. The card
// toggles them; a saved file becomes a new attachment and the card's node points to it (the old
// file stays in the note's resources, where versions still find it).
//
// Exports:
//   createAttachmentPanels(pane) -> openPanel({dom, attrs, getPos, editor, closed}) -> {close} | null
//     null when the attachment has no view of its own (the card then opens the system app).
import * as api from '../core/api.js';
import { blobContextOf } from '../core/blobContext.js';
import { tr } from '../core/i18n.js';
import { errText, h, toast } from '../core/uiHelpers.js';
import { isMarkdownAttachment, isPdfAttachment } from './attachmentViews.js';
import { openMarkdownView } from './markdownAttachment.js';
import { openPdfViewer } from './pdfInline.js';

export function createAttachmentPanels(pane) {
  const cmd = (name) => (pane.commands && pane.commands[name]) || api[name];

  // Stores the bytes as a new attachment and moves the card's node to it.
  async function storeVersion(place, bytes, mime, lostText) {
    const { note, editor } = place;
    const answer = await cmd('blobPut')(api.toBase64(bytes), mime, place.attrs().name, blobContextOf(note));
    const pos = place.getPos();
    const node = typeof pos === 'number' && !editor.isDestroyed ? editor.state.doc.nodeAt(pos) : null;
    if (!node || node.type.name !== 'attachment' || node.attrs.blob !== place.attrs().blob || pane.state.note !== note) throw new Error(lostText);
    if (!Array.isArray(note.resources)) note.resources = [];
    if (!note.resources.some((r) => r && r.sha256 === answer.sha256)) {
      note.resources.push({ sha256: answer.sha256, md5: answer.md5 || '', mime, name: place.attrs().name || 'file', size: Number(answer.size) || bytes.length, width: null, height: null, missing: false, ocr: null });
    }
    editor.view.dispatch(editor.state.tr.setNodeMarkup(pos, null, { ...node.attrs, blob: answer.sha256, size: Number(answer.size) || bytes.length, mime }));
  }

  // The note's formatting bar as the Markdown view borrows it: its host element moves with it.
  function lentToolbar() {
    const bar = pane.tools && pane.tools.toolbar;
    if (!bar) return null;
    return {
      el: bar.el.parentElement || bar.el,
      attach: (editor) => bar.attach(editor, !editor.isEditable, true),
      giveBack(editor) {
        if (bar.state.editor !== editor && bar.state.editor) return;
        const own = pane.editor();
        if (own && !own.isDestroyed) bar.use(own, pane.isReadOnly(), false);
      },
    };
  }

  return function openPanel({ dom, attrs, getPos, editor, closed }) {
    const current = attrs;
    const note = pane.state.note;
    if (!note) return null;
    const pdf = isPdfAttachment(current().mime, current().name);
    if (!pdf && !isMarkdownAttachment(current().mime, current().name)) return null;
    const host = h('div', { class: 'att-panel', contenteditable: 'false' });
    dom.classList.add('att-open');
    dom.append(host);
    const place = { note, editor, getPos, attrs: current };
    let stop = null;
    const close = () => {
      if (stop) stop();
      stop = null;
      host.remove();
      dom.classList.remove('att-open');
      closed();
    };
    const common = {
      sha: current().blob,
      readOnly: !editor.isEditable,
      close,
      openInApp: () => api.openAttachment(current().blob, current().name).catch((error) => toast(errText(error), 'err')),
    };
    stop = pdf
      ? openPdfViewer(host, {
        ...common,
        name: current().name || 'document.pdf',
        save: (bytes) => storeVersion(place, bytes, 'application/pdf', tr('the note changed; open the PDF again')),
      })
      : openMarkdownView(host, {
        ...common,
        name: current().name || 'note.md',
        toolbar: lentToolbar(),
        save: (text) => storeVersion(place, new TextEncoder().encode(text), 'text/markdown', tr('the note changed; open the file again')),
      });
    // A selected card would paint its whole view as selected: the caret goes just after the card.
    const pos = getPos();
    if (editor.isEditable && typeof pos === 'number') editor.commands.setTextSelection(pos + 1);
    return { close, host };
  };
}
