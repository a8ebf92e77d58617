// Where the application bundle lives, and the offer to fix a place it cannot update itself from: a
// disk image, another disk or a translocated copy (macOS). The offer either moves the bundle into
// Applications or restarts from the copy already there; either way the pending edits are saved
// first, the back end prepares the restart, and the program quits. Off a Mac, or outside the shell,
// every entry does nothing and lets its caller go on.
//
// Exports:
//   checkPlacementAtStart()                 the check a few seconds after start
//   placementOkBeforeUpdate()               true when an accepted update may go on
//   offerPlacementAfterCrossDevice(error)   true when a failed install was answered with the offer
//   offerPlacement(location), placementErrorMessage(error), logPlacement(text)
//   MOVE_LATER_KEY, UNTRANSLOCATE_FAILED_KEY, DAY_MS
import { appFixTranslocation, appLocation, appMoveToApplications, exitProgram, inShell, isMac, updateLog } from '../core/api.js';
import { tr } from '../core/i18n.js';
import { flushEditors, settleEditors, unfreezeEditors } from '../core/settings.js';
import { confirmDialog, errText, noticeDialog, progressDialog } from '../core/uiHelpers.js';

export const MOVE_LATER_KEY = 'orvik.move-later';
export const UNTRANSLOCATE_FAILED_KEY = 'orvik.untranslocate-failed';
export const DAY_MS = 86400000;

const active = () => inShell && isMac;

// ---- The two remembered moments ----

function readStamp(key) {
  try {
    const value = Number(globalThis.localStorage?.getItem(key) ?? 0);
    return Number.isFinite(value) ? value : 0;
  } catch {
    return 0;
  }
}

function writeStamp(key) {
  try {
    globalThis.localStorage?.setItem(key, String(Date.now()));
  } catch {
    // A page without storage simply asks again at the next start.
  }
}

const lessThanADayAgo = (key) => Date.now() - readStamp(key) < DAY_MS;

// ---- Log and messages ----

export async function logPlacement(text) {
  try {
    await updateLog(`location: ${text}`);
  } catch {
    // The log is for reading after a failure; it never stops one.
  }
}

const withOriginal = (location) => (location.originalPath ? ` (original ${location.originalPath})` : '');

const MESSAGES = [
  ['ERR:permission', 'No permission to write to the Applications folder. Drag ORVIK Archive to Applications in Finder instead.'],
  ['ERR:space', 'Not enough free space to copy the app.'],
  ['ERR:signature', 'The app failed the signature check. Download the installer again from the ORVIK site.'],
  ['ERR:gatekeeper', 'macOS Gatekeeper does not confirm this copy, so ORVIK Archive leaves it unchanged. Drag ORVIK Archive to Applications in Finder and open it from there.'],
  ['ERR:quarantine', 'Could not clear the download mark from the app in Applications. Drag ORVIK Archive from the disk image to Applications in Finder instead.'],
  ['ERR:same', 'ORVIK Archive is already in Applications.'],
  ['ERR:unsafe', 'The Applications folder holds something unexpected in place of ORVIK Archive.app. Nothing was changed.'],
];

export function placementErrorMessage(error) {
  const text = errText(error);
  for (const [code, message] of MESSAGES) {
    if (text.includes(code)) return tr(message);
  }
  const rollback = /ERR:rollback:([^|]+)/.exec(text);
  if (rollback) {
    return tr('The replacement failed and the previous version could not be put back automatically. It is kept at {0}. Rename it to ORVIK Archive.app in Applications.', rollback[1]);
  }
  return text;
}

// ---- The offer ----

function moveLogLine(result) {
  let line = `moved to ${result.dest}`;
  if (result.kept === 'newer') line += ' (newer copy already there, kept)';
  if (result.backup) line += `; previous copy waits at ${result.backup}`;
  if (result.detachedImage) line += '; disk image will be ejected';
  if (result.notes?.length) line += `; ${result.notes.join('; ')}`;
  return line;
}

function fixLogLine(fix) {
  let line = `restart from ${fix.originalPath}: quarantine cleared on ${fix.removed} items; Gatekeeper after clearing: ${fix.spctl}`;
  if (fix.notes?.length) line += `; ${fix.notes.join('; ')}`;
  return line;
}

const unsavedError = (text) => new Error(tr('Unsaved edits could not be saved: {0}. ORVIK Archive stays open.', text));

export async function offerPlacement(location) {
  const restart = location.kind === 'unquarantine';
  const what = restart ? 'restart' : 'move';
  const lines = restart
    ? [
      tr('macOS opened a temporary read-only copy of ORVIK Archive, and a copy like this cannot update itself. The app itself is in Applications: {0}.', location.originalPath || ''),
      tr('Restart it from Applications and the update works. Notes stay where they are; unsaved edits are saved first.'),
    ]
    : [
      tr('ORVIK Archive runs from a place where macOS does not let it update itself: a disk image, another disk or a temporary copy.'),
      tr('Move it to Applications and it opens from there. Notes stay where they are; unsaved edits are saved first.'),
    ];
  const accepted = await confirmDialog(
    restart ? tr('Restart ORVIK Archive from Applications') : tr('Move ORVIK Archive to Applications'),
    lines,
    restart ? tr('Restart from Applications') : tr('Move to Applications'),
    tr('Later'),
  );
  if (!accepted) {
    writeStamp(MOVE_LATER_KEY);
    return false;
  }
  const progress = progressDialog(restart ? tr('Restarting from Applications') : tr('Copying to Applications'));
  const show = (text) => progress.set(0, 0, null, text);
  try {
    show(tr('Saving notes…'));
    const unsaved = await settleEditors();
    if (unsaved !== null) throw unsavedError(unsaved);
    show(restart ? tr('Preparing the restart…') : tr('Copying…'));
    if (restart) await logPlacement(fixLogLine(await appFixTranslocation()));
    else await logPlacement(moveLogLine(await appMoveToApplications()));
    const late = await flushEditors();
    if (late !== null) {
      await logPlacement(`${what} prepared, but a late edit was not saved; the program stays open: ${late}`);
      throw unsavedError(late);
    }
    await exitProgram();
    return true;
  } catch (error) {
    unfreezeEditors();
    progress.close();
    await logPlacement(`${what} failed: ${errText(error)}`);
    if (restart) writeStamp(UNTRANSLOCATE_FAILED_KEY);
    await noticeDialog(restart ? tr('Update setup failed') : tr('Move failed'), [placementErrorMessage(error)], tr('OK'));
    return false;
  } finally {
    progress.close();
  }
}

// ---- The three moments ----

export async function checkPlacementAtStart() {
  if (!active()) return;
  let location;
  try {
    location = await appLocation();
  } catch {
    return;
  }
  if (!location || location.kind === 'ok') return;
  await logPlacement(`start: ${location.kind}: ${location.appPath}${withOriginal(location)}; device differs from temp: ${Boolean(location.crossDevice)}; read-only: ${Boolean(location.readOnly)}`);
  if (lessThanADayAgo(MOVE_LATER_KEY)) return;
  if (lessThanADayAgo(UNTRANSLOCATE_FAILED_KEY)) {
    await logPlacement('restart offer skipped: it failed less than a day ago');
    return;
  }
  await offerPlacement(location);
}

export async function placementOkBeforeUpdate() {
  if (!active()) return true;
  let location;
  try {
    location = await appLocation();
  } catch (error) {
    await logPlacement(`probe failed: ${errText(error)}`);
    return true;
  }
  if (!location || location.kind === 'ok') return true;
  await logPlacement(`${location.kind}: ${location.appPath}${withOriginal(location)}`);
  await offerPlacement(location);
  return false;
}

export async function offerPlacementAfterCrossDevice(error) {
  if (!active()) return false;
  const text = errText(error);
  if (!/os error 18|cross-device/i.test(text)) return false;
  await logPlacement(`install failed with EXDEV: ${text}`);
  let location;
  try {
    location = await appLocation();
  } catch {
    return false;
  }
  if (!location || location.kind === 'ok') return false;
  await offerPlacement(location);
  return true;
}
