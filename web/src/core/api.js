// The only road from the page to the back end: one wrapper per command, one listener per event, the
// platform flags every module reads, and the helpers that need the shell (native dialogs, page URLs
// of attachments, opening and exporting attachments, the system browser, the phone helpers).
//
// Every wrapper is built from one declarative table, WRAPPERS: its name, its command, its argument
// keys in the order sent (with their defaults and nulls), whether it goes straight to the shell
// ("direct": never the preview), what it answers outside the shell without a call, and what runs
// after a success (notes reported written, vault-opened callbacks, the attachment URL cache
// emptied). No other module names a command. web/test/unit/apiTable.test.mjs checks the table
// against the dispatcher's list of commands.
//
// Outside the shell (a plain browser tab) every call is answered by the preview back end, which is
// loaded by dynamic import only then: inside the program it is never consulted.
//
// The platform flags, limits, base64 codec and registries come from bridgeBase.js and the events
// from bridgeEvents.js; this module exports them as its own.
//
// Exports: the flags (inShell, isMac, isAndroid, bundleApp, isAbsolutePath, ANDROID_VAULT_PATHS), emptyFilters,
// MENU_EVENTS, MAX_ATTACHMENT_BYTES, attachmentTooLargeText, invokeCommand, onVaultOpened, onNotesWritten, notesWritten,
// every wrapper of WRAPPERS, every listener of LISTENERS, listenPayload, onMenuEvent, DRAG_EVENTS and onDragDropEvent,
// the helpers (fileUrlToPath, chooseFolder, pickFiles, chooseEnexFiles, saveBytesAs, saveFileAs, blobUrl, clearBlobUrls,
// exportBlob, openAttachment, RUNNABLE_FILE_RE, runFileQuestion, setWindowBackground, setWindowTitle, localFileUrl,
// exitProgram, restartProgram, openUrl, toBase64, fromBase64), the channels and the updater plug-in (openChannel,
// closeResource, updaterCheck, updaterDownload, updaterInstall, updaterDownloadAndInstall), the phone wrappers, the
// blob context (blobContextOf, blobArgs, isSecureNote), shellCall and loadPreview for the encrypted-notebook wrappers
// (secureApi.js), and for tests WRAPPERS, LISTENERS, SENT_ANOTHER_WAY and setBridgeHooks.
import { blobArgs, blobContextOf, isSecureNote } from './blobContext.js';
import {
  ANDROID_VAULT_PATHS, DEMO_VAULT_PATH, MAX_ATTACHMENT_BYTES, MENU_EVENTS, attachmentTooLargeText, bundleApp, emptyFilters,
  fromBase64, inShell, isAbsolutePath, isAndroid, isMac, notesWritten, onNotesWritten, onPhone, onVaultOpened, shell,
  toBase64, vaultOpened,
} from './bridgeBase.js';
import { DRAG_EVENTS, LISTENERS, listenPayload, makeListeners, onDragDropEvent, onMenuEvent } from './bridgeEvents.js';
import { tr as translate } from './i18n.js';
import { saveFile } from './uiHelpers.js';

export { blobArgs, blobContextOf, isSecureNote };
export {
  ANDROID_VAULT_PATHS, DEMO_VAULT_PATH, MAX_ATTACHMENT_BYTES, MENU_EVENTS, attachmentTooLargeText, bundleApp, emptyFilters,
  fromBase64, inShell, isAbsolutePath, isAndroid, isMac, notesWritten, onNotesWritten, onVaultOpened, toBase64,
};
export { DRAG_EVENTS, LISTENERS, listenPayload, onDragDropEvent, onMenuEvent };
export { closeResource, openChannel, updaterCheck, updaterDownload } from './bridgeChannels.js';
export { updaterDownloadAndInstall, updaterInstall } from './bridgeChannels.js';

// ---- Hooks to the page's helpers (translation, the browser download) ----

// The language runtime's translation and the browser download of the element helpers, kept
// replaceable so tests can watch what the bridge asks of them.
const hooks = { tr: translate, saveFile };

export function setBridgeHooks(next) {
  Object.assign(hooks, next);
}

function tr(text, ...args) {
  return hooks.tr(text, ...args);
}

// ---- The call path ----

let preview = null;

// The preview back end, loaded on first use outside the shell (also by secureApi.js).
export function loadPreview() {
  if (!preview) preview = import('../preview/previewCore.js');
  return preview;
}

export function invokeCommand(name, args) {
  const body = args === undefined ? {} : args;
  if (shell) return new Promise((resolve) => resolve(shell.invoke(name, body)));
  return loadPreview().then((m) => m.previewInvoke(name, body));
}

// The shell's command call and nothing else: these commands are never answered by the preview
// (also the encrypted-notebook wrappers' road inside the shell).
export function shellCall(name, args) {
  if (!shell) return Promise.reject(new Error(`${name} needs the program`));
  return new Promise((resolve) => resolve(shell.invoke(name, args === undefined ? {} : args)));
}

// What runs after a command succeeds, by the name a table row gives in `after`.
const AFTER = {
  noteWritten: (answer, args) => notesWritten([args.note && args.note.id != null ? args.note.id : answer && answer.id]),
  idsWritten: (answer, args) => notesWritten(args.ids),
  restoredWritten: (answer) => {
    if (answer && Array.isArray(answer.restored) && answer.restored.length) notesWritten(answer.restored);
  },
  mergeWritten: (answer) => notesWritten([answer.id, ...(answer.trashed || [])]),
  vaultOpened: () => vaultOpened(),
  urlsCleared: () => clearBlobUrls(),
};

// ---- The wrapper table ----

// Commands the page sends without a wrapper of this table: the window chrome's glass check and the
// converter page's report call the shell themselves; the others are sent by the helpers below.
export const SENT_ANOTHER_WAY = Object.freeze({
  glass_active: 'window chrome',
  clipper_convert_done: 'clip converter page',
  file_write: 'saveBytesAs',
  blob_export: 'exportBlob and openAttachment',
  android_pick_directory: 'chooseFolder on a phone',
});

// Rows: [wrapper, command, argument keys, options].
// Argument keys, in the order sent, one per positional parameter unless marked:
//   key         the parameter as given
//   key?        null when not given
//   key=JSON    that value when not given
//   !key=JSON   a fixed value, no parameter
//   ...builder  a parameter whose rows, logic and filters are spread
//   ...context  a parameter turned into blobArgs(context) and spread
// Options: direct (shell only), noHandler (no back end in this build: inside the program the call
// fails with "Command {0} not found"), outside: {value} (answered outside the shell without a
// call), after (a key of AFTER), whole (the caller's object is the argument object), pick (one
// object parameter whose listed keys are sent), build (a function of the parameters answering the
// argument object), phone (the error text outside a phone shell).
const NH = { noHandler: true };
export const WRAPPERS = Object.freeze([
  // Application core and the shell's own commands.
  ['windowStateGet', 'window_state_get', ''],
  ['windowStateSet', 'window_state_set', 'on'],
  ['menuSetLang', 'menu_set_lang', 'lang'],
  // Vault store.
  ['vaultGet', 'vault_get', ''],
  ['vaultProbe', 'vault_probe', 'path'],
  ['vaultOpen', 'vault_open', 'path', { after: 'vaultOpened' }],
  ['indexSync', 'index_sync', 'full'],
  // Notes and organisation.
  ['notebooksList', 'notebooks_list', ''],
  ['notebookSave', 'notebook_save', 'notebook'],
  ['notebookDelete', 'notebook_delete', 'id'],
  ['tagsList', 'tags_list', ''],
  ['tagSave', 'tag_save', 'tag'],
  ['tagMerge', 'tag_merge', 'from into'],
  ['tagDelete', 'tag_delete', 'id'],
  ['tagsDelete', 'tags_delete', 'ids'],
  ['tagRedirects', 'tag_redirects', '', { outside: { value: {} } }],
  ['favoritesList', 'favorites_list', ''],
  ['favoriteAdd', 'favorite_add', 'kind ref'],
  ['favoriteRemove', 'favorite_remove', 'id'],
  ['favoritesReorder', 'favorites_reorder', 'ids'],
  ['noteGet', 'note_get', 'id'],
  ['noteSave', 'note_save', 'note', { after: 'noteWritten' }],
  ['noteCreate', 'note_create', 'notebook'],
  ['noteTrash', 'note_trash', 'id'],
  ['noteTrashReceipt', 'note_trash_receipt', 'id'],
  ['noteRestore', 'note_restore', 'id'],
  ['notePurge', 'note_purge', 'id'],
  ['notesPurge', 'notes_purge', 'ids'],
  ['trashEmpty', 'trash_empty', ''],
  ['notesBulkUpdate', 'notes_bulk_update', 'ids set', { after: 'idsWritten' }],
  ['notesRestoreIf', 'notes_restore_if', 'items', { after: 'restoredWritten' }],
  ['notesUntrashIf', 'notes_untrash_if', 'items', { after: 'restoredWritten' }],
  ['notePin', 'note_pin', 'id pinned'],
  ['noteHistory', 'note_history', 'id'],
  ['noteVersion', 'note_version', 'id at'],
  ['noteRestoreVersion', 'note_restore_version', 'id at'],
  // Search.
  ['searchesList', 'searches_list', ''],
  ['searchSave', 'search_save', 'search'],
  ['searchDelete', 'search_delete', 'id'],
  ['searchNotes', 'search', 'query sort desc offset limit'],
  ['searchAdvanced', 'search_advanced', '...builder sort desc offset limit'],
  ['queryToRows', 'query_to_rows', 'query'],
  ['rowsToQuery', 'rows_to_query', '...builder'],
  ['searchIds', 'search_ids', '', { build: (view, sort, desc) => ({ ...viewArgs(view), sort, desc }) }],
  ['searchMembers', 'search_members', '', { build: (view, ids) => ({ ...viewArgs(view), ids }) }],
  ['searchHistoryList', 'search_history_list', 'limit?'],
  ['searchHistoryAdd', 'search_history_add', 'query'],
  ['searchHistoryClear', 'search_history_clear', 'query?'],
  ['duplicatesFind', 'duplicates_find', 'minChars?'],
  ['noteBacklinks', 'note_backlinks', 'id'],
  ['notesByTitle', 'notes_by_title', 'q limit?'],
  // Attachments.
  ['blobPath', 'blob_path', 'sha256'],
  ['blobPut', 'blob_put', 'bytes mime name ...context'],
  ['blobPutPath', 'blob_put_path', 'path mime name temp ...context', { direct: true }],
  ['attachmentsIndex', 'attachments_index', 'limit?'],
  ['attachQueueStatus', 'attach_queue_status', ''],
  // Note lock and encrypted notebooks.
  ['noteLockLock', 'note_lock_lock', ''],
  ['noteLockTouch', 'note_lock_touch', ''],
  ['noteLockStatus', 'note_lock_status', ''],
  ['noteLockUniversalSet', 'note_lock_universal_set', 'password force'],
  ['noteLockUniversalChange', 'note_lock_universal_change', 'old new'],
  ['noteUnlock', 'note_unlock', 'id password'],
  ['noteEncrypt', 'note_encrypt', 'id password'],
  ['noteDecrypt', 'note_decrypt', 'id', { after: 'urlsCleared' }],
  ['notebookUnlock', 'notebook_unlock', 'id password', NH],
  ['notebookDecrypt', 'notebook_decrypt', 'id', { ...NH, after: 'urlsCleared' }],
  // Sync.
  ['syncConfigGet', 'sync_config_get', ''],
  ['syncConfigSet', 'sync_config_set', '', { whole: true }],
  ['syncStatus', 'sync_status', ''],
  ['requestSyncNow', 'sync_now', ''],
  ['syncWake', 'sync_wake', ''],
  ['syncNoteDownload', 'sync_note_download', 'id'],
  ['syncNoteRemove', 'sync_note_remove', 'id'],
  ['syncNotebookModes', 'sync_notebook_modes', ''],
  ['syncNotebookSizes', 'sync_notebook_sizes', ''],
  ['syncNotebookModeSet', 'sync_notebook_mode_set', 'notebook mode'],
  ['syncMigrationHeld', 'sync_migration_held', ''],
  ['syncTest', 'sync_test', 'url token', NH],
  ['syncCloudTest', 'sync_cloud_test', 'url user password? folder?', NH],
  ['syncCryptoStatus', 'sync_crypto_status', '', NH],
  ['syncIcloudStatus', 'sync_icloud_status', '', NH],
  // Managed device sync.
  ['osyncStatus', 'osync_status', '', NH],
  ['osyncShowUnreadableHistory', 'osync_show_unreadable_history', '', NH],
  ['osyncPushFailures', 'osync_push_failures', '', NH],
  ['osyncQr', 'osync_qr', 'renew=false', NH],
  ['osyncPair', 'osync_pair', 'qr', NH],
  ['osyncRemoveDevice', 'osync_remove_device', 'id', NH],
  ['osyncLeave', 'osync_leave', '', NH],
  ['osyncLostMain', 'osync_lost_main', 'confirmed', NH],
  ['backupRestoreLostMain', 'backup_restore_lost_main', 'base dest', NH],
  ['osyncPullErrors', 'osync_pull_errors', '', NH],
  ['osyncRetry', 'osync_retry', '', NH],
  ['osyncRescan', 'osync_rescan', '', NH],
  ['osyncTitlesSet', 'osync_titles_set', 'on', NH],
  ['osyncWake', 'osync_wake', '', NH],
  ['osyncBackground', 'osync_background', 'secs', NH],
  // Backups.
  ['backupStatus', 'backup_status', 'view=false', NH],
  ['backupConfigSet', 'backup_config_set', '', { ...NH, whole: true }],
  ['backupRun', 'backup_run', '', NH],
  ['backupOfferAnswer', 'backup_offer_answer', 'accept', NH],
  ['backupSnapshots', 'backup_snapshots', '', NH],
  ['backupNotes', 'backup_notes', 'date query limit=200', NH],
  ['backupRestoreNote', 'backup_restore_note', 'date id', NH],
  ['backupRestoreAll', 'backup_restore_all', 'date dest', NH],
  ['backupMassDeleteDismiss', 'backup_mass_delete_dismiss', '', NH],
  ['backupRestoreDeleted', 'backup_restore_deleted', '', NH],
  // Assistance and automatic tags.
  ['aiConfigGet', 'ai_config_get', '', NH],
  ['aiConfigSet', 'ai_config_set', 'provider? key? model? customUrl? sendText? sampleChars? summaryLang?', { ...NH, pick: true }],
  ['aiModels', 'ai_models', '', NH],
  ['aiSummarize', 'ai_summarize', 'title text lang', NH],
  ['aiEngineStatus', 'ai_engine_status', '', NH],
  ['aiEngineSet', 'ai_engine_set', 'engine provider? key? model? customUrl?', { ...NH, pick: true }],
  ['embedPending', 'embed_pending', 'limit?', NH],
  ['semanticStatus', 'semantic_status', '', NH],
  ['tagsSimilarScan', 'tags_similar_scan', '', NH],
  ['tagsModelRun', 'tags_model_run', 'limit?', NH],
  ['tagsModelScan', 'tags_model_scan', '', NH],
  ['tagsAutoScan', 'tags_auto_scan', '', NH],
  ['tagsAutoApply', 'tags_auto_apply', 'ids', NH],
  ['pdfHighlight', 'pdf_highlight', 'noteId sha', NH],
  ['archiveExport', 'archive_export', 'dir withFiles', NH],
  ['archiveExportZip', 'archive_export_zip', 'withFiles', NH],
  // Merge and conflicts.
  ['notesFingerprints', 'notes_fingerprints', 'ids'],
  ['notesMerge', 'notes_merge', 'ids expected untitled op', { after: 'mergeWritten' }],
  ['notesMergeOutcome', 'notes_merge_outcome', 'op'],
  ['conflictsList', 'conflicts_list', ''],
  ['conflictsTidy', 'conflicts_tidy', ''],
  ['conflictsDetail', 'conflicts_detail', ''],
  ['conflictResolve', 'conflict_resolve', 'path take password allowLost'],
  // Import and sample content.
  ['vaultSeedStart', 'vault_seed_start', 'text', { outside: { value: false } }],
  ['vaultSeedLang', 'vault_seed_lang', '', { outside: { value: null } }],
  ['vaultSeedRelocalize', 'vault_seed_relocalize', 'text', { outside: { value: false } }],
  ['fileReadText', 'file_read_text', 'path'],
  ['docToHtml', 'doc_to_html', 'path'],
  ['docToMarkdown', 'doc_to_markdown', 'path'],
  ['logUi', 'log_ui', 'line'],
  ['folderScan', 'folder_scan', 'paths deep'],
  ['debugFolderMode', 'debug_folder_mode', ''],
  ['enexOpen', 'enex_open', 'path'],
  ['enexNext', 'enex_next', 'max notebook'],
  ['enexCommit', 'enex_commit', 'notes'],
  ['enexClose', 'enex_close', ''],
  ['enexAutotest', 'enex_autotest', ''],
  ['enexAutotestDone', 'enex_autotest_done', 'report'],
  ['debugOpenNote', 'debug_open_note', ''],
  ['debugInsertFile', 'debug_insert_file', ''],
  ['legacyStatus', 'legacy_status', ''],
  ['legacyMigrate', 'legacy_migrate', ''],
  // Screen and app capture.
  ['captureStatus', 'capture_status', 'permissions=true'],
  ['captureConfigSet', 'capture_config_set', '', { whole: true }],
  ['capturePermissionFix', 'capture_permission_fix', 'kind'],
  ['capturePending', 'capture_pending', ''],
  ['captureCommit', 'capture_commit', 'id title notebook tags attach mode'],
  ['captureCancel', 'capture_cancel', 'id'],
  ['captureHideIfEmpty', 'capture_hide_if_empty', ''],
  // Clipper, share inbox and Telegram.
  ['clipperStatus', 'clipper_status', ''],
  ['clipperRetry', 'clipper_retry', ''],
  ['clipperSetNotebook', 'clipper_set_notebook', 'notebook'],
  ['telegramStatus', 'telegram_status', ''],
  ['telegramSetToken', 'telegram_set_token', 'token'],
  ['telegramPair', 'telegram_pair', ''],
  ['telegramReceive', 'telegram_receive', 'on'],
  ['telegramUnlink', 'telegram_unlink', ''],
  ['telegramSetNotebook', 'telegram_set_notebook', 'notebook'],
  ['telegramPull', 'telegram_pull', ''],
  ['sharePending', 'share_pending', ''],
  ['shareSave', 'share_save', 'id title notebook tags mode'],
  ['sharePage', 'share_page', 'id'],
  ['shareLoadPage', 'share_load_page', 'id'],
  ['shareDiscard', 'share_discard', 'id'],
  ['shareTempFile', 'share_temp_file', 'name text'],
  // Settings and onboarding.
  ['storagePermissionStatus', 'storage_permission_status', ''],
  ['storagePermissionRequest', 'storage_permission_request', ''],
  ['androidImportTree', 'android_import_tree', 'deep'],
  // Updates and application placement.
  ['updateInstallerOpen', 'update_installer_open', ''],
  ['updateLog', 'update_log', 'line'],
  ['appLocation', 'app_location', ''],
  ['appFixTranslocation', 'app_fix_translocation', ''],
  ['appTxnBegin', 'app_txn_begin', '!kind="update" toVersion'],
  ['appTxnConfirm', 'app_txn_confirm', ''],
  ['appTxnAbort', 'app_txn_abort', 'id'],
  ['appTxnPending', 'app_txn_pending', ''],
  ['appRelaunchUpdated', 'app_relaunch_updated', ''],
  ['appMoveToApplications', 'app_move_to_applications', ''],
  ['updateMobileInfo', 'update_mobile_info', ''],
  ['updateApkOpen', 'update_apk_open', ''],
  // Editor.
  ['openFilesTake', 'open_files_take', ''],
  // Phone commands, sent only inside a phone shell (the helpers below wrap the guarded ones).
  ['androidPickFiles', 'android_pick_files', 'kind', { direct: true }],
  ['androidPickerCaps', 'android_picker_caps', '', { direct: true }],
  ['androidOpeners', 'android_openers', 'path mime?', { direct: true }],
  ['androidOpenWith', 'android_open_with', 'path pkg activity mime? mode', { direct: true }],
  ['androidOpenFile', 'android_open_file', 'path mime? mode', { direct: true }],
  ['androidShare', 'android_share', 'subject? text? paths? mime?', { direct: true, pick: true, phone: 'sharing is only on the phone' }],
  ['androidCopyImage', 'android_copy_image', 'data secure=false', { direct: true }],
  ['androidClipWipe', 'android_clip_wipe', '', { direct: true }],
  ['androidClipboardImage', 'android_clipboard_image', '', { direct: true }],
  ['androidReadContentUri', 'android_read_content_uri', 'uri', { direct: true }],
  ['androidPinNote', 'android_pin_note', 'id title', { direct: true, phone: 'home-screen shortcuts are only on the phone' }],
  ['androidWidgetPublish', 'android_widget_publish', 'json', { direct: true }],
].map(([name, command, keys, options = {}]) => Object.freeze({ name, command, keys, ...options })));

function viewArgs(view) {
  const v = view || {};
  if (v.advanced) {
    const { rows, logic, filters } = v.advanced;
    return { rows, logic, filters, advanced: true, query: v.query };
  }
  return { query: v.query, advanced: false };
}

// One argument-key token of a row.
function parseKey(token) {
  if (token.startsWith('...')) return { spread: token.slice(3) };
  if (token.startsWith('!')) {
    const [key, value] = token.slice(1).split('=');
    return { key, fixed: JSON.parse(value) };
  }
  if (token.endsWith('?')) return { key: token.slice(0, -1), fallback: null };
  const at = token.indexOf('=');
  if (at > 0) return { key: token.slice(0, at), fallback: JSON.parse(token.slice(at + 1)) };
  return { key: token };
}

const SPREADS = {
  builder: (state) => {
    const { rows, logic, filters } = state || {};
    return { rows, logic, filters };
  },
  context: (context) => blobArgs(context),
};

function argumentBuilder(row) {
  if (row.build) return row.build;
  if (row.whole) return (object) => ({ ...(object || {}) });
  const keys = row.keys ? row.keys.split(' ').map(parseKey) : [];
  const valueOf = (k, value) => (value === undefined && 'fallback' in k ? k.fallback : value);
  if (row.pick) {
    return (object) => {
      const source = object || {};
      const args = {};
      for (const k of keys) args[k.key] = valueOf(k, source[k.key]);
      return args;
    };
  }
  return (...params) => {
    const args = {};
    let at = 0;
    for (const k of keys) {
      if ('fixed' in k) args[k.key] = k.fixed;
      else if (k.spread) Object.assign(args, SPREADS[k.spread](params[at++]));
      else args[k.key] = valueOf(k, params[at++]);
    }
    return args;
  };
}

function makeWrapper(row) {
  const build = argumentBuilder(row);
  const after = row.after ? AFTER[row.after] : null;
  return (...params) => {
    if (row.phone && !onPhone) return Promise.reject(new Error(row.phone));
    if (!inShell && row.outside) return Promise.resolve(row.outside.value);
    const args = build(...params);
    const call = row.direct ? shellCall(row.command, args) : invokeCommand(row.command, args);
    if (!after) return call;
    return call.then((answer) => {
      try {
        after(answer, args);
      } catch (error) {
        console.error(error);
      }
      return answer;
    });
  };
}

const wrappers = Object.fromEntries(WRAPPERS.map((row) => [row.name, makeWrapper(row)]));

export const {
  windowStateGet, windowStateSet, menuSetLang,
  vaultGet, vaultProbe, vaultOpen, indexSync,
  notebooksList, notebookSave, notebookDelete, tagsList, tagSave, tagMerge, tagDelete, tagsDelete, tagRedirects,
  favoritesList, favoriteAdd, favoriteRemove, favoritesReorder, noteGet, noteSave, noteCreate, noteTrash,
  noteTrashReceipt, noteRestore, notePurge, notesPurge, trashEmpty, notesBulkUpdate, notesRestoreIf, notesUntrashIf,
  notePin, noteHistory, noteVersion, noteRestoreVersion,
  searchesList, searchSave, searchDelete, searchNotes, searchAdvanced, queryToRows, rowsToQuery, searchIds,
  searchMembers, searchHistoryList, searchHistoryAdd, searchHistoryClear, duplicatesFind, noteBacklinks, notesByTitle,
  blobPath, blobPut, blobPutPath, attachmentsIndex, attachQueueStatus,
  noteLockLock, noteLockTouch, noteLockStatus, noteLockUniversalSet, noteLockUniversalChange, noteUnlock, noteEncrypt,
  noteDecrypt, notebookUnlock, notebookDecrypt,
  syncConfigGet, syncConfigSet, syncStatus, requestSyncNow, syncWake, syncNoteDownload, syncNoteRemove,
  syncNotebookModes, syncNotebookSizes, syncNotebookModeSet, syncMigrationHeld, syncTest, syncCloudTest,
  syncCryptoStatus, syncIcloudStatus,
  osyncStatus, osyncShowUnreadableHistory, osyncPushFailures, osyncQr, osyncPair, osyncRemoveDevice, osyncLeave,
  osyncLostMain, backupRestoreLostMain, osyncPullErrors, osyncRetry, osyncRescan, osyncTitlesSet, osyncWake,
  osyncBackground,
  backupStatus, backupConfigSet, backupRun, backupOfferAnswer, backupSnapshots, backupNotes, backupRestoreNote,
  backupRestoreAll, backupMassDeleteDismiss, backupRestoreDeleted,
  aiConfigGet, aiConfigSet, aiModels, aiSummarize, aiEngineStatus, aiEngineSet, embedPending, semanticStatus,
  tagsSimilarScan, tagsModelRun, tagsModelScan, tagsAutoScan, tagsAutoApply, pdfHighlight, archiveExport,
  archiveExportZip,
  notesFingerprints, notesMerge, notesMergeOutcome, conflictsList, conflictsTidy, conflictsDetail, conflictResolve,
  vaultSeedStart, vaultSeedLang, vaultSeedRelocalize, fileReadText, docToHtml, docToMarkdown, logUi, folderScan,
  debugFolderMode, enexOpen, enexNext, enexCommit, enexClose, enexAutotest, enexAutotestDone, debugOpenNote,
  debugInsertFile, legacyStatus, legacyMigrate,
  captureStatus, captureConfigSet, capturePermissionFix, capturePending, captureCommit, captureCancel,
  captureHideIfEmpty,
  clipperStatus, clipperRetry, clipperSetNotebook, telegramStatus, telegramSetToken, telegramPair, telegramReceive,
  telegramUnlink, telegramSetNotebook, telegramPull, sharePending, shareSave, sharePage, shareLoadPage, shareDiscard,
  shareTempFile,
  storagePermissionStatus, storagePermissionRequest, androidImportTree,
  updateInstallerOpen, updateLog, appLocation, appFixTranslocation, appTxnBegin, appTxnConfirm, appTxnAbort,
  appTxnPending, appRelaunchUpdated, appMoveToApplications, updateMobileInfo, updateApkOpen,
  openFilesTake,
  androidPickFiles, androidShare, androidPinNote,
} = wrappers;

// ---- Events (bridgeEvents.js) ----

const listeners = makeListeners(loadPreview);

export const {
  onIndexProgress, onBulkProgress, onSyncStatus, onSyncChanged, onSyncMigrated, onSyncPushError,
  onSyncPurgeRejected, onAttachProgress, onAttachQueue, onClipSaved, onTelegramReceived, onNotebookProgress,
  onExportProgress, onAutotagProgress, onOsyncStatus, onOsyncPairError, onBackupProgress, onBackupRestoreProgress,
  onBackupDone, onBackupMassDelete,
} = listeners;

// ---- Native dialogs, files and attachments ----

export function fileUrlToPath(text) {
  if (typeof text !== 'string' || !text.startsWith('file://')) return text;
  try {
    return decodeURIComponent(new URL(text).pathname);
  } catch {
    return text;
  }
}

function dialogPaths(answer) {
  if (answer == null) return null;
  return (Array.isArray(answer) ? answer : [answer]).map(fileUrlToPath);
}

export async function chooseFolder(title, defaultPath) {
  if (!inShell) return DEMO_VAULT_PATH;
  if (onPhone) {
    const answer = await shellCall('android_pick_directory', {});
    return answer ? answer.path : null;
  }
  const options = { directory: true, multiple: false, canCreateDirectories: true, title: title || 'Choose vault folder' };
  if (defaultPath) options.defaultPath = defaultPath;
  const answer = await shellCall('plugin:dialog|open', { options });
  return answer == null ? null : fileUrlToPath(Array.isArray(answer) ? answer[0] : answer);
}

const MEDIA_EXTENSIONS = ['jpg', 'jpeg', 'png', 'gif', 'webp', 'heic', 'heif', 'tif', 'tiff', 'bmp', 'mp4', 'm4v', 'mov', 'webm', 'mkv', '3gp'];

export async function pickFiles(kind) {
  const options = kind === 'media'
    ? { multiple: true, title: 'Insert photo or video', filters: [{ name: 'Photos and videos', extensions: MEDIA_EXTENSIONS }] }
    : { multiple: true, title: 'Insert file' };
  return dialogPaths(await shellCall('plugin:dialog|open', { options }));
}

export async function chooseEnexFiles() {
  const options = { multiple: true, title: 'Choose Evernote export files', filters: [{ name: 'Evernote export', extensions: ['enex'] }] };
  return dialogPaths(await shellCall('plugin:dialog|open', { options }));
}

export async function saveBytesAs(defaultName, blob, filter) {
  const options = { defaultPath: defaultName };
  if (filter) options.filters = [filter];
  const answer = await shellCall('plugin:dialog|save', { options });
  if (answer == null) return null;
  const path = fileUrlToPath(answer);
  await invokeCommand('file_write', { path, data: toBase64(await blob.arrayBuffer()) });
  return path;
}

// The save dialog's one filter: the name's extension (the last 1 to 5 letters or digits after a
// final dot), or "File" with no extension.
export function saveFilterOf(name) {
  const match = /\.([A-Za-z0-9]{1,5})$/.exec(String(name));
  const ext = match ? match[1].toLowerCase() : '';
  return ext ? { name: ext.toUpperCase(), extensions: [ext] } : { name: 'File', extensions: [] };
}

export async function saveFileAs(name, blob) {
  if (inShell && !onPhone) return saveBytesAs(name, blob, saveFilterOf(name));
  const saved = hooks.saveFile ? hooks.saveFile(name, blob) : false;
  return saved ? name : null;
}

// ---- Attachment page URLs ----

const blobUrls = new Map();

export function blobUrl(sha256) {
  const name = String(sha256);
  if (blobUrls.has(name)) return blobUrls.get(name);
  let promise;
  if (name.startsWith('md5:')) {
    promise = Promise.reject(new Error('blob missing'));
  } else if (shell) {
    promise = blobPath(name).then((path) => {
      const text = String(path);
      return text.startsWith('notelock:') ? shell.convertFileSrc(text.slice(9), 'notelock') : shell.convertFileSrc(text);
    });
  } else {
    promise = loadPreview().then((m) => m.previewInvoke('blob_path', { sha256: name }));
  }
  blobUrls.set(name, promise);
  promise.catch(() => {
    if (blobUrls.get(name) === promise) blobUrls.delete(name);
  });
  return promise;
}

export function clearBlobUrls() {
  blobUrls.clear();
}

export function exportBlob(sha256, name) {
  return shellCall('blob_export', { sha256, name }).catch(() => blobPath(sha256));
}

// Names whose default application runs them as code: the user is asked first. Besides the macOS
// and Windows kinds, the Linux ones: desktop entries, AppImages, installers and shell scripts.
export const RUNNABLE_FILE_RE = new RegExp(
  '\\.(app|command|sh|bash|zsh|tool|terminal|pkg|mpkg|scpt|scptd|applescript|workflow|jar|exe|bat|cmd|com|scr|' +
    'msi|msp|ps1|psm1|vbs|vbe|js|jse|wsf|wsh|hta|lnk|url|reg|cpl|inf|dll|appref-ms|py|pl|rb|' +
    'desktop|appimage|run|bin|deb|rpm|flatpak|flatpakref|snap|ksh|csh|fish)$',
  'i',
);

// The question before a program or script is opened: the arguments of the shell's warning
// dialog, with the texts translated.
export function runFileQuestion(name) {
  return {
    message: tr('“{0}” is a program or script. Opening it runs it on this computer. Open only files you trust.', name),
    options: { title: tr('Run this file?'), kind: 'warning', okLabel: tr('Open'), cancelLabel: tr('Cancel') },
  };
}

// Answers true to open.
function askRunFile(name) {
  return shellCall('plugin:dialog|message', runFileQuestion(name)).then((answer) => answer === true);
}

export async function openAttachment(sha256, name) {
  if (!inShell) {
    const url = await blobUrl(sha256);
    window.open(url, '_blank', 'noopener');
    return;
  }
  const path = await exportBlob(sha256, name);
  if (onPhone) {
    await shellCall('android_open_file', { path, mime: null, mode: 'view' });
    return;
  }
  if (RUNNABLE_FILE_RE.test(String(name ?? '').trim()) && !(await askRunFile(String(name).trim()))) return;
  await shellCall('plugin:opener|open_path', { path });
}

export function setWindowBackground(colour) {
  if (!shell) return Promise.resolve();
  return shellCall('plugin:window|set_background_color', { color: colour }).then(() => {}, () => {});
}

// The title of the page's own window; outside the shell the document's title stands for it.
export function setWindowTitle(title) {
  if (shell) return shellCall('plugin:window|set_title', { value: title }).then(() => {}, () => {});
  document.title = title;
  return Promise.resolve();
}

// The page address of a local file (a capture's screenshot, a shared item's picture); outside the shell the path.
export const localFileUrl = (path) => (shell ? shell.convertFileSrc(String(path)) : String(path));

// Ends the program (the phone's Back with nothing left to close).
export const exitProgram = () => shellCall('plugin:process|exit', { code: 0 });

// Starts the program again from its executable and ends this one (the restart after an update when
// the relaunch script could not be started).
export const restartProgram = () => shellCall('plugin:process|restart', {});

export function openUrl(url) {
  if (!shell) {
    window.open(url, '_blank', 'noopener,noreferrer');
    return Promise.resolve();
  }
  return shellCall('plugin:opener|open_url', { url });
}

// Slices keep each character conversion's argument list bounded, so attachments up to
// MAX_ATTACHMENT_BYTES convert without exhausting the stack.
// ---- Phone helpers (usable only inside a phone shell) ----

function phoneOnly(text) {
  if (!onPhone) throw new Error(text);
}

let pickerCaps = null;

export function androidPickerCaps() {
  if (!onPhone) return Promise.resolve({ camera: false, recorder: false });
  if (!pickerCaps) pickerCaps = wrappers.androidPickerCaps().catch(() => ({ camera: false, recorder: false }));
  return pickerCaps;
}

export async function androidOpeners(sha256, name, mime) {
  phoneOnly('the list of programs is only on the phone');
  return wrappers.androidOpeners(await exportBlob(sha256, name), mime);
}

export async function androidOpenWith(sha256, name, app, mime) {
  const path = await exportBlob(sha256, name);
  const chosen = app || {};
  return wrappers.androidOpenWith(path, chosen.pkg, chosen.activity, mime, chosen.mode);
}

export async function androidOpenFile(sha256, name) {
  phoneOnly('sending a file is only on the phone');
  return wrappers.androidOpenFile(await exportBlob(sha256, name), null, 'send');
}

export async function androidCopyImage(blob, secure) {
  phoneOnly('the native clipboard is only on the phone');
  return wrappers.androidCopyImage(toBase64(await blob.arrayBuffer()), secure);
}

export async function androidClipWipe() {
  if (!onPhone) return;
  await wrappers.androidClipWipe().catch(() => {});
}

function imageMime(mime) {
  return typeof mime === 'string' && mime.startsWith('image/') ? mime : 'image/png';
}

export async function androidClipboardImage() {
  phoneOnly('the native clipboard is only on the phone');
  const answer = await wrappers.androidClipboardImage();
  if (!answer || !answer.data) return null;
  const mime = imageMime(answer.mime);
  const subtype = mime.slice('image/'.length);
  return new File([fromBase64(answer.data)], `clipboard.${subtype === 'jpeg' ? 'jpg' : subtype}`, { type: mime });
}

export async function androidReadContentUri(uri) {
  phoneOnly('content:// is only on the phone');
  const answer = await wrappers.androidReadContentUri(uri);
  if (!answer || !answer.data) return null;
  return { bytes: fromBase64(answer.data), mime: imageMime(answer.mime) };
}

export async function androidWidgetPublish(data) {
  if (!onPhone) return;
  return wrappers.androidWidgetPublish(JSON.stringify(data));
}
