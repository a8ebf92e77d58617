// The program's own updates, from the page: the check (quietly by the boot's timer, at once from the
// menu and the settings page), the offer, the download with its progress, the install inside an
// update transaction, the restart, and at the next start the confirmation once the vault has
// opened. Any failure says what happened and offers the installer for a manual install. On a phone
// the same entry sends the user to the browser for the new package. Every step leaves a line in the
// update log.
//
// Exports:
//   checkForUpdates(silent)                 the whole flow; silent = started by the timer
//   checkForPhoneUpdate(silent)             the phone flow (taken by checkForUpdates on Android)
//   reportUpdateFailure(error, stage, silent)   stage "check" or "install"
//   installInTransaction(begin, install, abort)
//   versionIsNewer(a, b)
//   confirmUpdateAfterStart({vaultOpened, metaError}, confirm?, log?, pending?)
//   OWN_VERSION, LATER_MS, laterKey(version)
//   setUpdaterLoader(load) for tests: what loads the updater's page module
import {
  appRelaunchUpdated, appTxnAbort, appTxnBegin, appTxnConfirm, appTxnPending, bundleApp, exitProgram, inShell,
  isAndroid, isMac, restartProgram, updateApkOpen, updateInstallerOpen, updateLog, updateMobileInfo,
} from '../core/api.js';
import { APP_VERSION } from '../core/appLogo.js';
import { tr } from '../core/i18n.js';
import { flushEditors, settleEditors, unfreezeEditors } from '../core/settings.js';
import { confirmDialog, errText, noticeDialog, progressDialog, toast } from '../core/uiHelpers.js';
import { offerPlacementAfterCrossDevice, placementOkBeforeUpdate } from './appPlacement.js';

export const OWN_VERSION = APP_VERSION.replace(/^v/, '');
export const LATER_MS = 86400000;
const MB = 1048576;

export const laterKey = (version) => `update-later-${version}`;

let busy = false;
let loadUpdater = () => import('./updaterPlugin.js');

export function setUpdaterLoader(load) {
  loadUpdater = load;
}

// ---- Small pieces ----

async function logUpdate(line) {
  try {
    await updateLog(line);
  } catch {
    // The log is for reading after a failure; it never stops one.
  }
}

function declinedRecently(version) {
  try {
    const at = Number(globalThis.localStorage?.getItem(laterKey(version)));
    return Number.isFinite(at) && at > 0 && Date.now() - at < LATER_MS;
  } catch {
    return false;
  }
}

function rememberDeclined(version) {
  try {
    globalThis.localStorage?.setItem(laterKey(version), String(Date.now()));
  } catch {
    // Without storage the timer simply offers the version again.
  }
}

const megabytes = (bytes) => (bytes / MB).toFixed(1);
const latestToast = () => toast(tr('✓ ORVIK Archive {0} is the latest version', OWN_VERSION));

// Numbers before the first "-", and the digits after it (up to a second "-") as the pre-release
// number; a text without "-" is a release, above every pre-release of the same numbers.
function versionParts(text) {
  const [main, pre] = String(text ?? '').trim().split('-');
  const numbers = main.split('.').map((part) => {
    const lead = /^\d+/.exec(part);
    return lead ? Number(lead[0]) : 0;
  });
  if (pre === undefined) return { numbers, pre: Infinity };
  const digits = pre.replace(/\D/g, '');
  return { numbers, pre: digits ? Number(digits) : 0 };
}

export function versionIsNewer(a, b) {
  const va = versionParts(a);
  const vb = versionParts(b);
  for (let i = 0; i < Math.max(va.numbers.length, vb.numbers.length); i++) {
    const x = va.numbers[i] ?? 0;
    const y = vb.numbers[i] ?? 0;
    if (x !== y) return x > y;
  }
  return va.pre > vb.pre;
}

// ---- Failures ----

export async function reportUpdateFailure(error, stage, silent) {
  const text = errText(error);
  console.warn('[update]', text);
  await logUpdate(`${stage}: ${text}`);
  if (silent) return;
  if (stage === 'check') {
    toast(tr('Could not check for updates: {0}', text), 'err');
    return;
  }
  const accepted = await confirmDialog(tr('Update failed'), [
    tr('The new version downloaded, but the installation did not start.'),
    text,
    tr('The installer can be downloaded in the browser and run by hand; notes stay where they are.'),
  ], tr('Download the installer'), tr('Cancel'));
  if (!accepted) return;
  try {
    await updateInstallerOpen();
  } catch (openError) {
    toast(errText(openError), 'err');
  }
}

// ---- The transaction ----

export async function installInTransaction(begin, install, abort) {
  const id = await begin();
  try {
    await install();
  } catch (error) {
    if (id) {
      try {
        await abort(id);
      } catch {
        // The install's failure is the one to report.
      }
    }
    throw error;
  }
}

export async function confirmUpdateAfterStart(state = {}, confirm = appTxnConfirm, log = logUpdate, pending = appTxnPending) {
  const say = async (line) => {
    try {
      await log(line);
    } catch {
      // As everywhere in the update flow: the log never stops it.
    }
  };
  let reason = null;
  if (!state.vaultOpened) reason = 'the vault was not opened at start';
  else if (state.metaError != null) reason = `cannot load notebooks and tags: ${state.metaError}`;
  if (reason) {
    let open = true;
    try {
      open = await pending();
    } catch {
      open = true;
    }
    if (open) await say(`txn: not confirmed: ${reason}`);
    return false;
  }
  try {
    await confirm();
    return true;
  } catch (error) {
    await say(`txn: confirm failed: ${errText(error)}`);
    return false;
  }
}

// ---- The desktop flow ----

async function download(update) {
  const progress = progressDialog(tr('Downloading {0}', update.version));
  let total = 0;
  let received = 0;
  const show = () => {
    const line = total ? tr('{0} of {1} MB', megabytes(received), megabytes(total)) : tr('{0} MB', megabytes(received));
    progress.set(received, total || received, null, line);
  };
  try {
    await update.download((event) => {
      if (event?.event === 'Started') total = Number(event.data?.contentLength) || 0;
      else if (event?.event === 'Progress') received += Number(event.data?.chunkLength) || 0;
      show();
    });
  } finally {
    progress.close();
  }
}

// Ends the program for the new version to start. Answers nothing; a failure is thrown.
async function restart() {
  if (bundleApp) {
    try {
      await appRelaunchUpdated();
      await exitProgram();
      return;
    } catch (error) {
      await logUpdate(`relaunch helper failed, the plugin relaunch is used: ${errText(error)}`);
    }
  }
  await restartProgram();
}

async function runUpdate(update) {
  if (!(await placementOkBeforeUpdate())) return;
  try {
    await download(update);
  } catch (error) {
    await reportUpdateFailure(error, 'install', false);
    return;
  }
  const unsaved = await settleEditors();
  if (unsaved !== null) {
    await logUpdate(`install not started: ${unsaved}`);
    await noticeDialog(tr('Update failed'), [tr('Unsaved edits could not be saved: {0}. ORVIK Archive stays open.', unsaved)], tr('OK'));
    return;
  }
  try {
    if (bundleApp) await installInTransaction(() => appTxnBegin(update.version), () => update.install(), (id) => appTxnAbort(id));
    else await update.install();
  } catch (error) {
    unfreezeEditors();
    if (isMac && (await offerPlacementAfterCrossDevice(error))) return;
    await reportUpdateFailure(error, 'install', false);
    return;
  }
  await logUpdate(`installed ${update.version}`);
  const late = await flushEditors();
  if (late !== null) {
    unfreezeEditors();
    await logUpdate(`installed ${update.version}, but a late edit was not saved; the program stays open: ${late}`);
    await noticeDialog(tr('Update installed'), [tr('The update is installed, but ORVIK Archive stays open because an edit could not be saved: {0}. Restart it yourself after saving.', late)], tr('OK'));
    return;
  }
  try {
    await restart();
    return 'restarting';
  } catch (error) {
    unfreezeEditors();
    await reportUpdateFailure(error, 'install', false);
  }
}

export async function checkForUpdates(silent) {
  if (!inShell || busy) return;
  if (isAndroid) {
    await checkForPhoneUpdate(silent);
    return;
  }
  busy = true;
  let update = null;
  let restarting = false;
  try {
    const plugin = await loadUpdater();
    update = await plugin.check();
    if (!update) {
      if (!silent) latestToast();
      return;
    }
    if (silent && declinedRecently(update.version)) return;
    const lines = [tr('Installed: {0}. Available: {1}.', OWN_VERSION, update.version)];
    if (update.body) lines.push(String(update.body));
    lines.push(tr('The app restarts after the update. Notes stay where they are.'));
    if (!(await confirmDialog(tr('Update available'), lines, tr('Update and restart'), tr('Cancel')))) {
      rememberDeclined(update.version);
      return;
    }
    restarting = (await runUpdate(update)) === 'restarting';
  } catch (error) {
    unfreezeEditors();
    await reportUpdateFailure(error, 'check', silent);
  } finally {
    if (update && !restarting) {
      try {
        await update.close();
      } catch {
        // The shell drops the page's objects when the page goes anyway.
      }
    }
    busy = false;
  }
}

// ---- The phone flow ----

export async function checkForPhoneUpdate(silent) {
  busy = true;
  try {
    const info = await updateMobileInfo();
    const version = info?.version == null ? '' : String(info.version);
    if (!version || !versionIsNewer(version, OWN_VERSION)) {
      if (!silent) latestToast();
      return;
    }
    if (silent && declinedRecently(version)) return;
    const accepted = await confirmDialog(tr('Update available'), [
      tr('Installed: {0}. Available: {1}.', OWN_VERSION, version),
      tr('The browser downloads the new APK. Chrome warns that the file might be harmful: press «Download anyway». Then open the file and confirm the update; the first time Android asks to allow installs from Chrome. The new version installs over this one, the notes stay where they are.'),
    ], tr('Download the update'), tr('Cancel'));
    if (accepted) await updateApkOpen();
    else rememberDeclined(version);
  } catch (error) {
    await reportUpdateFailure(error, 'check', silent);
  } finally {
    busy = false;
  }
}
