// The main window's page: the header with the logo and the sync controls, the three columns with
// their splitters, the drawer of narrow windows, and the wiring of native menu items, back-end
// events and page-wide topics (the menu items' actions are appMenus.js). Built once by the boot;
// nothing is torn down.
//
// Exports:
//   buildLayout()   replaces #app's children with the layout, mounts the columns' modules and
//                   installs the wiring; answers the elements {header, main, sidebar, listColumn,
//                   noteColumn, searchHost, syncButton, syncLine, syncStatus}
//   WIDTHS          the stored pane widths: {side, list, drawer} with key, default, range
//   storedWidth(name)   a stored width, or the default when missing, empty or not a number
//   pressSync()     what the Sync button does (also the topic `syncNow`)
//   SYNC_CHANGED_DELAY_MS, ATTACH_REFRESH_DELAY_MS, ATTACH_REFRESH_SPACING_MS, SYNC_RUN_LIMIT_MS
//
// Where the other parts of the window mount (each a module that replaces a placeholder, with the
// signature its placeholder documents):
//   aside.sidebar            mountSidebar(aside)                     library/sidebarView.js
//   section.list-col         mountLibraryView(listColumn, aside, {searchHost: null,
//                                                     folderImportDialog})
//                                                                    library/libraryView.js
//   header div.hdr-search    left empty here for the search header (found by its class), which
//                            also gives the header's button.menu-btn its menu
//   section.note-col         mountNotePane(noteColumn) -> {settle, freeze} | null
//                                                                    editor/notePane.js
//   header span.backup-warn  startBackupBanners(warn, listColumn, onStorage)
//                                                                    settings/backupBanners.js
//   the window's file drop   installWindowFileDrop()                 editor/windowFileDrop.js
//   menu flows               appMenus.js: emptyTrash() (library/emptyTrash.js), chooseImportFolder()
//                            (library/importFolderDialog.js); the ENEX import (editor/enexImport.js,
//                            loaded when first asked for)
//
// Body state: data-screen ("list" | "note"), classes drawer-open, sidebar-collapsed,
// drawer-dragging (here), drop-target (the file drop), search-open (the search header).
import {
  embedPending, exitProgram, inShell, indexSync, isAndroid, logUi, onAttachQueue, onClipSaved, onMenuEvent,
  listenPayload, onSyncChanged, onSyncMigrated, onSyncStatus, onTelegramReceived, osyncBackground,
  osyncRescan, osyncShowUnreadableHistory, osyncWake, requestSyncNow, semanticStatus, syncCryptoStatus,
  syncStatus, syncWake,
} from '../core/api.js';
import { activityElement } from '../core/activityIndicator.js';
import { appLogo } from '../core/appLogo.js';
import { publish, reloadMeta, subscribe, uiState } from '../core/appContext.js';
import { installDraggableModals } from '../core/draggableModals.js';
import { tr } from '../core/i18n.js';
import { installMenuRowIcons } from '../core/menuRowIcons.js';
import { comboLabel, flushEditors, openSettings, registerEditor, runHotkey, settings } from '../core/settings.js';
import { relabelThemeButton } from '../core/themeButton.js';
import { installTouchTips } from '../core/touchTips.js';
import { errText, h, isMobile, isTablet, store, toast } from '../core/uiHelpers.js';
import { installWindowChrome } from '../core/windowChrome.js';
import { folderImportDialog } from '../library/importFolderDialog.js';
import { mountNotePane } from '../editor/notePane.js';
import { installWindowFileDrop } from '../editor/windowFileDrop.js';
import { mountLibraryView } from '../library/libraryView.js';
import { startKeeper } from '../locks/secureSessions.js';
import { mountSidebar } from '../library/sidebarView.js';
import { startBackupBanners } from '../settings/backupBanners.js';
import {
  cameraAvailable, scanAndPair, startProblemTracking,
} from '../settings/deviceSyncPanel.js';
import { trackDeviceSyncStatus } from '../settings/osyncStatusTracker.js';
import { closeQrScanner } from '../settings/qrScanner.js';
import { CONFLICTS_BUTTON_ID, countConflicts, showConflictsDialog } from '../settings/syncConflicts.js';
import { nextItemCheck, showFilesNotReceived, showHeaderItem, syncStatusLine } from '../settings/syncStatusLine.js';
import { showWhatsNewIfDue } from '../settings/whatsNew.js';
import { installUndoProblems, runMenuEvent } from './appMenus.js';

export const SYNC_CHANGED_DELAY_MS = 700;
export const ATTACH_REFRESH_DELAY_MS = 700;
export const ATTACH_REFRESH_SPACING_MS = 10000;
export const SYNC_RUN_LIMIT_MS = 120000;
const WHATS_NEW_DELAY_MS = 2500;
const EMBED_FIRST_MS = 60000;
const EMBED_AGAIN_MS = 5000;
const EMBED_IDLE_MS = 600000;
const EMBED_LIMIT = 200;
const ANDROID_BACKGROUND_SECS = 120;
const DRAWER_EDGE = 24;
const DRAWER_MIN = 200;

export const WIDTHS = Object.freeze({
  side: Object.freeze({ key: 'w.side', css: '--w-side', fallback: 260, min: 160, max: () => 520 }),
  list: Object.freeze({ key: 'w.list', css: '--w-list', fallback: 380, min: 240, max: () => 800 }),
  drawer: Object.freeze({ key: 'w.drawer', css: '--w-drawer', fallback: null, min: DRAWER_MIN, max: () => window.innerWidth - DRAWER_EDGE }),
});

const clamp = (value, low, high) => Math.min(Math.max(value, low), high);

export function storedWidth(name) {
  const { key, fallback } = WIDTHS[name];
  const raw = store.get(key);
  const value = raw == null || String(raw).trim() === '' ? NaN : Number(raw);
  return Number.isFinite(value) ? value : fallback;
}

// ---- Page structure ----

function buildHeader(parts) {
  const settingsKey = comboLabel(settings.keys && settings.keys.settings).replace(/\bWin\b/g, 'Cmd');
  parts.backupWarn = h('span', { class: 'conflicts backup-warn', hidden: true });
  parts.conflicts = h('span', {
    class: 'conflicts', id: CONFLICTS_BUTTON_ID, hidden: true, role: 'button', tabindex: '0', onclick: () => showConflictsDialog(),
  });
  parts.conflicts.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      showConflictsDialog();
    }
  });
  parts.syncLine = h('span', { class: 'server-sync', hidden: true, role: 'button', tabindex: '0' });
  parts.syncButton = h('button', { class: 'btn secondary small sync-btn', type: 'button', title: tr('Receive and send changes now') }, tr('Sync'));
  parts.syncStatus = h('span', { class: 'sync-status', id: 'sync-status' });
  // The search header gives the Menu button its list menu (shown on narrow windows only).
  parts.menuButton = h('button', { class: 'menu-btn', type: 'button' }, tr('Menu'));
  parts.searchHost = h('div', { class: 'hdr-search' });
  parts.settingsButton = h(
    'button',
    { class: 'settings-btn', type: 'button', title: tr('Settings ({0})', settingsKey), onclick: () => openSettings() },
    tr('Settings'),
  );
  parts.header = h(
    'header',
    { class: 'header' },
    appLogo(),
    h('span', { class: 'grow' }),
    parts.backupWarn,
    parts.conflicts,
    parts.syncLine,
    activityElement(),
    parts.syncButton,
    parts.syncStatus,
    h('div', { class: 'hdr-actions' }, parts.menuButton, parts.searchHost, parts.settingsButton),
  );
}

function buildColumns(parts) {
  const resize = tr('Drag to resize');
  parts.sidebar = h('aside', { class: 'sidebar' });
  parts.sideSplitter = h('div', { class: 'splitter', title: resize });
  parts.listColumn = h('section', { class: 'list-col' });
  parts.listSplitter = h('div', { class: 'splitter', title: resize });
  parts.noteColumn = h('section', { class: 'note-col' });
  parts.main = h('div', { class: 'main' }, parts.sidebar, parts.sideSplitter, parts.listColumn, parts.listSplitter, parts.noteColumn);
  parts.backdrop = h('div', { class: 'drawer-backdrop', onclick: () => publish('sidebar', false) });
  parts.grip = h('div', { class: 'drawer-grip', title: resize }, h('span', { class: 'drawer-grip-bar' }));
}

// ---- Widths ----

function applyStoredWidths(parts) {
  for (const name of ['side', 'list']) parts.main.style.setProperty(WIDTHS[name].css, `${storedWidth(name)}px`);
  const drawer = storedWidth('drawer');
  if (drawer != null) document.body.style.setProperty(WIDTHS.drawer.css, `${drawer}px`);
}

// A horizontal drag on `handle`: start() gives the starting width, each move applies the clamped
// width at once, the end stores it.
function dragWidth(handle, name, { start, apply, onStart, onEnd }) {
  const spec = WIDTHS[name];
  handle.addEventListener('pointerdown', (event) => {
    event.preventDefault();
    try {
      handle.setPointerCapture(event.pointerId);
    } catch {
      // A pointer that is already gone cannot be captured; the drag still follows it.
    }
    const x0 = event.clientX;
    const w0 = start();
    let width = w0;
    onStart();
    const move = (e) => {
      width = Math.round(clamp(w0 + e.clientX - x0, spec.min, spec.max()));
      apply(width);
    };
    const end = () => {
      handle.removeEventListener('pointermove', move);
      handle.removeEventListener('pointerup', end);
      handle.removeEventListener('pointercancel', end);
      onEnd();
      store.set(spec.key, String(width));
    };
    handle.addEventListener('pointermove', move);
    handle.addEventListener('pointerup', end);
    handle.addEventListener('pointercancel', end);
  });
}

function installSplitters(parts) {
  const columns = [
    [parts.sideSplitter, 'side'],
    [parts.listSplitter, 'list'],
  ];
  for (const [splitter, name] of columns) {
    const css = WIDTHS[name].css;
    dragWidth(splitter, name, {
      start: () => parseFloat(parts.main.style.getPropertyValue(css)) || WIDTHS[name].fallback,
      apply: (width) => parts.main.style.setProperty(css, `${width}px`),
      onStart: () => splitter.classList.add('dragging'),
      onEnd: () => splitter.classList.remove('dragging'),
    });
  }
  const body = document.body;
  dragWidth(parts.grip, 'drawer', {
    start: () => parts.sidebar.getBoundingClientRect().width,
    apply: (width) => body.style.setProperty(WIDTHS.drawer.css, `${width}px`),
    onStart: () => body.classList.add('drawer-dragging'),
    onEnd: () => body.classList.remove('drawer-dragging'),
  });
}

// ---- Screens and the drawer ----

function setDrawer(open) {
  document.body.classList.toggle('drawer-open', !!open);
}

function showScreen(next) {
  const body = document.body;
  // The tablet shape shows list and note side by side: the screen stays "list".
  if (isTablet()) {
    body.dataset.screen = 'list';
    return;
  }
  const current = body.dataset.screen;
  if (next === 'note' && isMobile() && current !== 'note') history.pushState({ screen: 'note' }, '');
  if (next === 'list' && history.state && history.state.screen === 'note') history.back();
  body.dataset.screen = next === 'note' ? 'note' : 'list';
  if (next === 'note') setDrawer(false);
}

async function backToList() {
  await flushEditors();
  publish('screen', 'list');
}

function installScreens() {
  document.body.dataset.screen = 'list';
  subscribe('screen', (screen) => showScreen(screen));
  subscribe('sidebar', (open) => setDrawer(open));
  subscribe('query', () => {
    if (isMobile() && document.body.dataset.screen !== 'list') publish('screen', 'list');
  });
  window.addEventListener('popstate', () => {
    if (document.body.classList.contains('drawer-open')) setDrawer(false);
    else if (document.body.dataset.screen === 'note') backToList();
  });
  if (isAndroid && isMobile() && !isTablet()) setDrawer(true);
}

// ---- The phone's Back (inside a phone shell only) ----

function pressEscape(element) {
  element.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
}

function closeTopOverlay() {
  const overlays = [...document.querySelectorAll('.modal-overlay, .settings-overlay, .sb-overlay')];
  const top = overlays[overlays.length - 1];
  if (!top) return false;
  pressEscape(top);
  if (top.isConnected) top.querySelector('.btn.secondary')?.click();
  return true;
}

// Each step closes one thing and answers true, or answers false when it has nothing to close.
const BACK_STEPS = [
  () => closeQrScanner(),
  () => {
    const viewer = document.querySelector('.iv');
    if (!viewer) return false;
    viewer.dispatchEvent(new CustomEvent('iv-close'));
    return true;
  },
  () => {
    const pdf = document.querySelector('.mdi.pdfi-full');
    if (!pdf) return false;
    pdf.querySelector('.pdfi-close, [data-close]')?.click();
    return true;
  },
  () => {
    const sheet = document.querySelector('.tb-sheet-back');
    if (!sheet) return false;
    sheet.remove();
    return true;
  },
  closeTopOverlay,
  () => {
    if (!document.body.classList.contains('drawer-open')) return false;
    setDrawer(false);
    return true;
  },
  () => {
    if (!document.body.classList.contains('search-open')) return false;
    document.body.classList.remove('search-open');
    document.activeElement?.blur?.();
    return true;
  },
  () => {
    if (document.body.dataset.screen !== 'note') return false;
    backToList();
    return true;
  },
  () => {
    if (!document.querySelector('.note-list.selecting')) return false;
    document.dispatchEvent(new CustomEvent('orvik-clear-selection'));
    return true;
  },
  () => {
    if (!uiState.query && !uiState.advanced) return false;
    uiState.query = '';
    uiState.advanced = null;
    publish('query', '');
    return true;
  },
];

function runBackChain() {
  for (const step of BACK_STEPS) if (step()) return;
  exitProgram().catch(() => {});
}

// ---- Header sync controls ----

const BUSY_STATES = new Set(['pulling', 'pushing']);

function createSyncControls(parts) {
  const { syncButton: button, syncLine: line } = parts;
  let engine = null; // the last status of the sync engine
  let managed = null; // the last status of device sync
  let run = null; // {pulled, timer} while a button-started run is under way
  let lineAction = null;

  const showLine = (text, kind) => {
    line.textContent = text;
    line.classList.toggle('err', kind === 'err');
    line.hidden = false;
    lineAction = null;
  };
  const clearLine = () => {
    line.textContent = '';
    line.classList.remove('err');
    line.hidden = true;
    lineAction = null;
  };

  // The device-sync item changes by time alone once the other devices have been away long enough.
  let itemTimer = null;
  const render = () => {
    clearTimeout(itemTimer);
    itemTimer = null;
    if (engine) {
      lineAction = syncStatusLine(line, engine);
      return;
    }
    if (managed) {
      lineAction = showHeaderItem(line, managed, render);
      const wait = nextItemCheck(managed);
      if (wait != null) itemTimer = setTimeout(() => { if (!engine && !run) render(); }, wait);
      if (lineAction) return;
    }
    if (!run) clearLine();
  };

  const endRun = () => {
    if (!run) return;
    clearTimeout(run.timer);
    run = null;
    button.disabled = false;
  };

  const onStatus = (status) => {
    engine = status && typeof status === 'object' ? status : null;
    if (run && engine && BUSY_STATES.has(engine.state)) {
      run.pulled = true;
      showLine(tr('⟳ Syncing…'));
      return;
    }
    if (run && run.pulled) endRun();
    if (run) return;
    render();
  };

  const onManaged = (status) => {
    managed = status || null;
    if (!engine && !run) render();
  };

  // Without a sync engine the button re-reads the vault folder; the press counts as a run, so a
  // second press while it reads does nothing.
  const rereadVaultFolder = async () => {
    run = { pulled: false, timer: null };
    button.disabled = true;
    showLine(tr('⟳ Reading the vault folder…'));
    try {
      await indexSync(false);
      await reloadMeta();
      publish('refresh');
      clearLine();
    } catch (error) {
      showLine(`⚠ ${errText(error)}`, 'err');
    } finally {
      endRun();
    }
  };

  const startRun = () => {
    button.disabled = true;
    run = { pulled: false, timer: setTimeout(() => { endRun(); render(); }, SYNC_RUN_LIMIT_MS) };
    showLine(tr('⟳ Syncing…'));
    requestSyncNow().catch((error) => {
      endRun();
      showLine(`⚠ ${errText(error)}`, 'err');
    });
  };

  const press = () => {
    if (managed && !engine) {
      if (managed.error || !managed.devices || (Array.isArray(managed.devices) && !managed.devices.length)) {
        openSettings('storage');
        return;
      }
      osyncRescan().then(
        () => toast(tr('⟳ Sync started')),
        (error) => toast(`⚠ ${errText(error)}`, 'err'),
      );
      return;
    }
    if (run) return;
    if (!engine) {
      rereadVaultFolder();
      return;
    }
    if (engine.state === 'locked') {
      syncCryptoStatus().catch(() => {});
      return;
    }
    startRun();
  };

  const clickLine = () => {
    switch (lineAction) {
      case 'errors':
        showFilesNotReceived();
        break;
      case 'scan':
        // A computer without a camera pairs from Settings → Storage, where its own code shows.
        cameraAvailable().then((camera) => {
          if (!camera) {
            openSettings('storage');
            return;
          }
          scanAndPair((busy) => {
            if (busy) toast(tr('Connecting…'));
          });
        }, () => openSettings('storage'));
        break;
      case 'storage':
        openSettings('storage');
        break;
      case 'history':
        osyncShowUnreadableHistory().catch(() => {});
        break;
      default:
        press();
    }
  };

  const fetchStatus = () => syncStatus().then(onStatus, () => {});

  button.addEventListener('click', press);
  line.addEventListener('click', clickLine);
  return {
    press,
    onStatus,
    onManaged,
    fetchStatus,
    get engine() {
      return engine;
    },
    get managed() {
      return managed;
    },
  };
}

let syncControls = null;

export function pressSync() {
  if (syncControls) syncControls.press();
}

// ---- Background events ----

// Runs fn `delay` ms after the last call.
function debounced(delay, fn) {
  let timer = null;
  return () => {
    clearTimeout(timer);
    timer = setTimeout(fn, delay);
  };
}

function installSyncWiring(parts) {
  const controls = createSyncControls(parts);
  syncControls = controls;
  controls.fetchStatus();
  subscribe('meta', () => controls.fetchStatus());
  subscribe('syncNow', () => controls.press());
  // A failing tracker leaves the header's line as it is: device sync may simply not exist here.
  trackDeviceSyncStatus((status) => controls.onManaged(status), () => {});

  const wake = () => {
    if (!(controls.engine && controls.engine.state === 'locked')) syncWake().catch(() => {});
    if (controls.managed || isAndroid) osyncWake().catch(() => {});
  };
  window.addEventListener('focus', wake);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') wake();
    else if (isAndroid) osyncBackground(ANDROID_BACKGROUND_SECS).catch(() => {});
  });
  onSyncStatus((status) => controls.onStatus(status));
  onSyncMigrated((info) => {
    if (info.titles) {
      toast(tr('✓ Moved to ORVIK Sync. This device keeps titles only: a note downloads when you open it, from your device that has the whole vault. Add your other devices in Settings → Storage'));
    } else if (info.absent) {
      toast(tr('✓ Moved to ORVIK Sync. Some files were missing in the cloud too, so they are not on this device either. Add your other devices in Settings → Storage'));
    } else {
      toast(tr('✓ Every note is on this device now. Sync goes through ORVIK Sync: add your other devices in Settings → Storage'));
    }
  });
  startProblemTracking();

  onSyncChanged(
    debounced(SYNC_CHANGED_DELAY_MS, () => {
      reloadMeta().catch(() => {});
      publish('refresh');
      publish('synced');
      countConflicts();
    }),
  );
}

function installBackgroundRefreshes() {
  let lastRefresh = -Infinity;
  let timer = null;
  onAttachQueue((payload) => {
    const changed = payload && (payload.changed === true || Number(payload.changed) > 0);
    const searching = !!(String(uiState.query || '').trim() || uiState.advanced);
    if (!changed || !searching) return;
    clearTimeout(timer);
    const wait = Math.max(ATTACH_REFRESH_DELAY_MS, lastRefresh + ATTACH_REFRESH_SPACING_MS - Date.now());
    timer = setTimeout(() => {
      lastRefresh = Date.now();
      publish('refresh');
    }, wait);
  });
  onClipSaved((clip) => {
    reloadMeta().catch(() => {});
    publish('refresh');
    const title = (clip && clip.title) || tr('untitled');
    const queued = Number(clip && clip.queued) || 0;
    toast(tr('Clipped: {0}{1}', title, queued > 0 ? tr('   {0} more in the queue', queued) : ''));
  });
  onTelegramReceived(() => {
    reloadMeta().catch(() => {});
    publish('refresh');
  });
}

// Similar-note search keeps its vectors current in the background, inside the program only.
function startEmbeddingLoop() {
  let running = false;
  let timer = null;
  const schedule = (ms) => {
    clearTimeout(timer);
    timer = setTimeout(runOnce, ms);
  };
  async function runOnce() {
    if (running) return;
    running = true;
    clearTimeout(timer);
    let next = EMBED_IDLE_MS;
    try {
      const status = await semanticStatus();
      if (status && status.available && Number(status.withVectors) < Number(status.notes)) {
        const answer = await embedPending(EMBED_LIMIT);
        if (answer && answer.pending > 0 && answer.done > 0) next = EMBED_AGAIN_MS;
      }
    } catch {
      // Nothing was done; the next run comes after the long pause.
    }
    running = false;
    schedule(next);
  }
  schedule(EMBED_FIRST_MS);
  window.addEventListener('embed-now', () => runOnce());
}

// ---- Window errors (inside the program) ----

function errorLine(kind, message, stack) {
  const top = String(stack || '').split('\n').slice(0, 3).join(' ← ');
  return `${kind}: ${message} | ${top}`;
}

function installErrorLog() {
  // A failing log call is dropped here, so it can never raise a rejection of its own.
  const send = (text) => {
    try {
      logUi(text).catch(() => {});
    } catch {
      // as above
    }
  };
  window.addEventListener('error', (event) => {
    const error = event.error;
    send(errorLine('error', event.message || String(error), error && error.stack));
  });
  window.addEventListener('unhandledrejection', (event) => {
    const reason = event.reason;
    const message = reason && reason.message !== undefined ? reason.message : String(reason);
    send(errorLine('promise', message, reason && reason.stack));
  });
}

// ---- Building ----

function mountColumns(parts) {
  mountSidebar(parts.sidebar);
  mountLibraryView(parts.listColumn, parts.sidebar, { searchHost: null, folderImportDialog });
  startBackupBanners(parts.backupWarn, parts.listColumn, () => openSettings('storage'));
  const pane = mountNotePane(parts.noteColumn);
  if (pane && typeof pane.settle === 'function' && typeof pane.freeze === 'function') registerEditor(pane);
}

export function buildLayout() {
  const parts = {};
  buildHeader(parts);
  buildColumns(parts);
  const app = document.getElementById('app');
  app.replaceChildren(parts.header, parts.main, parts.backdrop);
  app.append(parts.grip);
  if (store.get('sidebar.collapsed') === '1') document.body.classList.add('sidebar-collapsed');
  applyStoredWidths(parts);
  installSplitters(parts);
  installScreens();
  installWindowChrome(parts.header);
  installDraggableModals();
  installUndoProblems();

  // The wiring, in its order.
  mountColumns(parts);
  startKeeper();
  installTouchTips();
  if (isAndroid) installMenuRowIcons();
  if (inShell && isAndroid) listenPayload('back-button', runBackChain).catch(() => {});
  subscribe('settings', () => relabelThemeButton());
  window.addEventListener('keydown', (event) => runHotkey(event), true);
  if (inShell) installErrorLog();
  installWindowFileDrop();
  setTimeout(() => showWhatsNewIfDue(0), WHATS_NEW_DELAY_MS);
  installSyncWiring(parts);
  installBackgroundRefreshes();
  if (inShell) startEmbeddingLoop();
  onMenuEvent(runMenuEvent).catch(() => {});

  return {
    header: parts.header,
    main: parts.main,
    sidebar: parts.sidebar,
    listColumn: parts.listColumn,
    noteColumn: parts.noteColumn,
    searchHost: parts.searchHost,
    syncButton: parts.syncButton,
    syncLine: parts.syncLine,
    syncStatus: parts.syncStatus,
  };
}
