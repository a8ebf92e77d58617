// How pictures and attached files look inside the note text: the `image` node view (a picture
// shown from its blob, or a marked gap when its file is missing) and the `attachment` node view (a
// card with the file's name, kind and size, a player for audio and video). The pane gives each
// view its hooks: the open note (for sizes from its resources), opening a file, the toast.
//
// Exports:
//   paneDocExtensions(hooks)   docExtensions() with the two views attached
//     hooks: {note() -> the open note, openFile(attrs), toast(text, kind)}
//   isPdfAttachment(mime, name), isMarkdownAttachment(mime, name)
//   resourceOf(note, sha256)  the note's resource entry of that attachment, or null
import { blobUrl } from '../core/api.js';
import { tr } from '../core/i18n.js';
import { symbol } from '../core/symbols.js';
import { fmtSize, h } from '../core/uiHelpers.js';
import { docExtensions } from '../document/schema.js';
import { fileKindLabel } from './textImport.js';

export function isPdfAttachment(mime, name) {
  return String(mime ?? '').toLowerCase() === 'application/pdf' || /\.pdf$/i.test(String(name ?? ''));
}

export function isMarkdownAttachment(mime, name) {
  const type = String(mime ?? '').toLowerCase();
  return /\.(md|markdown|mdown|mkd)$/i.test(String(name ?? '')) || type === 'text/markdown' || type === 'text/x-markdown';
}

export function resourceOf(note, sha256) {
  if (!note || !Array.isArray(note.resources) || !sha256) return null;
  return note.resources.find((r) => r && r.sha256 === sha256) || null;
}

const isMissingBlob = (blob) => !blob || String(blob).startsWith('md5:');

function imageView(hooks) {
  return ({ node }) => {
    const dom = h('span', { class: 'np-image' });
    let current = node;

    function draw() {
      const { blob, src, alt, title } = current.attrs;
      dom.classList.remove('img-missing');
      dom.removeAttribute('title');
      const img = h('img', { loading: 'lazy', decoding: 'async', draggable: 'true' });
      if (alt) img.alt = alt;
      if (title) img.title = title;
      const entry = resourceOf(hooks.note(), blob);
      const width = current.attrs.width ?? (entry ? entry.width : null);
      const height = current.attrs.height ?? (entry ? entry.height : null);
      if (width) img.setAttribute('width', String(width));
      if (height) img.setAttribute('height', String(height));
      const missing = (text, address) => {
        dom.classList.add('img-missing');
        dom.replaceChildren(text);
        if (address) dom.title = address;
      };
      if (blob) {
        img.dataset.blob = blob;
        dom.replaceChildren(img);
        const drawn = current;
        blobUrl(blob).then((url) => {
          if (current === drawn) img.src = url;
        }, () => {
          if (current === drawn) missing(tr('⚠ image file missing'));
        });
      } else if (src && /^data:/i.test(src)) {
        img.src = src;
        dom.replaceChildren(img);
      } else {
        missing(tr('⚠ image not downloaded: ') + (src || ''), src || '');
      }
    }

    draw();
    return {
      dom,
      update(next) {
        if (next.type !== current.type) return false;
        const redraw = ['blob', 'src', 'width'].some((key) => next.attrs[key] !== current.attrs[key]);
        current = next;
        if (redraw) draw();
        return true;
      },
      ignoreMutation: () => true,
    };
  };
}

function attachmentView(hooks) {
  return ({ node, getPos, editor }) => {
    let current = node;
    // A PDF or Markdown view opened under the card (hooks.openPanel), while it is open.
    let panel = null;
    const nameEl = h('span', { class: 'att-name' });
    const line = h('span', { class: 'att-line' });
    const card = h('span', { class: 'attachment-card', contenteditable: 'false' }, symbol('paperclip', 'att-icon'), h('span', { class: 'att-text' }, nameEl, line));
    const dom = h('span', { class: 'att-wrap' }, card);
    let player = null;

    function fillLine() {
      const { mime, name, size } = current.attrs;
      const kind = fileKindLabel(mime, name);
      line.textContent = Number(size) > 0 ? `${kind} · ${fmtSize(Number(size))}` : kind;
    }

    function build() {
      const { blob, mime, name } = current.attrs;
      nameEl.textContent = name || 'attachment';
      fillLine();
      const pdf = isPdfAttachment(mime, name);
      card.title = pdf ? tr('Open the PDF here') : tr('Open with the system app');
      dom.classList.toggle('att-pdf', pdf);
      dom.classList.toggle('att-md', isMarkdownAttachment(mime, name));
      card.classList.remove('att-media', 'att-audio', 'att-video');
      if (player) player.remove();
      player = null;
      const type = String(mime ?? '').toLowerCase();
      const media = type.startsWith('audio/') ? 'audio' : type.startsWith('video/') ? 'video' : null;
      if (media && !isMissingBlob(blob)) {
        card.classList.add('att-media', `att-${media}`);
        const element = h(media, { class: 'att-player', controls: '', preload: 'metadata' });
        player = element;
        card.append(element);
        blobUrl(blob).then((url) => {
          element.src = url;
        }, () => {
          element.remove();
          if (player === element) player = null;
        });
      }
    }

    card.addEventListener('click', (event) => {
      if (player && player.contains(event.target)) return;
      event.preventDefault();
      const { blob } = current.attrs;
      if (isMissingBlob(blob)) {
        hooks.toast(tr('⚠ Attachment file missing'), 'err');
        return;
      }
      if (panel) {
        panel.close();
        return;
      }
      if (hooks.openPanel) {
        panel = hooks.openPanel({ dom, attrs: () => current.attrs, getPos, editor, closed: () => { panel = null; } });
        if (panel) return;
      }
      hooks.openFile(current.attrs);
    });

    build();
    return {
      dom,
      update(next) {
        if (next.type !== current.type) return false;
        const rebuild = next.attrs.name !== current.attrs.name || next.attrs.mime !== current.attrs.mime || next.attrs.blob !== current.attrs.blob;
        const resize = next.attrs.size !== current.attrs.size;
        current = next;
        if (rebuild) build();
        else if (resize) fillLine();
        return true;
      },
      stopEvent: (event) => !!(player && player.contains(event.target)) || !!(panel && panel.host.contains(event.target)),
      ignoreMutation: () => true,
      destroy() {
        if (panel) panel.close();
      },
    };
  };
}

export function paneDocExtensions(hooks) {
  return docExtensions().map((extension) => {
    if (extension.name === 'image') return extension.extend({ addNodeView: () => imageView(hooks) });
    if (extension.name === 'attachment') return extension.extend({ addNodeView: () => attachmentView(hooks) });
    return extension;
  });
}
