// What the note pane adds around and inside each editor: the formatting bar, the find bar with
// the header's find button, note links with the "Linked from" strip, video cards, the merge seal,
// the picture caret guard and the resize handles. The pane builds this once and calls it at the
// points of an editor's life.
//
// Exports:
//   createPaneTools(pane, parts) -> tools
//     parts: {header, noteView, scrollArea, editorHost, commands}
//     tools: {toolbar, find, links, linkedFrom, findButton, extensions(), attach(editor, readOnly),
//             setReadOnly(on), opened(note, terms), detach(), closed()}
//
// The modules that own them hang these on the pane, and the tools call them when present:
// pane.insertItems() (the attachment items at the head of the Insert menu), pane.openSummary(),
// pane.openBatch() (else the Batch button publishes aiEdit), pane.openImage(pos, node) (the viewer).
import { isSecureNote } from '../core/blobContext.js';
import { subscribe } from '../core/appContext.js';
import { tr } from '../core/i18n.js';
import { comboLabel, settings } from '../core/settings.js';
import { symbol } from '../core/symbols.js';
import { h } from '../core/uiHelpers.js';
import { pickHighlight } from '../core/queryTerms.js';
import { createEditorToolbar, linkPrompt } from './editorToolbar.js';
import { createFindInNote } from './findInNote.js';
import { createImageCaretGuard } from './imageCaretGuard.js';
import { attachImageResize } from './imageResize.js';
import { createMergeSeal } from './mergeSeal.js';
import { createLinkedFrom, createNoteLinks } from './noteLinks.js';
import { createYoutubePlayers } from './youtubePlayers.js';

const JUMP_RETRIES = [120, 400, 1000, 2000];

export function createPaneTools(pane, { header, scrollArea, editorHost, commands }) {
  const editorNow = () => pane.editor();
  const noteNow = () => pane.state.note;

  const toolbar = createEditorToolbar(h('div', { class: 'np-toolbar' }), {
    isSecure: () => !!noteNow() && isSecureNote(noteNow()),
    insertItems: () => (typeof pane.insertItems === 'function' ? pane.insertItems() : []),
    askLink: () => linkPrompt(editorNow()),
    openBatch: typeof pane.openBatch === 'function' ? () => pane.openBatch() : null,
    openSummary: () => (typeof pane.openSummary === 'function' ? pane.openSummary() : undefined),
  });
  const find = createFindInNote({ editor: editorNow, area: scrollArea });
  const links = createNoteLinks({ noteId: () => noteNow()?.id ?? null, commands });
  const linkedFrom = createLinkedFrom({ commands });
  const videos = createYoutubePlayers();

  // A bar the search opened goes with the search: the next note opened without the search's
  // words closes it. One the user opened, or typed into, stays for the next notes.
  let openedBySearch = false;
  const openByUser = () => {
    openedBySearch = false;
    find.open();
  };
  find.bar.addEventListener('input', () => {
    openedBySearch = false;
  });
  const findButton = h('button', { type: 'button', class: 'btn secondary np-find', 'data-noicon': '', onclick: openByUser }, symbol('magnifyingglass'));
  const findTitle = () => {
    findButton.title = tr('Find in note ({0})', comboLabel(settings.keys?.findInNote || ''));
  };
  findTitle();
  const viewOnly = header.el.querySelector('.np-view-only');
  header.el.insertBefore(findButton, viewOnly || null);
  subscribe('settings', findTitle);
  subscribe('findInNote', () => {
    if (noteNow() && editorNow()) openByUser();
  });

  let detachResize = null;
  let shownId = null;
  let jump = null;

  function stopJump() {
    if (!jump) return;
    for (const timer of jump.timers) clearTimeout(timer);
    for (const [type, fn] of jump.listeners) scrollArea.removeEventListener(type, fn, true);
    jump = null;
  }

  // Keeps the first match of an opened search centred while the note settles, until the user acts.
  function keepCentred() {
    stopJump();
    const timers = [];
    const listeners = [];
    jump = { timers, listeners };
    const stop = () => stopJump();
    for (const type of ['wheel', 'touchstart', 'mousedown', 'keydown']) {
      listeners.push([type, stop]);
      scrollArea.addEventListener(type, stop, true);
    }
    const frame = typeof requestAnimationFrame === 'function' ? requestAnimationFrame : (fn) => setTimeout(fn, 16);
    frame(() => find.recenter());
    for (const ms of JUMP_RETRIES) timers.push(setTimeout(() => find.recenter(), ms));
  }

  return {
    toolbar,
    find,
    links,
    linkedFrom,
    findButton,
    extensions: () => [
      find.extension,
      videos.extension,
      links.extension,
      createMergeSeal(() => !!pane.state.sealed),
      createImageCaretGuard({ touchFallback: () => false, openImage: (pos, node) => pane.openImage?.(pos, node) }),
    ],
    attach(editor, readOnly) {
      detachResize?.();
      detachResize = attachImageResize(editor, editorHost);
      toolbar.attach(editor, readOnly, false);
    },
    setReadOnly(on) {
      toolbar.setReadOnly(on);
    },
    opened(note, terms) {
      const words = terms ? pickHighlight(terms, (text) => find.has(text)) : null;
      if (words) {
        find.show(words);
        openedBySearch = true;
        keepCentred();
      } else if (find.isOpen() && openedBySearch && note.id !== shownId) {
        find.close();
        openedBySearch = false;
      } else if (find.isOpen()) find.refresh(note.id === shownId);
      shownId = note.id;
      if (isSecureNote(note)) linkedFrom.clear();
      else linkedFrom.load(note.id);
    },
    detach() {
      stopJump();
      detachResize?.();
      detachResize = null;
      links.closePicker();
    },
    closed() {
      shownId = null;
      find.close();
      linkedFrom.clear();
    },
  };
}
