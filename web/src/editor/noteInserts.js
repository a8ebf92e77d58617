// Files into the open note: every way a picture or a file reaches the text (paste, drop, the Insert
// menu, `filesInto`, `insertFile`) ends here. Files are stored as attachments for the open note,
// listed once in its `resources`, and placed as `image` or `attachment` nodes; text, Markdown and
// word-processing documents are poured in as note content.
//
// Every insert goes through one gate: refused while the program is about to restart, waiting
// while a merge, move or lock holds the pane, and counted in the pane's in-flight set while it
// runs. Each insert holds its own target (the open note and its editor) and checks it after every
// wait; a result for a note that is no longer open is dropped without a word.
//
// Exports:
//   createInserts(pane) -> {
//     addPageFiles(files)           files held in the page (paste, drop, browser file input)
//     addPaths(paths, {temp})       files by path (file dialogs, filesInto)
//     filesInto({id, paths, title}) files into a freshly created note; publishes filesDone
//     reimportDocx(pos)             the contents of the Word attachment at pos, inserted above it
//     debugReimport()               the same for the note's first Word attachment
//     pickAndInsert(kind)           "media" | "any": the file dialog, then the files
//     imageFromClipboard()
//     insertMenuItems()             the Insert menu's items, for the toolbar
//     linkPrompt()                  the link prompt on the selection
//     editorProps                   handlePaste, handleDrop and the context menu, for the editor
//     openFile(attrs)               an attachment opened in the system application
//   }
//   mimeOfName(name)                 the MIME type of a file name's extension, else null
import * as api from '../core/api.js';
import { publish } from '../core/appContext.js';
import { blobContextOf } from '../core/blobContext.js';
import { SEP, showContextMenu } from '../core/contextMenu.js';
import { tr, trKey } from '../core/i18n.js';
import { settings } from '../core/settings.js';
import { copyText, errText, h, toast } from '../core/uiHelpers.js';
import { isMarkdownAttachment, isPdfAttachment, resourceOf } from './attachmentViews.js';
import { convertDocx } from './docxImport.js';
import { linkPrompt as toolbarLinkPrompt } from './editorToolbar.js';
import { htmlToJSON } from './enmlConverter.js';
import {
  fileTitle, insertNodes, isDocumentFile, isDocx, isTextFile, leadingHeading, textToNodes, titleFromNodes, titleFromText,
} from './textImport.js';

const DOCX_MIME = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';
const RESTART_REFUSAL = trKey('ORVIK Archive is about to restart. Try again after it opens.');
const READ_ONLY_HINT = trKey('This note is read only');
const OPEN_WAIT_MS = 5000;
const OPEN_STEP_MS = 30;

const MIME_BY_EXTENSION = {
  pdf: 'application/pdf', png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp',
  bmp: 'image/bmp', svg: 'image/svg+xml', heic: 'image/heic', heif: 'image/heif', tif: 'image/tiff', tiff: 'image/tiff',
  mp3: 'audio/mpeg', m4a: 'audio/mp4', wav: 'audio/wav', ogg: 'audio/ogg', flac: 'audio/flac', mp4: 'video/mp4',
  m4v: 'video/mp4', mov: 'video/quicktime', webm: 'video/webm', mkv: 'video/x-matroska', '3gp': 'video/3gpp',
  txt: 'text/plain', text: 'text/plain', md: 'text/markdown', markdown: 'text/markdown', mdown: 'text/markdown', mkd: 'text/markdown',
  doc: 'application/msword', docx: DOCX_MIME, rtf: 'application/rtf', odt: 'application/vnd.oasis.opendocument.text',
  xls: 'application/vnd.ms-excel', xlsx: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
  ppt: 'application/vnd.ms-powerpoint', pptx: 'application/vnd.openxmlformats-officedocument.presentationml.presentation',
  zip: 'application/zip', csv: 'text/csv', html: 'text/html', htm: 'text/html', json: 'application/json',
};

export function mimeOfName(name) {
  const match = /\.([^./\\]+)$/.exec(String(name ?? ''));
  return match ? MIME_BY_EXTENSION[match[1].toLowerCase()] || null : null;
}

const baseName = (path) => String(path ?? '').split(/[/\\]/).pop() || 'file';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const autoTitleOn = () => settings.editor?.autoTitle !== false;

// The bytes of a stored attachment. A data: address (the preview) is decoded here: the page's
// policy lets fetch reach only the program's own schemes.
async function blobBytes(sha256) {
  const url = await api.blobUrl(sha256);
  if (/^data:/i.test(url)) {
    const comma = url.indexOf(',');
    const head = url.slice(0, comma);
    const body = url.slice(comma + 1);
    return /;base64$/i.test(head) ? api.fromBase64(body) : new TextEncoder().encode(decodeURIComponent(body));
  }
  const response = await fetch(url);
  if (!response.ok) throw new Error(`${response.status}`);
  return new Uint8Array(await response.arrayBuffer());
}

async function measureImage(file) {
  if (typeof createImageBitmap !== 'function') return null;
  try {
    const bitmap = await createImageBitmap(file);
    const size = { width: bitmap.width, height: bitmap.height };
    bitmap.close();
    return size;
  } catch {
    return null;
  }
}

function countTables(nodes) {
  let n = 0;
  const walk = (node) => {
    if (!node || typeof node !== 'object') return;
    if (node.type === 'table') n += 1;
    (node.content || []).forEach(walk);
  };
  nodes.forEach(walk);
  return n;
}

export function createInserts(pane) {
  const cmd = (name) => (pane.commands && pane.commands[name]) || api[name];
  const setStatus = (text) => pane.setStatus(text);

  // ---- Targets and the gate ----

  function takeTarget() {
    const { note, editor } = pane.state;
    if (!note || !editor || editor.isDestroyed || pane.isReadOnly()) return null;
    return { note, editor, context: blobContextOf(note) };
  }

  const valid = (target) => !!target && pane.state.note === target.note && pane.state.editor === target.editor && !target.editor.isDestroyed;

  function gate(task) {
    if (pane.state.frozen) {
      toast(tr(RESTART_REFUSAL), 'err');
      return Promise.resolve();
    }
    if (pane.state.held) {
      return new Promise((resolve) => {
        pane.state.waitList.push(() => resolve(gate(task)));
      });
    }
    const run = Promise.resolve().then(task).catch((error) => console.warn(error));
    pane.state.inflight.add(run);
    run.finally(() => pane.state.inflight.delete(run));
    return run;
  }

  // ---- Placing ----

  function addResource(note, answer, given) {
    if (!Array.isArray(note.resources)) note.resources = [];
    if (note.resources.some((r) => r && r.sha256 === answer.sha256)) return;
    note.resources.push({
      sha256: answer.sha256,
      md5: answer.md5 || '',
      mime: answer.mime || given.mime || 'application/octet-stream',
      name: answer.name || given.name || 'file',
      size: Number(answer.size ?? given.size) || 0,
      width: answer.width ?? given.width ?? null,
      height: answer.height ?? given.height ?? null,
      missing: false,
      ocr: null,
    });
  }

  function setTitleIfEmpty(title) {
    if (pane.header.titleValue() || !title) return;
    pane.header.setTitle(title);
    pane.state.note.title = title;
  }

  function place(target, answer, given) {
    addResource(target.note, answer, given);
    if (!valid(target)) return;
    const mime = answer.mime || given.mime || 'application/octet-stream';
    const name = answer.name || given.name || 'file';
    const chain = target.editor.chain().focus();
    if (mime.startsWith('image/')) {
      chain.insertContent({ type: 'image', attrs: { blob: answer.sha256, src: null, alt: name } }).run();
    } else {
      chain.insertContent([
        { type: 'attachment', attrs: { blob: answer.sha256, name, mime, size: Number(answer.size ?? given.size) || 0 } },
        { type: 'text', text: ' ' },
      ]).run();
    }
    pane.scheduleSave();
  }

  function pour(target, nodes) {
    if (!valid(target)) return false;
    const done = insertNodes(target.editor, nodes);
    pane.scheduleSave();
    return done;
  }

  function uploadFailed(error) {
    setStatus(tr('⚠ Upload failed'));
    toast(tr('Insert failed: {0}', errText(error)), 'err');
  }

  // ---- Word documents ----

  async function convertWord(target, bytes, name) {
    return convertDocx(bytes, name, async (base64, mime, pictureName) => {
      if (!valid(target)) throw new Error(tr('the note changed; the document was not inserted'));
      return cmd('blobPut')(base64, mime, pictureName, target.context);
    });
  }

  async function pourWord(target, bytes, name, answer) {
    setStatus(tr('Reading {0}…', name));
    const result = await convertWord(target, bytes, name);
    if (!valid(target)) return;
    setTitleIfEmpty(autoTitleOn() ? titleFromNodes(result.nodes) || fileTitle(name) : fileTitle(name));
    for (const entry of result.resources) addResource(target.note, entry, entry);
    const mime = answer.mime || DOCX_MIME;
    addResource(target.note, { ...answer, mime }, { name, mime });
    const card = { type: 'attachment', attrs: { blob: answer.sha256, name, mime, size: Number(answer.size) || 0 } };
    pour(target, [...result.nodes, { type: 'paragraph', content: [card] }]);
    if (result.asFiles) {
      toast(tr('{0}: {1} of {2} pictures are in a format the window cannot show; they stay in the note as files', name, result.asFiles, result.images));
    }
  }

  // ---- Files held in the page ----

  async function addPageFile(file) {
    const target = takeTarget();
    if (!target) return;
    const type = file.type || 'application/octet-stream';
    const name = file.name || (type.startsWith('image/') ? `pasted-image.${type.split('/')[1] || 'png'}` : 'file');
    if (!file.size) {
      toast(tr('The file is empty and was not added: {0}', name), 'err');
      return;
    }
    if (file.size > api.MAX_ATTACHMENT_BYTES) {
      toast(api.attachmentTooLargeText(name, file.size), 'err');
      return;
    }
    setStatus(tr('Uploading…'));
    try {
      const bytes = new Uint8Array(await file.arrayBuffer());
      if (!valid(target)) return;
      const answer = await cmd('blobPut')(api.toBase64(bytes), type, name, target.context);
      if (!valid(target)) return;
      if (isDocx(name)) {
        await pourWord(target, bytes, name, answer);
        return;
      }
      const given = { mime: type, name, size: file.size };
      if (type.startsWith('image/') && (answer.width == null || answer.height == null)) {
        const size = await measureImage(file);
        if (size) Object.assign(given, size);
        if (!valid(target)) return;
      }
      place(target, answer, given);
    } catch (error) {
      if (valid(target)) uploadFailed(error);
    }
  }

  function addPageFiles(files) {
    const list = [...(files || [])];
    if (!list.length) return Promise.resolve();
    return gate(async () => {
      for (const file of list) await addPageFile(file);
    });
  }

  // ---- Files by path ----

  async function pourTextFile(target, path, name) {
    const text = String(await cmd('fileReadText')(path) ?? '');
    if (!valid(target)) return;
    let drop = false;
    if (!pane.header.titleValue()) {
      const heading = leadingHeading(text);
      let title = heading;
      drop = !!heading;
      if (!title && autoTitleOn()) title = titleFromText(text);
      setTitleIfEmpty(title || fileTitle(name));
    }
    pour(target, textToNodes(text, name, drop));
  }

  async function convertedDocument(path) {
    if (api.inShell) return htmlToJSON(String(await cmd('docToHtml')(path) ?? '')).content || [];
    const answer = (await cmd('docToMarkdown')(path)) || {};
    if (answer.kind === 'html') return htmlToJSON(String(answer.text ?? '')).content || [];
    return textToNodes(String(answer.text ?? ''), 'document.md');
  }

  async function storePath(target, path, name, mime, temp) {
    setStatus(tr('Uploading {0}…', name));
    try {
      const answer = await cmd('blobPutPath')(path, mime, name, !!temp, target.context);
      return answer;
    } catch (error) {
      if (valid(target)) uploadFailed(error);
      return null;
    }
  }

  async function addPath(target, path, temp) {
    const name = baseName(path);
    const mime = mimeOfName(name);
    if (isTextFile(name, mime) || isDocumentFile(name)) {
      setStatus(tr('Reading {0}…', name));
      try {
        if (isTextFile(name, mime)) {
          await pourTextFile(target, path, name);
          return;
        }
        if (isDocx(name)) {
          const answer = await cmd('blobPutPath')(path, mime, name, !!temp, target.context);
          if (!valid(target)) return;
          await pourWord(target, await blobBytes(answer.sha256), name, answer);
          return;
        }
        const nodes = await convertedDocument(path);
        if (!valid(target)) return;
        setTitleIfEmpty(autoTitleOn() ? titleFromNodes(nodes) || fileTitle(name) : fileTitle(name));
        pour(target, nodes);
      } catch (error) {
        if (valid(target)) toast(tr('Reading failed: {0}', errText(error)), 'err');
        return;
      }
    }
    if (!valid(target)) return;
    const answer = await storePath(target, path, name, mime, temp);
    if (answer && valid(target)) place(target, answer, { mime, name });
  }

  async function addPathsNow(target, paths, temp) {
    for (const path of paths) {
      if (!valid(target)) return;
      await addPath(target, path, temp);
    }
  }

  function addPaths(paths, { temp = false } = {}) {
    const list = (paths || []).filter(Boolean);
    const target = takeTarget();
    if (!target || !list.length) return Promise.resolve();
    return gate(() => addPathsNow(target, list, temp));
  }

  // ---- Files into a new note ----

  async function waitOpen(id) {
    for (let waited = 0; waited <= OPEN_WAIT_MS; waited += OPEN_STEP_MS) {
      if (pane.state.note && pane.state.note.id === id && pane.state.settled && pane.state.editor) return true;
      await sleep(OPEN_STEP_MS);
    }
    return false;
  }

  // Whether the first file gives the note its title by itself.
  function namesItself(path) {
    const name = baseName(path);
    if (isTextFile(name, mimeOfName(name))) return true;
    return autoTitleOn() && isDocumentFile(name);
  }

  async function filesInto({ id, paths, title } = {}) {
    try {
      let open = await waitOpen(id);
      if (!open) {
        pane.open(id);
        open = await waitOpen(id);
      }
      if (!open) {
        toast(tr('The new note did not open; the files were not added'), 'err');
        return;
      }
      const list = (paths || []).filter(Boolean);
      if (!pane.header.titleValue() && list.length && (title || !namesItself(list[0]))) {
        // A given title (a folder's name) already speaks for every file in it.
        const more = list.length - 1;
        const base = fileTitle(baseName(list[0]));
        setTitleIfEmpty(title || (more > 0 ? `${base}${tr(' + {0} more', more)}` : base));
        pane.scheduleSave();
      }
      await addPaths(list, { temp: false });
      await pane.flush();
    } finally {
      publish('filesDone', id);
    }
  }

  // ---- Word contents again ----

  async function reimportDocx(pos) {
    const target = takeTarget();
    if (!target) return;
    const node = target.editor.state.doc.nodeAt(pos);
    if (!node || node.type.name !== 'attachment' || !node.attrs.blob) return;
    const name = node.attrs.name || 'document.docx';
    await gate(async () => {
      try {
        setStatus(tr('Reading {0}…', name));
        const result = await convertWord(target, await blobBytes(node.attrs.blob), name);
        if (!valid(target)) return;
        for (const entry of result.resources) addResource(target.note, entry, entry);
        // The card may have moved meanwhile: find it again.
        let at = -1;
        target.editor.state.doc.descendants((n, p) => {
          if (at < 0 && n.type.name === 'attachment' && n.attrs.blob === node.attrs.blob) at = p;
          return at < 0;
        });
        if (at < 0) return;
        const blockStart = target.editor.state.doc.resolve(at).before(1);
        target.editor.chain().insertContentAt(blockStart, result.nodes).run();
        pane.scheduleSave();
        toast(tr('✓ {0}: the document is inserted above the file: {1} pictures, {2} tables', name, result.images, countTables(result.nodes)));
      } catch (error) {
        if (valid(target)) toast(tr('Reading failed: {0}', errText(error)), 'err');
      }
    });
  }

  function debugReimport() {
    const editor = pane.state.editor;
    if (!editor) return;
    let at = -1;
    editor.state.doc.descendants((n, p) => {
      if (at < 0 && n.type.name === 'attachment' && isDocx(n.attrs.name)) at = p;
      return at < 0;
    });
    if (at >= 0) reimportDocx(at);
  }

  // ---- The Insert menu ----

  function browserPick(accept) {
    const input = h('input', { type: 'file', multiple: true, style: 'display:none' });
    if (accept) input.accept = accept;
    input.addEventListener('change', () => {
      addPageFiles(input.files);
      input.remove();
    });
    document.body.append(input);
    input.click();
  }

  async function pickAndInsert(kind) {
    if (!api.inShell) {
      browserPick(kind === 'media' ? 'image/*,video/*' : '');
      return;
    }
    const target = takeTarget();
    if (!target) return;
    let paths;
    try {
      paths = await api.pickFiles(kind === 'media' ? 'media' : 'any');
    } catch (error) {
      toast(errText(error), 'err');
      return;
    }
    if (!paths || !paths.length) return;
    if (!valid(target)) {
      toast(tr('Another note opened; the files were not added'), 'err');
      return;
    }
    await gate(() => addPathsNow(target, paths, false));
  }

  async function imageFromClipboard() {
    let items;
    try {
      items = await navigator.clipboard.read();
    } catch {
      toast(tr('Clipboard access denied. Click inside the note and press Cmd+V / Ctrl+V.'), 'err');
      return;
    }
    for (const item of items || []) {
      const type = (item.types || []).find((t) => t.startsWith('image/'));
      if (!type) continue;
      const blob = await item.getType(type);
      const subtype = type.split('/')[1] || 'png';
      await addPageFiles([new File([blob], `clipboard.${subtype}`, { type })]);
      return;
    }
    toast(tr('No image in the clipboard'));
  }

  function insertMenuItems() {
    return [
      { label: tr('Photo or video…'), run: () => pickAndInsert('media') },
      { label: tr('File (PDF, audio, any)…'), run: () => pickAndInsert('any') },
      { label: tr('Image from clipboard'), run: () => imageFromClipboard() },
    ];
  }

  // The toolbar's prompt, which refuses addresses that would run code.
  async function linkPrompt() {
    const editor = pane.state.editor;
    if (!editor || pane.isReadOnly()) return;
    await toolbarLinkPrompt(editor);
  }

  // ---- Opening attachments ----

  function openFile(attrs) {
    api.openAttachment(attrs.blob, attrs.name).catch((error) => toast(errText(error), 'err'));
  }

  // ---- The text's menu ----

  function guard(run, extraDisabled, extraHint) {
    if (pane.isFrozen()) return { disabled: true, hint: pane.waitText() };
    if (pane.isReadOnly()) return { disabled: true, hint: tr(READ_ONLY_HINT) };
    if (extraDisabled) return { disabled: true, hint: extraHint };
    return { run };
  }

  function deleteNodeAt(editor, pos) {
    editor.chain().focus().setNodeSelection(pos).deleteSelection().run();
  }

  async function saveImage(node) {
    const { blob, alt } = node.attrs;
    try {
      const entry = resourceOf(pane.state.note, blob);
      const mime = (entry && entry.mime) || 'image/png';
      let name = alt || (entry && entry.name) || 'image';
      if (!/\.[A-Za-z0-9]{2,5}$/.test(name)) {
        const subtype = (mime.split('/')[1] || 'png').replace(/^jpeg$/, 'jpg');
        name = `${name}.${subtype}`;
      }
      const bytes = await blobBytes(blob);
      const saved = await api.saveFileAs(name, new Blob([bytes], { type: mime }));
      if (saved) toast(tr('✓ Saved: {0}', name));
    } catch (error) {
      toast(tr('Save failed: {0}', errText(error)), 'err');
    }
  }

  function imageItems(editor, pos, node) {
    const stored = !!node.attrs.blob && !String(node.attrs.blob).startsWith('md5:');
    return [
      { label: tr('Copy image'), ...guardOpen(() => pane.copyImage?.(pos, node), !pane.canCopyImage?.(node), tr('The image file is missing')) },
      { label: tr('Save image as…'), ...guardOpen(() => saveImage(node), !stored, tr('The image file is missing')) },
      { label: tr('Open in external app'), ...guardOpen(() => openFile({ blob: node.attrs.blob, name: node.attrs.alt || 'image' }), !stored, tr('The image file is missing from blobs/')) },
      SEP,
      { label: tr('Delete image'), shortcut: '⌫', ...guard(() => deleteNodeAt(editor, pos)) },
    ];
  }

  // Opening and saving change nothing in the note: allowed while read-only.
  function guardOpen(run, disabled, hint) {
    return disabled ? { disabled: true, hint } : { run };
  }

  function attachmentItems(editor, pos, node) {
    const missing = !node.attrs.blob || String(node.attrs.blob).startsWith('md5:');
    const items = [{ label: tr('Open in external app'), ...guardOpen(() => openFile(node.attrs), missing, tr('⚠ Attachment file missing')) }];
    if (isDocx(node.attrs.name)) {
      items.push({ label: tr('Insert the document contents again (tables, pictures)'), ...guard(() => reimportDocx(pos), missing, tr('⚠ Attachment file missing')) });
    }
    items.push({ label: tr('Copy file name'), run: () => copyText(node.attrs.name || 'attachment', tr('File name')) });
    items.push(SEP, { label: tr('Delete attachment'), shortcut: '⌫', ...guard(() => deleteNodeAt(editor, pos)) });
    return items;
  }

  function linkItems(editor, href) {
    const internal = /^t4vlen:\/\/note\//i.test(href);
    return [
      internal
        ? { label: tr('Open note'), run: () => publish('open', decodeURIComponent(href.replace(/^t4vlen:\/\/note\//i, '').split(/[?#]/)[0])) }
        : { label: tr('Open link'), run: () => (/^(https?|mailto):/i.test(href) ? api.openUrl(href) : undefined), disabled: !/^(https?|mailto):/i.test(href) },
      { label: tr('Copy link'), run: () => copyText(href, tr('Link')) },
      SEP,
      { label: tr('Edit link…'), ...guard(() => linkPrompt()) },
      { label: tr('Remove link'), ...guard(() => editor.chain().focus().extendMarkRange('link').unsetLink().run()) },
    ];
  }

  function tableItems(editor) {
    const c = () => editor.chain().focus();
    return [
      [trKey('Insert row above'), () => c().addRowBefore().run()],
      [trKey('Insert row below'), () => c().addRowAfter().run()],
      [trKey('Delete row'), () => c().deleteRow().run()],
      [trKey('Insert column left'), () => c().addColumnBefore().run()],
      [trKey('Insert column right'), () => c().addColumnAfter().run()],
      [trKey('Delete column'), () => c().deleteColumn().run()],
      [trKey('Merge cells'), () => c().mergeCells().run()],
      [trKey('Split cell'), () => c().splitCell().run()],
      [trKey('Toggle header row'), () => c().toggleHeaderRow().run()],
      [trKey('Delete table'), () => c().deleteTable().run()],
    ].map(([label, run]) => ({ label: tr(label), ...guard(run) }));
  }

  function textMenu(view, event) {
    const editor = pane.state.editor;
    if (!editor || editor.view !== view) return false;
    const found = view.posAtCoords({ left: event.clientX, top: event.clientY });
    const target = event.target && event.target.closest ? event.target : null;
    let items = [];
    const atomEl = target && target.closest('.np-image, .att-wrap');
    if (atomEl) {
      let pos = -1;
      try {
        pos = view.posAtDOM(atomEl, 0);
      } catch {
        pos = found ? found.inside : -1;
      }
      let node = pos >= 0 ? view.state.doc.nodeAt(pos) : null;
      if (!node || !['image', 'attachment'].includes(node.type.name)) {
        pos = found ? found.inside : -1;
        node = pos >= 0 ? view.state.doc.nodeAt(pos) : null;
      }
      if (node && node.type.name === 'image') items = imageItems(editor, pos, node);
      else if (node && node.type.name === 'attachment') items = attachmentItems(editor, pos, node);
    }
    const linkEl = target && target.closest('a[href]');
    if (!items.length && linkEl) {
      if (found) editor.commands.setTextSelection(found.pos);
      items = linkItems(editor, linkEl.getAttribute('href'));
    }
    if (target && target.closest('td, th')) {
      if (found && !items.length) editor.commands.setTextSelection(found.pos);
      items = items.length ? [...items, SEP, ...tableItems(editor)] : tableItems(editor);
    }
    if (!items.length) return false;
    event.preventDefault();
    showContextMenu(event.clientX, event.clientY, items);
    return true;
  }

  // ---- Paste and drop ----

  function clipboardFiles(data) {
    if (!data) return [];
    const files = [...(data.files || [])];
    for (const item of [...(data.items || [])]) {
      if (item.kind !== 'file' || !String(item.type).startsWith('image/')) continue;
      const file = item.getAsFile();
      if (file && !files.some((f) => f.name === file.name && f.size === file.size && f.type === file.type)) files.push(file);
    }
    return files;
  }

  const editorProps = {
    handlePaste: (view, event) => {
      const files = clipboardFiles(event.clipboardData);
      if (!files.length) return false;
      event.preventDefault();
      addPageFiles(files);
      return true;
    },
    handleDrop: (view, event, slice, moved) => {
      if (moved) return false;
      const files = [...((event.dataTransfer && event.dataTransfer.files) || [])];
      if (!files.length) return false;
      event.preventDefault();
      const at = view.posAtCoords({ left: event.clientX, top: event.clientY });
      const editor = pane.state.editor;
      if (at && editor && editor.view === view) editor.commands.setTextSelection(at.pos);
      addPageFiles(files);
      return true;
    },
    contextmenu: (view, event) => textMenu(view, event),
  };

  return {
    addPageFiles,
    addPaths,
    filesInto,
    reimportDocx,
    debugReimport,
    pickAndInsert,
    imageFromClipboard,
    insertMenuItems,
    linkPrompt,
    editorProps,
    openFile,
    isPdf: isPdfAttachment,
    isMarkdown: isMarkdownAttachment,
  };
}
