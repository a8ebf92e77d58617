// The texts of the header's sync line and of the device-sync status items.
//
// Exports:
//   syncStatusLine(element, status) -> null   writes the server-sync line (null status: sync off);
//                                     the click on it always acts as "Sync now"
//   syncStatusText(status)            the one-line text of a server-sync status
//   deviceSyncItems(status, now)      every device-sync status item, in the order they matter
//   headerItem(status, now)           the item the header shows (null without a status)
//   storageItems(status, now)         the items of the Storage section's state block
//   hideItem(key)                     the user hid an item: remembered under `orvik.osync.hidden`
//   showHeaderItem(element, status, onHide) -> the shown item's action, or null when nothing shows:
//                                     the header's device-sync line with its bar and its "×"
//   nextItemCheck(status, now)        ms until the list changes by time alone (the alone limit), or null
//   deviceSyncStateBlock()            the Storage section's element of storageItems, following the
//                                     device-sync status while it is on the page
//   showFilesNotReceived()            the window of the files device sync could not receive
//
// An item is {text, cls, title, key, pct, action, closable, storageOnly}. Every text of a status
// is built by these rules alone: missing fields count as absent and nothing here throws.
import { osyncPullErrors, osyncRetry } from '../core/api.js';
import { tr, trKey, trMessage } from '../core/i18n.js';
import { followWhileShown } from './osyncStatusTracker.js';
import { errText, fmtCount, fmtDateTime, fmtStorage, h, openModal, toast } from '../core/uiHelpers.js';

// ---- Server sync ----

function unfinishedMigration(m) {
  if (!m || m.done) return false;
  return Boolean(m.paused) || Number(m.filesDone ?? 0) < Number(m.files ?? 0);
}

const STAGE_LABELS = { catalog: trKey('Catalog'), files: trKey('Notes'), push: trKey('Uploading') };

function idleText(s, migrating) {
  const rejected = Array.isArray(s.rejected) ? s.rejected : [];
  if (rejected.length) {
    if (rejected.every((r) => String(r).includes('enable encryption first'))) {
      return tr('⚠ Turn on encryption in Settings → Storage: the cloud takes only encrypted files');
    }
    return tr('⚠ {0} files refused by the server', fmtCount(rejected.length));
  }
  if (Array.isArray(s.toOsyncSpace)) {
    const [needed, free] = s.toOsyncSpace;
    if (!(Number(needed) > 0)) return tr('⚠ Not enough free space on this device to move to ORVIK Sync; sync stays as it is');
    return tr('⚠ ORVIK Sync needs {0} free on this device ({1} free now); sync stays as it is',
      fmtStorage(Number(needed)), fmtStorage(Math.max(0, Number(free) || 0)));
  }
  if (Array.isArray(s.toOsyncHeld)) {
    const held = s.toOsyncHeld.reduce((sum, n) => sum + (Number(n) || 0), 0);
    if (held > 0) return tr('⚠ Moving to ORVIK Sync is waiting: {0} not downloaded from the cloud', fmtCount(held));
  }
  if (Number(s.stuck) > 0) return tr('⚠ {0} files set aside, retried every sync', fmtCount(Number(s.stuck)));
  if (s.toOsync == null) return migrating ? '' : tr('✓ Synced');
  if (Number(s.toOsync) > 0) return tr('⟳ Moving to ORVIK Sync: {0} still only in the cloud', fmtCount(Number(s.toOsync)));
  return tr('⟳ Moving to ORVIK Sync…');
}

export function syncStatusText(status) {
  const s = status || {};
  const migrating = unfinishedMigration(s.migration);
  const stage = s.stage && Number(s.stage.total) > 0 ? s.stage : null;
  switch (s.state) {
    case 'locked':
      return tr('⚠ Vault locked');
    case 'idle':
      return idleText(s, migrating);
    case 'offline':
      return tr('⚠ Offline');
    case 'error':
      return `⚠ ${s.error ? trMessage(s.error) : tr('Sync error')}`;
    case 'retrying':
      return stage
        ? tr('⟳ Connection dropped, retrying {0} / {1}', fmtCount(Number(stage.done) || 0), fmtCount(Number(stage.total)))
        : tr('⟳ Connection dropped, retrying');
    default:
      break;
  }
  if (stage) {
    if (migrating && stage.name === 'push') return '';
    const label = tr(STAGE_LABELS[stage.name] ?? trKey('Attachments'));
    return `⟳ ${label} ${fmtCount(Number(stage.done) || 0)} / ${fmtCount(Number(stage.total))}`;
  }
  if (migrating) return '';
  if (Number(s.pending) > 0) return tr('⟳ Syncing {0}', fmtCount(Number(s.pending)));
  return tr('⟳ Syncing…');
}

function refusalLine(text) {
  const value = String(text);
  const at = value.indexOf(': ');
  if (at < 0) return trMessage(value);
  return `${value.slice(0, at)}: ${trMessage(value.slice(at + 2))}`;
}

export function syncStatusLine(element, status) {
  if (!element) return null;
  element.hidden = false;
  element.classList.remove('warn', 'busy', 'ok');
  if (!status) {
    element.textContent = tr('Sync off');
    element.classList.remove('err');
    element.title = tr('This vault is not synced: Settings → Storage turns sync on. The Sync button reads the vault folder from disk again, for notes another device put there.');
    return null;
  }
  const rejected = Array.isArray(status.rejected) ? status.rejected : [];
  element.textContent = syncStatusText(status);
  const failed = status.state === 'error' || status.state === 'locked' || (status.state === 'idle' && rejected.length > 0);
  element.classList.toggle('err', failed);
  const lines = [tr('Last sync: {0}', status.lastSync ? fmtDateTime(status.lastSync) : tr('not yet'))];
  if (status.state === 'offline') lines.push(tr('The server is out of reach; edits stay here and go out when it answers.'));
  if (status.state === 'retrying') lines.push(tr('The connection dropped on some files; the rest went out, and these go in the next pass.'));
  if (status.error) lines.push(trMessage(status.error));
  for (const refusal of rejected.slice(0, 10)) lines.push(refusalLine(refusal));
  lines.push(tr('Click to sync now'));
  element.title = lines.filter((line) => line).join('\n');
  return null;
}

// ---- Device sync ----

const ACTION_LINES = {
  storage: trKey('Settings → Storage → Add a device'),
  errors: trKey('Files not received'),
  scan: trKey('Scan QR code'),
  history: trKey('Show the folder with these versions'),
  none: trKey('Click to sync now'),
};

const ALONE_LIMIT_MS = 120000;
const STABLE_TOTAL_MS = 10000;

function deviceName(device) {
  return device.name || String(device.id ?? '').slice(0, 7);
}

function lastSeenText(lastSeen) {
  if (!lastSeen || String(lastSeen).startsWith('1970')) return tr('never connected');
  const time = Date.parse(lastSeen);
  return Number.isNaN(time) ? tr('never connected') : tr('last seen {0}', fmtDateTime(time));
}

function deviceLines(devices) {
  return devices.map((d) => `${deviceName(d)}: ${d.connected ? tr('online') : lastSeenText(d.lastSeen)}`);
}

// The first large download shows a percent only once the total file count has held still for a
// while: before that the total is still growing and the percent would run backwards.
const firstDownload = { total: null, since: 0 };

function stableTotal(total, now) {
  if (firstDownload.total !== total) {
    firstDownload.total = total;
    firstDownload.since = now;
  }
  return now - firstDownload.since >= STABLE_TOTAL_MS;
}

function bytePercent(s) {
  const global = Number(s.globalBytes);
  if (!(global > 0)) return null;
  const need = Math.max(0, Number(s.needBytes) || 0);
  const pct = Math.floor((100 * Math.max(0, global - need)) / global);
  if (need > 0) return Math.min(99, Math.max(0, pct));
  return 100;
}

function progressItem(s, devices, now) {
  const needFiles = Number(s.needFiles) || 0;
  const bytes = bytePercent(s);
  if (s.catalogPreparing) {
    return { text: tr('⟳ Preparing the note list…'), key: 'catalog', closable: false,
      title: tr('ORVIK Sync is preparing the note list. You can keep working with notes already on this device.') };
  }
  if (s.switching === 'titles') {
    const pct = s.switchPct != null ? Math.floor(Number(s.switchPct)) : bytes;
    return { text: pct == null ? tr('⟳ Switching to Titles only…') : tr('⟳ Switching to Titles only: {0} %', fmtCount(pct)),
      key: 'switching-titles', pct };
  }
  if (s.switching === 'full') {
    let text;
    if (bytes == null) text = tr('⟳ Downloading all notes…');
    else if (needFiles > 0) text = tr('⟳ Downloading all notes: {0} % · {1} files left', fmtCount(bytes), fmtCount(needFiles));
    else text = tr('⟳ Downloading all notes: {0} %', fmtCount(bytes));
    return { text, key: 'switching-full', pct: bytes };
  }
  if (s.nbFull && !s.nbFull.error && Number(s.nbFull.left) > 0) {
    return { text: tr('⟳ Downloading notebooks kept in full: {0} notes left', fmtCount(Number(s.nbFull.left))), key: 'nb-full' };
  }
  if (s.preparing || s.state === 'sync-preparing') {
    return { text: bytes == null ? tr('⟳ Preparing sync after the update…') : tr('⟳ Preparing sync after the update: {0} %', fmtCount(bytes)),
      key: 'preparing', pct: bytes };
  }
  const pulling = s.pulling ?? (needFiles > 0 && devices.some((d) => d.connected));
  if (pulling) {
    const globalFiles = Number(s.globalFiles) || 0;
    if (needFiles > 0 && (Number(s.localFiles) || 0) < globalFiles / 2) {
      const titles = s.titles === true;
      const stable = stableTotal(globalFiles, now);
      const left = fmtCount(needFiles);
      if (stable && bytes != null) {
        return { text: titles ? tr('⟳ Receiving titles: {0} % · {1} files left', fmtCount(bytes), left)
          : tr('⟳ Receiving notes: {0} % · {1} files left', fmtCount(bytes), left),
        key: titles ? 'receiving-titles' : 'receiving-notes', pct: bytes };
      }
      return { text: titles ? tr('⟳ Receiving titles: {0} files left', left) : tr('⟳ Receiving notes: {0} files left', left),
        key: titles ? 'receiving-titles' : 'receiving-notes', pct: null };
    }
    let text = tr('⟳ Receiving…');
    if (needFiles > 1) text = tr('⟳ Receiving: {0} files', fmtCount(needFiles));
    else if (needFiles === 1) text = tr('⟳ Receiving: 1 file');
    return { text, key: 'receiving', pct: bytes };
  }
  let slowest = null;
  for (const d of devices) {
    const completion = Number(d.completion);
    if (!d.connected || !(completion < 100)) continue;
    if (!slowest || completion < Number(slowest.completion)) slowest = d;
  }
  if (slowest) {
    const pct = Math.max(0, Math.floor(Number(slowest.completion)));
    return { text: tr('⟳ Sending to {0}: {1} %', deviceName(slowest), fmtCount(pct)), key: 'sending', pct };
  }
  return null;
}

export function deviceSyncItems(status, now = Date.now()) {
  if (!status) return [];
  const s = status;
  const devices = Array.isArray(s.devices) ? s.devices : [];
  const lines = deviceLines(devices);
  const items = [];
  const add = (item) => {
    const action = item.action ?? 'none';
    const cls = item.cls ?? '';
    items.push({
      text: item.text,
      cls,
      title: item.title ?? [...lines, tr(ACTION_LINES[action])].join('\n'),
      key: item.key ?? item.text,
      pct: item.pct ?? null,
      action,
      closable: item.closable ?? (cls === 'err' || cls === 'warn'),
      storageOnly: Boolean(item.storageOnly),
    });
  };
  const progress = (item) => add({ cls: 'busy', action: 'storage', closable: true, ...item });
  const tail = () => {
    if (!devices.length) {
      add({ text: tr('ORVIK Sync: add a device'), key: 'add', action: 'storage', closable: false,
        title: tr('Settings → Storage → Add a device') });
    } else if (!devices.some((d) => d.connected) && s.aloneSince != null && now - Number(s.aloneSince) >= ALONE_LIMIT_MS) {
      add({ text: tr('ORVIK Sync: no other device online'), cls: 'warn', key: 'alone', action: 'storage', closable: true,
        title: [tr('Edits go out when another of your devices is on with ORVIK Archive open.'), ...lines].join('\n') });
    } else {
      add({ text: tr('✓ Synced'), cls: 'ok', key: 'synced', closable: false });
    }
  };

  if (s.error) {
    add({ text: tr('⚠ ORVIK Sync did not start'), cls: 'err', title: trMessage(s.error), action: 'storage' });
    tail();
    return items;
  }
  if (s.starting) {
    add({ text: tr('⟳ Preparing ORVIK Sync…'), cls: 'busy', key: 'starting', closable: false, action: 'storage',
      title: tr('ORVIK Sync is starting. You can keep working with notes already on this device.') });
    return items;
  }
  if (s.mainTitlesOnly) {
    if (s.myId != null && s.master === s.myId) {
      add({ text: tr('⚠ This main device is set to keep titles only. Some notes may not be fully stored here. In Settings → Storage, select the option to keep all notes in full.'),
        cls: 'err', action: 'storage' });
    } else {
      add({ text: tr('⚠ The main device is set to keep titles only. Some notes may not be fully stored on it. On that device, open Settings → Storage and select the option to keep all notes in full.'),
        cls: 'err' });
    }
  }
  if (s.mainUnknown) {
    add({ text: tr('⟳ ORVIK Sync has not identified the main device. Changes waiting to sync remain on this device.'), cls: 'warn' });
  }
  const history = s.historyIncomplete;
  if (history) {
    const key = `history:${history.key ?? ''}`;
    if (history.error) {
      add({ text: tr('⚠ ORVIK Sync could not check the folder with unreadable note versions'), cls: 'err',
        title: trMessage(history.error), key });
    } else if (Number(history.versions) > 0) {
      add({ text: tr('⚠ Note history is incomplete. Saved versions from another device that could not be read: {0}. They are kept in a separate folder on this device.', fmtCount(Number(history.versions))),
        cls: 'err', key, action: 'history' });
    }
  }
  if (s.removedHere) {
    add({ text: tr('⚠ This device was removed from ORVIK Sync. Scan the QR code of another device to connect it again.'), cls: 'err', action: 'scan' });
  }
  if (Number(s.pullErrors) > 0) {
    add({ text: tr('⚠ ORVIK Sync: {0} files not received', fmtCount(Number(s.pullErrors))), cls: 'err', action: 'errors' });
  }
  if (s.state === 'error') {
    let title;
    if (s.stateError) {
      const reason = tr('Reason: {0}', trMessage(s.stateError));
      title = /operation not permitted/i.test(String(s.stateError))
        ? `${tr('macOS did not allow ORVIK Archive to open the vault folder. Restart the app. If it stays, allow access to the folder in System Settings → Privacy & Security.')}\n${reason}`
        : reason;
    }
    add({ text: tr('⚠ ORVIK Sync: the vault folder cannot be synced'), cls: 'err', action: 'storage', title });
  }
  if (s.switchError) {
    add({ text: `⚠ ${trMessage(s.switchError)}`, cls: 'err', action: 'storage', key: `switch:${s.switchError}` });
  }
  if (s.nbFull?.error) {
    add({ text: tr('⚠ Notebooks kept in full are not downloading'), cls: 'err', title: trMessage(s.nbFull.error),
      action: 'storage', key: `nb-full:${s.nbFull.error}` });
  }
  if (s.catalogError) {
    add({ text: tr('⚠ ORVIK Sync could not prepare the note list'), cls: 'err', title: trMessage(s.catalogError),
      action: 'storage', key: `catalog-error:${s.catalogError}` });
  }
  if (Number(s.pushRetrying) > 0) {
    progress({ text: tr('⟳ ORVIK Sync has not finished receiving changes from other devices. Pending updates: {0}.', fmtCount(Number(s.pushRetrying))),
      key: 'push-retrying', closable: false });
  }
  const moving = progressItem(s, devices, now);
  if (moving) progress(moving);
  const pulling = moving && ['receiving', 'receiving-titles', 'receiving-notes'].includes(moving.key);
  if (s.scanning && !pulling) {
    add({ text: tr('Checking files on this device'), key: 'scanning', closable: false, storageOnly: true, action: 'storage' });
  }
  const outdated = Array.isArray(s.outdated) ? s.outdated : [];
  if (outdated.length === 1) {
    const device = devices.find((d) => d.id === outdated[0]) ?? { id: outdated[0] };
    add({ text: tr('{0} has an older ORVIK Archive. Update it there to sync with it.', deviceName(device)), cls: 'warn' });
  } else if (outdated.length > 1) {
    add({ text: tr('{0} devices have an older ORVIK Archive. Update them there to sync with them.', fmtCount(outdated.length)), cls: 'warn' });
  }
  tail();
  return items;
}

// ---- Hidden items ----

const HIDDEN_KEY = 'orvik.osync.hidden';
const HIDDEN_LIMIT = 30;

function readHidden() {
  try {
    const list = JSON.parse(globalThis.localStorage?.getItem(HIDDEN_KEY) ?? '[]');
    return Array.isArray(list) ? list.filter((k) => typeof k === 'string') : [];
  } catch {
    return [];
  }
}

function writeHidden(list) {
  try {
    globalThis.localStorage?.setItem(HIDDEN_KEY, JSON.stringify(list.slice(-HIDDEN_LIMIT)));
  } catch {
    // Storage full or refused: the item simply shows again after a reload.
  }
}

export function hideItem(key) {
  if (typeof key !== 'string' || !key) return;
  const list = readHidden().filter((k) => k !== key);
  list.push(key);
  writeHidden(list);
}

export function headerItem(status, now = Date.now()) {
  if (!status) return null;
  const items = deviceSyncItems(status, now);
  if (!items.length) return null;
  let hidden = readHidden();
  if (!(status.error || status.starting || status.catalogPhase)) {
    const present = new Set(items.map((item) => item.key));
    const kept = hidden.filter((k) => present.has(k));
    if (kept.length !== hidden.length) writeHidden(kept);
    hidden = kept;
  }
  const hiddenSet = new Set(hidden);
  return items.find((item) => !item.storageOnly && (!item.closable || !hiddenSet.has(item.key))) ?? items[items.length - 1];
}

export function storageItems(status, now = Date.now()) {
  const items = deviceSyncItems(status, now);
  if (!items.length) return [];
  const switchItem = items.find((item) => item.key.startsWith('switch:'));
  return switchItem && switchItem !== items[0] ? [items[0], switchItem] : [items[0]];
}

// ---- The header's device-sync line ----

const ITEM_CLASSES = ['err', 'warn', 'busy', 'ok'];

export function showHeaderItem(element, status, onHide) {
  if (!element) return null;
  const item = headerItem(status);
  element.classList.remove(...ITEM_CLASSES);
  if (!item) {
    element.textContent = '';
    element.removeAttribute('title');
    element.hidden = true;
    return null;
  }
  element.textContent = item.text;
  if (item.cls) element.classList.add(item.cls);
  element.title = item.title;
  element.hidden = false;
  if (item.pct != null) element.append(progressBar(item.pct));
  if (item.closable) {
    const hide = h('button', { class: 'sync-hide', type: 'button', title: tr('Hide'), 'data-noicon': true }, '×');
    hide.addEventListener('click', (event) => {
      event.stopPropagation();
      hideItem(item.key);
      onHide?.();
    });
    element.append(hide);
  }
  return item.action;
}

export function nextItemCheck(status, now = Date.now()) {
  if (!status || status.error || status.starting || status.aloneSince == null) return null;
  const devices = Array.isArray(status.devices) ? status.devices : [];
  if (!devices.length || devices.some((d) => d.connected)) return null;
  const left = Number(status.aloneSince) + ALONE_LIMIT_MS - now;
  return left > 0 ? left : null;
}

// ---- The Storage section's state block ----

function progressBar(pct) {
  const fill = h('span', { class: 'osync-bar-fill' });
  fill.style.width = `${pct}%`;
  return h('span', { class: 'osync-bar', role: 'progressbar', 'aria-valuenow': String(pct) }, fill);
}

export function deviceSyncStateBlock() {
  const block = h('div', { class: 'osync-state' });
  let last = null;
  const draw = (status) => {
    last = status || null;
    if (!last) {
      block.replaceChildren();
      return;
    }
    const hidden = new Set(readHidden());
    const rows = storageItems(last).filter((item) => !(item.closable && item.key.startsWith('switch:') && hidden.has(item.key)));
    block.replaceChildren(...rows.map((item) => {
      const row = h('div', { class: `osync-state-row${item.cls ? ` ${item.cls}` : ''}`, title: item.title },
        h('span', { class: 'osync-state-text' }, item.text));
      if (item.pct != null) row.append(progressBar(item.pct));
      if (item.closable && item.key.startsWith('switch:')) {
        row.append(h('button', {
          class: 'sync-hide', type: 'button', title: tr('Hide'), 'data-noicon': true,
          onclick: () => {
            hideItem(item.key);
            draw(last);
          },
        }, '×'));
      }
      return row;
    }));
  };
  // A tracker failure leaves the block as it was: the section says what failed elsewhere.
  followWhileShown(block, draw, () => {});
  return block;
}

// ---- Files not received ----

export async function showFilesNotReceived() {
  let list;
  try {
    list = await osyncPullErrors();
  } catch (error) {
    toast(`⚠ ${errText(error)}`, 'err');
    return;
  }
  const rows = Array.isArray(list) ? list : [];
  const body = rows.length
    ? [h('ul', { class: 'modal-text files-not-received' },
      ...rows.map((row) => h('li', {}, h('b', {}, String(row?.path ?? '')), `: ${trMessage(String(row?.error ?? ''))}`)))]
    : [h('div', { class: 'modal-text' }, tr('No files are waiting.'))];
  const closeButton = h('button', { class: 'btn secondary', type: 'button' }, tr('Close'));
  const retryButton = h('button', { class: 'btn', type: 'button' }, tr('Retry'));
  const dialog = openModal({ title: tr('Files not received'), body, actions: [closeButton, retryButton], cancel: () => dialog.close() });
  closeButton.addEventListener('click', () => dialog.close());
  retryButton.addEventListener('click', () => {
    dialog.close();
    osyncRetry().then(() => toast(tr('⟳ Trying to receive the files again')), (error) => toast(`⚠ ${errText(error)}`, 'err'));
  });
  retryButton.focus();
}
