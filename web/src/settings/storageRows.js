// The rows of the Storage section below its storage modes: the sync row with the download mode of
// new notebooks and of each notebook, the notebooks kept in full with their sizes, the vault line,
// "Change folder…" and the conflicts line; with the small element builders the section shares.
//
// Exports:
//   row(label, control, hint), group(title, ...children), select(options, value), field(value,
//   placeholder, type)                      the section's element builders
//   notebookSyncMode(notebook, name, mode)  a notebook's ("*": the default) download mode
//   sizeLabel(size, free)                   {text, tight} of a notebook kept in full
//   drawSyncRows(target, rerender)          "Sync", "New notebooks" and the per-notebook selects,
//                                           or nothing unless the sync status and the notebook modes
//                                           both answer
//   drawFullBlock(target)                   the notebooks kept in full on this device
//   vaultLine(line), conflictLine(line)     the vault's path and counts; the conflicts line
//   changeVaultFolder(reopen)               "Change folder…": asks, leaves server sync, reopens
import {
  chooseFolder, conflictsList, notebooksList, requestSyncNow, syncConfigGet, syncConfigSet, syncNotebookModeSet,
  syncNotebookModes, syncNotebookSizes, syncStatus, vaultGet, vaultOpen,
} from '../core/api.js';
import { publish, reloadMeta, uiState } from '../core/appContext.js';
import { tr, trMessage } from '../core/i18n.js';
import { confirmDialog, errText, fmtCount, fmtDateTime, fmtStorage, h, toast } from '../core/uiHelpers.js';
import { resolvableConflictCount, showConflictsDialog } from './syncConflicts.js';
import { syncStatusText } from './syncStatusLine.js';

const REFUSALS_SHOWN = 5;

// ---- Rows ----

export function row(label, control, hint, extra = {}) {
  return h('div', { class: 'settings-row', ...extra },
    h('div', { class: 'settings-label' }, label),
    h('div', { class: 'settings-control' }, control, hint ? h('div', { class: 'hint' }, hint) : null));
}

export function group(title, ...children) {
  return h('div', { class: 'settings-group' }, title ? h('div', { class: 'settings-group-title' }, title) : null, ...children);
}

export function select(options, value) {
  const el = h('select', { class: 'field' });
  for (const [v, label] of options) el.append(h('option', { value: v }, label));
  el.value = value;
  return el;
}

export function field(value, placeholder, type = 'text') {
  return h('input', { class: 'field', type, value: value ?? '', placeholder: placeholder || null, spellcheck: false });
}

export async function notebookSyncMode(notebook, name, mode) {
  const osync = Boolean(uiState.syncModes && uiState.syncModes.osync);
  if (mode === 'catalog' && !osync) {
    const first = notebook === '*'
      ? tr('Notebooks without their own setting keep only titles and summaries here.')
      : tr('Notebook ') + `"${name}"` + tr(' keeps only titles and summaries here.');
    const agreed = await confirmDialog(tr('Titles only on this device'), [
      first,
      tr('Downloaded notes without unsent edits are removed from this device. Nothing is deleted on the server.'),
    ], tr('Keep titles only'));
    if (!agreed) return;
  }
  try {
    const answer = await syncNotebookModeSet(notebook, mode);
    await reloadMeta().catch(() => {});
    publish('refresh');
    if (osync && mode === 'catalog') {
      toast(tr('✓ Notebook ') + `"${name}"` + tr(' keeps titles only on this device. Its notes leave this device once your device with the whole vault has them.'));
    } else if (mode === 'full') {
      toast(tr('✓ Notes are downloading in the background'));
    } else {
      const kept = Number(answer && answer.kept) || 0;
      toast(tr('✓ {0} notes removed from this device{1}', fmtCount(Number(answer && answer.removed) || 0),
        kept > 0 ? tr(', {0} kept until their edits reach the server', fmtCount(kept)) : ''));
    }
  } catch (error) {
    toast(errText(error), 'err');
  }
}

export function sizeLabel(size, free) {
  const s = size || {};
  const notes = Number(s.notes) || 0;
  const bytes = Number(s.bytes);
  if (!notes || !Number.isFinite(bytes)) return { text: '', tight: false };
  const text = (Number(s.unknown) > 0 ? '≥ ' : '') + fmtStorage(bytes);
  const tight = typeof free === 'number' && Number.isFinite(free) && bytes > free;
  return { text, tight };
}

export async function vaultLine(line) {
  let vault;
  try {
    vault = await vaultGet();
  } catch (error) {
    line.replaceChildren(`⚠ ${errText(error)}`);
    return;
  }
  if (!vault || !vault.path) {
    line.replaceChildren(tr('No vault open'));
    return;
  }
  try {
    const opened = await vaultOpen(vault.path);
    const o = opened || {};
    line.replaceChildren(
      h('div', { class: 'storage-vault-path' }, tr('Path: {0}', vault.path)),
      h('div', { class: 'storage-vault-counts' }, tr('Notes: {0}   Notebooks: {1}   Tags: {2}',
        fmtCount(Number(o.notes) || 0), fmtCount(Number(o.notebooks) || 0), fmtCount(Number(o.tags) || 0))));
  } catch (error) {
    line.replaceChildren(`⚠ ${errText(error)}`);
  }
}

export async function conflictLine(line) {
  let list;
  try {
    list = await conflictsList();
  } catch (error) {
    line.replaceChildren(`⚠ ${errText(error)}`);
    return;
  }
  // As on the header's button.
  const count = resolvableConflictCount(list);
  if (!count) {
    line.replaceChildren(tr('No sync conflicts'));
    return;
  }
  const resolve = h('button', {
    type: 'button',
    class: 'btn secondary',
    // The line is counted again once the dialog closes, however it closes.
    onclick: () => showConflictsDialog(() => conflictLine(line)),
  }, tr('Resolve…'));
  line.replaceChildren(h('span', null, tr('⚠ {0} sync conflicts', fmtCount(count))), ' ', resolve);
}

export async function changeVaultFolder(reopen) {
  let path;
  try {
    path = await chooseFolder(tr('Choose vault folder'));
  } catch (error) {
    toast(errText(error), 'err');
    return;
  }
  if (!path) return;
  const config = await syncConfigGet().catch(() => ({}));
  const server = config && config.mode === 'server';
  const lines = [tr('Path: {0}', path), tr('The index for this folder is built from scratch.')];
  if (server) lines.push(tr('Sync with the server stops: the new folder is a local vault. Server settings stay saved above.'));
  if (!(await confirmDialog(tr('Open another vault'), lines, server ? tr('Stop sync and open') : tr('Open')))) return;
  await syncConfigSet({ mode: 'local' }).catch(() => {});
  await reopen(true, path);
}

async function notebookNames() {
  const list = uiState.metaLoaded ? uiState.notebooks : await notebooksList().catch(() => []);
  return Array.isArray(list) ? list : [];
}

export async function drawSyncRows(target, rerender) {
  const [status, modes] = await Promise.all([syncStatus().catch(() => null), syncNotebookModes().catch(() => null)]);
  if (!status || !modes) {
    target.replaceChildren();
    return;
  }
  const rejected = Array.isArray(status.rejected) ? status.rejected : [];
  const migrating = status.migration && !status.migration.done;
  const clean = status.state === 'idle' && !rejected.length && !(Number(status.stuck) > 0) && !migrating;
  const text = clean ? tr('✓ Synced {0}', status.lastSync ? fmtDateTime(status.lastSync) : '') : syncStatusText(status);
  const now = h('button', {
    type: 'button',
    class: 'btn secondary',
    onclick: () => {
      requestSyncNow().catch(() => {});
      toast(tr('⟳ Sync started'));
    },
  }, tr('Sync now'));
  const refusals = rejected.slice(0, REFUSALS_SHOWN).map((r) => {
    const at = String(r).indexOf(': ');
    return at >= 0 ? `${String(r).slice(0, at)}: ${trMessage(String(r).slice(at + 2))}` : trMessage(String(r));
  });
  const modeOf = (value) => select([['full', tr('Full notes')], ['catalog', tr('Titles only')]], value === 'catalog' ? 'catalog' : 'full');
  const defaultSelect = modeOf(modes.default);
  defaultSelect.addEventListener('change', async () => {
    await notebookSyncMode('*', '', defaultSelect.value);
    rerender();
  });
  const notebooks = await notebookNames();
  const perNotebook = notebooks.map((nb) => {
    const own = modes.modes && Object.prototype.hasOwnProperty.call(modes.modes, nb.id) ? modes.modes[nb.id] : modes.default;
    const choice = modeOf(own);
    choice.addEventListener('change', async () => {
      await notebookSyncMode(nb.id, nb.name, choice.value);
      rerender();
    });
    return row(nb.name, choice);
  });
  target.replaceChildren(
    row(tr('Sync'), h('div', null, h('span', { class: 'storage-sync-text' }, text), ' ', now),
      refusals.length ? tr('⚠ Refused by the server: {0}', refusals.join('; ')) : null),
    row(tr('New notebooks'), defaultSelect,
      tr('Titles only: a note downloads when you open it. Search finds such notes by title and summary; their full text is not on this device.')),
    group(tr('Notebooks on this device'), ...perNotebook),
  );
}

export async function drawFullBlock(target) {
  const modes = await syncNotebookModes().catch(() => null);
  if (!modes || !modes.osync || !modes.nbModes) {
    target.replaceChildren();
    return;
  }
  const title = tr('Notebooks kept in full on this device');
  if (modes.error) {
    target.replaceChildren(group(title,
      h('div', { class: 'hint' }, tr('The list of notebooks kept in full on this device cannot be read. Notes and attachments stay on this device until it is readable.')),
      h('div', { class: 'hint err' }, errText(modes.error))));
    return;
  }
  const sizes = await syncNotebookSizes().catch(() => null);
  const free = sizes && typeof sizes.free === 'number' ? sizes.free : null;
  const notebooks = await notebookNames();
  const rowsOf = notebooks.map((nb) => {
    const own = modes.modes && Object.prototype.hasOwnProperty.call(modes.modes, nb.id) ? modes.modes[nb.id] : modes.default;
    const choice = select([['catalog', tr('Titles only')], ['full', tr('Full notes')]], own === 'full' ? 'full' : 'catalog');
    choice.addEventListener('change', async () => {
      await notebookSyncMode(nb.id, nb.name, choice.value);
      drawFullBlock(target);
    });
    const label = sizeLabel(sizes && sizes.sizes ? sizes.sizes[nb.id] : null, free);
    const size = h('span', {
      class: label.tight ? 'storage-size tight' : 'storage-size',
      title: label.text ? (label.tight ? tr('More than the free space on this device') : tr('Size of the notebook kept in full')) : null,
    }, label.text);
    return h('div', { class: 'settings-row storage-nb' }, h('span', { class: 'settings-label' }, nb.name), size, choice);
  });
  target.replaceChildren(group(title,
    h('div', { class: 'hint' }, tr('Notes of these notebooks download to this device in the background and stay here. Other notebooks keep titles only.')),
    free != null ? h('div', { class: 'hint' }, tr('Free on this device: {0}', fmtStorage(free))) : null,
    ...rowsOf));
}

