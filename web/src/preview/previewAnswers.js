// The preview's answers for the features that have no back end in the browser (and several with no
// back end in this build at all): duplicates, sync conflicts, sync and its refusals, managed device
// sync, backups, assistance and automatic tags, capture, the clipper, Telegram, the share inbox, the
// phone and window rows, and the notebook-encryption rows. Fixed demo states, several chosen by
// page-address parameters, so that each interface can be seen; commands that would change
// something real fail with a preview text or answer nothing.
//
// Page-address parameters read here: demo=manual, setup=1, conflicts, conflictpw, conflictfiles,
// conflictdamaged, osync=1, osyncreq=1, osyncheld=1, osyncshot[=offline], osyncsim=<state>, nbfull=1,
// icloud=1, backup=failed|stale|mass|on|offer, ai=api. The Telegram demo reads the web-storage key
// "demo.tgConnected" directly.
//
// Exports:
//   FEATURE_HANDLERS    command → (s, args) → answer, merged into the preview's table
//   pageParams()        the page address's parameters
//   OSYNC_SIMULATIONS   the osyncsim states the managed-sync demo knows
import { DEMO_VAULT_PATH } from '../core/api.js';
import { manualCapture, manualSimilar } from './previewManualData.js';
import { noteText } from './previewSearch.js';
import { TEXTS, failure } from './previewTexts.js';

const MINUTE = 60000;
const HOUR = 3600000;
const DAY = 86400000;
const BACKUP_DIR = '/Users/demo/Documents/ORVIK Archive Backups';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function pageParams() {
  try {
    return new URLSearchParams(globalThis.location.search);
  } catch {
    return new URLSearchParams();
  }
}

const param = (name) => pageParams().get(name);
const flag = (name) => pageParams().has(name);
const isManual = () => param('demo') === 'manual';

const liveNotes = (s) => Array.from(s.notes.values()).filter((n) => n.deletedAt == null);
const notebookName = (s, id) => (s.notebooks.find((nb) => nb.id === id) || {}).name ?? null;

// ---- Duplicates ----

function duplicateGroup(s, key, notes) {
  return { key, chars: 420, notes: notes.map((n) => ({ id: n.id, title: n.title, updated: n.updated, chars: 420, notebook: 'Inbox' })) };
}

function duplicatesFind(s) {
  const live = liveNotes(s);
  const exact = live.length > 3 ? [duplicateGroup(s, 'exact-1', live.slice(0, 2))] : [];
  const similar = live.length > 5 ? [duplicateGroup(s, 'similar-1', live.slice(2, 5))] : [];
  return { scanned: live.length, exact, similar, exactNotes: exact.length ? 2 : 0, similarNotes: similar.length ? 3 : 0 };
}

// ---- Conflicts ----

function demoConflicts(s) {
  const notes = liveNotes(s).slice(0, 2);
  const now = Date.now();
  const resolved = new Set(s.resolvedConflicts || []);
  return notes.map((n, i) => ({
    path: `notes/${n.id}.conflict-${i + 1}.json`,
    noteId: n.id,
    device: i === 0 ? 'MacBook Air' : 'iPhone',
    at: now - (i + 1) * HOUR,
    mine: { title: n.title, updated: n.updated, text: noteText(n).slice(0, 400) },
    other: { title: `${n.title} (edited elsewhere)`, updated: now - (i + 1) * HOUR, text: `${noteText(n).slice(0, 300)}\nA line added on the other device.` },
  })).filter((c) => !resolved.has(c.path));
}

const hasConflicts = () => flag('conflicts') || flag('conflictpw') || flag('conflictfiles') || flag('conflictdamaged');

// ---- Sync ----

function syncConfig() {
  if (!isManual()) {
    return {
      mode: 'local', url: '', folder: '', defaultFolder: '', hasToken: false, cloudUrl: '', cloudUser: '',
      cloudFolder: 'ORVIK Archive', hasCloudPassword: false,
    };
  }
  let mode = 'webdav';
  if (param('setup') === '1') mode = 'local';
  else if (param('osync') === '1') mode = 'orvik';
  else if (param('icloud') === '1') mode = 'icloud';
  return {
    mode, icloudReady: true, gdriveReady: true, url: '', device: 'mac', folder: DEMO_VAULT_PATH, defaultFolder: DEMO_VAULT_PATH,
    hasToken: false, folderFixed: false, defaultMode: 'full', cloudUrl: 'https://dav.example.org/remote.php/dav/files/vedo/',
    cloudUser: 'vedo', cloudFolder: 'ORVIK Archive', hasCloudPassword: true, osyncRequested: param('osyncreq') === '1',
    osyncTitles: param('nbfull') === '1',
  };
}

const RECOVERY_WORDS = [
  'amber', 'canyon', 'lantern', 'meadow', 'orbit', 'pepper', 'quartz', 'ribbon', 'saddle', 'timber', 'velvet', 'walnut',
  'anchor', 'blossom', 'cobalt', 'dune', 'ember', 'falcon', 'glacier', 'harbor', 'island', 'juniper', 'kettle', 'lagoon',
];

const refuseWrong = (args) => {
  if ((args && (args.secret === 'wrong' || args.password === 'wrong'))) throw TEXTS.wrongPassword;
};

// ---- Managed device sync ----

export const OSYNC_SIMULATIONS = Object.freeze([
  'notmain', 'switching', 'switchfull', 'switcherr', 'first', 'firsttitles', 'receiving', 'sending', 'errors', 'outdated',
  'alone', 'removed', 'maintitles', 'mainunknown', 'historyerr', 'retrying', 'history', 'scanning', 'preparing',
]);

const DEVICES = [
  { id: 'K7QX2MD-4RZ3PLE', name: 'MacBook Air', main: true },
  { id: 'P2WN8TA-Q6MVB5C', name: 'iPhone', main: false },
];

function osyncFull() {
  const now = Date.now();
  const state = {
    myId: 'Z4HT9QK-N3XW7RB', state: 'idle', needFiles: 0, needBytes: 0, globalBytes: 48234496, globalFiles: 412, localFiles: 412,
    pullErrors: 0, errors: [], master: 'Z4HT9QK-N3XW7RB', switching: null, switchPct: null, switchError: null, pulling: false, scanning: false,
    preparing: false, aloneSince: null, removedHere: false, titles: false,
    devices: DEVICES.map((d) => ({ ...d, connected: true, relay: false, lastSeen: new Date(now - MINUTE).toISOString(), completion: 100 })),
  };
  const sim = param('osyncsim');
  const alter = {
    notmain: () => Object.assign(state, { master: DEVICES[0].id }),
    switching: () => Object.assign(state, { switching: 'titles', switchPct: 40 }),
    switchfull: () => Object.assign(state, { switching: 'full', switchPct: null, needFiles: 37, needBytes: 5242880 }),
    switcherr: () => Object.assign(state, { switchError: 'the other device did not answer' }),
    first: () => Object.assign(state, { state: 'syncing', needFiles: 412, needBytes: 48234496, localFiles: 0, pulling: true }),
    firsttitles: () => Object.assign(state, { state: 'syncing', needFiles: 412, needBytes: 48234496, localFiles: 0, pulling: true, titles: true }),
    receiving: () => Object.assign(state, { state: 'syncing', needFiles: 37, needBytes: 5242880, pulling: true }),
    sending: () => {
      state.state = 'syncing';
      state.devices[1].completion = 72;
    },
    errors: () => Object.assign(state, { pullErrors: 2, errors: ['notes/a.json: permission denied', 'blobs/ff/ff01: file changed while reading'] }),
    outdated: () => {
      state.devices[1].connected = false;
      state.devices[1].lastSeen = new Date(now - 40 * DAY).toISOString();
      state.outdated = [state.devices[1].id];
    },
    alone: () => {
      state.devices.forEach((d) => { d.connected = false; });
      state.aloneSince = now - 3 * DAY;
    },
    removed: () => Object.assign(state, { removedHere: true }),
    maintitles: () => Object.assign(state, { titles: true, mainTitlesOnly: true }),
    mainunknown: () => {
      state.master = null;
      state.mainUnknown = true;
      state.devices.forEach((d) => { d.main = false; });
    },
    historyerr: () => Object.assign(state, { state: 'error', errors: ['history: the file list could not be read'] }),
    retrying: () => Object.assign(state, { state: 'retrying' }),
    history: () => Object.assign(state, { state: 'history' }),
    scanning: () => Object.assign(state, { scanning: true }),
    preparing: () => Object.assign(state, { preparing: true }),
  }[sim];
  if (alter) alter();
  return state;
}

function osyncStatus() {
  if (param('osync') !== '1') return null;
  if (flag('osyncshot')) {
    const offline = param('osyncshot') === 'offline';
    return {
      myId: 'Z4HT9QK-N3XW7RB', state: 'idle', master: 'Z4HT9QK-N3XW7RB', titles: false,
      devices: [{ ...DEVICES[1], connected: !offline, relay: false, lastSeen: new Date(Date.now() - (offline ? 2 * DAY : MINUTE)).toISOString(), completion: 100 }],
    };
  }
  return osyncFull();
}

// A 29 × 29 module picture; the pattern only looks like a code.
function qrSvg() {
  const rects = [];
  for (let y = 0; y < 29; y++) {
    for (let x = 0; x < 29; x++) {
      const finder = (fx, fy) => x >= fx && x < fx + 7 && y >= fy && y < fy + 7 && (x === fx || x === fx + 6 || y === fy || y === fy + 6 || (x >= fx + 2 && x <= fx + 4 && y >= fy + 2 && y <= fy + 4));
      const inFinder = (x < 8 && y < 8) || (x > 20 && y < 8) || (x < 8 && y > 20);
      const on = inFinder ? finder(0, 0) || finder(22, 0) || finder(0, 22) : ((x * 7 + y * 13 + x * y) % 5) < 2;
      if (on) rects.push(`<rect x="${x}" y="${y}" width="1" height="1"/>`);
    }
  }
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 29 29" shape-rendering="crispEdges">${rects.join('')}</svg>`;
}

// ---- Backups ----

function backupState(enabledAnyway = false) {
  const mode = param('backup');
  const enabled = enabledAnyway || ['failed', 'stale', 'mass', 'on'].includes(mode);
  const now = Date.now();
  const lastOk = mode === 'stale' ? now - 3 * DAY : now - HOUR;
  return {
    supported: true, enabled, dir: BACKUP_DIR, defaultDir: BACKUP_DIR, hour: 3,
    lastOk: enabled ? lastOk : null, lastErr: mode === 'failed' ? TEXTS.backupFolderMissing : null,
    lastAttempt: enabled ? (mode === 'failed' ? now - 10 * MINUTE : lastOk) : null,
    lastFiles: enabled ? 412 : 0, lastBytes: enabled ? 48234496 : 0, storeBytes: enabled ? 61865984 : 0,
    snapshots: enabled ? 3 : 0, oldest: enabled ? now - 3 * DAY : null, store: enabled ? `${BACKUP_DIR}/store` : null,
    running: false, phase: null, done: 0, total: 0,
    warn: mode === 'failed' || mode === 'stale' ? mode : '', offer: mode === 'offer' ? 'first' : '',
    massDelete: mode === 'mass' ? { count: 143, device: 'iPhone', at: now - 2 * HOUR } : null,
  };
}

function backupSnapshots() {
  const now = Date.now();
  return [0, 1].map((i) => {
    const at = now - (i + 1) * DAY;
    return { date: new Date(at).toISOString().slice(0, 10), at, files: 412 - i * 3, bytes: 48234496 - i * 120000 };
  });
}

// ---- Assistance ----

const AI_PROVIDERS = [
  { key: 'groq', label: 'Groq' },
  { key: 'openai', label: 'OpenAI' },
  { key: 'anthropic', label: 'Anthropic' },
  { key: 'custom', label: 'Another service with an OpenAI-style API' },
  { key: 'local', label: 'Local model on this Mac (Ollama)' },
];

function aiOps({ instruction }) {
  const words = String(instruction ?? '').toLowerCase();
  if (/\b(delete|remove|replace)\b/.test(words)) {
    return { mode: 'ops', ops: [{ op: 'replace', find: '\\s+$', replace: '', regex: true }], answer: '', text: '', note: 'preview answer' };
  }
  if (/\b(rewrite|translate|shorten)\b/.test(words)) {
    return { mode: 'rewrite', text: 'A shorter version of the note, written by the preview.\n\nThe second paragraph keeps the main point.' };
  }
  return { mode: 'answer', answer: 'The preview has no assistant; this is a fixed answer.' };
}

function aiSummarize({ text }) {
  const body = String(text ?? '');
  if (body.length < 200) throw TEXTS.summaryTooShort;
  const sentences = body.replace(/\s+/g, ' ').match(/[^.!?]+[.!?]+/g) || [body];
  const summary = sentences.slice(0, 2).join(' ').trim().slice(0, 320);
  const bullets = body.split('\n').map((line) => line.trim()).filter((line) => line.length > 40).slice(0, 3).map((line) => {
    const parts = line.split(/\s+/);
    return `- **${parts.slice(0, 3).join(' ')}** ${parts.slice(3).join(' ')}`.trimEnd();
  });
  return { summary: [summary, ...bullets].join('\n'), parts: Math.max(1, Math.ceil(body.length / 20000)) };
}

function noteSimilar(s, { id }) {
  const indexed = s.notes.size;
  const manual = isManual() ? manualSimilar(s, id) : null;
  if (manual) return { notes: manual, indexed };
  const others = liveNotes(s).filter((n) => n.id !== id).slice(0, 5);
  return { notes: others.map((n, i) => ({ id: n.id, title: n.title, notebook: notebookName(s, n.notebook), score: Math.round((0.82 - 0.09 * i) * 100) / 100 })), indexed };
}

function tagsSuggest(s, { id }) {
  const note = s.notes.get(id);
  const has = new Set((note && note.tags) || []);
  const picked = s.tags.filter((t) => !has.has(t.id)).slice(0, 3);
  const scores = [0.9, 0.7, 0.5];
  return { tags: picked.map((t, i) => ({ id: t.id, name: t.name, score: scores[i], reasons: i === 0 ? ['text'] : ['similar'] })), vectors: true };
}

function tagsScan(s) {
  const live = liveNotes(s);
  const tags = s.tags.slice(0, 3).map((t) => {
    const carrying = live.filter((n) => (n.tags || []).includes(t.id));
    return { id: t.id, name: t.name, count: carrying.length, notes: carrying.slice(0, 2).map((n) => ({ id: n.id, title: n.title })) };
  });
  return { scanned: live.length, pairs: 4, vocabulary: s.tags.length, tags };
}

// ---- Capture, Telegram ----

function captureStatus() {
  const manual = isManual();
  const permissions = manual
    ? {
      supported: true, accessibility: 'granted', screenRecording: 'granted',
      automation: [
        { bundleId: 'com.apple.Safari', name: 'Safari', status: 'granted' },
        { bundleId: 'com.google.Chrome', name: 'Google Chrome', status: 'granted' },
        { bundleId: 'org.mozilla.firefox', name: 'Firefox', status: 'ask' },
      ],
    }
    : { supported: false, accessibility: null, screenRecording: null, automation: [] };
  return {
    defaultHotkey: 'Ctrl+Cmd+C', defaultAreaHotkey: 'Cmd+Shift+6', hotkey: 'Ctrl+Cmd+C', areaHotkey: 'Cmd+Shift+6', quick: false,
    attachPdf: true, captureMode: 'full', tags: [], notebook: null, errors: {}, permissions,
  };
}

function telegramState(configured, paired) {
  const osync = param('osync') === '1';
  const out = { configured, bot: configured ? 'my_notes_bot' : '', paired, receiving: true, notebook: '', error: '', synced: true };
  if (osync && configured) Object.assign(out, { osync: true, local: true });
  return out;
}

function telegramStatus() {
  let connected = false;
  try {
    connected = globalThis.localStorage.getItem('demo.tgConnected') === '1';
  } catch {
    connected = false;
  }
  return connected ? telegramState(true, true) : telegramState(false, false);
}

const consoleCall = (name) => (s, args) => {
  console.info(`[preview] ${name}`, args);
};

const nothing = () => undefined;
const syncRefused = () => {
  throw TEXTS.syncUnavailable;
};

export const FEATURE_HANDLERS = {
  duplicates_find: (s) => duplicatesFind(s),

  // Conflicts.
  conflicts_list: (s) => (hasConflicts() ? demoConflicts(s).map(({ path, noteId }) => ({ path, noteId })) : []),
  conflicts_detail: (s) => (hasConflicts() ? demoConflicts(s) : []),
  conflicts_tidy: () => 0,
  conflict_resolve: (s, { path, password, allowLost }) => {
    if (flag('conflictpw') && !password) throw TEXTS.conflictPassword;
    if (flag('conflictfiles') && !allowLost) throw failure(TEXTS.conflictFiles, 2);
    s.resolvedConflicts = [...(s.resolvedConflicts || []), path];
    return flag('conflictdamaged') ? { noteId: '', damaged: 1 } : { noteId: '' };
  },

  // Sync.
  sync_config_get: () => syncConfig(),
  sync_status: () => (param('osyncreq') === '1'
    ? { state: 'idle', pending: 0, lastSync: null, error: null, seq: 0, rejected: [], stuck: 0, toOsync: 12, toOsyncHeld: param('osyncheld') === '1' ? [3, 2, 0] : null }
    : null),
  sync_migration_held: (s) => ({
    notes: liveNotes(s).slice(0, 3).map((n) => ({ id: n.id, title: n.title })),
    files: [
      { path: 'blobs/3f/3f9a-scan.pdf', error: 'file is larger than the server accepts', title: 'Scanned contract' },
      { path: 'blobs/c1/c1d0-video.mov', error: 'permission denied', title: 'Holiday video' },
    ],
  }),
  sync_notebook_modes: (s) => (param('nbfull') === '1'
    ? { default: 'catalog', modes: s.notebooks[3] ? { [s.notebooks[3].id]: 'full' } : {}, osync: true, nbModes: true }
    : null),
  sync_notebook_sizes: (s) => {
    if (param('nbfull') !== '1') return null;
    const sizes = {};
    s.notebooks.forEach((nb, i) => {
      const notes = liveNotes(s).filter((n) => n.notebook === nb.id).length;
      sizes[nb.id] = { bytes: (i + 1) * 3145728 + notes * 20480, notes, unknown: 0 };
    });
    return { sizes, free: 21474836480, total: 256000000000 };
  },
  sync_config_set: syncRefused,
  sync_now: syncRefused,
  sync_note_download: syncRefused,
  sync_note_remove: syncRefused,
  sync_notebook_mode_set: syncRefused,
  sync_wake: () => null,
  sync_test: () => ({ ok: false, error: TEXTS.noServer }),
  sync_cloud_test: () => ({ ok: false, error: TEXTS.noCloud }),
  sync_crypto_status: () => ({ server: false, unlocked: false, migrating: false, paused: false, migration: null, minPassword: 12 }),
  sync_crypto_prepare: () => ({ words: [...RECOVERY_WORDS] }),
  sync_crypto_recovery: (s, args) => {
    refuseWrong(args);
    return { words: [...RECOVERY_WORDS] };
  },
  sync_crypto_unlock: (s, args) => {
    refuseWrong(args);
    return null;
  },
  sync_crypto_enable: () => null,
  sync_crypto_pause: () => null,
  sync_crypto_change_password: () => null,
  gdrive_login: async () => {
    await sleep(1500);
    return { state: 'done' };
  },
  cloud_login_cancel: () => null,

  // Managed device sync.
  osync_status: () => osyncStatus(),
  osync_qr: () => ({ id: 'Z4HT9QK-N3XW7RB', svg: qrSvg() }),
  osync_pair: () => ({ id: DEVICES[1].id }),
  osync_push_failures: () => [],
  osync_pull_errors: () => [
    { folder: 'notes', path: 'notes/4896000a.json', error: 'permission denied' },
    { folder: 'blobs', path: 'blobs/ff/ff0001', error: 'file changed while reading' },
  ],
  osync_remove_device: nothing,
  osync_leave: nothing,
  osync_make_main: nothing,
  osync_lost_main: nothing,
  osync_retry: nothing,
  osync_rescan: nothing,
  osync_titles_set: nothing,
  osync_wake: nothing,
  osync_background: nothing,
  osync_show_unreadable_history: () => null,

  // Backups.
  backup_status: () => backupState(),
  backup_config_set: () => ({ ...backupState(true), snapshots: 3 }),
  backup_offer_answer: () => ({ ...backupState(true), snapshots: 3 }),
  backup_snapshots: () => backupSnapshots(),
  backup_notes: (s) => {
    const notes = Array.from(s.notes.values());
    return {
      notes: notes.slice(0, 8).map((n) => ({ id: n.id, title: n.title, notebook: notebookName(s, n.notebook), updated: n.updated, deleted: false, encrypted: false, present: true })),
      total: notes.length,
    };
  },
  backup_run: nothing,
  backup_mass_delete_dismiss: nothing,
  backup_mass_delete_get: () => null,

  // Assistance, similar notes and automatic tags.
  ai_engine_status: () => ({
    engine: param('ai') === 'api' ? 'api' : '', desktop: true, builtin: { installed: false, bytes: 487725000, downloading: false },
    ollama: { running: false, embedModel: 'bge-m3', tagModel: 'qwen2.5:14b', hasEmbed: false, hasTag: false },
    provider: 'openai', hasKey: false, model: 'gpt-5-mini',
  }),
  ai_engine_set: () => ({ engine: 'off' }),
  ai_key_test: () => ({ ok: false, error: TEXTS.noNetwork }),
  ai_config_get: () => ({
    provider: 'groq', providers: AI_PROVIDERS.map((p) => ({ ...p })), hasKey: false, needsKey: true, model: 'llama-3.3-70b-versatile',
    customUrl: '', sendText: true, sampleChars: 8000, sampleLimit: 120000, summaryLang: '', summaryLangs: ['English', 'Russian', 'Greek'],
  }),
  ai_config_set: (s, args) => ({
    provider: args.provider || 'groq', hasKey: true, needsKey: false, model: 'qwen2.5:14b', sendText: args.sendText, sampleChars: 8000,
  }),
  ai_models: () => ['llama-3.3-70b-versatile', 'qwen2.5:14b'],
  ai_ops: (s, args) => aiOps(args),
  ai_summarize: (s, args) => aiSummarize(args),
  semantic_status: (s) => ({ available: true, notes: s.notes.size, withVectors: s.notes.size, modelAsked: 0 }),
  embed_pending: () => ({ done: 0, skipped: 0, pending: 0 }),
  note_similar: (s, args) => noteSimilar(s, args),
  note_tags_suggest: (s, args) => tagsSuggest(s, args),
  tags_auto_scan: (s) => tagsScan(s),
  tags_similar_scan: (s) => tagsScan(s),

  // Capture, clipper, Telegram, share, phone and window.
  capture_status: () => captureStatus(),
  capture_config_set: () => captureStatus(),
  capture_permission_fix: () => captureStatus(),
  capture_pending: () => (isManual() ? manualCapture() : null),
  capture_commit: consoleCall('capture_commit'),
  capture_cancel: consoleCall('capture_cancel'),
  capture_hide_if_empty: consoleCall('capture_hide_if_empty'),
  clipper_status: (s) => {
    const now = Date.now();
    return {
      running: true, port: 8787, configPath: '/Users/demo/Library/Application Support/biz.orvik.archive/clipper.json',
      notebook: s.notebooks[5] ? s.notebooks[5].id : null, queued: 2,
      log: [
        { at: now - 5 * MINUTE, kind: 'clip', text: 'Clip received: "Sourdough at home"' },
        { at: now - 4 * MINUTE, kind: 'saved', text: 'Saved to Web clips' },
        { at: now - 2 * MINUTE, kind: 'error', text: 'A clip waits: the vault was busy' },
      ],
    };
  },
  clipper_retry: () => ({ processed: 2, queued: 0 }),
  clipper_set_notebook: nothing,
  telegram_status: () => telegramStatus(),
  telegram_unlink: () => telegramStatus(),
  telegram_receive: () => telegramStatus(),
  telegram_set_notebook: () => telegramStatus(),
  telegram_set_token: () => telegramState(true, false),
  telegram_pair: () => telegramState(true, true),
  telegram_pull: () => ({ received: 0 }),
  share_pending: () => ({ vaultOpen: false, items: [] }),
  share_save: (s, args) => {
    console.info('[preview] share_save', args);
    return { saved: true, queued: 0, pageLoading: false };
  },
  share_discard: nothing,
  share_temp_file: () => '/cache/share/demo/note.md',
  storage_permission_status: () => true,
  storage_permission_request: () => true,
  android_open_file: () => null,
  android_open_with: () => null,
  android_share: () => null,
  android_pin_note: () => null,
  android_widget_publish: () => null,
  android_openers: () => ({ mime: 'application/pdf', items: [] }),
  android_import_tree: () => ({ path: null, files: 0, skipped: 0, capped: false }),
  update_mobile_info: () => ({ version: '9.9.9', notes: 'preview' }),
  update_apk_open: () => null,

  // Files and import.
  file_read_text: () => MARKDOWN_DIGEST,
  doc_to_html: () => '<p>Document text</p>',
  doc_to_markdown: () => ({ kind: 'markdown', text: '# Document\n\nDocument text\n' }),

  // Notebook encryption of the older kind.
  notebook_encrypt: () => {
    throw TEXTS.notebookEncrypt;
  },
  notebook_decrypt: async () => {
    await sleep(600);
    return 3;
  },
  notebook_unlock: nothing,
};

// A Russian digest, as a Markdown file opened from disk would be.
const MARKDOWN_DIGEST = [
  '# Дайджест недели',
  '',
  '- Закрыть квартальный отчёт',
  '- Позвонить в сервис',
  '',
  '| День | Задача |',
  '|------|--------|',
  '| Пн | Отчёт |',
  '| Ср | Сервис |',
  '',
  '```',
  'итого = сумма(расходы)',
  '```',
  '',
  'Подробнее: [справка](https://example.org/help)',
  '',
].join('\n');
