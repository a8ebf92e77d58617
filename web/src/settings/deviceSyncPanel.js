// The device panel of ORVIK Sync in the Storage section: this device and the others with their
// state, the QR code that adds a device, the camera scan that pairs this one, removing a device,
// leaving, recovery after losing the main device, and the files this device could not receive.
// Also the header's pieces of device sync.
//
// Exports:
//   deviceSyncPanel({problems, signal})   the panel element; it follows the device-sync status while
//                                  it is on the page and stops (tracker, listeners, timer, problem
//                                  subscription) once it has been there and left, or when `signal`
//                                  (an AbortSignal of its host) is aborted. `problems`, when
//                                  given, is {list() -> texts, subscribe(fn) -> unsubscribe}: the
//                                  list of notes device sync could not send or delete (by default
//                                  the page's own)
//   scanAndPair(busy)              scans a pairing code with the camera and pairs with that device
//   cameraAvailable()              true when the computer has a video input (the scanner's own)
//   deviceLabel(device)            a device's name, or the first 7 characters of its id
//   deviceStateText(device)        "online", "online, 40% received", "last seen …", "never connected"
//   mainDeviceOf(status)           the main device's id (`master`, else the device flagged main)
//   startProblemTracking()         the page's list of notes device sync could not send or delete,
//                                  started once by the header (syncProblems.js); a panel given no
//                                  `problems` shows that list
//
// Texts from the service (names, paths, errors) are set as text, never as markup; the QR code's
// SVG is shown as a picture, where it cannot run anything.
import {
  backupRestoreLostMain, chooseFolder, indexSync, onOsyncPairError, osyncLeave, osyncLostMain, osyncPair, osyncPullErrors,
  osyncQr, osyncRemoveDevice, osyncRetry, osyncStatus, osyncWake, vaultGet, vaultOpen,
} from '../core/api.js';
import { tr, trKey } from '../core/i18n.js';
import { choiceDialog, confirmDialog, errText, fmtDateTime, h, noticeDialog, rawErrorText, toast } from '../core/uiHelpers.js';
import { trackDeviceSyncStatus } from './osyncStatusTracker.js';
import { cameraAvailable, scanQrCode } from './qrScanner.js';
import { deviceSyncItems } from './syncStatusLine.js';
import { startProblemTracking, subscribeProblems, syncProblems } from './syncProblems.js';

export { cameraAvailable };

const QR_RENEW_MS = 600000;
const PULL_ERRORS_SHOWN = 50;
const NEVER_SHOWN_MS = 30000;
const UNCONFIRMED_REMOVAL = 'REMOVAL_NOTIFICATION_UNCONFIRMED:';

const failed = (error) => toast(`⚠ ${errText(error)}`, 'err');

// ---- The page's problem list ----

export { startProblemTracking };

const PAGE_PROBLEMS = Object.freeze({
  list: () => syncProblems().map((problem) => problem.text),
  subscribe: subscribeProblems,
});

// ---- Texts of a status ----

export function deviceLabel(device) {
  const name = device && typeof device.name === 'string' ? device.name.trim() : '';
  return name || String((device && device.id) || '').slice(0, 7);
}

export function mainDeviceOf(status) {
  if (!status) return null;
  if (status.master) return status.master;
  const flagged = (status.devices || []).find((d) => d && d.main);
  return flagged ? flagged.id : null;
}

export function deviceStateText(device) {
  if (device.connected) {
    const completion = Number(device.completion);
    let text = Number.isFinite(completion) && completion < 100
      ? tr('online, {0}% received', Math.floor(Math.max(0, completion)))
      : tr('online');
    if (device.relay) text += tr(' (through a relay)');
    return text;
  }
  const seen = typeof device.lastSeen === 'string' ? device.lastSeen : '';
  if (!seen || seen.startsWith('1970')) return tr('never connected');
  return tr('last seen {0}', fmtDateTime(seen));
}

const devicesOf = (status) => (Array.isArray(status && status.devices) ? status.devices.filter(Boolean) : []);

// ---- Pairing ----

export async function scanAndPair(busy) {
  let code;
  try {
    code = await scanQrCode();
  } catch (error) {
    failed(error);
    return;
  }
  if (!code) return;
  busy?.(true);
  try {
    await osyncPair(code);
    toast(tr('✓ Connecting to the other device…'));
  } catch (error) {
    failed(error);
  } finally {
    busy?.(false);
  }
}

// ---- Removing and leaving ----

async function removeDevice(device) {
  const name = deviceLabel(device);
  const agreed = await confirmDialog(tr('Remove {0} from ORVIK Sync?', name),
    [tr('{0} stops getting and sending notes. Its notes stay on it. To connect it again, scan a QR code on {0}.', name)],
    tr('Remove'));
  if (!agreed) return;
  try {
    await osyncRemoveDevice(device.id);
    toast(tr('{0} removed', name));
  } catch (error) {
    const text = rawErrorText(error);
    if (!text.startsWith(UNCONFIRMED_REMOVAL)) {
      failed(error);
      return;
    }
    await noticeDialog(tr('Removal notice delivery not confirmed'), [
      tr('This main device has stopped sharing with “{0}”, but delivery of the removal notice to that device has not been confirmed.', name),
      tr('To reconnect it, open ORVIK Sync on that device, choose “{0}”, and, after that action succeeds, scan a fresh QR code from the main device.',
        tr('Remove this device from ORVIK Sync')),
      tr('Do not delete the local vault.'),
    ], tr('OK'));
  }
}

async function leave() {
  const agreed = await confirmDialog(tr('Remove this device from ORVIK Sync?'),
    [tr('It stops getting and sending notes. Its notes stay here. To connect it again, scan the QR code of another device.')],
    tr('Remove this device'));
  if (!agreed) return;
  try {
    await osyncLeave();
    toast(tr('✓ This device left ORVIK Sync'));
  } catch (error) {
    failed(error);
  }
}

// ---- Recovery after losing the main device ----

const RECOVERY_TITLE = trKey('Recovery after losing the main device');

// The pre-check: answers {status, main} when recovery may go on; otherwise it has told the user
// why and answers null.
async function recoveryPreCheck() {
  let status;
  try {
    status = await osyncStatus();
  } catch (error) {
    failed(error);
    return null;
  }
  if (!status) {
    toast(`⚠ ${tr('ORVIK Sync is not running on this device.')}`, 'err');
    return null;
  }
  if (status.starting || !Array.isArray(status.devices)) {
    toast(tr('⟳ Preparing ORVIK Sync…'));
    return null;
  }
  const main = mainDeviceOf(status);
  if (main && main === status.myId) {
    toast(`⚠ ${tr('this device is already the main device')}`, 'err');
    return null;
  }
  const mainDevice = devicesOf(status).find((d) => d.id === main);
  if (mainDevice && mainDevice.connected) {
    toast(tr('ORVIK Sync shows the main device “{0}” as connected. Recovery cannot be started while this status is shown.', deviceLabel(mainDevice)), 'err');
    return null;
  }
  return { status, main };
}

// This device's storage mode: "full", "titles" or "unknown".
function ownMode(status) {
  if (status.titles === true) return 'titles';
  if (status.titles === false) return 'full';
  return 'unknown';
}

// The re-check before a recovery step acts: nothing that the user decided on may have changed
// while a dialog was open. Answers true to go on.
async function recoveryReCheck(vaultPath, main, needFull) {
  let now;
  try {
    now = await vaultGet();
  } catch (error) {
    failed(error);
    return false;
  }
  if (!now || now.path !== vaultPath) {
    toast(`⚠ ${tr('The open vault changed, so this recovery action was not started. Open recovery again.')}`, 'err');
    return false;
  }
  const checked = await recoveryPreCheck();
  if (!checked) return false;
  if (checked.main !== main) {
    toast(`⚠ ${tr('The main device changed, so this recovery action was not started. Open recovery again.')}`, 'err');
    return false;
  }
  if (needFull) {
    const mode = ownMode(checked.status);
    if (mode === 'titles') {
      toast(`⚠ ${tr('this device is set to keep titles only; restore the vault from a backup or open recovery on a device with all note data')}`, 'err');
      return false;
    }
    if (mode === 'unknown') {
      toast(`⚠ ${tr('The storage mode of these devices is unknown: {0}.', tr('This device'))}`, 'err');
      return false;
    }
  }
  return true;
}

function recoveryLines(status) {
  const lines = [tr('Use this only if the main device has been lost. Choose a remaining device with all note data, or restore a backup into a new, empty folder on a computer. The backup option also opens the restored vault to use that computer as the new main device. This step does not recover notes or changes missing from the chosen source.')];
  if (ownMode(status) === 'full') return lines;
  const others = devicesOf(status);
  const full = others.filter((d) => d.full === true).map(deviceLabel);
  const unknown = others.filter((d) => d.full == null).map(deviceLabel);
  if (ownMode(status) === 'unknown') unknown.unshift(tr('This device'));
  if (full.length) {
    lines.push(tr('These devices are listed as set to keep all notes in full: {0}. This setting does not confirm that every note and attachment is present. Open recovery on the device you want to use.', full.join(', ')));
  }
  if (unknown.length) lines.push(tr('The storage mode of these devices is unknown: {0}.', unknown.join(', ')));
  if (!full.length && !unknown.length) {
    lines.push(tr('No remaining device is listed here as set to keep all notes in full. Check the devices you still have, or restore a backup on a computer.'));
  }
  return lines;
}

async function makeThisDeviceMain(vaultPath, main) {
  const agreed = await confirmDialog(tr('Make this device main?'), [
    tr('This device will become the main device. Its notes will be the reference for sync. This step cannot recover notes or changes that exist only on the lost main device.'),
    tr('After this device becomes the main device, scan its QR code on each of your other devices to reconnect them.'),
  ], tr('Make this device main'));
  if (!agreed) return;
  if (!(await recoveryReCheck(vaultPath, main, true))) return;
  try {
    await osyncLostMain(true);
    toast(tr('✓ This is now the main device. To reconnect your other devices, scan its QR code on each of them.'));
  } catch (error) {
    failed(error);
  }
}

async function restoreFromBackup(vaultPath, main, reload) {
  let base;
  let dest;
  try {
    base = await chooseFolder(tr('Choose the folder containing the backup'));
    if (!base) return;
    dest = await chooseFolder(tr('Choose an empty folder for the restored vault'));
    if (!dest) return;
  } catch (error) {
    failed(error);
    return;
  }
  if (!(await recoveryReCheck(vaultPath, main, false))) return;
  toast(tr('⟳ Restoring the vault from the backup…'));
  let restored;
  try {
    restored = (await backupRestoreLostMain(base, dest))?.path || dest;
  } catch (error) {
    failed(error);
    return;
  }
  let open;
  try {
    open = await vaultGet();
  } catch (error) {
    await noticeDialog(tr(RECOVERY_TITLE), [tr('The backup was restored to {0}, but checking which vault is open failed. Automatic opening of the restored vault was not started in this attempt. Error: {1}', restored, errText(error))]);
    return;
  }
  if (!open || open.path !== vaultPath) {
    await noticeDialog(tr(RECOVERY_TITLE), [tr('The backup was restored to {0}. Another vault was opened meanwhile, so the restored vault was not opened.', restored)]);
    return;
  }
  try {
    await vaultOpen(restored);
  } catch (error) {
    toast(`⚠ ${tr('The backup was restored to {0}, but opening the vault failed: {1}', restored, errText(error))}`, 'err');
    return;
  }
  try {
    await indexSync(true);
  } catch (error) {
    await noticeDialog(tr(RECOVERY_TITLE), [tr('The restored vault is open, but rebuilding its search index failed: {0}', errText(error))]);
  }
  reload();
}

let recovering = false;

// `reload` reloads the page once a restored vault is open (a test gives its own).
export async function recoverLostMain(reload = () => globalThis.location.reload()) {
  if (recovering) return;
  recovering = true;
  try {
    let vault;
    try {
      vault = await vaultGet();
    } catch (error) {
      failed(error);
      return;
    }
    if (!vault || !vault.path) {
      toast(`⚠ ${tr('no vault is open')}`, 'err');
      return;
    }
    const checked = await recoveryPreCheck();
    if (!checked) return;
    const choice = await choiceDialog(tr(RECOVERY_TITLE), recoveryLines(checked.status), [
      { label: tr('Make this device main'), enabled: ownMode(checked.status) === 'full' },
      { label: tr('Restore from a backup'), enabled: true },
    ]);
    if (choice === 0) await makeThisDeviceMain(vault.path, checked.main);
    else if (choice === 1) await restoreFromBackup(vault.path, checked.main, reload);
  } finally {
    recovering = false;
  }
}

// ---- The panel ----

function rowsKey(status) {
  const main = mainDeviceOf(status);
  return JSON.stringify([status.myId ?? null, main, main != null && main === status.myId,
    devicesOf(status).map((d) => [d.id, d.name ?? null])]);
}

export function deviceSyncPanel({ problems = PAGE_PROBLEMS, signal } = {}) {
  const root = h('div', { class: 'osync-panel' });
  const message = h('div', { class: 'osync-message' });
  const messageLine = h('div', { class: 'hint osync-message-line' });
  const problemList = h('div', { class: 'osync-problems' });
  const rows = h('div', { class: 'osync-devices' });
  const qr = h('div', { class: 'osync-qr' });
  const scan = h('button', { type: 'button', class: 'btn osync-scan', hidden: true }, tr('Scan QR code'));
  const pullBlock = h('div', { class: 'osync-pull-errors' });
  const full = h('div', { class: 'osync-full', hidden: true },
    problemList,
    h('div', { class: 'settings-group-title' }, tr('Your devices')),
    rows,
    h('div', { class: 'settings-group-title' }, tr('Add a device')),
    qr,
    h('div', { class: 'hint' }, tr('Scan this QR code with ORVIK Archive on your phone, or on a computer with a camera. Two computers without a camera: connect each of them to your phone, and they find each other.')),
    scan,
    pullBlock);
  const messageBlock = h('div', { class: 'osync-state' }, message, messageLine);
  root.append(messageBlock, full);

  let stopped = false;
  let wasShown = false;
  let shownKey = null;
  let rowParts = new Map(); // device id -> {dot, state}
  let qrAsked = 0;
  let qrSvg = null;
  let pullErrors = null;
  let pullAsked = 0;
  let tracker = null;
  let unlistenPairError = null;
  let unsubscribeProblems = null;

  const stop = () => {
    if (stopped) return;
    stopped = true;
    tracker?.stop();
    clearInterval(renewTimer);
    clearTimeout(neverShownTimer);
    unlistenPairError?.();
    unsubscribeProblems?.();
  };
  // The panel ends itself once it has been on the page and left it.
  const gone = () => {
    if (root.isConnected) {
      wasShown = true;
      return false;
    }
    if (wasShown) stop();
    return wasShown;
  };

  const showMessage = (text, line, button) => {
    full.hidden = true;
    messageBlock.hidden = false;
    message.replaceChildren(text);
    if (button) message.append(' ', button);
    messageLine.textContent = line || '';
    messageLine.hidden = !line;
  };

  const refresh = () => tracker?.refresh();
  // Every action ends with a fresh status.
  const act = (work) => async () => {
    try {
      await work();
    } finally {
      refresh();
    }
  };

  const askQr = async (renew) => {
    const asked = ++qrAsked;
    try {
      const answer = await osyncQr(renew);
      if (asked !== qrAsked || stopped) return;
      const svg = answer && typeof answer.svg === 'string' ? answer.svg : '';
      if (svg === qrSvg) return;
      qrSvg = svg;
      const img = h('img', { class: 'osync-qr-code', alt: tr('QR code'), src: `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}` });
      qr.replaceChildren(img);
    } catch (error) {
      if (asked !== qrAsked || stopped) return;
      qrSvg = null;
      qr.replaceChildren(h('div', { class: 'osync-qr-error' }, errText(error)));
    }
  };

  const showPullErrors = async (count) => {
    if (count === pullErrors) return;
    pullErrors = count;
    const asked = ++pullAsked;
    if (!(count > 0)) {
      pullBlock.replaceChildren();
      return;
    }
    try {
      const list = await osyncPullErrors();
      if (asked !== pullAsked || stopped) return;
      const items = (Array.isArray(list) ? list : []).slice(0, PULL_ERRORS_SHOWN);
      const retry = h('button', {
        type: 'button',
        class: 'btn secondary',
        onclick: act(async () => {
          try {
            await osyncRetry();
            toast(tr('⟳ Trying to receive the files again'));
          } catch (error) {
            failed(error);
          }
        }),
      }, tr('Retry'));
      pullBlock.replaceChildren(
        h('div', { class: 'settings-group-title' }, tr('Files not received')),
        ...items.map((item) => h('div', { class: 'osync-pull-error' },
          h('span', { class: 'osync-pull-path' }, String(item.path ?? '')), ' ',
          h('span', { class: 'hint' }, errText(item.error ?? '')))),
        retry);
    } catch (error) {
      if (asked !== pullAsked || stopped) return;
      pullErrors = null;
      pullBlock.replaceChildren(h('div', { class: 'hint' }, `⚠ ${errText(error)}`));
    }
  };

  const drawProblems = () => {
    const texts = problems ? problems.list() : [];
    problemList.replaceChildren(...texts.map((text) => h('div', { class: 'osync-problem' }, `⚠ ${text}`)));
  };

  const thisDeviceRow = (status, main) => {
    const isMain = main != null && main === status.myId;
    const row = h('div', { class: 'osync-device osync-this' },
      h('span', { class: 'osync-dot on' }),
      h('span', { class: 'osync-name' }, tr('This device')),
      isMain ? h('span', { class: 'badge osync-main' }, tr('main')) : null);
    if (!isMain) {
      row.append(h('button', { type: 'button', class: 'btn secondary', onclick: act(leave) }, tr('Remove this device from ORVIK Sync')));
      if (main != null || status.mainUnknown) {
        row.append(h('button', { type: 'button', class: 'btn secondary osync-recover', onclick: act(() => recoverLostMain()) },
          tr('Recover after losing the main device…')));
      }
    }
    return row;
  };

  const buildRows = (status) => {
    const main = mainDeviceOf(status);
    const here = main != null && main === status.myId;
    rowParts = new Map();
    const list = [thisDeviceRow(status, main)];
    const others = devicesOf(status);
    if (!others.length) list.push(h('div', { class: 'hint osync-none' }, tr('No other devices yet. Add one below.')));
    for (const device of others) {
      const dot = h('span', { class: 'osync-dot' });
      const state = h('span', { class: 'hint osync-device-state' });
      rowParts.set(device.id, { dot, state });
      list.push(h('div', { class: 'osync-device', 'data-id': String(device.id) },
        dot,
        h('span', { class: 'osync-name' }, deviceLabel(device)),
        device.id === main ? h('span', { class: 'badge osync-main' }, tr('main')) : null,
        state,
        here ? h('button', { type: 'button', class: 'btn secondary', onclick: act(() => removeDevice(device)) }, tr('Remove')) : null));
    }
    rows.replaceChildren(...list);
  };

  const updateRows = (status) => {
    for (const device of devicesOf(status)) {
      const parts = rowParts.get(device.id);
      if (!parts) continue;
      parts.dot.classList.toggle('on', Boolean(device.connected));
      const text = deviceStateText(device);
      if (parts.state.textContent !== text) parts.state.textContent = text;
    }
  };

  const onStatus = (status) => {
    if (stopped || gone()) return;
    if (!status) {
      showMessage(tr('⟳ ORVIK Sync is starting…'));
      return;
    }
    if (status.error) {
      const retry = h('button', { type: 'button', class: 'btn secondary', onclick: act(() => osyncWake().catch(failed)) }, tr('Retry'));
      showMessage(`⚠ ${errText(status.error)}`, '', retry);
      return;
    }
    if (status.starting) {
      showMessage(tr('⟳ Preparing ORVIK Sync…'), tr('ORVIK Sync is starting. You can keep working with notes already on this device.'));
      return;
    }
    if (status.catalogPhase) {
      const item = deviceSyncItems(status)[0];
      showMessage(item ? item.text : '', item ? item.title : '');
      return;
    }
    messageBlock.hidden = true;
    full.hidden = false;
    const key = rowsKey(status);
    if (key !== shownKey) {
      shownKey = key;
      buildRows(status);
    }
    updateRows(status);
    showPullErrors(Number(status.pullErrors) || 0);
    askQr(false);
  };

  scan.addEventListener('click', () => {
    if (scan.disabled) return;
    scanAndPair((busy) => {
      scan.disabled = busy;
      scan.textContent = busy ? tr('Connecting…') : tr('Scan QR code');
    }).finally(refresh);
  });
  cameraAvailable().then((found) => {
    if (!stopped) scan.hidden = !found;
  });

  showMessage(tr('⟳ ORVIK Sync is starting…'));
  const renewTimer = setInterval(() => {
    if (gone()) return;
    if (root.isConnected && !full.hidden) askQr(true);
  }, QR_RENEW_MS);
  // A panel that never reaches the page does not keep listening.
  const neverShownTimer = setTimeout(() => {
    if (!wasShown && !root.isConnected) stop();
  }, NEVER_SHOWN_MS);
  if (signal) {
    if (signal.aborted) stop();
    else signal.addEventListener('abort', stop, { once: true });
  }
  if (stopped) return root;
  tracker = trackDeviceSyncStatus(onStatus, (error) => onStatus({ error: errText(error) }));
  onOsyncPairError((error) => {
    if (!stopped) failed(error);
  }).then((off) => {
    if (stopped) off?.();
    else unlistenPairError = off;
  }, () => {});
  if (problems) {
    drawProblems();
    unsubscribeProblems = problems.subscribe(() => {
      if (!stopped && !gone()) drawProblems();
    });
  }
  return root;
}
