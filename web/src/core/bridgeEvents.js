// The back end's events as the bridge (api.js) offers them: one listener per row of LISTENERS, the
// menu events, files dragged onto the window, and any event by name. Outside the shell only the two
// progress listeners hear anything: they join the preview's listener sets, reached through the
// loader api.js hands over. api.js exports these names as its own; other modules import them there.
//
// Exports: LISTENERS, makeListeners(loadPreview) -> {<listener name>: listener}, listenPayload,
// onMenuEvent, DRAG_EVENTS, onDragDropEvent
import { MENU_EVENTS, shell } from './bridgeBase.js';

const NO_LISTEN = () => Promise.resolve(() => {});

function subscribe(event, deliver) {
  if (!shell) return NO_LISTEN();
  return Promise.resolve(shell.listen(event, (e) => deliver(e ? e.payload : undefined)));
}

const same = (payload) => payload;

// Rows: [listener, event, shaping of the payload, the preview's listener set].
export const LISTENERS = Object.freeze([
  ['onIndexProgress', 'index-progress', same, 'indexProgress'],
  ['onBulkProgress', 'bulk-progress', same, 'bulkProgress'],
  ['onSyncStatus', 'sync-status', same],
  ['onSyncChanged', 'sync-changed', same],
  ['onSyncMigrated', 'sync-migrated', (p) => ({ from: p ? p.from : undefined, absent: !!p && p.absent === true, titles: !!p && p.titles === true })],
  ['onSyncPushError', 'sync-push-error', same],
  ['onSyncPurgeRejected', 'sync-purge-rejected', same],
  ['onAttachProgress', 'attach-progress', same],
  ['onAttachQueue', 'attach-queue', same],
  ['onClipSaved', 'clip-saved', same],
  ['onTelegramReceived', 'telegram-received', (p) => (p ? p.count : undefined)],
  ['onNotebookProgress', 'notebook-progress', same],
  ['onExportProgress', 'export-progress', same],
  ['onAutotagProgress', 'autotag-progress', same],
  ['onOsyncStatus', 'osync-status', same],
  ['onOsyncPairError', 'osync-pair-error', same],
  ['onBackupProgress', 'backup-progress', same],
  ['onBackupRestoreProgress', 'backup-restore-progress', same],
  ['onBackupDone', 'backup-done', same],
  ['onBackupMassDelete', 'backup-mass-delete', same],
].map(([name, event, shape, previewSet]) => Object.freeze({ name, event, shape, previewSet })));

function makeListener(row, loadPreview) {
  return (callback) => {
    if (!shell && row.previewSet) {
      return loadPreview().then((m) => m.previewListeners[row.previewSet](callback));
    }
    return subscribe(row.event, (payload) => callback(row.shape(payload)));
  };
}

export function makeListeners(loadPreview) {
  return Object.fromEntries(LISTENERS.map((row) => [row.name, makeListener(row, loadPreview)]));
}

export function listenPayload(name, callback) {
  return subscribe(name, callback);
}

// The callback receives the menu event's name; the one unlisten function removes all 21.
export async function onMenuEvent(callback) {
  if (!shell) return () => {};
  const unlistens = await Promise.all(MENU_EVENTS.map((name) => Promise.resolve(shell.listen(name, () => callback(name)))));
  return () => {
    for (const unlisten of unlistens) unlisten();
  };
}

// Files dragged onto the window from outside the program: the shell reports each stage with the
// dragged files' local paths (WebKitGTK gives the page only nameless File objects).
export const DRAG_EVENTS = Object.freeze({
  enter: 'vessa://drag-enter', over: 'vessa://drag-over', leave: 'vessa://drag-leave', drop: 'vessa://drag-drop',
});

// The callback receives {type: "enter" | "over" | "leave" | "drop", paths}; one unlisten function
// removes the four subscriptions.
export async function onDragDropEvent(callback) {
  if (!shell) return () => {};
  const unlistens = await Promise.all(Object.entries(DRAG_EVENTS).map(([type, name]) => subscribe(name, (payload) => {
    const paths = payload && Array.isArray(payload.paths) ? payload.paths.filter((p) => typeof p === 'string' && p) : [];
    callback({ type, paths });
  })));
  return () => {
    for (const unlisten of unlistens) unlisten();
  };
}
