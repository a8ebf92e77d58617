// Every failure text of the preview back end, in one place. They follow the back end's wording where
// the interface recognises a text (the locked marker, "wrong password"); the rest are the preview's
// own. Marked as translation keys so errText shows them translated like the back end's.
//
// Exports:
//   TEXTS                     the texts by name
//   LOCKED_MARKER             "SECURE_LOCKED:", followed by the notebook id in a locked failure
//   failure(text, ...args)    the text with {0}, {1}, … filled in
import { trKey } from '../core/i18n.js';

export const LOCKED_MARKER = 'SECURE_LOCKED:';

export const TEXTS = Object.freeze({
  unknownCommand: trKey('mock: unknown command {0}'),
  noteNotFound: trKey('note not found: {0}'),
  noNote: trKey('no note {0}'),
  notebookHolds: trKey('notebook holds {0} notes'),
  notebookNotFound: trKey('notebook not found: {0}'),
  tagNotFound: trKey('tag not found: {0}'),
  emptySet: trKey('notes_bulk_update: empty set'),
  notInTrash: trKey('note_purge: the note is not in Trash'),
  mergeChanged: trKey('a selected note changed after it was read; try again'),
  mergeEncrypted: trKey('a selected note or its notebook is encrypted'),
  mergeInTrash: trKey('a selected note is in Trash'),
  blobNotFound: trKey('blob not found: {0}'),

  // Search and the builder.
  badRegex: trKey('search_advanced: the regular expression {0} is not valid — {1}'),
  badDate: trKey('search_advanced: {0}:{1} is not a date'),
  guard: trKey('search_advanced: row {0} ({1}) gives no word to narrow the search, so {2} notes would be read, and the limit is {3}. Add a word to the row, a second row, or a filter below.'),
  orWithFilters: trKey('rows_to_query: Any criterion (OR) writes as any:, and any: would make the filters below alternatives too. Clear the filters, or switch to All criteria (AND).'),
  invertedFilter: trKey('query_to_rows: -{0}: has no row in the builder: a filter cannot be inverted. Run the query as text, or drop the minus.'),
  twoFilters: trKey('query_to_rows: the query holds two {0}: conditions ({1}, {2}), and the builder has one {0} filter.'),

  // Features without a back end here.
  syncUnavailable: trKey('sync is not available in the browser preview'),
  noServer: trKey('no server in the browser preview'),
  noCloud: trKey('no cloud in the browser preview'),
  noNetwork: trKey('no network in the browser preview'),
  wrongPassword: trKey('wrong password'),
  conflictPassword: trKey('this version of the note has its own password; enter it to keep a copy in Trash'),
  conflictFiles: trKey('attachments of the other version are not on this device: {0}'),
  summaryTooShort: trKey('The note is too short for a summary.'),
  notebookEncrypt: trKey('encrypting an existing notebook is no longer supported; create a new encrypted notebook and move the notes there'),
  backupFolderMissing: trKey('The backup folder is not available: No such file or directory'),

  // Encrypted notebooks.
  secureNotFound: trKey('encrypted notebook not found: {0}'),
  needsName: trKey('the notebook needs a name'),
  passwordShort: trKey('the password must be at least 8 characters'),
  notebookExists: trKey('notebook "{0}" already exists'),
  noVault: trKey('no vault'),
  notOnDevice: trKey('not on this device'),
  removeEncryption: trKey('encrypted: remove encryption first'),
  inTrash: trKey('in trash'),
  invalid: trKey('invalid'),
  alreadyThere: trKey('it is already in this notebook'),
  oneNotebookMerge: trKey('only notes of one open encrypted notebook can be merged together'),
  fewerThanTwo: trKey('fewer than two notes'),
  tagNeedsName: trKey('the tag needs a name'),
  notForSecureNote: trKey('{0}: not available for a note of an encrypted notebook'),

  // Note locks.
  universalSet: trKey('the universal password is already set; change it instead'),
  notEncrypted: trKey('this note is not encrypted'),
  alreadyEncrypted: trKey('this note is already encrypted'),
  needUniversal: trKey('set the universal password in Settings → Encryption first'),
  enterPassword: trKey('this note is encrypted; enter the password to open it'),
});

export function failure(text, ...args) {
  return text.replace(/\{(\d+)\}/g, (m, i) => String(args[Number(i)]));
}
