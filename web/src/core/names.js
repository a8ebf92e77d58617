// Two decisions about names and counts that the library's dialogs and the encrypted-notebook forms
// share: whether a notebook name is taken (regular and encrypted notebooks alike, letter case
// aside), and the word for a count of notes.
//
// Exports: notebookNameTaken(name, notebooks, secure), notesWord(n)
import { plural } from './i18n.js';

const fold = (text) => String(text ?? '').toLocaleLowerCase();

export function notebookNameTaken(name, notebooks, secure) {
  const wanted = fold(name);
  return [...(notebooks || []), ...(secure || [])].some((nb) => fold(nb?.name) === wanted);
}

export const notesWord = (n) => plural(n, 'note', 'notes');
