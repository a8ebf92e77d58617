// The phone layout's "No notes yet" in place of an empty list, shown only when the vault really
// holds nothing to show (not while device sync is still bringing notes in).
//
// Exports:
//   emptyListApplies(ctx)            ctx: {mobile, loaded, metaLoaded, total, query, advanced,
//                                          notebookNotes, secureNotebooks, nbEmpty}
//   deviceSyncBusy(config, status)   config: the sync configuration or null; status: device sync's
//   phoneEmptyState({ctx, trashTotal, onToggle, syncConfig, deviceStatus})
//     -> {element, evaluate()}       ctx() the context above; trashTotal() -> promise of the number
//                                    of notes in Trash; onToggle(shown); syncConfig() -> promise of
//                                    the configuration (sync_config_get by default); deviceStatus()
//                                    the last device-sync status or null
import { syncConfigGet } from '../core/api.js';
import { tr } from '../core/i18n.js';
import { h } from '../core/uiHelpers.js';

export function emptyListApplies(ctx) {
  if (!ctx || !ctx.mobile || !ctx.loaded || !ctx.metaLoaded || ctx.total !== 0 || ctx.advanced) return false;
  if (String(ctx.query || '').trim()) return !!ctx.nbEmpty;
  return ctx.notebookNotes === 0 && ctx.secureNotebooks === 0;
}

export function deviceSyncBusy(config, status) {
  if (!config || config.mode !== 'orvik') return false;
  if (!status) return true;
  if (status.starting || status.pulling || status.error || status.mainUnknown) return true;
  if (status.state !== 'idle') return true;
  if (status.catalogPreparing || status.preparing || status.scanning || status.switching) return true;
  return Number(status.needFiles) > 0;
}

export function phoneEmptyState({ ctx, trashTotal, onToggle, syncConfig = () => syncConfigGet(), deviceStatus = () => null }) {
  const element = h('div', { class: 'phone-empty hidden' }, h('div', { class: 'phone-empty-text' }, tr('No notes yet')));
  let shown = false;
  let evaluation = 0;

  const show = (on) => {
    element.classList.toggle('hidden', !on);
    if (on === shown) return;
    shown = on;
    if (onToggle) onToggle(on);
  };

  async function evaluate() {
    const mine = ++evaluation;
    if (!emptyListApplies(ctx())) {
      show(false);
      return;
    }
    let inTrash;
    let config;
    try {
      [inTrash, config] = await Promise.all([trashTotal(), Promise.resolve().then(syncConfig).catch(() => null)]);
    } catch {
      if (mine === evaluation) show(false);
      return;
    }
    const now = ctx();
    if (mine !== evaluation || !emptyListApplies(now)) return;
    show(!!config && (!!now.nbEmpty || inTrash === 0) && !deviceSyncBusy(config, deviceStatus()));
  }

  return { element, evaluate };
}
