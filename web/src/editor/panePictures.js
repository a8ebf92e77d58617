// The note pane's picture tools: a picture opens in the viewer on a double click (or a single
// click while the note is read-only in the phone layout), and "Copy image" puts it on the
// clipboard, with the pane's messages for the newest copy only.
//
// Exports:
//   attachPanePictures(pane, editorHost)   sets pane.openImage(pos, node), pane.copyImage(pos, node)
//                                          and pane.canCopyImage(node)
import { tr } from '../core/i18n.js';
import { isMobile, toast } from '../core/uiHelpers.js';
import { copyImage, copyMessage } from './copyImage.js';
import { openImageViewer } from './imageViewer.js';

function pictureElement(editor, pos) {
  if (!editor) return null;
  const dom = editor.view.nodeDOM(pos);
  if (!dom) return null;
  return dom.tagName === 'IMG' ? dom : dom.querySelector?.('img') || null;
}

const addressOf = (img) => (img ? img.currentSrc || img.getAttribute('src') || '' : '');

export function attachPanePictures(pane, editorHost) {
  let copies = 0;

  function openElement(img) {
    const src = addressOf(img);
    if (src) openImageViewer(src, img.getAttribute('alt') || '');
  }

  pane.openImage = (pos, node) => {
    const img = pictureElement(pane.editor(), pos);
    if (img) openImageViewer(addressOf(img), node?.attrs?.alt || img.getAttribute('alt') || '');
  };

  pane.canCopyImage = (node) => !!(node && (node.attrs.blob && !String(node.attrs.blob).startsWith('md5:') || /^data:/i.test(node.attrs.src || '')));

  pane.copyImage = (pos) => {
    const img = pictureElement(pane.editor(), pos);
    if (!img || !addressOf(img)) {
      toast(tr('The image file is missing'), 'err');
      return Promise.resolve();
    }
    copies += 1;
    const mine = copies;
    return copyImage(img).then(() => null, (error) => error).then((error) => {
      if (mine !== copies) return;
      const message = copyMessage(error);
      if (message) toast(message.text, message.kind);
    });
  };

  // A picture in a link or an attachment card is not opened here.
  const pictureTarget = (target) => {
    const img = target && target.closest ? target.closest('.np-image img') : null;
    if (!img || !editorHost.contains(img) || img.closest('a[href], .attachment-card')) return null;
    return img;
  };

  editorHost.addEventListener('dblclick', (event) => {
    const img = pictureTarget(event.target);
    if (!img) return;
    event.preventDefault();
    openElement(img);
  });
  editorHost.addEventListener('click', (event) => {
    if (!isMobile() || !pane.isReadOnly()) return;
    const img = pictureTarget(event.target);
    if (img) openElement(img);
  });
}
