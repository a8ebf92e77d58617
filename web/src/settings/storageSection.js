// The Storage section of the settings window: where the vault's notes live (only on this device,
// ORVIK Sync, or an earlier cloud or server mode the vault already uses), the connect flows with
// their guard against leaving notes behind in a cloud, titles only and the notebooks kept in full,
// the vault folder with its index buttons, the export of the whole archive and the conflicts line.
//
// Exports:
//   storageSection()                    -> the section element, rendered and with its own index
//                                          runner (what the settings window mounts)
//   renderStorageSection(section, reopen)   fills `section` from a fresh read of the configuration
//                                          ("Reading…" meanwhile); every connect, mode change or
//                                          switch renders it again. Answers a promise settled
//                                          once the rows are drawn.
//   indexRunner(section)                -> reopen(full, path): the section's index runner: opens
//                                          `path` first when given, runs the index sync with a
//                                          progress bar, then shows the counts and refreshes the
//                                          vault line and the list. Answers the summary or null.
//   confirmMoveStorageMode(titles)      -> true to go on with a move to ORVIK Sync
//   movingMessage(titles)               the line shown while such a move waits
//   notebookSyncMode(notebook, name, mode)   a notebook's ("*": the default) download mode
//   cloudGuard(args)                    the configuration change, asking before notes stay in a cloud:
//                                          the answer ({} when it had none), or null when the user
//                                          kept the cloud
//   sizeLabel(size, free)               {text, tight} of a notebook kept in full
//
// The section keeps nothing between renders but the mark of a failed connection attempt, which
// lives until the next render or change of the mode select.
import {
  indexSync, onIndexProgress, osyncStatus, osyncTitlesSet, syncCloudTest, syncConfigGet, syncConfigSet, syncIcloudStatus,
  syncMigrationHeld, syncStatus, syncTest, vaultGet, vaultOpen,
} from '../core/api.js';
import { publish, reloadMeta } from '../core/appContext.js';
import { clearRebuild, updateRebuild } from '../core/indexRebuildStatus.js';
import { tr, trMessage } from '../core/i18n.js';
import { confirmDialog, errText, fmtCount, h, noticeDialog, rawErrorText, toast } from '../core/uiHelpers.js';
import { runArchiveExport } from './archiveExportRunner.js';
import { deviceSyncPanel } from './deviceSyncPanel.js';
import { trackDeviceSyncStatus } from './osyncStatusTracker.js';
import {
  changeVaultFolder, conflictLine, drawFullBlock, drawSyncRows, field, group, notebookSyncMode, row, select, sizeLabel,
  vaultLine,
} from './storageRows.js';
import { deviceSyncStateBlock } from './syncStatusLine.js';

export { notebookSyncMode, sizeLabel };

const CLOUD_GUARD_PREFIX = 'Some notes are still only in the cloud';
const DEFAULT_CLOUD_FOLDER = 'ORVIK Archive';

const heldSum = (held) => (Array.isArray(held) ? held.reduce((sum, n) => sum + (Number(n) || 0), 0) : 0);

// ---- Shared dialogs ----

export function movingMessage(titles) {
  return titles
    ? tr('⟳ Moving to ORVIK Sync. This device keeps titles only, so nothing is downloaded from the cloud. It switches by itself once its own changes are in the cloud.')
    : tr('⟳ Moving to ORVIK Sync. ORVIK Archive downloads everything from the cloud first, then switches by itself.');
}

export async function confirmMoveStorageMode(titles) {
  if (!titles) return true;
  const keep = await confirmDialog(tr('Titles only on this device'), [
    tr('After the move this device keeps titles only. A note downloads when you open it, from your device that has the whole vault with ORVIK Sync.'),
    tr('If no other device has the whole vault, cancel and choose All notes in full: everything downloads from the cloud first.'),
  ], tr('Keep titles only'));
  if (keep) return true;
  const download = await confirmDialog(tr('All notes in full on this device?'), [
    tr('Every note and attachment downloads to this device. A large vault needs as much free space here as on your computer.'),
  ], tr('Download all'));
  if (!download) return false;
  try {
    await osyncTitlesSet(false);
    return true;
  } catch (error) {
    toast(errText(error), 'err');
    return false;
  }
}

export async function cloudGuard(args) {
  try {
    return (await syncConfigSet(args)) ?? {};
  } catch (error) {
    const text = rawErrorText(error);
    if (!text.startsWith(CLOUD_GUARD_PREFIX)) throw error;
    const at = text.lastIndexOf(': ');
    const count = at >= 0 ? text.slice(at + 2).trim() || '0' : '0';
    const leave = await confirmDialog(tr('Leave the cloud now?'),
      [tr('{0} notes are still only in the cloud. If you leave now, they stay in the cloud and are not on this device.', count)],
      tr('Leave anyway'));
    if (!leave) return null;
    return (await syncConfigSet({ ...args, force: true })) ?? {};
  }
}

// ---- The index runner ----

const runners = new WeakMap(); // section -> {refreshVaultLine}

export function indexRunner(section) {
  return async (full, path) => {
    let slot = section.querySelector('.storage-index');
    if (!slot) {
      slot = h('div', { class: 'storage-index' });
      section.prepend(slot);
    }
    const fill = h('div', { class: 'progress-fill' });
    const text = h('div', { class: 'progress-text', role: 'status' });
    slot.replaceChildren(h('div', { class: 'progress-track' }, fill), text);
    const setBar = (done, total) => {
      fill.style.width = `${total > 0 ? Math.min(100, (100 * done) / total) : 0}%`;
    };
    let stopListening = null;
    const listening = onIndexProgress((p) => {
      updateRebuild(p);
      const done = Number(p && p.done) || 0;
      const total = Number(p && p.total) || 0;
      setBar(done, total);
      text.textContent = p && p.rebuild === true
        ? tr('Rebuilding the search index…')
        : tr('Indexing {0} / {1}', fmtCount(done), fmtCount(total));
    }).then((stop) => { stopListening = stop; }, () => {});
    try {
      await listening;
      if (path) await vaultOpen(path);
      const summary = await indexSync(Boolean(full));
      setBar(1, 1);
      const s = summary || {};
      slot.replaceChildren(h('div', { class: 'hint storage-index-result' },
        tr('✓ {0} scanned, {1} updated, {2} removed, {3} unreadable, {4} ms', fmtCount(Number(s.scanned) || 0),
          fmtCount(Number(s.updated) || 0), fmtCount(Number(s.removed) || 0), fmtCount(Number(s.errors) || 0), Number(s.ms) || 0)));
      runners.get(section)?.refreshVaultLine();
      await reloadMeta().catch(() => {});
      publish('refresh');
      return summary;
    } catch (error) {
      slot.replaceChildren(h('div', { class: 'hint err storage-index-result' }, `⚠ ${errText(error)}`));
      return null;
    } finally {
      clearRebuild();
      await listening;
      if (typeof stopListening === 'function') stopListening();
    }
  };
}

function modeOptions(config) {
  const mode = config.mode || 'local';
  const options = [];
  if (config.osyncReady !== false || mode === 'orvik') options.push(['orvik', tr('ORVIK Sync')]);
  if (mode === 'icloud') options.push(['icloud', tr('iCloud')]);
  options.push(['local', tr('Only on this device')]);
  if (mode === 'gdrive') options.push(['gdrive', tr('Google Drive')]);
  if (mode === 'webdav') options.push(['webdav', tr('My cloud (WebDAV)')]);
  if (mode === 'server') options.push(['server', tr('Your own server')]);
  return options;
}

// Which groups show for the selected mode.
export function visibleGroups(selected) {
  const shown = new Set();
  if (selected !== 'local' && selected !== 'orvik') shown.add('sync');
  if (selected === 'webdav') shown.add('cloud');
  for (const name of ['orvik', 'webdav', 'gdrive', 'server']) if (name === selected) shown.add(name);
  return shown;
}

// The Google login runs outside this program: it never succeeds here, so a Google Drive vault can
// be kept but not newly connected.
async function googleLogin() {
  return false;
}

function removedCloudText(config) {
  let words;
  if (config.removedCloud === 'yandex') words = tr('ORVIK Archive no longer works with Yandex Disk. Your notes stay in this folder on this device; sync is off.');
  else if (config.removedCloud === 'pcloud') words = tr('ORVIK Archive no longer works with pCloud. Your notes stay in this folder on this device; sync is off.');
  else return null;
  const next = config.osyncReady === false
    ? tr('Choose Only on this device below.')
    : tr('To sync your devices, choose ORVIK Sync below.');
  return `⚠ ${words} ${next}`;
}

async function showHeldList(held) {
  let answer;
  try {
    answer = await syncMigrationHeld();
  } catch (error) {
    toast(errText(error), 'err');
    return;
  }
  const lines = [];
  for (const note of (answer && answer.notes) || []) lines.push(note.title || tr('Untitled'));
  for (const file of (answer && answer.files) || []) {
    const problem = `${file.path}: ${trMessage(file.error)}`;
    lines.push(file.title ? `${file.title} — ${problem}` : trMessage(file.error));
  }
  const more = Array.isArray(held) ? Number(held[2]) || 0 : 0;
  if (more > 0) lines.push(tr('{0} more files could not be read from the cloud', fmtCount(more)));
  await noticeDialog(tr('Not downloaded from the cloud'), lines, tr('OK'));
}

// ---- The section ----

export function storageSection() {
  const section = h('div', { class: 'settings-section storage-section' });
  renderStorageSection(section, indexRunner(section));
  return section;
}

export async function renderStorageSection(section, reopen = indexRunner(section)) {
  const previous = runners.get(section);
  previous?.stop?.();
  section.replaceChildren(h('div', { class: 'hint storage-reading' }, tr('Reading…')));
  let config;
  try {
    config = (await syncConfigGet()) || {};
  } catch (error) {
    section.replaceChildren(h('div', { class: 'hint err' }, `⚠ ${errText(error)}`));
    return;
  }
  const saved = config.mode || 'local';
  let held = null;
  if (config.osyncRequested) {
    try {
      held = (await syncStatus())?.toOsyncHeld ?? null;
    } catch {
      held = null;
    }
  }
  const rerender = () => renderStorageSection(section, reopen);
  const stops = [];
  const ending = new AbortController();
  stops.push(() => ending.abort());
  const state = { failed: false, busy: false };

  const modeSelect = select(modeOptions(config), saved);
  const info = h('div', { class: 'storage-info', role: 'status' });
  const setInfo = (text) => { info.textContent = text || ''; };
  const connectButton = h('button', { type: 'button', class: 'btn storage-connect' }, tr('Save and connect'));
  const connectRow = h('div', { class: 'settings-row storage-connect-row' }, connectButton, info);
  const groups = {}; // name -> [elements]
  const inGroup = (name, el) => {
    el.dataset.group = name;
    (groups[name] ||= []).push(el);
    return el;
  };
  const rows = [];

  const removed = removedCloudText(config);
  if (removed) rows.push(h('div', { class: 'storage-warning' }, removed));

  rows.push(row(tr('Storage'), modeSelect, tr('ORVIK Sync: your devices sync with each other, with no cloud and no account; edits go out while two of your devices are on with ORVIK Archive open. Only on this device: nothing leaves this device.')));

  if (saved === 'icloud' && !config.osyncRequested) {
    rows.push(h('div', { class: 'hint storage-icloud' }, config.osyncReady === false
      ? tr('This vault syncs through iCloud, which ORVIK Archive no longer offers. It keeps working until you choose Only on this device. Nothing is deleted in iCloud.')
      : tr('This vault syncs through iCloud, which ORVIK Archive no longer offers. Choose ORVIK Sync below: ORVIK Archive first downloads everything from iCloud, then switches by itself. Nothing is deleted in iCloud.')));
  }

  const localCopy = field(config.folder, '');
  localCopy.disabled = Boolean(config.folderFixed);
  const openVaultPath = async () => {
    try {
      const vault = await vaultGet();
      if (vault && vault.path) return vault.path;
    } catch {
      // The local-copy field stands in when no vault answers.
    }
    return localCopy.value.trim();
  };

  // After a successful connection: the message, the index runner when a folder came back, then a
  // fresh render.
  const connected = async (answer, message) => {
    if (answer && answer.switching) {
      setInfo(movingMessage(Boolean(config.osyncTitles)));
      await rerender();
      return;
    }
    if (message) setInfo(message);
    const path = answer && answer.path;
    if (path) {
      const current = await vaultGet().then((v) => v && v.path, () => null);
      await reopen(path !== current, path !== current ? path : undefined);
    }
    await rerender();
  };

  if (config.osyncRequested && saved !== 'orvik' && saved !== 'local') {
    const total = heldSum(held);
    const heldFiles = Array.isArray(held) ? (Number(held[1]) || 0) + (Number(held[2]) || 0) : 0;
    const text = total > 0
      ? tr('ORVIK Archive downloaded everything the cloud gives. The cloud lists {0} notes and {1} files it does not give, so they are not on this device. ORVIK Archive tries again every 10 minutes and stays on the cloud until then.',
        fmtCount(Number(held[0]) || 0), fmtCount(heldFiles))
      : movingMessage(Boolean(config.osyncTitles));
    const showList = total > 0 ? h('button', { type: 'button', class: 'btn secondary', onclick: () => showHeldList(held) }, tr('Show list')) : null;
    const switchNow = h('button', {
      type: 'button',
      class: 'btn secondary',
      onclick: async () => {
        const status = await syncStatus().catch(() => null);
        const stillHeld = heldSum(status && status.toOsyncHeld);
        const lines = stillHeld > 0
          ? [tr('{0} notes and files are still only in the cloud. If you switch now, they stay in the cloud and are not on this device.', fmtCount(stillHeld)),
            tr('The cloud keeps them: ORVIK Archive does not delete anything there.')]
          : [tr('{0} notes are still only in the cloud. If you switch now, they stay in the cloud and are not on this device.',
            status && status.toOsync != null ? fmtCount(Number(status.toOsync) || 0) : '?'),
          tr('Do this only if the cloud is gone for good: the account is closed or the vault password is lost.')];
        if (!(await confirmDialog(tr('Switch to ORVIK Sync now?'), lines, tr('Switch now')))) return;
        try {
          const answer = await syncConfigSet({ mode: 'orvik', force: true, folder: await openVaultPath() });
          await connected({ path: answer && answer.path }, tr('✓ ORVIK Sync is on. Add your other devices below.'));
        } catch (error) {
          setInfo(`⚠ ${errText(error)}`);
        }
      },
    }, tr('Switch now'));
    rows.push(h('div', { class: 'storage-pending' }, h('div', null, text), showList, switchNow));
  }

  // Group orvik: this device's storage mode, the state block, the notebooks kept in full, devices.
  const titlesSelect = select([['full', tr('All notes in full')], ['titles', tr('Titles only')]], config.osyncTitles ? 'titles' : 'full');
  // The state block follows the device-sync status by itself while it is on the page.
  const stateBlock = saved === 'orvik' ? deviceSyncStateBlock() : null;
  const fullBlock = h('div', { class: 'storage-nb-full' });
  rows.push(inGroup('orvik', row(tr('On this device'), h('div', null, titlesSelect, saved === 'orvik' ? stateBlock : null, saved === 'orvik' ? fullBlock : null),
    tr('Titles only: a note downloads when you open it, from your device that has the whole vault. Search finds such notes by title and summary.'))));
  rows.push(inGroup('orvik', row(tr('Devices'), saved === 'orvik'
    ? deviceSyncPanel({ signal: ending.signal })
    : h('div', { class: 'hint' }, tr('Choose ORVIK Sync above, then add your other devices here.')))));

  // Group webdav.
  const fillCloud = ['webdav', 'server', 'local'].includes(saved);
  const cloudUrl = field(fillCloud ? config.cloudUrl : '', 'https://…');
  const cloudUser = field(fillCloud ? config.cloudUser : '', '');
  const cloudPassword = field('', config.hasCloudPassword ? tr('saved; type a new one to replace it') : tr('an app password where the cloud has them'), 'password');
  rows.push(inGroup('webdav', row(tr('WebDAV address'), cloudUrl,
    tr('The address your cloud gives for WebDAV: usually its own address followed by a WebDAV path, or a separate WebDAV address with your login in it.'))));
  rows.push(inGroup('webdav', row(tr('Login'), cloudUser)));
  rows.push(inGroup('webdav', row(tr('Password'), cloudPassword, tr('Kept in this app\'s settings file, readable only by your user'))));

  // Group gdrive.
  const loggedIn = saved === 'gdrive' && Boolean(config.hasCloudPassword);
  const loginAgain = h('input', { type: 'checkbox' });
  const googleButton = h('button', { type: 'button', class: 'btn secondary' }, tr('Log in with Google'));
  rows.push(inGroup('gdrive', row(tr('Google Drive'), loggedIn
    ? h('div', null, h('span', null, tr('✓ Logged in')), ' ', h('label', null, loginAgain, ' ', tr('Log in again')))
    : googleButton,
  loggedIn ? tr('Folder ORVIK Archive in your Google Drive.')
    : tr('Folder ORVIK Archive in your Google Drive. Log in with Google opens the Google page in the browser; log in there and allow access, then set the vault password.'))));

  // Group cloud.
  const cloudFolder = field(config.cloudFolder || DEFAULT_CLOUD_FOLDER, '');
  rows.push(inGroup('cloud', row(tr('Folder in the cloud'), cloudFolder)));

  // Group server.
  const serverUrl = field(config.url, 'https://…');
  const token = field('', config.hasToken ? tr('saved; type a new one to replace it') : tr('the token your server gave you'), 'password');
  rows.push(inGroup('server', row(tr('Server address'), serverUrl)));
  rows.push(inGroup('server', row(tr('Access token'), token, tr('Your server issues it; the app sends it in every request as Authorization: Bearer <token>'))));

  // Group sync.
  const device = field(config.device, '');
  rows.push(inGroup('sync', row(tr('Device name'), device, tr('Shown in the names of conflict copies, so you can tell which device made the edit.'))));
  rows.push(inGroup('sync', row(tr('Local copy'), localCopy,
    config.folderFixed && config.folder !== config.defaultFolder
      ? tr('The vault that is open now; its notes go to the cloud')
      : tr('A folder that already matches the server is checked by hash; nothing is downloaded again'))));

  rows.push(connectRow);

  const applyVisibility = () => {
    const selected = modeSelect.value;
    const shown = visibleGroups(selected);
    for (const [name, elements] of Object.entries(groups)) for (const el of elements) el.hidden = !shown.has(name);
    const immediate = selected === 'orvik' || selected === 'local';
    connectRow.hidden = (selected === saved && immediate) || (immediate && !state.failed);
    connectButton.textContent = selected === 'local' ? tr('Save') : tr('Save and connect');
  };

  const setBusy = (busy) => {
    state.busy = busy;
    connectButton.disabled = busy;
    googleButton.disabled = busy;
  };

  const putBack = () => {
    modeSelect.value = saved;
    applyVisibility();
  };

  const fail = (error) => {
    setInfo(`⚠ ${errText(error)}`);
    state.failed = true;
    applyVisibility();
  };

  const testFailed = (answer) => {
    if (answer && answer.ok) return false;
    setInfo(`⚠ ${answer && answer.error ? trMessage(answer.error) : tr('no answer')}`);
    state.failed = true;
    applyVisibility();
    return true;
  };

  const connect = async (mode) => {
    if (state.busy) return;
    setBusy(true);
    setInfo(tr('⟳ Checking the server…'));
    try {
      switch (mode) {
        case 'orvik': {
          if (saved !== 'orvik' && saved !== 'local' && !(await confirmMoveStorageMode(Boolean(config.osyncTitles)))) {
            setInfo('');
            putBack();
            return;
          }
          const answer = await cloudGuard({ mode: 'orvik', folder: await openVaultPath() });
          if (answer === null) {
            setInfo('');
            putBack();
            return;
          }
          await connected(answer, tr('✓ ORVIK Sync is on. Add your other devices below.'));
          return;
        }
        case 'local': {
          const answer = await cloudGuard({ mode: 'local' });
          if (answer === null) {
            setInfo('');
            putBack();
            return;
          }
          if (saved === 'orvik') {
            setInfo('');
            toast(tr('✓ ORVIK Sync is off on this device. Notes stay here.'));
          } else {
            setInfo(tr('✓ Sync with the server is off; the folder stays as a local vault'));
          }
          await reopen(true);
          await rerender();
          return;
        }
        case 'icloud': {
          setInfo(tr('⟳ Checking iCloud…'));
          const status = (await syncIcloudStatus())?.status;
          if (status === 'noAccount') {
            fail(tr('This Mac is not signed in to iCloud. Sign in in System Settings, then come back, or keep the notes in a local folder.'));
            return;
          }
          if (status !== 'available') {
            fail(tr('iCloud is not available right now ({0}). Try again in a minute.', String(status)));
            return;
          }
          const answer = await syncConfigSet({ mode: 'icloud', device: device.value.trim(), folder: localCopy.value.trim() });
          await connected(answer, tr('✓ Connected to iCloud'));
          return;
        }
        case 'gdrive': {
          if (!loggedIn || loginAgain.checked) {
            setInfo(tr('⟳ Waiting for the browser…'));
            if (!(await googleLogin())) {
              setInfo('');
              return;
            }
          }
          const answer = await syncConfigSet({ mode: 'gdrive', device: device.value.trim(), folder: localCopy.value.trim() });
          await connected(answer, tr('✓ Connected to the cloud'));
          return;
        }
        case 'webdav': {
          setInfo(tr('⟳ Checking the cloud…'));
          const tested = await syncCloudTest(cloudUrl.value.trim(), cloudUser.value.trim(), cloudPassword.value || null, cloudFolder.value.trim() || null);
          if (testFailed(tested)) return;
          const args = { mode: 'webdav', cloudUrl: cloudUrl.value.trim(), cloudUser: cloudUser.value.trim(), device: device.value.trim(), folder: localCopy.value.trim() };
          if (cloudPassword.value) args.cloudPassword = cloudPassword.value;
          if (cloudFolder.value.trim()) args.cloudFolder = cloudFolder.value.trim();
          const answer = await syncConfigSet(args);
          await connected(answer, tr('✓ Connected to the cloud'));
          return;
        }
        case 'server': {
          const tested = await syncTest(serverUrl.value.trim(), token.value || undefined);
          if (testFailed(tested)) return;
          const args = { mode: 'server', url: serverUrl.value.trim(), device: device.value.trim(), folder: localCopy.value.trim() };
          if (token.value) args.token = token.value;
          const answer = await syncConfigSet(args);
          const st = (tested && tested.status) || {};
          await connected(answer, tr('✓ Connected, server {0}: {1} files', String(st.version ?? ''), fmtCount(Number(st.files) || 0)));
          return;
        }
        default:
      }
    } catch (error) {
      fail(error);
      if (mode === 'orvik' || mode === 'local') modeSelect.value = saved;
    } finally {
      setBusy(false);
    }
  };

  modeSelect.addEventListener('change', () => {
    state.failed = false;
    applyVisibility();
    const selected = modeSelect.value;
    if ((selected === 'orvik' || selected === 'local') && selected !== saved) connect(selected);
  });
  connectButton.addEventListener('click', () => connect(modeSelect.value));
  googleButton.addEventListener('click', () => connect('gdrive'));

  // "On this device": follows the device-sync status, except while its own change runs.
  let titlesInFlight = false;
  titlesSelect.addEventListener('change', async () => {
    const before = titlesSelect.value === 'titles' ? 'full' : 'titles';
    titlesInFlight = true;
    try {
      await osyncTitlesSet(titlesSelect.value === 'titles');
      await reloadMeta().catch(() => {});
    } catch (error) {
      titlesSelect.value = before;
      toast(errText(error), 'err');
    } finally {
      titlesInFlight = false;
    }
    const status = await osyncStatus().catch(() => null);
    titlesSelect.disabled = Boolean(status && status.switching);
  });

  // Folder, index, export and conflicts.
  const vaultInfo = h('div', { class: 'storage-vault-line' });
  const conflicts = h('div', { class: 'storage-conflicts' });
  const changeFolder = h('button', { type: 'button', class: 'btn secondary', onclick: () => changeVaultFolder(reopen) }, tr('Change folder…'));
  const reindex = h('button', { type: 'button', class: 'btn secondary', onclick: () => reopen(true) }, tr('Reindex everything'));
  const syncIndex = h('button', { type: 'button', class: 'btn secondary', onclick: () => reopen(false) }, tr('Sync index now'));
  const withFiles = h('input', { type: 'checkbox', checked: true });
  const exportResult = h('div', { class: 'hint storage-export-result' });
  const exportButton = h('button', { type: 'button', class: 'btn secondary storage-export' }, tr('Export archive…'));
  exportButton.addEventListener('click', () => runArchiveExport(withFiles.checked,
    (busy) => { exportButton.disabled = busy; },
    (line) => { exportResult.textContent = line; }));

  const syncRows = h('div', { class: 'storage-sync-rows' });
  const tail = [
    group(tr('Folder'),
      row(tr('Vault'), h('div', { class: 'settings-buttons' }, changeFolder, reindex, syncIndex),
        tr('Reindexing reads every note again to rebuild search; the notes themselves are not changed.')),
      h('div', { class: 'storage-index' }),
      vaultInfo),
    group(tr('Export'),
      row(tr('Whole archive to a folder'), h('div', null, exportButton, ' ', h('label', null, withFiles, ' ', tr('copy attachments')), exportResult),
        tr('Markdown files plus attachments, readable without ORVIK Archive. index.md lists every note, export.json holds the counts.'))),
    group(tr('Sync conflicts'), conflicts),
  ];

  section.replaceChildren(...rows, syncRows, ...tail);
  applyVisibility();

  runners.set(section, {
    refreshVaultLine: () => vaultLine(vaultInfo),
    stop: () => stops.splice(0).forEach((fn) => fn()),
  });

  // The device-sync state block and the titles select follow the service while the section shows.
  if (saved === 'orvik' || config.osyncRequested) {
    let titles = null;
    const tracker = trackDeviceSyncStatus((status) => {
      if (!section.isConnected && section.dataset.shown === 'yes') {
        tracker.stop();
        return;
      }
      if (section.isConnected) section.dataset.shown = 'yes';
      if (!status) return;
      if (!titlesInFlight) {
        if (typeof status.titles === 'boolean') titlesSelect.value = status.titles ? 'titles' : 'full';
        titlesSelect.disabled = Boolean(status.switching);
      }
      if (saved === 'orvik') {
        if (typeof status.titles === 'boolean' && status.titles !== titles) {
          titles = status.titles;
          drawFullBlock(fullBlock);
        }
      }
    });
    stops.push(() => tracker.stop());
  }

  await Promise.all([
    saved === 'orvik' ? drawFullBlock(fullBlock) : null,
    drawSyncRows(syncRows, rerender),
    vaultLine(vaultInfo),
    conflictLine(conflicts),
  ]);
}

// Used by the settings window when it closes the section: the section's trackers stop.
export function leaveStorageSection(section) {
  runners.get(section)?.stop?.();
}
