// Note links outside the editor: the address of a note link, a new note listing links to the
// given notes (the table of contents of the cards' menu and the pane's More actions), and a note's
// source address on the clipboard. The editor's link picker and "Linked from" strip build on the
// same pieces.
//
// Exports:
//   noteLinkAddress(id)   t4vlen://note/<id>
//   createTableOfContents(ids, notebook, commands)   the new note's id, or undefined on failure
//   copySourceUrl(id, commands)
//   defaultCommands()     the back-end commands the links use, by name (a test passes its own)
//   titleOf(id, commands) the note's title, "Untitled" when it has none or cannot be read
//   linkedText(title, id) the text node of a link to the note
import * as api from '../core/api.js';
import { tr } from '../core/i18n.js';
import { copyText, errText, toast } from '../core/uiHelpers.js';

export const noteLinkAddress = (id) => `t4vlen://note/${id}`;

export function defaultCommands() {
  return { noteGet: api.noteGet, noteSave: api.noteSave, noteCreate: api.noteCreate, notesByTitle: api.notesByTitle, noteBacklinks: api.noteBacklinks };
}

export async function titleOf(id, commands) {
  try {
    const note = await commands.noteGet(id);
    const title = note && typeof note.title === 'string' ? note.title.trim() : '';
    return title || tr('Untitled');
  } catch {
    return tr('Untitled');
  }
}

export const linkedText = (title, id) => ({ type: 'text', text: title, marks: [{ type: 'link', attrs: { href: noteLinkAddress(id) } }] });

export async function createTableOfContents(ids, notebook, given) {
  const commands = { ...defaultCommands(), ...(given || {}) };
  try {
    const entries = [];
    for (const id of ids || []) entries.push({ id, title: await titleOf(id, commands) });
    const note = await commands.noteCreate(notebook);
    const items = entries.map((entry) => ({ type: 'listItem', content: [{ type: 'paragraph', content: [linkedText(entry.title, entry.id)] }] }));
    const doc = { type: 'doc', content: items.length ? [{ type: 'bulletList', content: items }] : [{ type: 'paragraph' }] };
    await commands.noteSave({ ...note, title: tr('Table of contents'), doc });
    return note.id;
  } catch (error) {
    toast(`${tr('Table of contents not created: ')}${errText(error)}`, 'err');
    return undefined;
  }
}

export async function copySourceUrl(id, given) {
  const commands = { ...defaultCommands(), ...(given || {}) };
  let url = null;
  try {
    const note = await commands.noteGet(id);
    url = note && note.source && note.source.url;
  } catch (error) {
    toast(errText(error), 'err');
    return;
  }
  if (url) copyText(String(url), tr('Source URL'));
  else toast(tr('This note has no source URL'));
}
